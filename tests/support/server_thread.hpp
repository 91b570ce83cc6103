// Runs the proxy's server loop in-process on an event loop of its own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <thread>

#include "service/server.hpp"
#include "support/log_capture.hpp"

namespace corvane::testing {

/// What was left when `Server::run` returned, observed on the loop thread at that moment.
struct RunEnd {
  std::exception_ptr error;
  size_t client_tasks_left = 0;
  int64_t connections_active = 0;
};

/// Starts `Server::run` with a stop event on a fresh io_context served by one thread, with a copy
/// of `settings` and counters of its own. The destructor stops the server if it still runs, cancels any
/// client task left behind (a failed restart leaves them) and joins the thread.
class ServerThread {
 public:
  explicit ServerThread(const ProxySettings& settings, ServerTiming timing = {});
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  /// Runs `f` on the loop thread and returns its result (counters and the server are loop-only).
  template <typename F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  /// Runs the task `f()` returns on the loop and waits for its result (for loop-only calls that
  /// wait on the network, such as a pool's get).
  template <typename F>
  auto await(F f) -> typename decltype(f())::value_type {
    return asio::co_spawn(io_, f(), asio::use_future).get();
  }

  /// Sets the stop event from this thread, as the tray does.
  void request_stop();
  /// Cancels the `run` task itself instead (terminal cancellation).
  void cancel_run();
  /// Waits for `run` to return; the message tells how it ended.
  ::testing::AssertionResult wait_finished(std::chrono::milliseconds timeout = DEFAULT_WAIT);
  /// How `run` ended; only after wait_finished succeeded.
  const RunEnd& run_end() const { return run_end_; }

  std::vector<int> listener_handles();
  size_t client_task_count();
  Server& server() { return server_; }
  /// A copy of the run's counters, taken on the loop.
  Stats stats() {
    return call([this] { return stats_; });
  }
  /// The run's routing memory and pools, for calls made through `call`.
  RunContext& context() { return server_.context(); }
  /// The loop's executor, for calls (made through `call`) that bind something to the loop.
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  Stats stats_;
  Server server_;
  Event stop_;
  asio::cancellation_signal run_cancel_;
  std::promise<void> finished_;
  std::shared_future<void> finished_future_;
  RunEnd run_end_;
  std::thread thread_;
};

}  // namespace corvane::testing
