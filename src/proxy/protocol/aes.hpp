// AES-CTR keystreams over OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

/// An AES key of 16, 24 or 32 bytes; any other length throws "AES key must be 16/24/32 bytes".
struct AES {
  explicit AES(ByteView key);
  Bytes key;
};

/// A CTR initial counter block of 16 bytes; any other length throws "CTR IV must be 16 bytes".
struct CTR {
  explicit CTR(ByteView iv);
  Bytes iv;
};

/// One AES-CTR keystream position: every byte passed through `update` consumes one keystream
/// byte, in order. Holds only the key, the initial counter block and the position, not an
/// OpenSSL context: a session has four of these, and a context per stream would cost each idle
/// session kilobytes. Each update borrows one of a few contexts of the calling thread: one still
/// keyed for this stream at its position goes on where it stopped, any other is re-keyed from
/// that state. Copyable and movable; not thread-safe.
class CtrStream {
 public:
  CtrStream(ByteView key, ByteView iv);

  /// XORs `data` with the keystream in place; the hot-path form, it allocates nothing.
  void apply(std::span<uint8_t> data);
  /// Writes `in` XOR keystream into `out` (same size as `in`; may be the same memory).
  void update(ByteView in, std::span<uint8_t> out);
  /// Returns `in` XOR keystream as a new chunk; empty in, empty out, keystream untouched.
  Bytes update(ByteView in);

 private:
  std::array<uint8_t, 32> key_{};
  uint8_t key_len_ = 0;
  std::array<uint8_t, 16> iv_{};
  uint64_t position_ = 0;  // keystream bytes used so far
  uint64_t id_;            // which thread context is still keyed for this keystream
};

/// An AES-CTR cipher; `encryptor` (and `decryptor`, the same operation in CTR) start a new
/// keystream at position 0.
class Cipher {
 public:
  Cipher(const AES& algorithm, const CTR& mode) : key_(algorithm.key), iv_(mode.iv) {}
  CtrStream encryptor() const { return CtrStream(key_, iv_); }
  CtrStream decryptor() const { return encryptor(); }

 private:
  Bytes key_;
  Bytes iv_;
};

/// The OpenSSL cipher for a key length of 16, 24 or 32 bytes, else nullptr.
const EVP_CIPHER* EVP_BY_KEY(size_t key_len);

}  // namespace corvane
