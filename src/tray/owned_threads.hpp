// The threads a run starts off the GUI thread (restarts, the settings window's callers, probes,
// messages of failed starts): one owner that keeps them, drops the ended ones and, at the end,
// asks the rest to stop and waits for them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace corvane::tray {

/// Threads owned by whoever holds this object (the run, the proxy): none outlives it.
///
/// @par Thread safety
/// Every member may be called from any thread, also from a thread this object runs.
class OwnedThreads {
 public:
  OwnedThreads() = default;
  /// stop_and_join_all().
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  /// Runs `work` on a new thread; threads that have ended are dropped first. `work` should
  /// return soon once its stop token is asked to stop.
  void start(std::function<void(std::stop_token)> work);
  /// Threads still running.
  size_t running() const;
  /// Waits for every thread started so far, and for those they start meanwhile.
  void join_all();
  /// Asks every thread started so far to stop, then waits for them (join_all()).
  void stop_and_join_all();

 private:
  struct Entry {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace corvane::tray
