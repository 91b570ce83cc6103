// Following the log file: only new bytes, a rotation by the log's own sink followed without a
// line lost or repeated, bounds on a huge file and a huge line, the level of trace lines, and
// the secret masked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "support/temp_dir.hpp"
#include "tray/log_tail.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

void append(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

std::vector<std::string> texts(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

const std::string STAMP = "2027-01-04 10:20:30  ";

class LogTailTest : public ::testing::Test {
 protected:
  testing::ScopedTempDir temp_{"corvane-log-tail"};
  fs::path file_ = temp_ / "proxy.log";
};

TEST_F(LogTailTest, EachReadGivesOnlyTheLinesCompletedSinceTheLastOne) {
  LogTail tail(file_);
  EXPECT_TRUE(tail.read_new().empty()) << "no file yet";

  append(file_, "one\ntwo\nthr");
  EXPECT_THAT(texts(tail.read_new()), ElementsAre("one", "two"));
  EXPECT_TRUE(tail.read_new().empty());
  append(file_, "ee\r\nfour\n");
  EXPECT_THAT(texts(tail.read_new()), ElementsAre("three", "four"));
}

TEST_F(LogTailTest, FollowsTheSinksRotationWithoutLosingOrRepeatingALine) {
  // The smallest limit the sink takes, so a few hundred lines rotate it several times.
  auto sink = logging::build_log_handler(file_, 0.01, 1);
  spdlog::logger logger("corvane-tray", sink);
  LogTail tail(file_);
  std::vector<std::string> seen;
  constexpr int LINES = 3000;
  for (int i = 0; i < LINES; ++i) {
    logger.info("line {:05} {}", i, std::string(40, 'x'));
    // Several looks per rotation, one of them just after it.
    if (i % 97 == 0)
      for (auto& line : tail.read_new()) seen.push_back(line.text);
  }
  for (auto& line : tail.read_new()) seen.push_back(line.text);

  ASSERT_TRUE(fs::exists(file_.string() + ".1")) << "the log never rotated";
  ASSERT_EQ(seen.size(), static_cast<size_t>(LINES));
  for (int i = 0; i < LINES; ++i) ASSERT_THAT(seen[i], HasSubstr(fmt::format("line {:05} ", i)));
}

TEST_F(LogTailTest, AFileReplacedOrCutShortIsReadFromItsStart) {
  LogTail tail(file_);
  append(file_, "old one\nold two\n");
  ASSERT_EQ(tail.read_new().size(), 2u);

  // A new run deletes the log and starts another; its last line ends without a line end.
  fs::remove(file_);
  append(file_, "new one\n");
  EXPECT_THAT(texts(tail.read_new()), ElementsAre("new one"));

  fs::resize_file(file_, 0);
  append(file_, "cut\n");
  EXPECT_THAT(texts(tail.read_new()), ElementsAre("cut"));
}

TEST_F(LogTailTest, TheLastLineOfARotatedFileCountsThoughItHasNoLineEnd) {
  LogTail tail(file_);
  append(file_, "first\nunfinished");
  EXPECT_THAT(texts(tail.read_new()), ElementsAre("first"));
  fs::rename(file_, file_.string() + ".1");
  append(file_, "next\n");
  EXPECT_THAT(texts(tail.read_new()), ElementsAre("unfinished", "next"));
}

TEST_F(LogTailTest, AHugeFileIsReadFromItsLastPartStartingAtALine) {
  std::string bytes;
  for (int i = 0; i < 100'000; ++i) bytes += fmt::format("line {:06} of a large log file\n", i);
  append(file_, bytes);
  LogTail tail(file_, 64 * 1024);
  const auto lines = tail.read_new();
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 64u * 1024 / 30 + 1);
  EXPECT_THAT(lines.front().text, ::testing::MatchesRegex("line [0-9]{6} of a large log file"));
  EXPECT_EQ(lines.back().text, "line 099999 of a large log file");

  // A burst larger than a look reads is skipped to its last part too.
  append(file_, bytes);
  const auto burst = tail.read_new();
  EXPECT_LE(burst.size(), 64u * 1024 / 30 + 1);
  EXPECT_THAT(burst.front().text, ::testing::MatchesRegex("line [0-9]{6} of a large log file"));
  EXPECT_EQ(burst.back().text, "line 099999 of a large log file");
}

TEST_F(LogTailTest, AFileOfEmptyLinesGivesTheLatestLinesUpToTheBound) {
  append(file_, std::string(LOG_TAIL_MAX_READ - 5, '\n') + "last\n");
  LogTail tail(file_);
  const auto lines = tail.read_new();
  ASSERT_EQ(lines.size(), LOG_TAIL_MAX_LINES);
  EXPECT_EQ(lines.back().text, "last");
  EXPECT_EQ(lines.front().text, "");
}

TEST_F(LogTailTest, AHugeLineIsCutAndTheNextOneIsWhole) {
  LogTail tail(file_, LOG_TAIL_MAX_READ, 100);
  // Cut inside a two-byte character: the half character goes with the rest.
  append(file_, std::string(99, 'a') + "ж" + std::string(500'000, 'b'));
  EXPECT_TRUE(tail.read_new().empty()) << "the line has not ended yet";
  append(file_, std::string(500'000, 'c') + "\nnext\n");
  EXPECT_THAT(texts(tail.read_new()), ElementsAre(std::string(99, 'a') + "…", "next"));
}

TEST_F(LogTailTest, APipeInPlaceOfTheFileIsNotRead) {
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  LogTail tail(file_);
  EXPECT_TRUE(tail.read_new().empty());
}

TEST(LogLevelTest, TraceLinesTakeTheLevelOfTheirRecord) {
  EXPECT_EQ(record_level(STAMP + "DEBUG  tg-mtproto-proxy  x"), LogLevel::debug);
  EXPECT_EQ(record_level(STAMP + "INFO   corvane-tray  x"), LogLevel::info);
  EXPECT_EQ(record_level(STAMP + "WARNING  corvane-tray  x"), LogLevel::warning);
  EXPECT_EQ(record_level(STAMP + "ERROR  corvane-tray  x"), LogLevel::error);
  EXPECT_EQ(record_level(STAMP + "CRITICAL  corvane-tray  x"), LogLevel::error);
  EXPECT_EQ(record_level("  at frame 3"), std::nullopt);
  EXPECT_EQ(record_level("2027-01-04 10:20:30 WARNING one blank"), std::nullopt);
  EXPECT_EQ(record_level(STAMP + "NOTICE  x"), std::nullopt);

  testing::ScopedTempDir temp{"corvane-log-level"};
  append(temp / "proxy.log",
         STAMP + "ERROR  corvane-tray  failed\n  trace line\n" + STAMP + "INFO   corvane-tray  ok\n");
  LogTail tail(temp / "proxy.log");
  const auto lines = tail.read_new();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].level, LogLevel::error);
  EXPECT_EQ(lines[2].level, LogLevel::info);
}

TEST(LastWarningLinesTest, KeepsTheLatestWarningsAndErrorsInOrder) {
  testing::ScopedTempDir temp{"corvane-log-warnings"};
  std::string bytes;
  for (int i = 0; i < 80; ++i) {
    bytes += STAMP + fmt::format("INFO   corvane-tray  info {}\n", i);
    bytes += STAMP + fmt::format("{}  corvane-tray  bad {}\n", i % 2 ? "WARNING" : "ERROR", i);
  }
  append(temp / "proxy.log", bytes);
  const auto lines = last_warning_lines(temp / "proxy.log", 50);
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_THAT(lines.front(), HasSubstr("bad 30"));
  EXPECT_THAT(lines.back(), HasSubstr("bad 79"));
  for (const auto& line : lines) EXPECT_THAT(line, Not(HasSubstr("info")));
  EXPECT_TRUE(last_warning_lines(temp / "missing.log", 50).empty());
}

TEST(MaskSecretTest, HidesTheSecretAndEveryLinksSecret) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"Config: secret " + secret + " end", "Config: secret " + std::string(32, '*') + " end"},
      {"upper 0123456789ABCDEF0123456789ABCDEF.", "upper " + std::string(32, '*') + "."},
      {"tg://proxy?server=1.2.3.4&port=1443&secret=dd" + secret,
       "tg://proxy?server=1.2.3.4&port=1443&secret=" + std::string(34, '*')},
      {"another link secret=ddfeedfeed&x=1 'secret=ee00'", "another link secret=**********&x=1 'secret=****'"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.text, secret), c.masked) << c.text;
  // A short secret is not searched for: it would garble common numbers.
  EXPECT_EQ(mask_secret("port 1443 and secret=1443", "1443"), "port 1443 and secret=****");
}

}  // namespace
}  // namespace corvane::tray
