// The run's threads: none outlives its owner, a stop reaches the ones that wait for it, and
// threads started by threads meanwhile are waited for too.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "tray/owned_threads.hpp"

namespace corvane::tray {
namespace {

// Blocks until `stop` is asked for.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::unique_lock lock(mutex);
  changed.wait(lock, stop, [] { return false; });
}

TEST(TrayOwnedThreadsTest, StopAndJoinReachesEveryThreadAlsoThoseStartedMeanwhile) {
  OwnedThreads threads;
  std::atomic<int> stopped{0};
  std::atomic<bool> inner_ran{false};
  std::promise<void> started;
  threads.start([&](std::stop_token stop) {
    // A thread of the registry starts another while the owner is already joining.
    threads.start([&](std::stop_token) { inner_ran = true; });
    started.set_value();
    wait_for_stop(stop);
    ++stopped;
  });
  threads.start([&](std::stop_token stop) {
    wait_for_stop(stop);
    ++stopped;
  });
  started.get_future().wait();
  threads.stop_and_join_all();
  EXPECT_EQ(stopped, 2);
  EXPECT_TRUE(inner_ran);
  EXPECT_EQ(threads.running(), 0u);
}

TEST(TrayOwnedThreadsTest, EndedThreadsAreNotCountedAndTheOwnerWaitsForTheRest) {
  std::atomic<bool> stopped{false};
  {
    OwnedThreads threads;
    std::promise<void> ended;
    threads.start([&](std::stop_token) { ended.set_value(); });
    ended.get_future().wait();
    threads.join_all();
    EXPECT_EQ(threads.running(), 0u);
    threads.start([&](std::stop_token stop) {
      wait_for_stop(stop);
      stopped = true;
    });
    EXPECT_EQ(threads.running(), 1u);
  }  // the owner goes: asked to stop and waited for
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace corvane::tray
