// The status window's texts of a snapshot (the state, why a start failed, the address, a run's
// length) and the file that keeps the window's size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/locale.hpp"
#include "tray/status_snapshot.hpp"
#include "tray/window_size.hpp"

namespace corvane::tray {
namespace {

using namespace std::chrono_literals;

TEST(TrayStatusSnapshotTest, ARunsLengthTakesAtMostTwoUnitsInTheUiLanguage) {
  struct Case {
    std::chrono::steady_clock::duration length;
    const char* english;
    const char* russian;
  };
  const Case cases[] = {
      {0s, "0 s", "0 с"},
      {999ms, "0 s", "0 с"},
      {59s, "59 s", "59 с"},
      {5min + 7s, "5 min 07 s", "5 мин 07 с"},
      {3h + 2min + 59s, "3 h 02 min", "3 ч 02 мин"},
      {2 * 24h + 4h + 30min, "2 d 4 h", "2 д 4 ч"},
      // A clock read out of order never shows a negative length.
      {-5s, "0 s", "0 с"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    set_language("en");
    EXPECT_EQ(duration_text(c.length), c.english);
    set_language("ru");
    EXPECT_EQ(duration_text(c.length), c.russian);
  }
  set_language("en");
}

TEST(TrayStatusSnapshotTest, TheAddressBracketsAnIpv6HostAndIsEmptyWithoutAPort) {
  StatusSnapshot snapshot;
  snapshot.host = "127.0.0.1";
  snapshot.port = 1443;
  EXPECT_EQ(address_text(snapshot), "127.0.0.1:1443");
  snapshot.host = "::1";
  EXPECT_EQ(address_text(snapshot), "[::1]:1443");
  snapshot.port = 0;
  EXPECT_EQ(address_text(snapshot), "");
}

TEST(TrayStatusSnapshotTest, OnlyAFailedStartHasAFailureText) {
  set_language("en");
  StatusSnapshot snapshot;
  for (ServiceState state : {ServiceState::running, ServiceState::starting, ServiceState::stopped}) {
    snapshot.status.state = state;
    EXPECT_EQ(failure_text(snapshot), "");
  }
  snapshot.status.state = ServiceState::failed;
  snapshot.status.failure = StartErrorKind::permission_denied;
  snapshot.status.port = 443;
  EXPECT_EQ(failure_text(snapshot),
            "Not running: no permission to use port 443\nNo permission to listen on this port. Use a port above 1023.");
  EXPECT_EQ(state_title(snapshot), "Failed to start");
  // No advice of its own: the short reason alone.
  snapshot.status.failure = StartErrorKind::other;
  EXPECT_EQ(failure_text(snapshot), "Not running: the proxy could not start");
}

class TrayWindowSizeTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(file_) << text; }

  testing::ScopedTempDir temp_{"corvane-window-size"};
  std::filesystem::path file_ = temp_ / WINDOW_SIZE_FILE;
  testing::LogCapture log_;
};

TEST_F(TrayWindowSizeTest, ASavedSizeReadsBackAndEverythingElseGivesNothing) {
  EXPECT_EQ(load_window_size(file_), std::nullopt);
  EXPECT_TRUE(log_.lines().empty()) << "no file is the first opening, nothing to warn about";
  save_window_size(file_, {800, 600});
  EXPECT_EQ(load_window_size(file_), (WindowExtent{800, 600}));

  struct Case {
    const char* text;
    std::optional<WindowExtent> size;
  };
  const Case cases[] = {
      {R"({"status_window": {"width": 5, "height": 99999}})", WindowExtent{WINDOW_SIDE_MIN, WINDOW_SIDE_MAX}},
      {R"({"status_window": {"width": -1e30, "height": 500}})", std::nullopt},
      {R"({"status_window": {"width": 1e400, "height": 500}})", std::nullopt},
      {R"({"status_window": {"width": 9223372036854775807, "height": 500}})", WindowExtent{WINDOW_SIDE_MAX, 500}},
      {R"({"status_window": {"width": 18446744073709551615, "height": 500}})", WindowExtent{WINDOW_SIDE_MAX, 500}},
      {R"({"status_window": {"width": "800", "height": 600}})", std::nullopt},
      {R"({"status_window": {"width": 800}})", std::nullopt},
      {R"({"status_window": [800, 600]})", std::nullopt},
      {R"([1, 2])", std::nullopt},
      {"{not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    const size_t before = log_.mark();
    EXPECT_EQ(load_window_size(file_), c.size);
    if (!c.size) {
      EXPECT_TRUE(log_.find("window size", before));
    }
  }
  // Far larger than any size file: not read at all.
  write(std::string(1 << 20, ' ') + R"({"status_window": {"width": 800, "height": 600}})");
  EXPECT_EQ(load_window_size(file_), std::nullopt);
}

TEST_F(TrayWindowSizeTest, ASizeThatCannotBeSavedIsLoggedNotThrown) {
  // A data directory that is a plain file: no user, root included, can write beneath it.
  write("not a directory");
  const std::filesystem::path beneath = file_ / WINDOW_SIZE_FILE;
  EXPECT_NO_THROW(save_window_size(beneath, {900, 700}));
  EXPECT_TRUE(log_.find("Cannot save the window size"));
  EXPECT_EQ(load_window_size(beneath), std::nullopt);
}

}  // namespace
}  // namespace corvane::tray
