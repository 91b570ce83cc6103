#include "protocol/aes.hpp"

#include <algorithm>
#include <limits>
#include <memory>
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

CtrStream::CtrStream(ByteView key, ByteView iv) {
  if (!EVP_BY_KEY(key.size())) throw std::invalid_argument("AES key must be 16/24/32 bytes");
  if (iv.size() != 16) throw std::invalid_argument("CTR IV must be 16 bytes");
  std::copy(key.begin(), key.end(), key_.begin());
  key_len_ = static_cast<uint8_t>(key.size());
  std::copy(iv.begin(), iv.end(), iv_.begin());
}

namespace {

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ContextHandle = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// One context per key length and thread, made once with its cipher and then only re-keyed.
EVP_CIPHER_CTX* thread_context(size_t key_len) {
  thread_local std::array<ContextHandle, 3> by_len;
  ContextHandle& ctx = by_len[(key_len - 16) / 8];
  if (!ctx) {
    ContextHandle made(EVP_CIPHER_CTX_new());
    if (!made || EVP_EncryptInit_ex(made.get(), EVP_BY_KEY(key_len), nullptr, nullptr, nullptr) != 1)
      throw std::runtime_error("EVP_EncryptInit_ex failed");
    ctx = std::move(made);
  }
  return ctx.get();
}

// The counter block of keystream block `block`: the initial block plus `block`, as one 128-bit
// big-endian number; a carry runs through all 16 bytes, and past the last one it is dropped.
std::array<uint8_t, 16> counter_at(const std::array<uint8_t, 16>& iv, uint64_t block) {
  std::array<uint8_t, 16> counter = iv;
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    unsigned sum = counter[static_cast<size_t>(i)] + static_cast<unsigned>(block & 0xFF) + carry;
    counter[static_cast<size_t>(i)] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
    block >>= 8;
  }
  return counter;
}

}  // namespace

void CtrStream::update(ByteView in, std::span<uint8_t> out) {
  if (out.size() != in.size()) throw std::invalid_argument("CTR output must be as long as the input");
  if (in.empty()) return;
  EVP_CIPHER_CTX* ctx = thread_context(key_len_);
  const auto counter = counter_at(iv_, position_ / 16);
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_.data(), counter.data()) != 1)
    throw std::runtime_error("EVP_EncryptInit_ex failed");
  int produced = 0;
  if (const int skip = static_cast<int>(position_ % 16)) {
    // Resume inside a block: spend the keystream bytes this stream already used.
    uint8_t scratch[16] = {};
    if (EVP_EncryptUpdate(ctx, scratch, &produced, scratch, skip) != 1 || produced != skip)
      throw std::runtime_error("EVP_EncryptUpdate failed");
  }
  // EVP_EncryptUpdate takes an int length; feed very large inputs in slices.
  constexpr size_t max_slice = std::numeric_limits<int>::max() / 2;
  size_t done = 0;
  while (done < in.size()) {
    int n = static_cast<int>(std::min(in.size() - done, max_slice));
    if (EVP_EncryptUpdate(ctx, out.data() + done, &produced, in.data() + done, n) != 1 || produced != n) {
      throw std::runtime_error("EVP_EncryptUpdate failed");
    }
    done += static_cast<size_t>(n);
  }
  position_ += in.size();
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
