// TLS 1.3 application-phase records (RFC 8446, section 5): sealing and opening them with the
// traffic secrets of an established connection, and the post-handshake messages that may come
// between them. Pure: no sockets here; the TLS stream feeds in bytes and sends what comes out.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace corvane::tls13 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

/// The peer broke the record protocol: a record that fails its integrity check, a header or
/// length out of bounds, an alert other than close_notify, an unexpected message.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr uint8_t CONTENT_ALERT = 21;
constexpr uint8_t CONTENT_HANDSHAKE = 22;
constexpr uint8_t CONTENT_APPLICATION_DATA = 23;

constexpr size_t HEADER_SIZE = 5;
constexpr size_t TAG_SIZE = 16;
/// Most plaintext bytes one record carries.
constexpr size_t MAX_PLAINTEXT = 16384;
/// Most bytes after the header: plaintext, content type, padding and tag together.
constexpr size_t MAX_CIPHERTEXT = MAX_PLAINTEXT + 256;
/// The whole of the largest record.
constexpr size_t MAX_RECORD = HEADER_SIZE + MAX_CIPHERTEXT;
/// The longest traffic secret: a SHA-384 hash.
constexpr size_t MAX_SECRET = 48;

/// Bytes the records for `n` bytes of application data take on the wire.
constexpr size_t sealed_size(size_t n) {
  const size_t records = n == 0 ? 0 : (n + MAX_PLAINTEXT - 1) / MAX_PLAINTEXT;
  return n + records * (HEADER_SIZE + 1 + TAG_SIZE);
}

/// The fewest bytes that must still arrive before `wanted` more bytes of application data can be
/// opened, when `partial` (less than a whole record) has arrived of the record that comes next.
/// A record carries at most MAX_PLAINTEXT bytes of data and may carry fewer (padding, records
/// without data), so this never counts a byte the data could do without. `partial` must hold a
/// header record_length accepts once it holds a whole one.
size_t wire_bytes_wanted(size_t wanted, ByteView partial);

/// The length of the whole record at the front of `bytes`, or nothing while its header or body
/// has not fully arrived. Throws RecordError for a header no TLS 1.3 peer sends after the
/// handshake: an outer type other than application data, a version other than 3.3, a body
/// shorter than a tag or longer than MAX_CIPHERTEXT.
std::optional<size_t> record_length(ByteView bytes);

/// A record's content once opened: its inner content type and the length of its plaintext,
/// which starts where the opened bytes were written.
struct Opened {
  uint8_t type = 0;
  size_t length = 0;
};

/// One direction of a connection: the suite's AEAD keyed from a traffic secret, and the
/// sequence number of the next record. Move-only; owns an OpenSSL cipher context.
class TrafficKeys {
 public:
  /// Keys for the TLS 1.3 suite `suite` (the IANA number, 0x1301..0x1303) from `secret`, the
  /// next record being number `sequence`; `sealing` chooses encryption or decryption. Nothing
  /// for a suite not listed, or a secret of the wrong length.
  static std::optional<TrafficKeys> make(uint16_t suite, ByteView secret, uint64_t sequence, bool sealing);

  TrafficKeys(TrafficKeys&&) noexcept;
  TrafficKeys& operator=(TrafficKeys&&) noexcept;
  ~TrafficKeys();

  /// Writes `data` (at most MAX_PLAINTEXT bytes) as one record of inner type `type` to `out`,
  /// which has room for HEADER_SIZE + data.size() + 1 + TAG_SIZE bytes and does not overlap it.
  void seal(uint8_t type, ByteView data, uint8_t* out);
  /// Opens `record` (whole, as measured by record_length) into `out`, which has room for its
  /// body less the tag and either is the body itself or does not overlap it. Throws RecordError
  /// when the record fails its integrity check or holds no content type or too much plaintext;
  /// `out` then holds nothing of use.
  Opened open(ByteView record, uint8_t* out);
  /// Moves to the next traffic secret, as a key update asks; the sequence starts again at 0.
  void update();

 private:
  struct State;
  explicit TrafficKeys(std::unique_ptr<State> state);
  void rekey();
  std::unique_ptr<State> state_;
};

/// Post-handshake messages taken from handshake records, which may split or join them.
class PostHandshake {
 public:
  /// What the messages taken so far ask of the connection.
  struct Actions {
    bool update_read_keys = false;  // a key update came: the next record is under new keys
    bool answer_update = false;     // and the peer asked for ours in return
  };
  /// Takes the plaintext of one handshake record. Session tickets are dropped (tickets are
  /// taken before records move here); a key update comes back as actions, and must be the
  /// last message of its record. Throws RecordError for any other message, a malformed one,
  /// or one over 64 KiB.
  Actions take(ByteView plaintext);

 private:
  Bytes pending_;  // the start of a message whose rest is in a later record
};

/// The plaintext of the key update message that answers one: "update_not_requested".
ByteView key_update_answer();

/// close_notify (true) or any other alert (RecordError naming it), from an alert's plaintext.
bool is_close_notify(ByteView alert);

}  // namespace corvane::tls13
