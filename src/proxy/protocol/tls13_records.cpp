/*
 * Derives record keys from a traffic secret with HKDF, seals and opens records through OpenSSL,
 * and reads the messages found in opened ones. Incoming bytes are measured by record_length before
 * TrafficKeys::open; the inner type it returns tells whether the plaintext is data, input for
 * PostHandshake::take or an alert for is_close_notify. Both seal and open take their nonce from
 * the sequence number in State and advance it by one on success, so records must be handled in
 * wire order with none skipped. After take reports a key update, the reading keys need update()
 * before the next record is opened.
 */
#include "protocol/tls13_records.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>

namespace corvane::tls13 {

namespace {

constexpr uint8_t ALERT_CLOSE_NOTIFY = 0;
constexpr uint8_t ALERT_USER_CANCELED = 90;
constexpr uint8_t MESSAGE_NEW_SESSION_TICKET = 4;
constexpr uint8_t MESSAGE_KEY_UPDATE = 24;
// No post-handshake message we take comes near this; a peer announcing more is not buffered.
constexpr size_t MAX_MESSAGE = 64 * 1024;
constexpr size_t NONCE_SIZE = 12;

struct Suite {
  uint16_t id;
  const EVP_CIPHER* (*cipher)();
  const EVP_MD* (*digest)();
  size_t key_size;
};

// The digest also fixes the traffic secret's length: 32 bytes for SHA-256, 48 for SHA-384. No key
// may exceed 32 bytes, the size of the array rekey() derives it into.
constexpr Suite SUITES[] = {
    {0x1301, EVP_aes_128_gcm, EVP_sha256, 16},
    {0x1302, EVP_aes_256_gcm, EVP_sha384, 32},
    {0x1303, EVP_chacha20_poly1305, EVP_sha256, 32},
};

// HKDF-Expand-Label(secret, label, "", length) of TLS 1.3 (RFC 8446, section 7.1).
void expand_label(const EVP_MD* digest, ByteView secret, const std::string& label, uint8_t* out, size_t length) {
  // Fetched once, on the first call, and kept for the life of the process.
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  const std::string full = "tls13 " + label;
  // Two bytes of output length, the label with its length byte, then an empty context. For "key"
  // and 16 bytes this is 00 10 09, "tls13 key", 00.
  Bytes info{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), static_cast<uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // no context

  EVP_KDF_CTX* ctx = hkdf ? EVP_KDF_CTX_new(hkdf) : nullptr;
  if (!ctx) throw RecordError("HKDF is not available");
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The parameters point at `mode`, `secret` and `info` without copying them, so all three must
  // outlive the derive call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(digest)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // The result is stored so that the context is freed before a failure throws.
  const bool ok = EVP_KDF_derive(ctx, out, length, params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) throw RecordError("HKDF-Expand-Label failed");
}

}  // namespace

// The header is judged as soon as its five bytes are there, so a bad one is refused without
// waiting for a body. The smallest body is 17 bytes: a content type and the tag.
std::optional<size_t> record_length(ByteView bytes) {
  if (bytes.size() < HEADER_SIZE) return std::nullopt;
  if (bytes[0] != CONTENT_APPLICATION_DATA)
    throw RecordError("unexpected TLS record type " + std::to_string(bytes[0]) + " after the handshake");
  if (bytes[1] != 3 || bytes[2] != 3) throw RecordError("unexpected TLS record version");
  const size_t body = size_t{bytes[3]} << 8 | bytes[4];
  if (body < 1 + TAG_SIZE || body > MAX_CIPHERTEXT)
    throw RecordError("TLS record body of " + std::to_string(body) + " bytes is out of bounds");
  if (bytes.size() < HEADER_SIZE + body) return std::nullopt;
  return HEADER_SIZE + body;
}

// For 100 wanted bytes and 3 header bytes arrived, the answer is 100 + 22 - 3 = 119. With just a
// whole header announcing a body of 67, that record carries at most 50, so the answer is 67 for
// its rest plus 50 + 22 for another record: 139.
size_t wire_bytes_wanted(size_t wanted, ByteView partial) {
  if (wanted == 0) return 0;
  if (partial.size() < HEADER_SIZE) return sealed_size(wanted) - partial.size();
  // The rest of the record begun, and the most data it can hold; the remainder takes records
  // of its own.
  const size_t body = size_t{partial[3]} << 8 | partial[4];
  // Wraps around if `partial` is longer than the record it begins, hence the rule that it holds
  // less than a whole one.
  const size_t rest = HEADER_SIZE + body - partial.size();
  const size_t carried = body - 1 - TAG_SIZE;
  return wanted <= carried ? rest : rest + sealed_size(wanted - carried);
}

// Owns the cipher context and the secrets. The context is null until make() creates it, which the
// destructor allows for, since EVP_CIPHER_CTX_free accepts null. OPENSSL_cleanse is used because
// the compiler may drop a plain memset on memory about to be freed.
struct TrafficKeys::State {
  const Suite* suite = nullptr;
  bool sealing = false;
  uint64_t sequence = 0;
  std::array<uint8_t, MAX_SECRET> secret{};
  size_t secret_size = 0;
  std::array<uint8_t, NONCE_SIZE> iv{};
  EVP_CIPHER_CTX* ctx = nullptr;

  ~State() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(iv.data(), iv.size());
  }

  // The record nonce: the IV with the sequence number XORed into its last eight bytes.
  std::array<uint8_t, NONCE_SIZE> nonce() const {
    auto n = iv;
    // Sequence 258 (0x0102) XORs 2 into the last byte and 1 into the one before; the first four
    // bytes of the IV never change.
    for (size_t i = 0; i < 8; ++i) n[NONCE_SIZE - 1 - i] ^= static_cast<uint8_t>(sequence >> (8 * i));
    return n;
  }
};

std::optional<TrafficKeys> TrafficKeys::make(uint16_t suite, ByteView secret, uint64_t sequence, bool sealing) {
  auto state = std::make_unique<State>();
  for (const Suite& s : SUITES) {
    if (s.id == suite) state->suite = &s;
  }
  // The suite is tested first, as the size check reads its digest. An exact length also guarantees
  // that the copy below fits in State::secret.
  if (!state->suite || secret.size() != static_cast<size_t>(EVP_MD_get_size(state->suite->digest())))
    return std::nullopt;
  state->sealing = sealing;
  state->sequence = sequence;
  std::memcpy(state->secret.data(), secret.data(), secret.size());
  state->secret_size = secret.size();
  state->ctx = EVP_CIPHER_CTX_new();
  if (!state->ctx) throw RecordError("EVP_CIPHER_CTX_new failed");
  TrafficKeys keys(std::move(state));
  keys.rekey();
  return keys;
}

TrafficKeys::TrafficKeys(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrafficKeys::TrafficKeys(TrafficKeys&&) noexcept = default;
TrafficKeys& TrafficKeys::operator=(TrafficKeys&&) noexcept = default;
TrafficKeys::~TrafficKeys() = default;

// Derives key and IV from the current secret and loads the key into the context. The sequence is
// left alone: make() starts at the caller's number, while update() resets it to 0.
void TrafficKeys::rekey() {
  State& s = *state_;
  const EVP_MD* digest = s.suite->digest();
  const ByteView secret(s.secret.data(), s.secret_size);
  std::array<uint8_t, 32> key{};
  expand_label(digest, secret, "key", key.data(), s.suite->key_size);
  expand_label(digest, secret, "iv", s.iv.data(), s.iv.size());
  const bool ok = EVP_CipherInit_ex(s.ctx, s.suite->cipher(), nullptr, key.data(), nullptr, s.sealing ? 1 : 0) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw RecordError("cannot key the record cipher");
}

// The next secret is derived from the current one and replaces it, so there is no way back to the
// old keys.
void TrafficKeys::update() {
  State& s = *state_;
  std::array<uint8_t, MAX_SECRET> next{};
  expand_label(s.suite->digest(), ByteView(s.secret.data(), s.secret_size), "traffic upd", next.data(), s.secret_size);
  s.secret = next;
  OPENSSL_cleanse(next.data(), next.size());
  s.sequence = 0;
  rekey();
}

void TrafficKeys::seal(uint8_t type, ByteView data, uint8_t* out) {
  State& s = *state_;
  const size_t body = data.size() + 1 + TAG_SIZE;
  // The header is authenticated as additional data, so it has to be complete in `out` before the
  // cipher reads it below. Five bytes of data give a body of 22 and a record of 27.
  out[0] = CONTENT_APPLICATION_DATA;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<uint8_t>(body >> 8);
  out[4] = static_cast<uint8_t>(body);
  uint8_t* ciphertext = out + HEADER_SIZE;
  const auto nonce = s.nonce();
  int n = 0;
  // Null cipher and key keep what rekey() loaded; only the nonce changes for this record.
  bool ok = EVP_CipherInit_ex(s.ctx, nullptr, nullptr, nullptr, nonce.data(), 1) == 1 &&
            EVP_CipherUpdate(s.ctx, nullptr, &n, out, HEADER_SIZE) == 1;
  if (ok && !data.empty())
    ok = EVP_CipherUpdate(s.ctx, ciphertext, &n, data.data(), static_cast<int>(data.size())) == 1;
  ok = ok && EVP_CipherUpdate(s.ctx, ciphertext + data.size(), &n, &type, 1) == 1 &&
       EVP_CipherFinal_ex(s.ctx, ciphertext + data.size() + 1, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, ciphertext + data.size() + 1) == 1;
  if (!ok) throw RecordError("sealing a TLS record failed");
  ++s.sequence;
}

// The subtraction below relies on record_length having accepted the record: its body of at least
// 17 bytes leaves `size` at 1 or more.
Opened TrafficKeys::open(ByteView record, uint8_t* out) {
  State& s = *state_;
  const size_t size = record.size() - HEADER_SIZE - TAG_SIZE;  // inner plaintext, type and padding
  std::array<uint8_t, TAG_SIZE> tag{};
  std::memcpy(tag.data(), record.data() + HEADER_SIZE + size, TAG_SIZE);
  const auto nonce = s.nonce();
  int n = 0;
  bool ok = EVP_CipherInit_ex(s.ctx, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
            EVP_CipherUpdate(s.ctx, nullptr, &n, record.data(), HEADER_SIZE) == 1 &&
            EVP_CipherUpdate(s.ctx, out, &n, record.data() + HEADER_SIZE, static_cast<int>(size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_AEAD_SET_TAG, TAG_SIZE, tag.data()) == 1;
  // The final call is what checks the tag. Until it succeeds, the bytes already written to `out`
  // are unauthenticated and must not be used.
  if (!ok || EVP_CipherFinal_ex(s.ctx, out + size, &n) != 1) throw RecordError("TLS record failed its integrity check");
  ++s.sequence;
  // The content type is the last byte that is not zero; the zeros after it are padding.
  size_t end = size;
  while (end > 0 && out[end - 1] == 0) --end;
  if (end == 0) throw RecordError("TLS record without a content type");
  // Needs its own check: the largest body allowed, 16640 bytes, leaves 16624 after the tag, more
  // than MAX_PLAINTEXT.
  if (end - 1 > MAX_PLAINTEXT) throw RecordError("TLS record carries more than 16 KiB");
  // Opened bytes 68 69 17 00 00 give end = 3, so the type is 23 and the length 2.
  return {out[end - 1], end - 1};
}

// Appends to what earlier records left over, handles each complete message and keeps an unfinished
// one for the next call. `at` marks the end of the handled bytes, which are erased together after
// the loop, so `body` stays valid inside it.
PostHandshake::Actions PostHandshake::take(ByteView plaintext) {
  pending_.insert(pending_.end(), plaintext.begin(), plaintext.end());
  Actions actions;
  size_t at = 0;
  while (pending_.size() - at >= 4) {
    const uint8_t type = pending_[at];
    const size_t length = size_t{pending_[at + 1]} << 16 | size_t{pending_[at + 2]} << 8 | pending_[at + 3];
    // Comes before the wait for the body, so an oversized message is refused on its 4-byte header
    // alone.
    if (length > MAX_MESSAGE)
      throw RecordError("TLS handshake message of " + std::to_string(length) + " bytes after the handshake");
    if (pending_.size() - at < 4 + length) break;
    const uint8_t* body = pending_.data() + at + 4;
    at += 4 + length;
    if (type == MESSAGE_NEW_SESSION_TICKET) continue;
    if (type != MESSAGE_KEY_UPDATE)
      throw RecordError("unexpected TLS handshake message " + std::to_string(type) + " after the handshake");
    if (length != 1 || body[0] > 1) throw RecordError("malformed TLS key update");
    // The records after a key update are under the new keys: nothing of them may be here.
    if (at != pending_.size()) throw RecordError("TLS key update is not the last message of its record");
    actions.update_read_keys = true;
    actions.answer_update = body[0] == 1;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  // The swap releases the memory, where erase would keep the capacity for the rest of the
  // connection.
  if (pending_.empty()) Bytes().swap(pending_);
  return actions;
}

ByteView key_update_answer() {
  // Type, three-byte length of 1, then 0 for no answer wanted, which keeps two peers from
  // answering each other without end. It goes out under the current write keys, before update() is
  // called on them.
  static constexpr std::array<uint8_t, 5> ANSWER{MESSAGE_KEY_UPDATE, 0, 0, 1, 0};
  return ANSWER;
}

// The first byte, the level, is not read; the description alone decides.
bool is_close_notify(ByteView alert) {
  if (alert.size() != 2) throw RecordError("malformed TLS alert");
  if (alert[1] == ALERT_CLOSE_NOTIFY) return true;
  // A peer that cancels says so and then closes; the close_notify that follows ends the stream.
  if (alert[1] == ALERT_USER_CANCELED) return false;
  throw RecordError("TLS alert " + std::to_string(alert[1]) + " from the peer");
}

}  // namespace corvane::tls13
