// The autostart entry: where it lives, what it runs, and switching it on, off and along with a
// moved program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "tray/autostart.hpp"
#include "tray/files.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Points XDG_CONFIG_HOME at a temporary directory, so that the entry does not end up in the real
// login session of whoever runs the tests.
class TrayAutostartTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_CONFIG_HOME", temp_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  testing::ScopedTempDir temp_{"corvane-autostart"};
};

TEST_F(TrayAutostartTest, OnWritesTheEntryOffRemovesItAndTheFileTellsWhichItIs) {
  EXPECT_EQ(autostart_file(), temp_.path() / "autostart" / "corvane.desktop");
  EXPECT_FALSE(autostart_enabled());
  set_autostart(false, "/usr/bin/corvane");  // nothing to remove: no error

  set_autostart(true, "/usr/bin/corvane");
  EXPECT_TRUE(autostart_enabled());
  const std::string entry = read_file(autostart_file());
  EXPECT_THAT(entry, HasSubstr("[Desktop Entry]\nType=Application\n"));
  EXPECT_THAT(entry, HasSubstr("\nExec=\"/usr/bin/corvane\"\n"));

  set_autostart(false, "/usr/bin/corvane");
  EXPECT_FALSE(autostart_enabled());
}

TEST_F(TrayAutostartTest, TheProgramPathIsQuotedAsDesktopEntriesQuote) {
  // Inside the quotes a backslash goes before each quote, dollar sign, backtick and backslash. The
  // percent sign is doubled instead, because a single one starts a field code in Exec, so 100%
  // becomes 100%%.
  EXPECT_THAT(autostart_entry("/home/a b/100% \"x\"/$HOME`\\corvane"),
              HasSubstr("\nExec=\"/home/a b/100%% \\\"x\\\"/\\$HOME\\`\\\\corvane\"\n"));
}

TEST_F(TrayAutostartTest, AProgramPathWithAControlCharacterIsRefusedAndTheEntryKept) {
  set_autostart(true, "/opt/corvane");
  for (const char* path : {"/opt/x\nExec=/tmp/evil/corvane", "/opt/x\r/corvane", "/opt/\t/corvane",
                           "/opt/\x1b[2J/corvane", "/opt/\x7f/corvane"}) {
    EXPECT_THROW(autostart_entry(path), std::invalid_argument) << path;
    EXPECT_THROW(set_autostart(true, path), std::invalid_argument) << path;
    refresh_autostart(path);
    EXPECT_EQ(read_file(autostart_file()), autostart_entry("/opt/corvane")) << path;
  }
}

TEST_F(TrayAutostartTest, EachStartRewritesAnEntryThatIsOnAndLeavesAnOffOneOff) {
  // No entry exists yet, and refreshing must not make one, or each start would switch on what the
  // user left off.
  refresh_autostart("/opt/new/corvane");
  EXPECT_FALSE(autostart_enabled());

  set_autostart(true, "/opt/old/corvane");
  refresh_autostart("/opt/new/corvane");
  EXPECT_THAT(read_file(autostart_file()), HasSubstr("Exec=\"/opt/new/corvane\""));
  // The running program here is the test binary, so this name has to follow the name of the build
  // target.
  EXPECT_EQ(running_program().filename(), fs::path("corvane_unit_tests"));
}

}  // namespace
}  // namespace corvane::tray
