// Feeds the fake-TLS hello check with records of the fuzzer's choosing: as they are (which must
// never pass nor crash, short of a forged HMAC), and signed here with the secret, which must pass
// with the random, session id and clock that the record carries. Each verified hello is answered
// and the answer's length and server random checked.
#include <openssl/hmac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/fake_tls.hpp"

namespace {

using namespace corvane;

constexpr std::array<uint8_t, 16> SECRET{0x36, 0x7a, 0x18, 0x9a, 0xee, 0x18, 0xfa, 0x31,
                                         0xc1, 0x90, 0x05, 0x4e, 0xfd, 0x4a, 0x8e, 0x95};
constexpr uint32_t NOW = 1617181365;

void check(bool ok) {
  if (!ok) std::abort();
}

std::array<uint8_t, 32> hmac(ByteView data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  check(HMAC(EVP_sha256(), SECRET.data(), SECRET.size(), data.data(), data.size(), out.data(), &len) != nullptr);
  return out;
}

void check_answer(const FakeTlsHello& hello) {
  Bytes answer = build_server_hello(SECRET, hello.client_random, hello.session_id);
  check(answer.size() >= 2038 && answer.size() <= 2238);
  check(std::equal(hello.session_id.begin(), hello.session_id.end(), answer.begin() + SESSION_ID_OFFSET));
  Bytes signed_part(hello.client_random.begin(), hello.client_random.end());
  signed_part.insert(signed_part.end(), answer.begin(), answer.end());
  std::fill_n(signed_part.begin() + CLIENT_RANDOM_LEN + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN, uint8_t{0});
  auto digest = hmac(signed_part);
  check(std::equal(digest.begin(), digest.end(), answer.begin() + CLIENT_RANDOM_OFFSET));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  if (auto hello = verify_client_hello(input, SECRET, NOW)) check_answer(*hello);

  if (size < MIN_CLIENT_HELLO_LEN) return 0;
  Bytes record(input.begin(), input.end());
  record[0] = TLS_RECORD_HANDSHAKE;
  record[5] = 0x01;
  // The clock sits within the tolerance, by an offset the input picks.
  const auto time = static_cast<uint32_t>(NOW - TIMESTAMP_TOLERANCE + data[size - 1] % (2 * TIMESTAMP_TOLERANCE + 1));
  std::fill_n(record.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN, uint8_t{0});
  auto digest = hmac(record);
  for (size_t i = 0; i < 4; ++i) digest[CLIENT_DIGEST_LEN + i] ^= static_cast<uint8_t>(time >> (8 * i));
  std::copy(digest.begin(), digest.end(), record.begin() + CLIENT_RANDOM_OFFSET);

  auto hello = verify_client_hello(record, SECRET, NOW);
  check(hello.has_value());
  check(hello->timestamp == time);
  check(std::equal(digest.begin(), digest.end(), hello->client_random.begin()));
  const bool has_id = record.size() >= SESSION_ID_OFFSET + SESSION_ID_LEN && record[SESSION_ID_LEN_OFFSET] == 32;
  for (size_t i = 0; i < SESSION_ID_LEN; ++i)
    check(hello->session_id[i] == (has_id ? record[SESSION_ID_OFFSET + i] : 0));
  check_answer(*hello);
  return 0;
}
