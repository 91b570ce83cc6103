/*
 * Checks the tray's log set-up by logging into a temporary directory and reading back the file or
 * the captured standard output. start_run_log begins a run with the version, the settings with
 * their secret masked, and the log path, while setup_logging is tested alone for where lines go.
 * The loggers are shared by the tests, so the configuration is reset after each one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "support/temp_dir.hpp"
#include "tray/files.hpp"
#include "tray/logging_setup.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  // getline also yields a last line that has no newline, and a file that can't be opened gives an
  // empty list.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class TrayLoggingSetupTest : public ::testing::Test {
 protected:
  // Runs before temp_ is destroyed, so logging is reconfigured while the log's directory still
  // exists.
  void TearDown() override { logging::configure_root(spdlog::level::info, {}); }

  TraySettings settings(bool verbose) {
    TraySettings s = default_tray_config("en");
    s["secret"] = "0123456789abcdef0123456789abcdef";
    s["verbose"] = verbose;
    return s;
  }

  testing::ScopedTempDir temp_{"corvane-tray-log"};
  // Must stay below temp_, since members are initialised in declaration order. The directory isn't
  // created here, and the verbose test relies on start_run_log to do that.
  fs::path dir_ = temp_ / "Corvane";
};

TEST_F(TrayLoggingSetupTest, ARunStartsAFreshLogWithTheThreeStartLines) {
  fs::create_directories(dir_);
  // The old text must vanish without being rotated: the line count below would be 4 if it stayed,
  // and proxy.log.1 must keep its own line.
  std::ofstream(dir_ / "proxy.log") << "line of the last run\n";
  std::ofstream(dir_ / "proxy.log.1") << "older run\n";

  start_run_log(dir_, settings(false), /*packaged=*/true);
  log().debug("not shown at info level");

  const auto lines = lines_of(dir_ / "proxy.log");
  ASSERT_EQ(lines.size(), 3u);
  // The level is padded to five characters before the two separating spaces, hence three spaces
  // after INFO.
  const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  INFO   corvane-tray  )";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "Corvane версия 1\\.8\\.1 starting"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(prefix + R"(Config: \{"port":1443,.*\})"))) << lines[1];
  EXPECT_THAT(lines[1], HasSubstr("\"secret\":\"" + std::string(32, '*') + "\""));
  // The secret is this half written twice, so a mask that covers only one half fails here.
  EXPECT_THAT(lines[1], Not(HasSubstr("0123456789abcdef")));
  EXPECT_THAT(lines[1], HasSubstr("\"language\":\"en\""));
  EXPECT_EQ(lines[2].substr(lines[2].find("Log file: ")), "Log file: " + (dir_ / "proxy.log").string());
  EXPECT_EQ(lines_of(dir_ / "proxy.log.1"), std::vector<std::string>{"older run"});
}

TEST_F(TrayLoggingSetupTest, VerboseLetsDebugLinesOfBothLoggersIntoTheFile) {
  start_run_log(dir_, settings(true), /*packaged=*/true);
  log().debug("tray detail");
  logging::proxy().debug("proxy detail");
  const std::string text = read_file(dir_ / "proxy.log");
  EXPECT_THAT(text, HasSubstr("  DEBUG  corvane-tray  tray detail"));
  EXPECT_THAT(text, HasSubstr("  DEBUG  tg-mtproto-proxy  proxy detail"));
}

TEST_F(TrayLoggingSetupTest, OnlyADevelopmentBuildAlsoWritesToStandardOutput) {
  for (bool packaged : {true, false}) {
    ::testing::internal::CaptureStdout();
    setup_logging(dir_, false, 5, packaged);
    log().info("hello {}", packaged);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Clears the outputs of this round so that they can't affect the next.
    logging::configure_root(spdlog::level::info, {});
    if (packaged) {
      EXPECT_EQ(out, "");
    } else {
      // The console line carries neither the date nor the logger name that the file line has.
      EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d  INFO   hello false\n)"))) << out;
    }
  }
}

}  // namespace
}  // namespace corvane::tray
