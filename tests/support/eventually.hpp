// Waiting for a condition that other threads or processes bring about.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/log_capture.hpp"

namespace corvane::testing {

/// Polls `condition` every 10 ms until it holds or `timeout` has passed; the failure names `what`.
inline ::testing::AssertionResult eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                                             const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return ::testing::AssertionFailure() << what << " not reached within " << timeout.count() << " ms";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace corvane::testing
