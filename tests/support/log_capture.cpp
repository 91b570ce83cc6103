/*
 * Keeps log messages in memory behind an spdlog sink so that a test can search them or block until
 * one arrives. Logging threads come in through `sink_it_`, which appends under `lines_mutex_` and
 * wakes the waiters; queries take the same mutex. Lines are appended and not removed, so an index
 * stays valid for as long as the sink lives. A test that cares about order calls `mark` first,
 * triggers the action, then waits from that mark.
 */
#include "support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include "base/logging.hpp"

namespace corvane::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  size_t size() const {
    std::lock_guard lock(lines_mutex_);
    return lines_.size();
  }

  std::vector<LogLine> lines() const {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  std::optional<size_t> find(std::optional<spdlog::level::level_enum> level, std::string_view needle,
                             size_t from) const {
    std::lock_guard lock(lines_mutex_);
    return find_locked(level, needle, from);
  }

  // Returns the index of the matching line, or nothing when the time ran out.
  std::optional<size_t> wait(std::optional<spdlog::level::level_enum> level, std::string_view needle, size_t from,
                             std::chrono::milliseconds timeout) const {
    // The predicate runs before the first sleep, so a line already stored is found at once, and
    // once more at the timeout, so `found` reflects the last look. The wait releases the mutex,
    // which lets `sink_it_` append meanwhile.
    std::unique_lock lock(lines_mutex_);
    std::optional<size_t> found;
    arrived_.wait_for(lock, timeout, [&] { return (found = find_locked(level, needle, from)).has_value(); });
    return found;
  }

  LogLine at(size_t index) const {
    std::lock_guard lock(lines_mutex_);
    return lines_.at(index);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view into the logger's buffer, so the text has to be copied before this
    // call returns. Building the line ahead of the lock keeps that copy out of the critical
    // section.
    LogLine line{msg.level, std::string(msg.payload.data(), msg.payload.size())};
    {
      std::lock_guard lock(lines_mutex_);
      lines_.push_back(std::move(line));
    }
    // Waiters may be looking for different needles, so all of them have to wake and search again.
    arrived_.notify_all();
  }
  void flush_() override {}

 private:
  std::optional<size_t> find_locked(std::optional<spdlog::level::level_enum> level, std::string_view needle,
                                    size_t from) const {
    // A `from` at or past the end finds nothing. The level must match exactly: asking for warn
    // does not accept an error line.
    for (size_t i = from; i < lines_.size(); ++i) {
      if ((!level || lines_[i].level == *level) && lines_[i].text.find(needle) != std::string::npos) return i;
    }
    return std::nullopt;
  }

  mutable std::mutex lines_mutex_;
  mutable std::condition_variable arrived_;
  std::vector<LogLine> lines_;
};

namespace {

::testing::AssertionResult waited(const std::optional<size_t>& found, const std::vector<LogLine>& lines,
                                  std::string_view needle, std::chrono::milliseconds timeout, size_t* index) {
  // `lines` is copied after the search, so it holds at least `*found` + 1 entries. On failure
  // `*index` is left as it was, and the copy may include lines that came after the time ran out.
  if (found) {
    if (index) *index = *found;
    return ::testing::AssertionSuccess() << lines.at(*found).text;
  }
  auto result = ::testing::AssertionFailure()
                << "no log line containing \"" << needle << "\" within " << timeout.count() << " ms; lines logged:";
  for (const auto& line : lines)
    result << "\n  " << spdlog::level::to_string_view(line.level).data() << " " << line.text;
  return result;
}

}  // namespace

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
  logging::configure_root(level, {sink_});
}

LogCapture::~LogCapture() {
  logging::configure_root(spdlog::level::info, {});
}

// The count is also the index the next line will get: with 3 lines stored (0 to 2) this returns 3.
size_t LogCapture::mark() const {
  return sink_->size();
}

::testing::AssertionResult LogCapture::wait_for_line(std::string_view needle, size_t from,
                                                     std::chrono::milliseconds timeout, size_t* index) const {
  auto found = sink_->wait(std::nullopt, needle, from, timeout);
  return waited(found, sink_->lines(), needle, timeout, index);
}

::testing::AssertionResult LogCapture::wait_for_line(spdlog::level::level_enum level, std::string_view needle,
                                                     size_t from, std::chrono::milliseconds timeout,
                                                     size_t* index) const {
  auto found = sink_->wait(level, needle, from, timeout);
  auto result = waited(found, sink_->lines(), needle, timeout, index);
  if (!found) result << "\n(looked for level " << spdlog::level::to_string_view(level).data() << ")";
  return result;
}

std::optional<LogLine> LogCapture::find(std::string_view needle, size_t from) const {
  // Finding and fetching lock separately; lines logged in between go to the end and do not shift
  // the index.
  auto found = sink_->find(std::nullopt, needle, from);
  if (!found) return std::nullopt;
  return sink_->at(*found);
}

std::vector<LogLine> LogCapture::lines() const {
  return sink_->lines();
}

}  // namespace corvane::testing
