// AES-CTR keystreams over OpenSSL's libcrypto.
#pragma once

#include <openssl/evp.h>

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
/// byte, in order. Owns one OpenSSL context for its whole life. Move-only; not thread-safe.
class CtrStream {
 public:
  CtrStream(ByteView key, ByteView iv);
  CtrStream(CtrStream&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  CtrStream& operator=(CtrStream&& other) noexcept;
  CtrStream(const CtrStream&) = delete;
  CtrStream& operator=(const CtrStream&) = delete;
  ~CtrStream();

  /// XORs `data` with the keystream in place; the hot-path form, it allocates nothing.
  void apply(std::span<uint8_t> data);
  /// Writes `in` XOR keystream into `out` (same size as `in`; may be the same memory).
  void update(ByteView in, std::span<uint8_t> out);
  /// Returns `in` XOR keystream as a new chunk; empty in, empty out, keystream untouched.
  Bytes update(ByteView in);

 private:
  EVP_CIPHER_CTX* ctx_;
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
