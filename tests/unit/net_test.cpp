#include "base/net.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Progress {
  bool cancelled = false;
  bool ended = false;
};

// Waits for a long time; once cancelled, takes one more step on the loop before it ends, as a
// task that closes its sockets after a cancellation does.
asio::awaitable<void> long_wait(Progress& progress) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(use_tuple);
  progress.cancelled = ec == asio::error::operation_aborted;
  co_await asio::this_coro::reset_cancellation_state();
  timer.expires_after(1ms);
  co_await timer.async_wait(use_tuple);
  progress.ended = true;
}

TEST(TaskGroupTest, CancelAllThenWaitEmptyReturnsOnceEveryTaskHasEnded) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  std::array<Progress, 3> progress;
  for (auto& p : progress) group.spawn(long_wait(p));
  io.poll();
  EXPECT_EQ(group.size(), 3u);

  bool waited = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        group.cancel_all();
        co_await group.wait_empty();
        waited = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(waited);
  EXPECT_EQ(group.size(), 0u);
  for (const auto& p : progress) EXPECT_TRUE(p.cancelled && p.ended);
}

TEST(TaskGroupTest, DestroyedGroupCancelsItsTasksWhichEndWithoutIt) {
  asio::io_context io;
  Progress progress;
  {
    TaskGroup group(io.get_executor());
    group.spawn(long_wait(progress));
    io.poll();
    ASSERT_FALSE(progress.cancelled);
  }
  // The task finishes after the group is gone; its completion must find its record alive.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(progress.cancelled) << "the group's end cancels the task";
  EXPECT_TRUE(progress.ended);
  EXPECT_TRUE(io.stopped()) << "nothing of the group is left on the loop";
}

}  // namespace
}  // namespace corvane
