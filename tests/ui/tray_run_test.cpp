// The order of a tray run's start-up and what its end leaves: the proxy serves before the release
// check starts, the check and the IPv6 warning run on threads the run owns and joins, the guide
// comes before the icon; without a tray host the status window stands in for the icon, and
// closing it asks whether to stop the proxy; a second start raises the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <filesystem>
#include <future>
#include <mutex>

#include "support/log_capture.hpp"
#include "support/tcp_peer.hpp"
#include "support/ui_fixture.hpp"
#include "tray/instance_channel.hpp"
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

  // The status window when it is shown, else null.
  static QWidget* shown_status_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QStringLiteral("status") && w->isVisible()) return w;
    return nullptr;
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

TEST_F(TrayRunTest, WithoutATrayTheStatusWindowOpensAndTheProxyServesOn) {
  TrayRun run(fake_steps(false));
  testing::LogCapture log;
  bool window_shown = false;
  bool served = false;
  QTimer::singleShot(50, [&] {
    window_shown = shown_status_window() != nullptr;
    served = proxy_.state() == ServiceState::running;
    run.stop();
  });
  run.run(settings_, proxy_, dir_);
  EXPECT_TRUE(window_shown);
  EXPECT_TRUE(served);
  EXPECT_THAT(steps(), ElementsAre("update check (proxy serving)", "first run", "ipv6", "find tray",
                                   "update check stopped, exiting"))
      << "no box: the window says it all";
  EXPECT_TRUE(log.find("No system tray found").has_value());
  EXPECT_FALSE(log.find("Tray icon running").has_value());
}

TEST_F(TrayRunTest, ATrayHostThatComesAfterTheWaitStillGetsTheIcon) {
  TrayRun::Steps steps = fake_steps(false);
  // The host comes up while the run already serves without an icon.
  std::atomic<int> asked{0};
  steps.tray_ready = [&] { return ++asked >= 3; };
  TrayRun run(std::move(steps));
  testing::LogCapture log;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (log.find("Tray icon running") || asked > 20) run.stop();
  });
  watch.start(50);
  run.run(settings_, proxy_, dir_);
  EXPECT_TRUE(log.find("No system tray found").has_value());
  ASSERT_TRUE(log.find("Tray icon running").has_value()) << "asked " << asked << " times";
  EXPECT_EQ(asked, 3) << "asked no more once the icon shows";
}

TEST_F(TrayRunTest, ClosingTheWindowWithoutATrayAsksWhetherToStopTheProxy) {
  // As in the program: the last window that closes does not end the run.
  QApplication::setQuitOnLastWindowClosed(false);
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "keep");
    ui::detail::reset_quit_for_tests();
    steps_.clear();
    set_box_responder([this, stop](const BoxRequest& request) {
      record("box: " + request.text);
      return stop;
    });
    // A run shuts its proxy down for good.
    tray::EmbeddedProxy proxy;
    TrayRun run(fake_steps(false));
    testing::LogCapture log;
    bool ended_by_itself = true;
    bool closed = false;
    bool served_on = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (QWidget* window = shown_status_window(); window != nullptr && !closed) {
        closed = true;
        window->close();
        // Kept: the window is gone, the proxy serves on and the run goes on until Exit.
        served_on = shown_status_window() == nullptr && proxy.state() == ServiceState::running;
      } else if (closed) {
        ended_by_itself = false;
        run.stop();
      }
    });
    watch.start(100);
    run.run(settings_, proxy, dir_);
    ASSERT_TRUE(closed);
    const auto recorded = steps();
    ASSERT_GE(recorded.size(), 5u);
    EXPECT_EQ(recorded[4], "box: " + tray::t("dialog.close_no_tray"));
    EXPECT_THAT(recorded[4], HasSubstr("Start Corvane again"));
    EXPECT_EQ(ended_by_itself, stop);
    EXPECT_EQ(log.find("User requested exit").has_value(), stop);
    if (!stop) {
      EXPECT_TRUE(served_on);
    }
    EXPECT_EQ(proxy.state(), ServiceState::stopped);
  }
  QApplication::setQuitOnLastWindowClosed(true);
}

TEST_F(TrayRunTest, ASecondStartRaisesTheWindowWhichWithTheIconClosesWithoutAQuestion) {
  tray::InstanceChannel second_starts(dir_);
  TrayRun run(fake_steps(true));
  std::future<tray::InstanceAnswer> answer;
  bool shown = false;
  QTimer::singleShot(
      50, [&] { answer = std::async(std::launch::async, [this] { return tray::ask_running_instance(dir_); }); });
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (QWidget* window = shown_status_window()) {
      shown = true;
      window->close();
      run.stop();
    }
  });
  watch.start(50);
  QTimer::singleShot(5000, [&] { run.stop(); });
  run.run(settings_, proxy_, dir_, &second_starts);
  ASSERT_TRUE(answer.valid());
  EXPECT_EQ(answer.get(), tray::InstanceAnswer::raised);
  EXPECT_TRUE(shown);
  EXPECT_THAT(steps(), ElementsAre("update check (proxy serving)", "first run", "ipv6", "find tray",
                                   "update check stopped, exiting"))
      << "no question: the icon is there to come back to";
  // The run is over: a later second start finds nobody to raise the window.
  EXPECT_EQ(tray::ask_running_instance(dir_, 300ms), tray::InstanceAnswer::unreachable);
}

}  // namespace
}  // namespace corvane::ui
