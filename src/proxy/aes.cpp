/*
 * Wraps OpenSSL's AES-CTR as a stream that keeps its position between calls. EVP_BY_KEY maps a key
 * length to a cipher and also serves as the length check for AES and CtrStream. All the
 * transforming goes through the two-span update, which apply and the allocating update call, so
 * chunks must be passed in stream order.
 */
#include "proxy/aes.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace corvane {

AES::AES(ByteView k) : key(k.begin(), k.end()) {
  if (!EVP_BY_KEY(key.size())) throw std::invalid_argument("AES key must be 16/24/32 bytes");
}

CTR::CTR(ByteView v) : iv(v.begin(), v.end()) {
  if (iv.size() != 16) throw std::invalid_argument("CTR IV must be 16 bytes");
}

const EVP_CIPHER* EVP_BY_KEY(size_t key_len) {
  switch (key_len) {
    case 16:
      return EVP_aes_128_ctr();
    case 24:
      return EVP_aes_192_ctr();
    case 32:
      return EVP_aes_256_ctr();
    default:
      return nullptr;
  }
}

CtrStream::CtrStream(ByteView key, ByteView iv) : ctx_(EVP_CIPHER_CTX_new()) {
  // A constructor that throws never gets its destructor run, so each failure below frees the
  // context itself.
  if (!ctx_) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  const EVP_CIPHER* cipher = EVP_BY_KEY(key.size());
  if (!cipher) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::invalid_argument("AES key must be 16/24/32 bytes");
  }
  if (iv.size() != 16) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::invalid_argument("CTR IV must be 16 bytes");
  }
  if (EVP_EncryptInit_ex(ctx_, cipher, nullptr, key.data(), iv.data()) != 1) {
    EVP_CIPHER_CTX_free(ctx_);
    throw std::runtime_error("EVP_EncryptInit_ex failed");
  }
}

CtrStream& CtrStream::operator=(CtrStream&& other) noexcept {
  if (this != &other) {
    // The old context is freed before the new one is taken; without the self-check, a self-move
    // would free the context it keeps.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

CtrStream::~CtrStream() {
  // A moved-from stream holds nullptr, which OpenSSL's free function ignores.
  EVP_CIPHER_CTX_free(ctx_);
}

void CtrStream::update(ByteView in, std::span<uint8_t> out) {
  if (out.size() != in.size()) throw std::invalid_argument("CTR output must be as long as the input");
  // EVP_EncryptUpdate takes an int length; feed very large inputs in slices.
  constexpr size_t max_slice = std::numeric_limits<int>::max() / 2;
  size_t done = 0;
  while (done < in.size()) {
    // Slices hold at most 1073741823 bytes, so a 3 GiB input takes three full ones and a last one
    // of 3 bytes. The context carries the keystream position across them.
    int n = static_cast<int>(std::min(in.size() - done, max_slice));
    int produced = 0;
    if (EVP_EncryptUpdate(ctx_, out.data() + done, &produced, in.data() + done, n) != 1 || produced != n) {
      throw std::runtime_error("EVP_EncryptUpdate failed");
    }
    done += static_cast<size_t>(n);
  }
}

void CtrStream::apply(std::span<uint8_t> data) {
  update(data, data);
}

Bytes CtrStream::update(ByteView in) {
  Bytes out(in.size());
  update(in, out);
  return out;
}

}  // namespace corvane
