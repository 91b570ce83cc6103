#include "base/memory_return.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "base/buffer_pool.hpp"
#include "base/logging.hpp"

namespace corvane {

namespace {

// Resident size of this process in bytes, from /proc/self/statm; 0 when it cannot be read.
uint64_t resident_bytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

double mib(uint64_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

}  // namespace

void return_free_memory() {
  release_pooled_buffers();
  auto& log = logging::proxy();
  // The figures cost a walk of the allocator and a read of /proc: only for a reader of debug lines.
  if (!log.should_log(spdlog::level::debug)) {
    ::malloc_trim(0);
    return;
  }
  const uint64_t resident_before = resident_bytes();
  const struct mallinfo2 held = ::mallinfo2();
  ::malloc_trim(0);
  const uint64_t resident_after = resident_bytes();
  log.debug("Returned freed memory: resident {:.1f} -> {:.1f} MiB ({:.1f} MiB free in the allocator)",
            mib(resident_before), mib(resident_after), mib(held.fordblks));
}

IdleMemoryReturn::IdleMemoryReturn(const asio::any_io_executor& executor, std::chrono::steady_clock::duration delay)
    : timer_(executor), traffic_timer_(executor), delay_(delay) {}

IdleMemoryReturn::~IdleMemoryReturn() {
  if (watching_) cancel_call_at_next_borrow(this);
}

void IdleMemoryReturn::session_started() {
  if (!watching_ && !stopped_) watch_traffic();
  if (!pending_) return;
  pending_ = false;
  ++generation_;
  timer_.cancel();
}

void IdleMemoryReturn::session_ended(int64_t active) {
  if (active > 0 || stopped_) return;
  // Setting the expiry cancels a wait already pending, whose handler then sees the abort.
  timer_.expires_after(delay_);
  pending_ = true;
  timer_.async_wait([this, generation = ++generation_](const asio::error_code& ec) {
    // An aborted wait may run after the timer is gone: it touches nothing. A wait that expired
    // just before a session started or the timer was re-armed has lost its turn.
    if (ec || generation != generation_) return;
    pending_ = false;
    return_memory();
  });
}

void IdleMemoryReturn::stop() {
  stopped_ = true;
  pending_ = false;
  ++generation_;
  timer_.cancel();
  if (watching_) cancel_call_at_next_borrow(this);
  watching_ = false;
  traffic_timer_.cancel();
}

void IdleMemoryReturn::watch_traffic() {
  watching_ = true;
  call_at_next_borrow(&IdleMemoryReturn::traffic_started, this);
}

void IdleMemoryReturn::traffic_started(void* self) {
  auto* watch = static_cast<IdleMemoryReturn*>(self);
  watch->check_traffic(pooled_borrows());
}

void IdleMemoryReturn::check_traffic(uint64_t borrows_before) {
  traffic_timer_.expires_after(delay_);
  traffic_timer_.async_wait([this, borrows_before](const asio::error_code& ec) {
    // Cancelled only by stop(), which has already let go of the watch.
    if (ec || stopped_) return;
    const uint64_t borrows = pooled_borrows();
    if (borrows != borrows_before) {
      check_traffic(borrows);
      return;
    }
    return_memory();
    watch_traffic();
  });
}

void IdleMemoryReturn::return_memory() {
  ++returns_;
  return_free_memory();
}

}  // namespace corvane
