// The order of a tray run's start-up and what its end leaves: the proxy serves before the release
// check starts, the check and the IPv6 warning run on threads the run owns and joins, the guide
// comes before the icon, and without a tray host the box says where the proxy serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <mutex>

#include "support/log_capture.hpp"
#include "support/tcp_peer.hpp"
#include "support/ui_fixture.hpp"
#include "tray/locale.hpp"
#include "tray/proxy_link.hpp"
#include "ui/message_box.hpp"
#include "ui/tray_app.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TrayRunTest : public testing::UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    settings_ = tray::DEFAULT_CONFIG();
    // A port of its own: ctest runs this file's tests as processes side by side, and a proxy that
    // finds its port taken does not serve.
    settings_["port"] = testing::free_tcp_port();
    set_box_responder([this](const BoxRequest& request) {
      record("box: " + request.text);
      return false;
    });
  }

  void record(const std::string& step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(step);
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

  // Steps that record themselves; the release check waits (as the real one does) until the run
  // asks it to stop, and then tells whether the tray counted as exiting.
  TrayRun::Steps fake_steps(bool tray_found) {
    TrayRun::Steps fake;
    fake.start_update_check = [this](const tray::TraySettings&, tray::UpdatePrompt prompt) {
      record(proxy_.state() == ServiceState::running ? "update check (proxy serving)" : "update check");
      return std::jthread([this, prompt](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        record(prompt.is_exiting() ? "update check stopped, exiting" : "update check stopped");
      });
    };
    fake.show_first_run = [this](const tray::TraySettings&, const std::function<void()>&) { record("first run"); };
    fake.ipv6_warning = [this] {
      record("ipv6");
      return std::jthread();
    };
    fake.find_tray = [this, tray_found] {
      record("find tray");
      return tray_found;
    };
    fake.tray_ready = [] { return false; };
    return fake;
  }

  tray::EmbeddedProxy proxy_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

TEST_F(TrayRunTest, StartsInOrderAndEndsWithEverythingStoppedAndJoined) {
  TrayRun run(fake_steps(true));
  testing::LogCapture log;
  QTimer::singleShot(50, [&] { run.stop(); });
  EXPECT_EQ(run.run(settings_, proxy_, dir_), 0);
  // The release check's thread has been joined: its last line is in.
  EXPECT_THAT(steps(), ElementsAre("update check (proxy serving)", "first run", "ipv6", "find tray",
                                   "update check stopped, exiting"));
  EXPECT_EQ(proxy_.state(), ServiceState::stopped);
  size_t running = 0, exited = 0;
  ASSERT_TRUE(log.wait_for_line("Tray icon running", 0, 1s, &running));
  ASSERT_TRUE(log.wait_for_line("Tray app exited", 0, 1s, &exited));
  EXPECT_LT(running, exited);
}

TEST_F(TrayRunTest, WithoutATrayTheBoxGivesTheLinkAndTheProxyServesOn) {
  TrayRun run(fake_steps(false));
  testing::LogCapture log;
  std::atomic<bool> served_after_box{false};
  QTimer::singleShot(50, [&] {
    served_after_box = proxy_.state() == ServiceState::running;
    run.stop();
  });
  run.run(settings_, proxy_, dir_);
  const auto recorded = steps();
  ASSERT_GE(recorded.size(), 5u);
  EXPECT_EQ(recorded[3], "find tray");
  EXPECT_THAT(recorded[4], HasSubstr("No system tray was found"));
  EXPECT_THAT(recorded[4], HasSubstr(tray::tg_proxy_url(settings_)));
  EXPECT_THAT(recorded[4], HasSubstr("AppIndicator"));
  EXPECT_TRUE(served_after_box);
  EXPECT_TRUE(log.find("No system tray found").has_value());
  EXPECT_FALSE(log.find("Tray icon running").has_value());
}

TEST_F(TrayRunTest, ATrayHostThatComesAfterTheWaitStillGetsTheIconAndTheNoTrayBoxGoes) {
  TrayRun::Steps steps = fake_steps(false);
  // The host comes up while the run already serves without an icon.
  std::atomic<int> asked{0};
  steps.tray_ready = [&] { return ++asked >= 3; };
  TrayRun run(std::move(steps));
  // The no-tray box is shown for real, to see it go; as in the program, the last window that
  // closes does not end the run.
  show_real_boxes();
  QApplication::setQuitOnLastWindowClosed(false);
  int boxes_without_icon = 0;
  int boxes_with_icon = -1;
  testing::LogCapture log;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (!log.find("Tray icon running")) {
      boxes_without_icon = std::max(boxes_without_icon, static_cast<int>(shown_boxes().size()));
      if (asked > 20) run.stop();
    } else if (boxes_with_icon < 0) {
      // One more turn of the loop for the box to close.
      boxes_with_icon = 0;
    } else {
      boxes_with_icon = static_cast<int>(shown_boxes().size());
      run.stop();
    }
  });
  watch.start(50);
  run.run(settings_, proxy_, dir_);
  EXPECT_TRUE(log.find("No system tray found").has_value());
  ASSERT_TRUE(log.find("Tray icon running").has_value()) << "asked " << asked << " times";
  EXPECT_EQ(asked, 3) << "asked no more once the icon shows";
  EXPECT_EQ(boxes_without_icon, 1) << "the no-tray box shows while there is no icon";
  EXPECT_EQ(boxes_with_icon, 0) << "and goes once the icon shows";
  QApplication::setQuitOnLastWindowClosed(true);
}

}  // namespace
}  // namespace corvane::ui
