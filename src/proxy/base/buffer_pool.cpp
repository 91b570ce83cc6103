#include "base/buffer_pool.hpp"

#include <cstddef>

namespace corvane {

namespace {

// Enough for the sessions that move bytes at one moment on a loop thread; beyond that buffers
// are freed, not hoarded. A burst of many sessions each holding a buffer for a moment (a
// thousand connecting at once) would otherwise leave all of those buffers pooled for good.
constexpr size_t MAX_POOLED = 16;
// A buffer that grew past this (a rare huge frame) is freed rather than kept for everyone.
constexpr size_t MAX_POOLED_CAPACITY = 256 * 1024;

std::vector<std::vector<uint8_t>>& pool() {
  thread_local std::vector<std::vector<uint8_t>> buffers;
  return buffers;
}

}  // namespace

void release_pooled_buffers() {
  // Swapped out, not cleared: clear() would keep the vector's own storage.
  std::vector<std::vector<uint8_t>>().swap(pool());
}

PooledBuffer::PooledBuffer() {
  auto& buffers = pool();
  if (!buffers.empty()) {
    data_ = std::move(buffers.back());
    buffers.pop_back();
  }
}

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    PooledBuffer old(std::move(*this));
    data_ = std::move(other.data_);
  }
  return *this;
}

PooledBuffer::~PooledBuffer() {
  if (data_.capacity() == 0 || data_.capacity() > MAX_POOLED_CAPACITY) return;
  auto& buffers = pool();
  if (buffers.size() < MAX_POOLED) buffers.push_back(std::move(data_));
}

}  // namespace corvane
