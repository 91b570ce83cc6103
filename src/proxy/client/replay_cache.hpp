// Memory of the handshakes a run has accepted, so that a recorded handshake sent again (the
// standard active probe of a censor) is not accepted a second time.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "protocol/aes.hpp"

namespace corvane {

/// Fingerprints of accepted handshake randoms, each kept until its own expiry or until the
/// cache is full, oldest first. Memory grows with use up to a fixed bound and is given back
/// once every entry has expired. A lookup or an entry costs one hash and a probe or two.
///
/// Only randoms of handshakes that passed every check are entered: a prober cannot make it
/// hold a random a real client has not sent yet, so it can never lock a real client out.
/// Fingerprints are 64 bits, keyed per cache: two real randoms share one with a chance of about
/// 2^-44 at the bound, and a client cannot pick randoms that pile up in one slot.
///
/// @par Thread safety
/// The run's event-loop thread only.
class ReplayCache {
 public:
  /// Unix seconds; tests pin it.
  using Clock = std::function<int64_t()>;
  /// Expiry of an entry that only the bound pushes out.
  static constexpr int64_t NEVER = std::numeric_limits<int64_t>::max();
  /// A fake-TLS hello can be accepted for twice the clock tolerance (240 s); a million entries
  /// hold that whole window at over 4,000 accepted sessions a second, far beyond what this proxy
  /// serves, in at most 20 MiB (12 bytes an entry plus a 4-byte slot at half load).
  static constexpr size_t MAX_ENTRIES = size_t{1} << 20;

  explicit ReplayCache(Clock clock, size_t max_entries = MAX_ENTRIES);

  int64_t now() const { return clock_(); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  /// True when `random` was entered before and is still held.
  bool seen(ByteView random) const;
  /// Enters `random` until `expires` (Unix seconds, or NEVER); once full, the oldest entry goes.
  void remember(ByteView random, int64_t expires);

  size_t size() const { return count_; }
  /// Bytes allocated for entries and slots.
  size_t memory() const;

 private:
  static constexpr size_t INITIAL_ENTRIES = 1024;
  static constexpr uint32_t EMPTY = 0;

  uint64_t fingerprint(ByteView random) const;
  size_t slot_of(uint64_t fp) const;
  // The slot that points at ring position `pos`, whose fingerprint is `fp`.
  size_t find_slot(uint64_t fp, size_t pos) const;
  void unlink(size_t slot);
  void drop_oldest();
  void drop_expired(int64_t now);
  void resize(size_t entries);

  Clock clock_;
  size_t max_entries_;
  uint64_t key_[2];
  // Entries in the order they came, as a ring: the oldest at head_.
  std::vector<uint64_t> fps_;
  std::vector<uint32_t> expiry_;  // Unix seconds; UINT32_MAX for NEVER
  size_t head_ = 0;
  size_t count_ = 0;
  // Open addressing with linear probing; a slot holds ring position + 1, or EMPTY.
  std::vector<uint32_t> slots_;
};

}  // namespace corvane
