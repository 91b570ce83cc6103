#include "base/memory_return.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/buffer_pool.hpp"
#include "support/process_figures.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Runs the loop until it has nothing left to do; fails when it still runs after `limit` (a
// return that was never cancelled, say).
::testing::AssertionResult runs_dry(asio::io_context& io, std::chrono::steady_clock::duration limit = 10s) {
  io.restart();
  io.run_for(limit);
  if (!io.stopped()) return ::testing::AssertionFailure() << "the loop still had work after the limit";
  return ::testing::AssertionSuccess();
}

TEST(IdleMemoryReturn, ReturnsOnceAfterTheLastSessionOfAStreamEnds) {
  asio::io_context io;
  IdleMemoryReturn memory(io.get_executor(), 10ms);
  // Sessions that come and go, overlapping or back to back, before the loop gets a turn: only the
  // quiet moment after the last one returns memory.
  memory.session_started();
  memory.session_started();
  memory.session_ended(1);
  memory.session_ended(0);
  for (int i = 0; i < 100; ++i) {
    memory.session_started();
    memory.session_ended(0);
  }
  EXPECT_TRUE(runs_dry(io));
  EXPECT_EQ(memory.returns(), 1u);

  // The next quiet moment returns again.
  memory.session_started();
  memory.session_ended(0);
  EXPECT_TRUE(runs_dry(io));
  EXPECT_EQ(memory.returns(), 2u);
}

TEST(IdleMemoryReturn, NothingIsReturnedWhileASessionIsActive) {
  asio::io_context io;
  IdleMemoryReturn memory(io.get_executor(), 10ms);
  memory.session_ended(0);
  memory.session_started();  // arrived before the wait ran out
  EXPECT_TRUE(runs_dry(io));
  EXPECT_EQ(memory.returns(), 0u);

  memory.session_ended(2);
  EXPECT_TRUE(runs_dry(io));
  EXPECT_EQ(memory.returns(), 0u);
}

TEST(IdleMemoryReturn, StopCancelsAPendingReturnAndArmsNoOther) {
  asio::io_context io;
  // An hour: a wait that was not cancelled keeps the loop from running dry.
  IdleMemoryReturn memory(io.get_executor(), 1h);
  memory.session_ended(0);
  memory.stop();
  memory.session_ended(0);  // a session cancelled by the stop ends after it
  EXPECT_TRUE(runs_dry(io));
  EXPECT_EQ(memory.returns(), 0u);
}

TEST(IdleMemoryReturn, DestroyedWithAWaitPendingLeavesTheLoopSafe) {
  asio::io_context io;
  {
    IdleMemoryReturn memory(io.get_executor(), 1h);
    memory.session_ended(0);
  }
  EXPECT_TRUE(runs_dry(io));
}

TEST(IdleMemoryReturn, ReturnsOnceTrafficStopsWhileSessionsStayOpen) {
  asio::io_context io;
  constexpr auto DELAY = 40ms;
  IdleMemoryReturn memory(io.get_executor(), DELAY);
  memory.session_started();
  EXPECT_TRUE(runs_dry(io)) << "no traffic yet, so nothing to watch";
  // Bytes keep moving (every relayed chunk borrows a buffer): each check finds borrows since the
  // last one. The loop runs in slices shorter than the delay, so a borrow comes before each check.
  for (int slice = 0; slice < 12; ++slice) {
    { PooledBuffer chunk; }
    io.restart();
    io.run_for(DELAY / 3);
  }
  EXPECT_EQ(memory.returns(), 0u) << "returned while traffic flowed";
  // The traffic stops; the session stays: the next check after a quiet delay returns, once.
  io.restart();
  io.run_for(DELAY * 5);
  EXPECT_EQ(memory.returns(), 1u);
  EXPECT_TRUE(runs_dry(io)) << "a quiet run keeps no timer";
  // Traffic again, then quiet again: another return.
  { PooledBuffer chunk; }
  EXPECT_TRUE(runs_dry(io));
  EXPECT_EQ(memory.returns(), 2u);
  memory.stop();
  { PooledBuffer chunk; }
  EXPECT_TRUE(runs_dry(io)) << "a stopped watch arms nothing";
  EXPECT_EQ(memory.returns(), 2u);
}

TEST(ReturnFreeMemory, GivesFreedBlocksBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator keeps freed memory in a quarantine of its own";
#endif
  // 64 MiB in blocks small enough to come from the heap, not from mappings of their own, each
  // followed by a small block that stays: the freed ones cannot merge into the heap's end, which
  // the allocator would shrink by itself.
  constexpr size_t BLOCK = 64 * 1024;
  constexpr size_t COUNT = 1024;
  std::vector<std::unique_ptr<char[]>> freed, kept;
  for (size_t i = 0; i < COUNT; ++i) {
    freed.emplace_back(new char[BLOCK]);
    std::fill_n(freed.back().get(), BLOCK, static_cast<char>(i));
    kept.emplace_back(new char[64]);
  }
  freed.clear();
  const long held = testing::rss_kib();
  return_free_memory();
  const long returned = held - testing::rss_kib();
  EXPECT_GE(returned, 48 * 1024) << "KiB given back of the 64 MiB freed";
}

}  // namespace
}  // namespace corvane
