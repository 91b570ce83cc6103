// The client side of fake TLS ("ee" secrets) as a Telegram app does it: a TLS 1.3-looking
// ClientHello whose random is signed with the secret, checks of the server's answer, and TLS
// record framing of the session. Written from the public description of the scheme and sharing
// no code with the proxy, so a mistake in the proxy's hello or framing cannot be mirrored here.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvane::testing {

/// Where the 32-byte client random sits in the hello record (record header 5, handshake header
/// 4, legacy version 2).
inline constexpr size_t HELLO_RANDOM_AT = 11;

struct FakeTlsHelloParams {
  uint32_t unix_time = 0;  // the clock the client claims
  std::string server_name = "example.com";
  size_t session_id_len = 32;  // 0 or 32 in practice; anything up to 32 is written
};

/// A complete ClientHello record (header and body) signed with the 16-byte `secret`: the first
/// 28 bytes of the random are HMAC-SHA256(secret, record with the random zeroed), the last 4 the
/// rest of that HMAC XOR the little-endian clock. Fresh random session id and key share.
std::vector<uint8_t> make_fake_tls_hello(std::span<const uint8_t> secret, const FakeTlsHelloParams& params);

/// Signs any record of at least 43 bytes in place the same way: zeroes its random, then writes
/// the HMAC and the masked clock into it.
void sign_fake_tls_hello(std::span<uint8_t> record, std::span<const uint8_t> secret, uint32_t unix_time);

/// The total length of the server's answer (server hello, CCS, one application
/// data record) once `received` holds all three record headers and bodies; nothing before.
std::optional<size_t> server_answer_length(std::span<const uint8_t> received);

/// Checks a server's answer to `hello`: the server hello's layout, the echoed session id (zeros
/// when the hello had none of 32 bytes), the CCS (change of cipher) record, an application-data
/// record of 1900..2100 bytes, and the server random = HMAC-SHA256(secret, client random + the
/// answer with its random zeroed).
::testing::AssertionResult check_server_answer(std::span<const uint8_t> secret, std::span<const uint8_t> hello,
                                               std::span<const uint8_t> answer);

/// `payload` as application-data records of at most `max_record` bytes each.
std::vector<uint8_t> tls_records(std::span<const uint8_t> payload, size_t max_record = 16384);

/// Takes records out of a byte stream fed in arbitrary pieces.
class TlsRecordReader {
 public:
  /// Appends the application-data payload found in `bytes` to `payload`; other records are
  /// counted in `others` (with their types in `other_types`).
  void feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& payload);
  /// The body length of every record header seen, in order.
  const std::vector<size_t>& record_lengths() const { return lengths_; }
  const std::vector<uint8_t>& other_types() const { return other_types_; }
  /// True when the stream stopped between two records.
  bool at_boundary() const { return have_ == 0 && left_ == 0; }

 private:
  std::array<uint8_t, 5> header_{};
  size_t have_ = 0;
  size_t left_ = 0;
  bool appdata_ = false;
  std::vector<size_t> lengths_;
  std::vector<uint8_t> other_types_;
};

}  // namespace corvane::testing
