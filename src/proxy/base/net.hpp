// Socket helpers shared by intake, routing and the relays: socket options, reads with a time
// limit, a one-shot event, and a group of tasks that can be cancelled together.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace corvane {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

/// Completion token for awaited operations whose errors are expected outcomes: the result comes
/// back as a tuple (error_code first) instead of an exception.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

/// A per-read time limit ran out. Distinct from every I/O error so callers can tell them apart.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("timed out") {}
};

/// The peer ended the stream inside an exact-length read; `partial` bytes had arrived.
class IncompleteReadError : public std::runtime_error {
 public:
  IncompleteReadError(size_t got, size_t wanted)
      : std::runtime_error(std::to_string(got) + " bytes read on a total of " + std::to_string(wanted) +
                           " expected bytes"),
        partial(got),
        expected(wanted) {}
  size_t partial;
  size_t expected;
};

/// TCP_NODELAY on, then SO_RCVBUF and SO_SNDBUF to `buffer_size`; every failure is ignored
/// (a socket that refuses an option still works, only less well).
void set_sock_opts(tcp::socket& socket, int buffer_size);

/// Buffer sizes up to this one are left to the kernel on upstream sockets: a fixed size turns
/// off its autotuning, which a long round trip needs far more than this.
inline constexpr int UPSTREAM_BUFFER_FLOOR = 256 * 1024;
/// How long sent data may stay unacknowledged before the kernel ends the connection: the
/// sessions of a path that vanished (a change of network) end, and their clients reconnect,
/// within half a minute even when the loss is noticed a second or two late.
inline constexpr auto UPSTREAM_USER_TIMEOUT = 25s;
/// Keepalive on an idle upstream connection: first probe after IDLE, then one every INTERVAL.
inline constexpr auto UPSTREAM_KEEPALIVE_IDLE = 10s;
inline constexpr auto UPSTREAM_KEEPALIVE_INTERVAL = 5s;
inline constexpr int UPSTREAM_KEEPALIVE_PROBES = 3;

/// The options of a connection the proxy opened towards Telegram, a Worker or a domain:
/// TCP_NODELAY, keepalive and TCP_USER_TIMEOUT so a path that died silently ends within about
/// half a minute, and SO_RCVBUF/SO_SNDBUF only when `buffer_size` is above UPSTREAM_BUFFER_FLOOR.
/// Failures are ignored as in set_sock_opts.
void set_upstream_sock_opts(tcp::socket& socket, int buffer_size);

/// True for the error a cancelled task's operations end with.
inline bool is_cancellation(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  return system && system->code() == asio::error::operation_aborted;
}

/// Runs `op` against a time limit: whichever ends first cancels the other and is waited for.
/// Returns op's result, rethrows op's error at once (not only when the limit ends, as `||` of
/// the awaitable operators would), throws TimeoutError when the limit wins and operation_aborted
/// when the calling task is cancelled. T must be default-constructible.
template <typename T>
asio::awaitable<T> within(asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto group =
      asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
                                              timer.async_wait(asio::experimental::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, error, timer_ec] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (error) std::rethrow_exception(error);
      co_return;
    }
    if (timer_ec) throw std::system_error(asio::error::operation_aborted);
    throw TimeoutError();
  } else {
    auto [order, error, value, timer_ec] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
      if (error) std::rethrow_exception(error);
      co_return std::move(value);
    }
    if (timer_ec) throw std::system_error(asio::error::operation_aborted);
    throw TimeoutError();
  }
}

/// "address:port" of the peer, or "?" when it is not available.
std::string peer_label(const tcp::socket& socket);

/// A flag that tasks on one event loop can wait for. `set` and `wait` must be called on the
/// loop's thread; other threads post `set` into the loop.
class Event {
 public:
  explicit Event(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }
  asio::awaitable<void> wait();

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

/// Running tasks that can be cancelled as one and waited for (the server's client tasks).
/// Loop thread only.
///
/// A task never refers to the group object itself: the record of running tasks (their
/// cancellation signals, the empty event) is shared with the tasks and lives until the last of
/// them has ended. Destroying the group sends every task still running a terminal cancellation,
/// so none goes on running unowned; they end as the loop runs on. Destroy it on the loop's thread
/// (or while the loop is not running) and before the loop's io_context; `wait_empty` first when
/// the caller must know that they have ended.
class TaskGroup {
 public:
  explicit TaskGroup(const asio::any_io_executor& executor);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(asio::awaitable<void> task);
  /// Sends a terminal cancellation to every running task.
  void cancel_all();
  /// Returns once no task is running.
  asio::awaitable<void> wait_empty();
  size_t size() const;

 private:
  struct Tasks;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace corvane
