// The real site behind a fake-TLS masking domain, as the test world has it: a plain TCP server
// on port 443 of an address of its own. Probes relayed by the proxy meet it byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_world.hpp"

namespace corvane::testing {

/// Serves connections one at a time on a thread of its own: reads until `request_size` bytes
/// arrived, writes `answer`, ends its sending side, then records whatever else comes until the
/// peer closes. The destructor stops it and joins the thread. Members may be called from any
/// thread.
class FakeMaskingSite {
 public:
  FakeMaskingSite(size_t request_size, std::vector<uint8_t> answer, const std::string& address = MASKING_SITE_ADDRESS,
                  uint16_t port = 443);
  ~FakeMaskingSite();
  FakeMaskingSite(const FakeMaskingSite&) = delete;
  FakeMaskingSite& operator=(const FakeMaskingSite&) = delete;

  /// Waits until `n` connections have been served to their end (the peer closed).
  ::testing::AssertionResult wait_for_finished(size_t n, std::chrono::milliseconds timeout = DEFAULT_WAIT) const;
  /// What each finished connection received, in order.
  std::vector<std::vector<uint8_t>> received() const;

 private:
  void serve();
  void serve_one(int fd);

  size_t request_size_;
  std::vector<uint8_t> answer_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<uint8_t>> received_;
  std::thread thread_;
};

}  // namespace corvane::testing
