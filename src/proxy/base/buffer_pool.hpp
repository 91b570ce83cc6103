// Reusable I/O buffers of the loop's thread: a session takes one only while it has bytes to
// move and gives it back before it waits, so idle sessions hold no buffer and busy ones do not
// allocate per chunk.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane {

/// A buffer borrowed from the calling thread's pool; returned when destroyed. Move-only.
class PooledBuffer {
 public:
  PooledBuffer();
  PooledBuffer(PooledBuffer&& other) noexcept : data_(std::move(other.data_)) {}
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  ~PooledBuffer();

  /// The bytes, holding whatever the previous borrower left: callers grow it to what they need
  /// (not re-sizing a recycled buffer is what saves zero-filling it on every chunk). Large growth
  /// is not kept when the buffer goes back.
  std::vector<uint8_t>& bytes() { return data_; }
  const std::vector<uint8_t>& bytes() const { return data_; }

  /// Returns the bytes to the pool now rather than at destruction, leaving this buffer empty:
  /// for a reader that found nothing and is about to wait.
  void give_back();

 private:
  std::vector<uint8_t> data_;
};

/// How many buffers the calling thread has borrowed so far: a watcher compares two readings to
/// tell whether any bytes moved in between (every relayed chunk borrows one).
uint64_t pooled_borrows();

/// Calls `wake(context)` at the calling thread's next borrow, once, from inside that borrow (so
/// it must be quick and must not borrow). One call waits at a time: a new request replaces the
/// last, and `wake` = nullptr cancels it.
void call_at_next_borrow(void (*wake)(void*), void* context);
/// Cancels the waiting call when it was requested with `context`; leaves another one alone.
void cancel_call_at_next_borrow(void* context);

/// Frees every buffer pooled on the calling thread; buffers borrowed now come back as usual.
/// For a quiet moment, when the pool's buffers are not about to be used again.
void release_pooled_buffers();

}  // namespace corvane
