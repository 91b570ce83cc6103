// Fake TLS: the disguised client hello of an "ee" secret, the synthetic server hello that
// answers it, and the TLS record framing of the session that follows. Pure functions over
// bytes; the clock and the random source are parameters so tests can pin them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "protocol/aes.hpp"
#include "protocol/handshake.hpp"

namespace corvane {

inline constexpr uint8_t TLS_RECORD_CCS = 0x14;
inline constexpr uint8_t TLS_RECORD_ALERT = 0x15;
inline constexpr uint8_t TLS_RECORD_HANDSHAKE = 0x16;
inline constexpr uint8_t TLS_RECORD_APPDATA = 0x17;
inline constexpr size_t TLS_HEADER_LEN = 5;
/// 5-byte record header, 4-byte handshake header, 2-byte legacy version.
inline constexpr size_t CLIENT_RANDOM_OFFSET = 11;
inline constexpr size_t CLIENT_RANDOM_LEN = 32;
/// The random's first bytes carry the HMAC; the last four the client's clock masked with it.
inline constexpr size_t CLIENT_DIGEST_LEN = 28;
inline constexpr size_t SESSION_ID_LEN_OFFSET = 43;
inline constexpr size_t SESSION_ID_OFFSET = 44;
inline constexpr size_t SESSION_ID_LEN = 32;
/// The smallest record that holds a whole client random.
inline constexpr size_t MIN_CLIENT_HELLO_LEN = CLIENT_RANDOM_OFFSET + CLIENT_RANDOM_LEN;
/// Real clients' clocks drift; two minutes each way admits them while a recorded hello goes
/// stale soon after it was seen.
inline constexpr int64_t TIMESTAMP_TOLERANCE = 120;
/// TLS caps a record's plaintext at 2^14 bytes; a real TLS stream never sends larger ones.
inline constexpr size_t TLS_APPDATA_MAX = 16384;
/// The whole CCS (change of cipher) record that a TLS 1.3 server sends in middlebox mode.
inline constexpr std::array<uint8_t, 6> CCS_FRAME{0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
/// The server's fake encrypted extensions/certificate: a length in this range looks like a
/// real certificate chain and varies from answer to answer.
inline constexpr size_t SERVER_APPDATA_MIN = 1900;
inline constexpr size_t SERVER_APPDATA_MAX = 2100;

/// What a record header says: the content type and the body's length. The two version bytes
/// between them are not read.
struct TlsRecordHeader {
  uint8_t type = 0;
  uint16_t length = 0;
};
/// Reads the 5-byte header at the start of a record.
TlsRecordHeader parse_tls_header(std::span<const uint8_t, TLS_HEADER_LEN> header);
/// The 5-byte header of a record of `type` with `length` body bytes (at most 65535), with the
/// legacy version 3.3 that every record after a TLS 1.3 hello carries.
std::array<uint8_t, TLS_HEADER_LEN> tls_header(uint8_t type, size_t length);

/// A TLS 1.3 server hello record (TLS_AES_128_GCM_SHA256, X25519 key share) with the server
/// random, the session id and the public key left zero.
extern const std::array<uint8_t, 127> SERVER_HELLO_TEMPLATE;
inline constexpr size_t SERVER_KEY_SHARE_OFFSET = 89;
inline constexpr size_t SERVER_KEY_SHARE_LEN = 32;

/// What a verified hello carries.
struct FakeTlsHello {
  std::array<uint8_t, CLIENT_RANDOM_LEN> client_random{};
  /// The client's session id, or zeros when it did not send one of 32 bytes.
  std::array<uint8_t, SESSION_ID_LEN> session_id{};
  /// The client's clock, Unix seconds.
  uint32_t timestamp = 0;
};

/// The current Unix time in whole seconds.
int64_t unix_seconds();

/// Checks the first TLS record of a connection (header and body, as received) against the
/// 16-byte `secret`: record and handshake type, the HMAC-SHA256 signature in the client random
/// (compared in constant time) and the embedded clock against `now` (Unix seconds, within
/// TIMESTAMP_TOLERANCE either way). Nothing when the hello is not ours; never throws on input.
std::optional<FakeTlsHello> verify_client_hello(ByteView record, ByteView secret, int64_t now = unix_seconds());

/// The complete answer to a verified hello: the server hello echoing `session_id` (32 bytes),
/// the CCS (change of cipher) record and one application-data record of SERVER_APPDATA_MIN..MAX
/// random bytes. Its server random is HMAC-SHA256(secret, client_random + the answer with the
/// server random zeroed). `random` supplies the key share, the length and the filler.
Bytes build_server_hello(ByteView secret, ByteView client_random, ByteView session_id,
                         const RandomFill& random = secure_random);

/// `data` framed as consecutive application-data records of at most TLS_APPDATA_MAX payload
/// bytes each; empty for empty input.
Bytes wrap_tls_record(ByteView data);

/// Incremental reader of the client's record stream after the handshake. It decodes in place:
/// given raw bytes from the connection, it moves the application-data payload they hold to the
/// front of the same buffer and keeps only a partial record header (at most 4 bytes) between
/// calls. CCS (change of cipher) records and empty application-data records are skipped; any other
/// record type ends the stream for good.
class TlsRecordDecoder {
 public:
  enum class Boundary {
    record,  // between records: no header byte seen, no body owed
    header,  // inside a record header
    body,    // inside a record body (payload or skipped)
  };

  /// Decodes `raw` in place; returns how many payload bytes now sit at its front. Bytes after a
  /// record that ends the stream are ignored.
  size_t decode(std::span<uint8_t> raw);
  /// A record of a type other than application data or CCS was seen.
  bool ended() const { return ended_; }
  Boundary boundary() const;
  /// Header bytes held of the record being started (for the error of a stream ending there).
  size_t header_bytes() const { return header_have_; }
  /// The body bytes still owed by the current record, and how long its body is.
  size_t body_left() const { return body_left_; }
  size_t body_length() const { return current_.length; }
  /// True when the record being read is a skipped one (CCS).
  bool skipping() const { return skipping_; }

 private:
  std::array<uint8_t, TLS_HEADER_LEN> header_{};
  size_t header_have_ = 0;
  size_t body_left_ = 0;
  TlsRecordHeader current_;
  bool skipping_ = false;
  bool ended_ = false;
};

}  // namespace corvane
