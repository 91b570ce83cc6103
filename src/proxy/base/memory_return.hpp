// Gives the memory a burst of sessions freed back to the system once the run has gone quiet.
#pragma once

#include <chrono>

#include "base/net.hpp"

namespace corvane {

/// The allocator keeps freed blocks for reuse: after a burst of busy sessions the process stays
/// tens of megabytes above its start although nothing holds them. This returns them (the loop
/// thread's pooled buffers, then every free page the allocator keeps) once the run has had no
/// session for `delay`. The wait restarts with every session that starts and ends meanwhile, so
/// a stream of short sessions does not pay for a return after each one.
///
/// Sessions that stay open after their traffic (a Telegram client keeps its connections) get the
/// same once no byte has moved for `delay`: the first buffer borrowed after a return starts a
/// watch of the loop's borrows, checked once per `delay`, which returns the memory at the first
/// check that finds none and then waits for the next borrow. An idle run has no timer pending.
///
/// @par Thread safety
/// Loop thread only: every member runs on the executor given at construction, and so does the
/// return itself (the buffer pool it empties is that thread's).
class IdleMemoryReturn {
 public:
  // Long enough that a client reconnecting at once (a new session right after the last one)
  // finds the memory still there; short against the minute a user would wait to see it go.
  static constexpr std::chrono::steady_clock::duration DEFAULT_DELAY = std::chrono::milliseconds(1500);

  explicit IdleMemoryReturn(const asio::any_io_executor& executor,
                            std::chrono::steady_clock::duration delay = DEFAULT_DELAY);
  /// On the loop thread, or after stop().
  ~IdleMemoryReturn();
  IdleMemoryReturn(const IdleMemoryReturn&) = delete;
  IdleMemoryReturn& operator=(const IdleMemoryReturn&) = delete;

  /// A session started: a pending return waits for the next idle moment. The first call also
  /// starts watching the traffic (on the loop thread, whose buffer pool it watches).
  void session_started();
  /// A session ended; `active` is how many are left. With none, the return is scheduled.
  void session_ended(int64_t active);
  /// Cancels a pending return and the watch, and schedules none after it, so that the loop can
  /// run dry; for the end of a run, on the loop thread.
  void stop();

  /// How many returns ran, for tests.
  uint64_t returns() const { return returns_; }

 private:
  void return_memory();
  void watch_traffic();
  static void traffic_started(void* self);
  void check_traffic(uint64_t borrows_before);

  asio::steady_timer timer_;
  asio::steady_timer traffic_timer_;
  bool watching_ = false;  // a borrow or a check of the traffic is pending
  const std::chrono::steady_clock::duration delay_;
  bool pending_ = false;
  bool stopped_ = false;
  // Tells the wait armed last from earlier ones whose completion was already queued.
  uint64_t generation_ = 0;
  uint64_t returns_ = 0;
};

/// Empties the buffer pool of the calling thread and gives every free page the allocator holds
/// back to the system. Costs a walk over the allocator's free lists: for idle moments only.
void return_free_memory();

}  // namespace corvane
