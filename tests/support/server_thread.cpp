#include "support/server_thread.hpp"

#include "base/logging.hpp"
#include "base/settings.hpp"

namespace corvane::testing {

ServerThread::ServerThread(const ProxySettings& settings, ServerTiming timing)
    : io_(1),
      work_(asio::make_work_guard(io_)),
      server_(io_.get_executor(), settings, stats_, timing),
      stop_(io_.get_executor()),
      finished_future_(finished_.get_future().share()) {
  asio::co_spawn(io_, server_.run(&stop_),
                 asio::bind_cancellation_slot(run_cancel_.slot(), [this](std::exception_ptr error) {
                   run_end_ = {error, server_.client_tasks().size(), stats_.connections_active};
                   finished_.set_value();
                 }));
  thread_ = std::thread([this] { io_.run(); });
}

ServerThread::~ServerThread() {
  request_stop();
  if (finished_future_.wait_for(DEFAULT_WAIT) == std::future_status::ready) {
    // Sessions outlive a failed restart; end them the way a stop does before the loop winds down.
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          // Cancelling only asks the tasks to end, so their exit is awaited before the work guard
          // goes. That guard has kept the loop alive since the run ended; dropping it lets
          // io_.run() return and the join finish.
          server_.client_tasks().cancel_all();
          co_await server_.client_tasks().wait_empty();
          work_.reset();
        },
        asio::detached);
  } else {
    ADD_FAILURE() << "Server::run did not return after its stop event was set";
    // The work guard is still held on this path, so without the stop the join would block forever.
    io_.stop();
  }
  thread_.join();
}

void ServerThread::request_stop() {
  // Posted because the event belongs to the loop thread; this returns before the event is set.
  asio::post(io_, [this] { stop_.set(); });
}

void ServerThread::cancel_run() {
  asio::post(io_, [this] { run_cancel_.emit(asio::cancellation_type::terminal); });
}

::testing::AssertionResult ServerThread::wait_finished(std::chrono::milliseconds timeout) {
  if (finished_future_.wait_for(timeout) != std::future_status::ready)
    return ::testing::AssertionFailure() << "Server::run still running after " << timeout.count() << " ms";
  // A run that ended with an error still counts as finished, so a test that cares must look at
  // run_end().error.
  if (run_end_.error) return ::testing::AssertionSuccess() << "run failed: " << logging::describe(run_end_.error);
  return ::testing::AssertionSuccess() << "run returned";
}

std::vector<int> ServerThread::listener_handles() {
  // Blocks until the loop has run the task, so calling it from the loop thread itself would
  // deadlock.
  return call([this] { return server_.listener_handles(); });
}

size_t ServerThread::client_task_count() {
  return call([this] { return server_.client_tasks().size(); });
}

}  // namespace corvane::testing
