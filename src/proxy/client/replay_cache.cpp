#include "client/replay_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "protocol/handshake.hpp"

namespace corvane {

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

constexpr uint32_t KEPT_FOR_GOOD = UINT32_MAX;

uint32_t stored_expiry(int64_t expires) {
  if (expires == ReplayCache::NEVER) return KEPT_FOR_GOOD;
  return static_cast<uint32_t>(std::clamp<int64_t>(expires, 0, KEPT_FOR_GOOD - 1));
}

}  // namespace

ReplayCache::ReplayCache(Clock clock, size_t max_entries)
    : clock_(std::move(clock)), max_entries_(std::clamp<size_t>(max_entries, 1, MAX_ENTRIES)) {
  std::array<uint8_t, sizeof key_> key{};
  secure_random(key);
  std::memcpy(key_, key.data(), key.size());
}

uint64_t ReplayCache::fingerprint(ByteView random) const {
  uint64_t h = key_[0];
  size_t i = 0;
  for (; i + 8 <= random.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, random.data() + i, 8);
    h = mix(h ^ word) + key_[1];
  }
  uint64_t tail = 0;
  std::memcpy(&tail, random.data() + i, random.size() - i);
  h = mix(h ^ tail ^ (uint64_t{random.size()} << 56));
  return h == 0 ? 1 : h;
}

size_t ReplayCache::slot_of(uint64_t fp) const {
  return static_cast<size_t>(fp) & (slots_.size() - 1);
}

bool ReplayCache::seen(ByteView random) const {
  if (count_ == 0) return false;
  const uint64_t fp = fingerprint(random);
  const size_t mask = slots_.size() - 1;
  for (size_t s = slot_of(fp); slots_[s] != EMPTY; s = (s + 1) & mask)
    if (fps_[slots_[s] - 1] == fp) return true;
  return false;
}

void ReplayCache::remember(ByteView random, int64_t expires) {
  drop_expired(clock_());
  if (seen(random)) return;
  if (fps_.empty()) resize(std::min(INITIAL_ENTRIES, max_entries_));
  if (count_ == fps_.size()) {
    if (fps_.size() < max_entries_)
      resize(std::min(fps_.size() * 2, max_entries_));
    else
      drop_oldest();
  }
  const uint64_t fp = fingerprint(random);
  const size_t pos = (head_ + count_) % fps_.size();
  fps_[pos] = fp;
  expiry_[pos] = stored_expiry(expires);
  const size_t mask = slots_.size() - 1;
  size_t s = slot_of(fp);
  while (slots_[s] != EMPTY) s = (s + 1) & mask;
  slots_[s] = static_cast<uint32_t>(pos + 1);
  ++count_;
}

size_t ReplayCache::memory() const {
  return fps_.capacity() * sizeof(uint64_t) + expiry_.capacity() * sizeof(uint32_t) +
         slots_.capacity() * sizeof(uint32_t);
}

size_t ReplayCache::find_slot(uint64_t fp, size_t pos) const {
  const size_t mask = slots_.size() - 1;
  size_t s = slot_of(fp);
  while (slots_[s] != pos + 1) s = (s + 1) & mask;
  return s;
}

void ReplayCache::unlink(size_t slot) {
  // Backward-shift deletion: later members of the probe run move up, so that no lookup stops
  // early at the hole.
  const size_t mask = slots_.size() - 1;
  size_t hole = slot;
  for (size_t j = (hole + 1) & mask; slots_[j] != EMPTY; j = (j + 1) & mask) {
    const size_t home = slot_of(fps_[slots_[j] - 1]);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = EMPTY;
}

void ReplayCache::drop_oldest() {
  unlink(find_slot(fps_[head_], head_));
  head_ = (head_ + 1) % fps_.size();
  --count_;
}

void ReplayCache::drop_expired(int64_t now) {
  // In the order they came, which is nearly the order of expiry; an entry stuck behind an older
  // one that expires later is only held a little longer.
  while (count_ > 0 && expiry_[head_] != KEPT_FOR_GOOD && expiry_[head_] < now) drop_oldest();
  if (count_ == 0 && fps_.size() > INITIAL_ENTRIES) {
    // Swapped out, not cleared: clear() would keep the storage.
    std::vector<uint64_t>().swap(fps_);
    std::vector<uint32_t>().swap(expiry_);
    std::vector<uint32_t>().swap(slots_);
    head_ = 0;
  }
}

void ReplayCache::resize(size_t entries) {
  std::vector<uint64_t> fps(entries);
  std::vector<uint32_t> expiry(entries);
  for (size_t i = 0; i < count_; ++i) {
    const size_t from = (head_ + i) % fps_.size();
    fps[i] = fps_[from];
    expiry[i] = expiry_[from];
  }
  fps_ = std::move(fps);
  expiry_ = std::move(expiry);
  head_ = 0;
  // At most half full, so probe runs stay short.
  slots_.assign(std::bit_ceil(entries * 2), EMPTY);
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < count_; ++i) {
    size_t s = slot_of(fps_[i]);
    while (slots_[s] != EMPTY) s = (s + 1) & mask;
    slots_[s] = static_cast<uint32_t>(i + 1);
  }
}

}  // namespace corvane
