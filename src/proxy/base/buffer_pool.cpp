#include "base/buffer_pool.hpp"

#include <cstddef>
#include <utility>

namespace corvane {

namespace {

// Enough for the sessions that move bytes at one moment on a loop thread; beyond that buffers
// are freed, not hoarded. A burst of many sessions each holding a buffer for a moment (a
// thousand connecting at once) would otherwise leave all of those buffers pooled for good.
constexpr size_t MAX_POOLED = 16;
// A buffer that grew past this (a rare huge frame) is freed rather than kept for everyone.
constexpr size_t MAX_POOLED_CAPACITY = 256 * 1024;

struct PoolState {
  std::vector<std::vector<uint8_t>> buffers;
  uint64_t borrows = 0;
  void (*wake)(void*) = nullptr;
  void* wake_context = nullptr;
};

PoolState& state() {
  thread_local PoolState pool_state;
  return pool_state;
}

std::vector<std::vector<uint8_t>>& pool() {
  return state().buffers;
}

}  // namespace

uint64_t pooled_borrows() {
  return state().borrows;
}

void call_at_next_borrow(void (*wake)(void*), void* context) {
  state().wake = wake;
  state().wake_context = wake ? context : nullptr;
}

void cancel_call_at_next_borrow(void* context) {
  if (state().wake_context == context) call_at_next_borrow(nullptr, nullptr);
}

void release_pooled_buffers() {
  // Swapped out, not cleared: clear() would keep the vector's own storage.
  std::vector<std::vector<uint8_t>>().swap(pool());
}

PooledBuffer::PooledBuffer() {
  auto& pool_state = state();
  ++pool_state.borrows;
  if (pool_state.wake) std::exchange(pool_state.wake, nullptr)(pool_state.wake_context);
  auto& buffers = pool_state.buffers;
  if (!buffers.empty()) {
    data_ = std::move(buffers.back());
    buffers.pop_back();
  }
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    give_back();
    data_ = std::move(other.data_);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() {
  if (data_.capacity() == 0 || data_.capacity() > MAX_POOLED_CAPACITY) return;
  auto& buffers = pool();
  if (buffers.size() < MAX_POOLED) buffers.push_back(std::move(data_));
}

void PooledBuffer::give_back() {
  // The bytes move to a buffer that goes back at once; a moved-from vector is empty.
  PooledBuffer returned(std::move(*this));
}

}  // namespace corvane
