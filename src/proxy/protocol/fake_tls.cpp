/*
 * Recognises a client hello signed with a shared secret, builds the answer to it, and frames and
 * unframes the records that follow. Verification returns the client random and session id, which
 * the answer needs as inputs. Both signatures are HMACs taken with their own random field zeroed,
 * since a signature cannot cover itself. The record decoder keeps its place between calls, so a
 * connection needs one decoder for its whole incoming stream.
 */
#include "protocol/fake_tls.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace corvane {

// The gaps between the pieces stay zero: 11..42 for the server random, 44..75 for the session id
// and 89..120 for the public key. The lengths must agree with the layout: 127 - 5 = 122 for the
// record, 122 - 4 = 118 for the hello, and 127 - 81 = 46 for the extensions.
const std::array<uint8_t, 127> SERVER_HELLO_TEMPLATE = [] {
  std::array<uint8_t, 127> t{};
  auto put = [&t](size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), t.begin() + at);
  };
  const auto record = tls_header(TLS_RECORD_HANDSHAKE, t.size() - TLS_HEADER_LEN);
  std::copy(record.begin(), record.end(), t.begin());         // handshake record, 122 bytes
  put(5, {0x02, 0x00, 0x00, 0x76});                           // server hello, 118 bytes
  put(9, {0x03, 0x03});                                       // legacy version; the server random follows
  put(43, {0x20});                                            // a 32-byte session id follows
  put(76, {0x13, 0x01, 0x00});                                // TLS_AES_128_GCM_SHA256, no compression
  put(79, {0x00, 0x2E});                                      // 46 bytes of extensions
  put(81, {0x00, 0x33, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20});  // key share: X25519, 32-byte key
  put(121, {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04});             // supported versions: TLS 1.3
  return t;
}();

namespace {

using Digest = std::array<uint8_t, 32>;

Digest hmac_sha256(ByteView key, ByteView data) {
  Digest out{};
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) ||
      len != out.size())
    throw std::runtime_error("HMAC-SHA256 failed");
  return out;
}

}  // namespace

TlsRecordHeader parse_tls_header(std::span<const uint8_t, TLS_HEADER_LEN> header) {
  // The length is big-endian: bytes 0x40 0x00 give 16384.
  return {header[0], static_cast<uint16_t>(header[3] << 8 | header[4])};
}

std::array<uint8_t, TLS_HEADER_LEN> tls_header(uint8_t type, size_t length) {
  return {type, 0x03, 0x03, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<FakeTlsHello> verify_client_hello(ByteView record, ByteView secret, int64_t now) {
  // The size test runs first, so bytes 0 and 5 are read only when they exist.
  if (record.size() < MIN_CLIENT_HELLO_LEN || record[0] != TLS_RECORD_HANDSHAKE || record[5] != 0x01)
    return std::nullopt;

  FakeTlsHello hello;
  std::copy_n(record.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN, hello.client_random.begin());
  // The signature covers the whole record, header included, with the random zeroed, so this works
  // on a copy and leaves the caller's bytes alone.
  Bytes signed_part(record.begin(), record.end());
  std::fill_n(signed_part.begin() + CLIENT_RANDOM_OFFSET, CLIENT_RANDOM_LEN, uint8_t{0});
  const Digest expected = hmac_sha256(secret, signed_part);
  // Only the first 28 bytes can match directly; the last four differ from the HMAC by the clock
  // mixed into them.
  if (CRYPTO_memcmp(expected.data(), hello.client_random.data(), CLIENT_DIGEST_LEN) != 0) return std::nullopt;

  for (size_t i = 0; i < 4; ++i) {
    const size_t at = CLIENT_DIGEST_LEN + i;
    // XOR with the HMAC bytes lifts the mask, lowest byte first: unmasked bytes 0x10 0x01 0x00
    // 0x00 give 272.
    hello.timestamp |= uint32_t{static_cast<uint8_t>(hello.client_random[at] ^ expected[at])} << (8 * i);
  }
  // Widened to signed 64 bits so that a client clock ahead of ours gives a negative skew instead
  // of wrapping: now 1000 against 1100 is -100 and passes, against 1121 is -121 and fails.
  const int64_t skew = now - int64_t{hello.timestamp};
  if (skew > TIMESTAMP_TOLERANCE || skew < -TIMESTAMP_TOLERANCE) return std::nullopt;

  if (record.size() >= SESSION_ID_OFFSET + SESSION_ID_LEN && record[SESSION_ID_LEN_OFFSET] == SESSION_ID_LEN)
    std::copy_n(record.begin() + SESSION_ID_OFFSET, SESSION_ID_LEN, hello.session_id.begin());
  return hello;
}

Bytes build_server_hello(ByteView secret, ByteView client_random, ByteView session_id, const RandomFill& random) {
  if (client_random.size() != CLIENT_RANDOM_LEN || session_id.size() != SESSION_ID_LEN)
    throw std::invalid_argument("build_server_hello: client random and session id must be 32 bytes");

  std::array<uint8_t, 2> length_draw{};
  random(length_draw);
  // The range holds 201 lengths. A draw of 0x01 0x00 is 256, and 256 % 201 = 55 gives 1955 bytes.
  const size_t filler = SERVER_APPDATA_MIN +
                        (size_t{length_draw[0]} << 8 | length_draw[1]) % (SERVER_APPDATA_MAX - SERVER_APPDATA_MIN + 1);

  // Laid out after the client random, so one HMAC pass covers both without another copy.
  Bytes buffer(CLIENT_RANDOM_LEN + SERVER_HELLO_TEMPLATE.size() + CCS_FRAME.size() + TLS_HEADER_LEN + filler);
  std::copy(client_random.begin(), client_random.end(), buffer.begin());
  // Template offsets count from the start of the record, so they apply to `answer`, not to
  // `buffer`.
  uint8_t* answer = buffer.data() + CLIENT_RANDOM_LEN;
  uint8_t* at = std::copy(SERVER_HELLO_TEMPLATE.begin(), SERVER_HELLO_TEMPLATE.end(), answer);
  std::copy(session_id.begin(), session_id.end(), answer + SESSION_ID_OFFSET);
  random({answer + SERVER_KEY_SHARE_OFFSET, SERVER_KEY_SHARE_LEN});
  at = std::copy(CCS_FRAME.begin(), CCS_FRAME.end(), at);
  const auto filler_header = tls_header(TLS_RECORD_APPDATA, filler);
  at = std::copy(filler_header.begin(), filler_header.end(), at);
  random({at, filler});

  // Every other byte must be in place by now, because the HMAC covers key share and filler too;
  // the server random is still zero from the template.
  const Digest server_random = hmac_sha256(secret, buffer);
  std::copy(server_random.begin(), server_random.end(), answer + CLIENT_RANDOM_OFFSET);
  // The client random was only HMAC input and must not be sent.
  buffer.erase(buffer.begin(), buffer.begin() + CLIENT_RANDOM_LEN);
  return buffer;
}

Bytes wrap_tls_record(ByteView data) {
  // Rounds up, so the buffer is sized exactly once: 16385 bytes need two records and 10 header
  // bytes, and empty input needs none.
  const size_t records = (data.size() + TLS_APPDATA_MAX - 1) / TLS_APPDATA_MAX;
  Bytes out(data.size() + records * TLS_HEADER_LEN);
  uint8_t* at = out.data();
  while (!data.empty()) {
    const size_t n = std::min(data.size(), TLS_APPDATA_MAX);
    const auto header = tls_header(TLS_RECORD_APPDATA, n);
    at = std::copy(header.begin(), header.end(), at);
    at = std::copy_n(data.begin(), n, at);
    data = data.subspan(n);
  }
  return out;
}

TlsRecordDecoder::Boundary TlsRecordDecoder::boundary() const {
  // At most one of the two counters is above zero: header bytes are gathered only when no body is
  // owed, and the count is cleared before a new body length is set.
  if (header_have_ > 0) return Boundary::header;
  if (body_left_ > 0) return Boundary::body;
  return Boundary::record;
}

size_t TlsRecordDecoder::decode(std::span<uint8_t> raw) {
  size_t out = 0;
  size_t in = 0;
  while (in < raw.size() && !ended_) {
    if (body_left_ > 0) {
      const size_t n = std::min(body_left_, raw.size() - in);
      if (!skipping_) {
        // `out` never passes `in`, so unread bytes are not overwritten. The ranges may overlap,
        // which memmove allows and memcpy does not.
        if (out != in) std::memmove(raw.data() + out, raw.data() + in, n);
        out += n;
      }
      in += n;
      body_left_ -= n;
      continue;
    }
    const size_t n = std::min(TLS_HEADER_LEN - header_have_, raw.size() - in);
    std::memcpy(header_.data() + header_have_, raw.data() + in, n);
    header_have_ += n;
    in += n;
    // The buffer ran out inside a header; the bytes held are completed by the next call, for
    // example 3 now and 2 then.
    if (header_have_ < TLS_HEADER_LEN) break;
    header_have_ = 0;
    current_ = parse_tls_header(header_);
    if (current_.type == TLS_RECORD_APPDATA || current_.type == TLS_RECORD_CCS) {
      skipping_ = current_.type == TLS_RECORD_CCS;
      // A zero length leaves no body owed, so the loop goes straight on to the next header.
      body_left_ = current_.length;
    } else {
      ended_ = true;
    }
  }
  return out;
}

}  // namespace corvane
