#include "base/logging.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace corvane::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint64_t MIB = 1024 * 1024;
// "YYYY-mm-dd HH:MM:SS  INFO   tg-mtproto-proxy  " and the line end around an INFO message.
constexpr size_t INFO_LINE_OVERHEAD = 19 + 2 + 5 + 2 + 16 + 2 + 1;

// A missing file makes fs::file_size throw, so a test that expects a copy fails there instead of
// comparing against an empty string.
std::string read_file(const fs::path& path) {
  std::string content(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(content.data(), static_cast<std::streamsize>(content.size()));
  return content;
}

// A message whose INFO line is exactly `line_size` bytes: `tag`, then filler.
std::string message_for_line(size_t line_size, const std::string& tag) {
  // The overhead is 47 bytes, so a 100-byte line tagged "record" gets 100 - 47 - 6 = 47 dots.
  // `line_size` must be at least 47 plus the tag's length, since the unsigned subtraction would
  // wrap below that.
  return tag + std::string(line_size - INFO_LINE_OVERHEAD - tag.size(), '.');
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ / "proxy.log";
  }

  // A logger that writes only to `sink`, so the file holds exactly what the test logged; errors
  // the logger catches from the sink are collected instead of printed.
  std::shared_ptr<spdlog::logger> logger_for(spdlog::sink_ptr sink) {
    auto logger = std::make_shared<spdlog::logger>("tg-mtproto-proxy", std::move(sink));
    // A new spdlog logger starts at info level, which would drop the debug line before it reaches
    // the sink.
    logger->set_level(spdlog::level::trace);
    // The callback captures the fixture, so the logger must not outlive the test that asked for
    // it.
    logger->set_error_handler([this](const std::string& error) { sink_errors_.push_back(error); });
    return logger;
  }

  fs::path copy(int i) const { return path_.string() + "." + std::to_string(i); }

  testing::ScopedTempDir temp_{"corvane-log"};
  fs::path dir_;
  fs::path path_;
  std::vector<std::string> sink_errors_;
};

TEST_F(LogFileTest, BuildLogHandlerHoldsLimitsToTheirFloorsAndCeilingsAndOpensTheFile) {
  const struct {
    double log_max_mb, backups;
    uint64_t max_bytes;
    int copies;
  } cases[] = {
      {5, 1, 5 * MIB, 1},
      {0.01, 1, MIN_BYTES, 1},
      {0, 0, MIN_BYTES, 1},
      {-3, -2, MIN_BYTES, 1},
      {0.5, 3, MIB / 2, 3},
      {1.9, 2.7, 1992294, 2},  // whole parts: 1.9 MiB is 1992294.4 bytes
      {1.0 / 32, 1, MIN_BYTES, 1},
      {0.04, 1, 41943, 1},
      // Above their ceilings, held to them.
      {1e30, 1e30, 1024 * MIB, 100},
      {1024.5, 101, 1024 * MIB, 100},
  };
  for (const auto& c : cases) {
    fs::remove(path_);
    auto handler = build_log_handler(path_, c.log_max_mb, c.backups);
    EXPECT_EQ(handler->max_bytes(), c.max_bytes) << "log_max_mb " << c.log_max_mb;
    EXPECT_EQ(handler->backups(), c.copies) << "backups " << c.backups;
    EXPECT_TRUE(fs::exists(path_));
  }
  auto defaults = build_log_handler(path_);
  EXPECT_EQ(defaults->max_bytes(), 5 * MIB);
  EXPECT_EQ(defaults->backups(), 1);
}

// A file `shortfall` bytes short of the 5 MiB limit receives a 100-byte record.
struct NearLimitCase {
  uint64_t shortfall;
  bool rotates;
};

class RotationAtTheLimitTest : public LogFileTest, public ::testing::WithParamInterface<NearLimitCase> {};

TEST_P(RotationAtTheLimitTest, RotatesWhenTheRecordWouldReachTheLimit) {
  const uint64_t old_size = 5 * MIB - GetParam().shortfall;
  { std::ofstream(path_, std::ios::binary) << std::string(old_size, 'o'); }
  // The handler has to count what the file already holds: starting from zero, it would append the
  // record in the two rotating cases as well.
  auto logger = logger_for(build_log_handler(path_, 5, 1));
  const std::string message = message_for_line(100, "record");
  logger->info(message);

  const std::string current = read_file(path_);
  if (GetParam().rotates) {
    EXPECT_EQ(current.size(), 100u);
    EXPECT_THAT(current, HasSubstr(message));
    EXPECT_EQ(fs::file_size(copy(1)), old_size);
    EXPECT_EQ(read_file(copy(1)).find(message), std::string::npos);
  } else {
    EXPECT_EQ(current.size(), old_size + 100);
    EXPECT_FALSE(fs::exists(copy(1)));
  }
  EXPECT_THAT(sink_errors_, IsEmpty());
}

// The limit is 5242880 bytes. A shortfall of 80 would end 20 bytes past it and 100 would land
// exactly on it, and both rotate; 101 ends at 5242879, one byte short, and the record is appended.
INSTANTIATE_TEST_SUITE_P(Shortfalls, RotationAtTheLimitTest,
                         ::testing::Values(NearLimitCase{80, true}, NearLimitCase{100, true},
                                           NearLimitCase{101, false}),
                         [](const auto& p) { return "Short" + std::to_string(p.param.shortfall) + "Bytes"; });

// Records of 20000 bytes against the 32768-byte floor: every record after the first rotates.
TEST_F(LogFileTest, RotatedCopiesShiftUpAndTheOldestBeyondTheCountIsDropped) {
  for (int backups : {1, 2, 3}) {
    SCOPED_TRACE("backups " + std::to_string(backups));
    for (int i = 1; i <= 5; ++i) fs::remove(copy(i));
    fs::remove(path_);
    auto logger = logger_for(build_log_handler(path_, 0, backups));
    // Two more than the copies: one record stays in the current file and one has to fall off the
    // end. With 2 backups, records 0 to 3 leave 3 in the file, 2 in copy 1 and 1 in copy 2, while
    // record 0 is gone.
    const int records = backups + 2;
    for (int r = 0; r < records; ++r) logger->info(message_for_line(20000, "record-" + std::to_string(r) + " "));

    EXPECT_THAT(read_file(path_), HasSubstr("record-" + std::to_string(records - 1) + " "));
    for (int i = 1; i <= backups; ++i) {
      const std::string content = read_file(copy(i));
      EXPECT_EQ(content.size(), 20000u) << "copy " << i;
      EXPECT_THAT(content, HasSubstr("record-" + std::to_string(records - 1 - i) + " ")) << "copy " << i;
    }
    EXPECT_FALSE(fs::exists(copy(backups + 1)));
  }
  EXPECT_THAT(sink_errors_, IsEmpty());
}

TEST_F(LogFileTest, AnEmptyFileIsNeverRotatedEvenForARecordOverTheLimit) {
  auto logger = logger_for(build_log_handler(path_, 0, 1));
  // This record alone exceeds the 32768-byte limit, but rotating an empty file would only leave an
  // empty copy and make no more room.
  const std::string big = message_for_line(40000, "big ");
  logger->info(big);
  EXPECT_EQ(fs::file_size(path_), 40000u);
  EXPECT_FALSE(fs::exists(copy(1)));

  logger->info("small");
  EXPECT_THAT(read_file(copy(1)), HasSubstr(big));
  EXPECT_THAT(read_file(path_), ::testing::EndsWith("  small\n"));
}

TEST_F(LogFileTest, TheFileAndItsCopiesAreOwnerOnly) {
  // A mask of 0 filters no permission bits, so the mode seen is the handler's own doing; under a
  // mask such as 077, a file created with 0666 would also come out as 0600. The mask belongs to
  // the whole process and is put back at once.
  const mode_t old_mask = umask(0);
  auto handler = build_log_handler(path_, 0, 1);
  umask(old_mask);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(path_), 0600u);

  auto logger = logger_for(handler);
  logger->info(message_for_line(20000, "first "));
  const mode_t mask = umask(0);
  logger->info(message_for_line(20000, "second "));
  umask(mask);
  EXPECT_EQ(mode_of(copy(1)), 0600u);
  EXPECT_EQ(mode_of(path_), 0600u);
}

// Sets TZ for the scope so that local time visibly differs from UTC.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r need not read TZ itself, so the C library is told of the change here and again
    // when the old value returns.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string local_time_text(time_t t) {
  tm parts{};
  localtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

TEST_F(LogFileTest, LinesCarryLocalTimePaddedLevelLoggerNameAndMessage) {
  ScopedTimeZone zone("CVT-7:30");
  auto logger = logger_for(build_log_handler(path_));
  // The log's own clock: time() reads a coarser one, which may still be in the last second
  // when a line is stamped with the next.
  const time_t before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  logger->debug("a debug line");
  logger->info("an info line");
  logger->warn("a warning line");
  logger->error("an error line");
  logger->critical("a critical line");
  const time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());

  const std::regex line_format(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})  (DEBUG|INFO |WARNING|ERROR|CRITICAL)  )"
                               R"(tg-mtproto-proxy  (.*))");
  const std::vector<std::pair<std::string, std::string>> expected{{"DEBUG", "a debug line"},
                                                                  {"INFO ", "an info line"},
                                                                  {"WARNING", "a warning line"},
                                                                  {"ERROR", "an error line"},
                                                                  {"CRITICAL", "a critical line"}};
  std::istringstream lines(read_file(path_));
  std::string line;
  for (const auto& [level, message] : expected) {
    ASSERT_TRUE(std::getline(lines, line)) << "missing the " << level << " line";
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_format)) << line;
    EXPECT_EQ(match[2], level);
    EXPECT_EQ(match[3], message);
    EXPECT_TRUE(match[1] == local_time_text(before) || match[1] == local_time_text(after))
        << match[1] << " is not the local time " << local_time_text(before);
  }
  EXPECT_FALSE(std::getline(lines, line)) << "unexpected line: " << line;
}

TEST(ConsoleFormat, HasNoDateAndNoLoggerName) {
  auto formatter = make_formatter(LOG_FMT_CONSOLE);
  spdlog::details::log_msg msg("tg-mtproto-proxy", spdlog::level::warn, "careful");
  spdlog::memory_buf_t out;
  formatter->format(msg, out);
  EXPECT_TRUE(std::regex_match(fmt::to_string(out), std::regex(R"(\d{2}:\d{2}:\d{2}  WARNING  careful\n)")))
      << fmt::to_string(out);
}

TEST_F(LogFileTest, AWriteThatFailsIsReportedOnStderrAndNeverThrows) {
  // On Linux /dev/full opens normally and fails writes with ENOSPC, so the handler meets the error
  // while writing and not while opening.
  auto logger = logger_for(build_log_handler("/dev/full", 0, 1));
  ::testing::internal::CaptureStderr();
  logger->info("lost line");
  logger->info("lost again");
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(stderr_text, HasSubstr("/dev/full"));
  // spdlog catches what a sink throws and passes it to the error handler, so an empty list shows
  // that the sink threw nothing.
  EXPECT_THAT(sink_errors_, IsEmpty());
}

// The log directory disappears, so the rotation cannot reopen the file; once the directory is
// back, the next record opens a new file.
TEST_F(LogFileTest, AfterAFailedReopenTheNextRecordTriesAgain) {
  const fs::path sub = dir_ / "logs";
  fs::create_directory(sub);
  path_ = sub / "proxy.log";
  auto logger = logger_for(build_log_handler(path_, 0, 1));
  // Leaves 20000 bytes in the file, so that the next record of that size needs a rotation.
  logger->info(message_for_line(20000, "kept "));
  fs::remove_all(sub);

  ::testing::internal::CaptureStderr();
  logger->info(message_for_line(20000, "lost "));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr(path_.string()));
  EXPECT_THAT(sink_errors_, IsEmpty());

  fs::create_directory(sub);
  logger->info("back again");
  EXPECT_THAT(read_file(path_), ::testing::EndsWith("  back again\n"));
  EXPECT_THAT(sink_errors_, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Text helpers for log lines.

TEST(LogTextTest, QuotedEscapesQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(quoted(""), "''");
  EXPECT_EQ(quoted("bye (normal)"), "'bye (normal)'");
  EXPECT_EQ(quoted("it's"), "'it\\'s'");
  EXPECT_EQ(quoted("a\\b"), "'a\\\\b'");
  EXPECT_EQ(quoted("\n\r\t"), "'\\n\\r\\t'");
  // The length is given because the text begins with a NUL byte, where a plain C string would end.
  EXPECT_EQ(quoted(std::string_view("\x00\x1F\x7F", 3)), "'\\x00\\x1f\\x7f'");
  // Backspace gets no short form, unlike newline, return and tab: it comes out as \x08.
  EXPECT_EQ(quoted("\x1b[31mEVIL\x1b[0m\x07X\b\b"), "'\\x1b[31mEVIL\\x1b[0m\\x07X\\x08\\x08'");
  // UTF-8 has controls of its own (U+009B starts a terminal sequence) and direction overrides
  // (U+202E): nothing beyond ASCII gets through.
  EXPECT_EQ(quoted("caf\xC3\xA9 \xC2\x9B \xE2\x80\xAE \xFF"), "'caf\\xc3\\xa9 \\xc2\\x9b \\xe2\\x80\\xae \\xff'");
}

TEST(LogTextTest, EscapedShowsAtMostTheLimitAndMarksTheCut) {
  EXPECT_EQ(quoted("abcdef", 3), "'abc'...");
  EXPECT_EQ(quoted("abc", 3), "'abc'");
  EXPECT_EQ(quoted("\x1b\x1b\x1b\x1b", 2), "'\\x1b\\x1b'...") << "the limit counts the text's bytes";
  EXPECT_EQ(escaped("it's\x07", 100), "it's\\x07") << "no quotes around, none escaped";
  EXPECT_EQ(escaped("abcdef", 3), "abc...");
  EXPECT_EQ(escaped(std::string(100000, 'a'), 60).size(), 63u);
}

}  // namespace
}  // namespace corvane::logging
