// Records what the proxy logs, so tests can wait for a line and check its level.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/common.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

/// Long enough for a loaded 2-core machine; only a missing line ever waits this long.
inline constexpr std::chrono::milliseconds DEFAULT_WAIT{5000};

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;  // the message alone, without time, level or logger name
};

/// While it lives, every named logger of the process writes (only) into it at `level` and up.
/// Lines may arrive from any thread. The destructor puts back an empty root at info level.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The number of lines so far; pass it as `from` to wait only for lines logged after now.
  size_t mark() const;

  /// Waits for a line, at index `from` or later, that contains `needle`; on success the
  /// message holds the line and `*index` (when given) its position.
  ::testing::AssertionResult wait_for_line(std::string_view needle, size_t from = 0,
                                           std::chrono::milliseconds timeout = DEFAULT_WAIT,
                                           size_t* index = nullptr) const;
  /// As above, and the line must have been logged at `level`.
  ::testing::AssertionResult wait_for_line(spdlog::level::level_enum level, std::string_view needle, size_t from = 0,
                                           std::chrono::milliseconds timeout = DEFAULT_WAIT,
                                           size_t* index = nullptr) const;

  /// The first line at `from` or later that contains `needle`, if any (no waiting).
  std::optional<LogLine> find(std::string_view needle, size_t from = 0) const;
  std::vector<LogLine> lines() const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace corvane::testing
