#include "base/staggered_race.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// One scripted attempt: after `after` it yields `value`, or fails when `value` is negative.
struct Script {
  std::chrono::milliseconds after;
  int value;
};

struct Seen {
  bool started = false;
  bool cancelled = false;
  bool ended = false;
};

asio::awaitable<std::optional<int>> scripted(Script script, Seen& seen) {
  seen.started = true;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, script.after);
  auto [ec] = co_await timer.async_wait(use_tuple);
  seen.ended = true;
  if (ec) {
    seen.cancelled = true;
    throw std::system_error(ec);
  }
  if (script.value < 0) co_return std::nullopt;
  co_return script.value;
}

struct Outcome {
  bool finished = false;
  bool aborted = false;
  std::optional<RaceWin<int>> won;
};

// Runs one race to its end on a loop of its own; `cancel_after` cancels the race itself.
Outcome run_race(const std::vector<Script>& scripts, std::vector<Seen>& seen, std::chrono::milliseconds head_start,
                 std::chrono::milliseconds limit, std::optional<std::chrono::milliseconds> cancel_after = {}) {
  asio::io_context io;
  Outcome outcome;
  seen.assign(scripts.size(), {});
  asio::cancellation_signal cancel;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          outcome.won = co_await staggered_race<int>(
              scripts.size(), [&](size_t i) { return scripted(scripts[i], seen[i]); }, head_start, limit);
        } catch (const std::system_error& e) {
          outcome.aborted = e.code() == asio::error::operation_aborted;
        }
        outcome.finished = true;
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  asio::steady_timer canceller(io);
  if (cancel_after) {
    canceller.expires_after(*cancel_after);
    canceller.async_wait([&](asio::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  }
  io.run_for(20s);
  return outcome;
}

TEST(StaggeredRaceTest, WinnersAndWhoStarted) {
  struct Case {
    const char* what;
    std::vector<Script> scripts;
    std::optional<size_t> winner;
    std::vector<bool> started;
    std::vector<bool> cancelled;
  };
  // A head start of a minute: only a failure can start the next attempt early.
  const Case cases[] = {
      {"the first answers within its head start: nothing else starts",
       {{5ms, 10}, {1ms, 11}},
       0,
       {true, false},
       {false, false}},
      {"a failure starts the next at once",
       {{1ms, -1}, {1ms, -1}, {1ms, 12}},
       2,
       {true, true, true},
       {false, false, false}},
      {"every attempt fails", {{1ms, -1}, {2ms, -1}}, std::nullopt, {true, true}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Seen> seen;
    auto outcome = run_race(c.scripts, seen, 60s, 60s);
    ASSERT_TRUE(outcome.finished);
    ASSERT_EQ(outcome.won.has_value(), c.winner.has_value());
    if (c.winner) {
      EXPECT_EQ(outcome.won->index, *c.winner);
      EXPECT_EQ(outcome.won->value, c.scripts[*c.winner].value);
    }
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].started, c.started[i]) << "attempt " << i;
      EXPECT_EQ(seen[i].cancelled, c.cancelled[i]) << "attempt " << i;
    }
  }
}

TEST(StaggeredRaceTest, ASlowAttemptGetsCompanyAfterItsHeadStartAndTheFirstSuccessWins) {
  std::vector<Seen> seen;
  // The first hangs, the second starts after 20 ms and answers, the third never starts.
  auto outcome = run_race({{1h, 1}, {5ms, 2}, {1ms, 3}}, seen, 20ms, 60s);
  ASSERT_TRUE(outcome.finished);
  ASSERT_TRUE(outcome.won);
  EXPECT_EQ(outcome.won->index, 1u);
  EXPECT_TRUE(seen[0].cancelled) << "the loser is cancelled and waited for";
  EXPECT_TRUE(seen[0].ended);
  EXPECT_FALSE(seen[2].started);
}

TEST(StaggeredRaceTest, TheLimitEndsARaceNobodyWinsAndCancelsEveryAttempt) {
  std::vector<Seen> seen;
  auto outcome = run_race({{1h, 1}, {1h, 2}}, seen, 10ms, 50ms);
  ASSERT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.won);
  EXPECT_FALSE(outcome.aborted);
  for (const auto& s : seen) EXPECT_TRUE(s.started && s.cancelled && s.ended);
}

TEST(StaggeredRaceTest, ACancelledRaceCancelsItsAttemptsWaitsForThemAndThrows) {
  std::vector<Seen> seen;
  auto outcome = run_race({{1h, 1}, {1h, 2}}, seen, 10ms, 1h, 50ms);
  ASSERT_TRUE(outcome.finished);
  EXPECT_TRUE(outcome.aborted);
  for (const auto& s : seen) EXPECT_TRUE(s.started && s.cancelled && s.ended);
}

}  // namespace
}  // namespace corvane
