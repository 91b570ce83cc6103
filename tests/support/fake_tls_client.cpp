/*
 * Plays the client side of a fake TLS handshake, in which an HMAC keyed with a shared secret sits
 * in the hello's random field. It builds and signs a ClientHello, measures and verifies the
 * three-record server answer, and then wraps and unwraps payload as application data records. The
 * expected order is to send the hello, collect bytes until the answer length is known, check the
 * answer against the same hello, and then exchange records. No TLS keys are derived and nothing is
 * encrypted here; only the record layout is that of TLS.
 */
#include "support/fake_tls_client.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace corvane::testing {

namespace {

using Bytes = std::vector<uint8_t>;

void random_fill(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("fake TLS client: RAND_bytes failed");
}

// The output is always 32 bytes, the size of a SHA-256 digest, so the reported length is not
// needed.
std::array<uint8_t, 32> hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
    throw std::runtime_error("fake TLS client: HMAC failed");
  return out;
}

// Big-endian, as TLS lengths are; bits above the low 16 are dropped.
void push16(Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Appends an extension: 2-byte type, 2-byte length, body.
void extension(Bytes& out, uint16_t type, const Bytes& body) {
  push16(out, type);
  push16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

// The caller must make sure that at + 1 is within the span.
size_t be16(std::span<const uint8_t> b, size_t at) {
  return size_t{b[at]} << 8 | b[at + 1];
}

}  // namespace

// Works from the inside out, because each length field needs the finished size of what it covers.
// With a 32-byte session id and the name "example.com", the body is 162 bytes, the record length
// 166 and the whole record 171.
std::vector<uint8_t> make_fake_tls_hello(std::span<const uint8_t> secret, const FakeTlsHelloParams& params) {
  // ClientHello body: legacy version, random, session id, cipher suites, compression methods,
  // extensions (RFC 8446, section 4.1.2).
  Bytes body{0x03, 0x03};
  // The random stays zero until the signing step fills it in.
  body.resize(body.size() + 32, 0);
  // The length field is one byte, so session_id_len must not exceed 255.
  body.push_back(static_cast<uint8_t>(params.session_id_len));
  const size_t id_at = body.size();
  body.resize(body.size() + params.session_id_len);
  random_fill(body.data() + id_at, params.session_id_len);
  const Bytes suites{0x13, 0x01, 0x13, 0x02, 0x13, 0x03, 0xC0, 0x2B, 0xC0, 0x2F};
  push16(body, suites.size());
  body.insert(body.end(), suites.begin(), suites.end());
  body.insert(body.end(), {0x01, 0x00});

  Bytes extensions;
  Bytes sni;
  // The list length covers one type byte, two length bytes and the name: 14 for an 11-byte name.
  push16(sni, params.server_name.size() + 3);
  sni.push_back(0);  // host_name
  push16(sni, params.server_name.size());
  sni.insert(sni.end(), params.server_name.begin(), params.server_name.end());
  extension(extensions, 0x0000, sni);
  extension(extensions, 0x000A, {0x00, 0x04, 0x00, 0x1D, 0x00, 0x17});  // groups: X25519, P-256
  // The entry length 0x24 is 36: group (2), key length (2) and key (32). The key goes in at offset
  // 6, after these three fields.
  Bytes key_share{0x00, 0x24, 0x00, 0x1D, 0x00, 0x20};
  key_share.resize(key_share.size() + 32);
  // Random bytes serve as the public key, since no shared secret is ever computed from it.
  random_fill(key_share.data() + 6, 32);
  extension(extensions, 0x0033, key_share);
  extension(extensions, 0x002B, {0x02, 0x03, 0x04});  // supported versions: TLS 1.3
  push16(body, extensions.size());
  body.insert(body.end(), extensions.begin(), extensions.end());

  Bytes record{0x16, 0x03, 0x01};
  // The extra 4 bytes are the handshake header: its type and a 3-byte length.
  push16(record, body.size() + 4);
  record.push_back(0x01);  // client_hello
  record.push_back(static_cast<uint8_t>(body.size() >> 16));
  push16(record, body.size() & 0xFFFF);
  record.insert(record.end(), body.begin(), body.end());

  // Signing comes last because the HMAC covers every byte of the record.
  sign_fake_tls_hello(record, secret, params.unix_time);
  return record;
}

// Computes the HMAC with the random field zeroed, so a record may be altered and signed again. The
// last four digest bytes are XORed with the time, low byte first: 0x65000001 changes digest[28] by
// 0x01 and digest[31] by 0x65. A verifier that recomputes the HMAC matches the first 28 bytes and
// gets the time by XORing the last four.
void sign_fake_tls_hello(std::span<uint8_t> record, std::span<const uint8_t> secret, uint32_t unix_time) {
  if (record.size() < HELLO_RANDOM_AT + 32) throw std::invalid_argument("fake TLS client: record too short to sign");
  std::fill_n(record.begin() + HELLO_RANDOM_AT, 32, uint8_t{0});
  auto digest = hmac(secret, record);
  for (size_t i = 0; i < 4; ++i) digest[28 + i] ^= static_cast<uint8_t>(unix_time >> (8 * i));
  std::copy(digest.begin(), digest.end(), record.begin() + HELLO_RANDOM_AT);
}

// Returns nothing until three whole records are present, so it can be called again as bytes
// arrive. Record types are not checked, and bytes after the third record are not counted. Payloads
// of 122, 1 and 2000 bytes give 127 + 6 + 2005 = 2138.
std::optional<size_t> server_answer_length(std::span<const uint8_t> received) {
  size_t at = 0;
  for (int record = 0; record < 3; ++record) {
    if (received.size() < at + 5) return std::nullopt;
    at += 5 + be16(received, at + 3);
  }
  if (received.size() < at) return std::nullopt;
  return at;
}

::testing::AssertionResult check_server_answer(std::span<const uint8_t> secret, std::span<const uint8_t> hello,
                                               std::span<const uint8_t> answer) {
  auto fail = [] { return ::testing::AssertionFailure() << "server answer: "; };
  const auto total = server_answer_length(answer);
  // Three whole records take at least 15 bytes, enough for the header comparison. Each later check
  // relies on the earlier ones for its bounds: the fixed length of 122 puts the second record at
  // 127, and its length of 1 puts the third at 133.
  if (!total || *total != answer.size()) return fail() << "not exactly three records (" << answer.size() << " bytes)";

  // Server hello: handshake record of 122 bytes holding a 118-byte server_hello.
  const Bytes head{0x16, 0x03, 0x03, 0x00, 0x7A, 0x02, 0x00, 0x00, 0x76, 0x03, 0x03};
  if (!std::equal(head.begin(), head.end(), answer.begin())) return fail() << "bad server hello header";
  if (answer[43] != 0x20) return fail() << "session id length is " << int(answer[43]) << ", not 32";
  // When the hello carries no 32-byte session id, the answer must hold 32 zero bytes instead.
  Bytes expected_id(32, 0);
  if (hello.size() >= 76 && hello[43] == 32) expected_id.assign(hello.begin() + 44, hello.begin() + 76);
  if (!std::equal(expected_id.begin(), expected_id.end(), answer.begin() + 44))
    return fail() << "session id not echoed";
  const Bytes tail{0x13, 0x01, 0x00, 0x00, 0x2E, 0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20};
  if (!std::equal(tail.begin(), tail.end(), answer.begin() + 76)) return fail() << "bad cipher suite or key share";
  const Bytes versions{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
  // The 32 key bytes at 89 to 120 are skipped, as they differ from answer to answer.
  if (!std::equal(versions.begin(), versions.end(), answer.begin() + 121)) return fail() << "bad supported versions";

  const Bytes ccs{0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  if (!std::equal(ccs.begin(), ccs.end(), answer.begin() + 127)) return fail() << "no CCS";
  if (answer[133] != 0x17 || answer[134] != 0x03 || answer[135] != 0x03) return fail() << "no application data";
  const size_t filler = be16(answer, 136);
  if (filler < 1900 || filler > 2100) return fail() << "application data of " << filler << " bytes";

  // The HMAC input is the client random as sent, then the whole answer with its own random zeroed.
  // This ties the answer to this hello, which must be long enough to hold its random.
  Bytes signed_part(hello.begin() + HELLO_RANDOM_AT, hello.begin() + HELLO_RANDOM_AT + 32);
  const size_t answer_at = signed_part.size();
  signed_part.insert(signed_part.end(), answer.begin(), answer.end());
  std::fill_n(signed_part.begin() + answer_at + HELLO_RANDOM_AT, 32, uint8_t{0});
  const auto digest = hmac(secret, signed_part);
  if (!std::equal(digest.begin(), digest.end(), answer.begin() + HELLO_RANDOM_AT))
    return fail() << "server random is not the HMAC of the client random and the answer";
  return ::testing::AssertionSuccess();
}

// Cuts the payload into records of at most max_record bytes, which must be from 1 to 65535 to make
// progress and fit the length field. With 40000 bytes and a maximum of 16384, the records hold
// 16384, 16384 and 7232 bytes, 40015 in all with headers. An empty payload gives no record.
std::vector<uint8_t> tls_records(std::span<const uint8_t> payload, size_t max_record) {
  Bytes out;
  out.reserve(payload.size() + (payload.size() / max_record + 1) * 5);
  while (!payload.empty()) {
    const size_t n = std::min(payload.size(), max_record);
    out.insert(out.end(), {0x17, 0x03, 0x03});
    push16(out, n);
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    payload = payload.subspan(n);
  }
  return out;
}

// Accepts the stream cut at any point, as the partial header and the bytes still due are kept
// between calls. Application data is appended to payload; the contents of other records are
// skipped.
void TlsRecordReader::feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& payload) {
  while (!bytes.empty()) {
    if (left_ > 0) {
      const size_t n = std::min(left_, bytes.size());
      if (appdata_) payload.insert(payload.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      left_ -= n;
      bytes = bytes.subspan(n);
      continue;
    }
    header_[have_++] = bytes.front();
    bytes = bytes.subspan(1);
    if (have_ < header_.size()) continue;
    have_ = 0;
    appdata_ = header_[0] == 0x17;
    if (!appdata_) other_types_.push_back(header_[0]);
    left_ = be16(header_, 3);
    // Records of every type are logged here. A length of 0 leaves left_ at 0, so the next byte
    // starts a new header.
    lengths_.push_back(left_);
  }
}

}  // namespace corvane::testing
