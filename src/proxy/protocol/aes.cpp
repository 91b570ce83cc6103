#include "protocol/aes.hpp"

#include <algorithm>
#include <atomic>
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

namespace {

// Keystream identities: copies of a stream share one, which is safe since a context is only
// taken up again at the position it stopped at, where both copies' keystreams agree.
std::atomic<uint64_t> next_stream_id{1};

}  // namespace

CtrStream::CtrStream(ByteView key, ByteView iv) : id_(next_stream_id.fetch_add(1, std::memory_order_relaxed)) {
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

// A thread's context and the keystream it was left at. A session's four streams take turns
// chunk by chunk; with a context each, a busy session's streams go on without the key schedule
// and counter set-up of a re-key.
struct KeyedContext {
  ContextHandle ctx;
  size_t key_len = 0;
  uint64_t stream = 0;  // 0: keyed for no stream
  uint64_t position = 0;
  uint64_t last_use = 0;
};

constexpr size_t THREAD_CONTEXTS = 8;

// The calling thread's context for `stream` at `position` when it has one (`resumed`), else
// its least recently used one, made for `key_len` if it was not; the caller re-keys that one.
KeyedContext& thread_context(uint64_t stream, uint64_t position, size_t key_len, bool& resumed) {
  thread_local std::array<KeyedContext, THREAD_CONTEXTS> contexts;
  thread_local uint64_t uses = 0;
  KeyedContext* pick = &contexts[0];
  resumed = false;
  for (auto& c : contexts) {
    if (c.stream == stream && c.position == position) {
      pick = &c;
      resumed = true;
      break;
    }
    if (c.last_use < pick->last_use) pick = &c;
  }
  pick->last_use = ++uses;
  if (!resumed && pick->key_len != key_len) {
    pick->stream = 0;
    if (!pick->ctx) pick->ctx.reset(EVP_CIPHER_CTX_new());
    if (!pick->ctx || EVP_EncryptInit_ex(pick->ctx.get(), EVP_BY_KEY(key_len), nullptr, nullptr, nullptr) != 1)
      throw std::runtime_error("EVP_EncryptInit_ex failed");
    pick->key_len = key_len;
  }
  return *pick;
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
  bool resumed = false;
  KeyedContext& keyed = thread_context(id_, position_, key_len_, resumed);
  EVP_CIPHER_CTX* ctx = keyed.ctx.get();
  // Keyed for no stream until this update has gone through: a failure leaves its state unknown.
  keyed.stream = 0;
  int produced = 0;
  if (!resumed) {
    const auto counter = counter_at(iv_, position_ / 16);
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_.data(), counter.data()) != 1)
      throw std::runtime_error("EVP_EncryptInit_ex failed");
    if (const int skip = static_cast<int>(position_ % 16)) {
      // Resume inside a block: spend the keystream bytes this stream already used.
      uint8_t scratch[16] = {};
      if (EVP_EncryptUpdate(ctx, scratch, &produced, scratch, skip) != 1 || produced != skip)
        throw std::runtime_error("EVP_EncryptUpdate failed");
    }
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
  keyed.stream = id_;
  keyed.position = position_;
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
