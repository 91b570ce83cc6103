// Connection attempts raced with a head start each: the next starts when the ones before have
// neither succeeded nor failed within the head start, or at once when one fails, and the first
// success wins (the idea of RFC 8305's connection attempt delay).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/net.hpp"

namespace corvane {

/// The attempt that won a staggered race and what it produced.
template <typename T>
struct RaceWin {
  T value;
  size_t index = 0;
};

/// Runs `make_attempt(0)`, then `make_attempt(1)` once `head_start` has passed or attempt 0 has
/// failed, and so on up to `count` attempts. An attempt yields a value (success) or nothing
/// (failure; an exception counts as one). The first value wins: every attempt still running gets
/// a terminal cancellation and is waited for, and values that arrive after the winner's are
/// dropped (a connection closes as its owner is destroyed). After `limit` the race ends the same
/// way without a winner. Returns nothing when every attempt failed or the limit passed.
///
/// Attempts may refer to the caller's frame: the race returns only once none of them runs. When
/// the race itself is cancelled, it cancels them, waits, and throws operation_aborted.
template <typename T, typename MakeAttempt>
asio::awaitable<std::optional<RaceWin<T>>> staggered_race(size_t count, MakeAttempt make_attempt,
                                                          std::chrono::steady_clock::duration head_start,
                                                          std::chrono::steady_clock::duration limit) {
  using SteadyClock = std::chrono::steady_clock;
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = SteadyClock::now() + limit;
  asio::steady_timer wake(executor);
  // Held here until every attempt has ended: a task's slot refers to its signal until then.
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops;
  std::vector<bool> running;
  size_t active = 0;
  bool failed = false;
  std::optional<RaceWin<T>> won;

  auto start = [&](size_t i) {
    stops.push_back(std::make_unique<asio::cancellation_signal>());
    running.push_back(true);
    ++active;
    asio::co_spawn(
        executor, make_attempt(i),
        asio::bind_cancellation_slot(stops.back()->slot(), [&, i](std::exception_ptr, std::optional<T> value) {
          running[i] = false;
          --active;
          if (value && !won)
            won.emplace(RaceWin<T>{std::move(*value), i});
          else if (!value)
            failed = true;
          wake.cancel();
        }));
  };

  bool cancelled = false;
  bool stopping = false;
  auto next_at = SteadyClock::now() + head_start;
  if (count > 0) start(0);
  for (;;) {
    const auto now = SteadyClock::now();
    if (!stopping && (won || cancelled || now >= deadline)) {
      stopping = true;
      for (size_t i = 0; i < stops.size(); ++i)
        if (running[i]) stops[i]->emit(asio::cancellation_type::terminal);
    }
    if (stopping) {
      if (active == 0) break;
      wake.expires_at(SteadyClock::time_point::max());
    } else {
      if (active == 0 && stops.size() == count) break;
      if (stops.size() < count && (failed || active == 0 || now >= next_at)) {
        failed = false;
        start(stops.size());
        next_at = now + head_start;
        continue;
      }
      failed = false;
      wake.expires_at(stops.size() < count ? std::min(next_at, deadline) : deadline);
    }
    co_await wake.async_wait(use_tuple);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      cancelled = true;
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  if (cancelled) throw std::system_error(asio::error::operation_aborted);
  co_return std::move(won);
}

}  // namespace corvane
