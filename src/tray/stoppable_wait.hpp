// Waiting on a thread that its owner may ask to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace corvane::tray {

/// Waits `delay`, or less when `stop` is requested meanwhile; true when the whole delay passed.
inline bool wait_unless_stopped(std::stop_token stop, std::chrono::milliseconds delay) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace corvane::tray
