// The tray's menu and its actions, offscreen: labels in both languages, the clipboard, the log
// lines without the secret, the opener, and Exit.
#include "ui/tray_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QSystemTrayIcon>
#include <filesystem>
#include <fstream>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/tcp_peer.hpp"
#include "support/ui_fixture.hpp"
#include "tray/app_dir.hpp"
#include "tray/locale.hpp"
#include "ui/message_box.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs a TrayApp against hooks that record instead of act: programs it would start, forced ends
// and loop quits land in members that a test reads back. A test sets the language, settings and
// hooks first, then builds the app, triggers a menu action or calls its method, and compares menu
// labels, clipboard, message boxes and captured log lines. Work that crosses threads needs the
// test to serve or poll before it checks. Most of the tests use a proxy that is never started; one
// starts a real proxy on a free port.
class TrayAppTest : public testing::UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    // Program and arguments go flat into one list, so a start of xdg-open with a link reads as two
    // elements. The result is the reason for a failed start, and nullopt means it started. It is
    // read at call time, so a test can make a later start fail.
    hooks_.spawn = [this](const std::string& program, const std::vector<std::string>& args) {
      spawned_.push_back(program);
      for (const auto& a : args) spawned_.push_back(a);
      return spawn_failure_;
    };
    hooks_.end_now = [this] { ++ended_now_; };
    hooks_.tg_handler = [this] { return tg_handler_; };
    hooks_.quit_loop = [this] { ++loop_quit_; };
  }

  // Flattens the menu to one string per action, with "---" for a separator, so a single comparison
  // covers texts, order and grouping.
  static std::vector<std::string> labels(QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* action : menu.actions()) out.push_back(action->isSeparator() ? "---" : action->text().toStdString());
    return out;
  }

  tray::EmbeddedProxy proxy_;
  TrayHooks hooks_;
  std::vector<std::string> spawned_;
  std::optional<std::string> spawn_failure_;
  std::string tg_handler_;  // none registered
  // Atomic because the test polls it while the force-exit timer may still add to it.
  std::atomic<int> ended_now_{0};
  int loop_quit_ = 0;
};

TEST_F(TrayAppTest, MenuHasEveryItemInOrderInBothLanguages) {
  struct Case {
    const char* language;
    const char* host;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"en",
       "127.0.0.1",
       {"Stopped", "Status…", "---", "Open in Telegram (127.0.0.1:1443)", "Copy proxy link", "---", "Restart proxy",
        "Settings…", "Open log file", "---", "Exit"}},
      {"ru",
       "127.0.0.1",
       {"Остановлен", "Состояние…", "---", "Открыть в Telegram (127.0.0.1:1443)", "Скопировать ссылку на прокси", "---",
        "Перезапустить прокси", "Настройки…", "Открыть журнал", "---", "Выход"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    tray::set_language(c.language);
    settings_["host"] = c.host;
    // Built anew for each language, after the language and host are set, so the labels come from a
    // menu made under those values. The proxy was never started, hence "Stopped" in the first
    // line.
    TrayApp app(settings_, proxy_, dir_, hooks_);
    auto menu = app.build_menu();
    EXPECT_EQ(labels(*menu), c.expected);
  }
  // Host 0.0.0.0 shows the machine's outward address, never 0.0.0.0 itself.
  tray::set_language("en");
  settings_["host"] = "0.0.0.0";
  TrayApp app(settings_, proxy_, dir_, hooks_);
  // Index 3 counts the separator: status line, "Status…", separator, then "Open in Telegram" with
  // the address.
  EXPECT_THAT(app.build_menu()->actions().at(3)->text().toStdString(), Not(HasSubstr("0.0.0.0")));
}

TEST_F(TrayAppTest, TheStatusFollowsTheProxyInTheMenuTheHoverTextAndTheIcon) {
  tray::set_language("en");
  tray::ProxyStatus status;
  status.state = ServiceState::running;
  status.active_sessions = 2;
  status.bytes_up = 2048;
  status.bytes_down = 3 * 1024 * 1024;
  // Captures the local by reference, so each later change to status is what the app reads at the
  // next refresh_status().
  hooks_.status = [&status] { return status; };
  TrayApp app(settings_, proxy_, dir_, hooks_);
  app.show_icon();
  // Grey means equal red, green and blue. The sample lies 20 pixels left of the centre of a 64 by
  // 64 image, so the letter's own colour does not decide the result.
  auto centre_is_grey = [&] {
    const QImage shown = app.tray_icon()->icon().pixmap(64, 64).toImage();
    const QRgb centre_left = shown.pixel(12, 32);  // inside the circle, beside the letter
    return qRed(centre_left) == qGreen(centre_left) && qGreen(centre_left) == qBlue(centre_left);
  };

  QAction* line = app.menu()->actions().front();
  EXPECT_FALSE(line->isEnabled());
  // The units are steps of 1024: 2048 bytes give 2.0 KB and 3 * 1024 * 1024 give 3.0 MB. The hover
  // text is the same line below the program's name.
  EXPECT_EQ(line->text().toStdString(), "Running: 2 connections, ↑ 2.0 KB ↓ 3.0 MB");
  EXPECT_EQ(app.tray_icon()->toolTip().toStdString(), "Corvane\nRunning: 2 connections, ↑ 2.0 KB ↓ 3.0 MB");
  EXPECT_FALSE(centre_is_grey());

  // Clears the session and byte counts before the failure is filled in, so nothing of the running
  // state carries over.
  status = {};
  status.state = ServiceState::failed;
  status.failure = StartErrorKind::address_in_use;
  status.port = 1443;
  app.refresh_status();
  EXPECT_EQ(app.menu()->actions().front()->text().toStdString(), "Not running: port 1443 is busy");
  EXPECT_EQ(app.tray_icon()->toolTip().toStdString(), "Corvane\nNot running: port 1443 is busy");
  EXPECT_TRUE(centre_is_grey());

  // A default status reads as stopped, and the old failure and port must not linger in the text.
  status = {};
  app.refresh_status();
  EXPECT_EQ(app.tray_icon()->toolTip().toStdString(), "Corvane\nStopped");
  EXPECT_TRUE(centre_is_grey());
}

TEST_F(TrayAppTest, SavedSettingsFromAnotherThreadReplaceTheMenu) {
  tray::set_language("en");
  TrayApp app(settings_, proxy_, dir_, hooks_);
  app.show_icon();
  QMenu* before = app.menu();
  std::atomic<bool> merged{false};
  // Declared after app and merged, so it is joined before either is destroyed, also when the
  // ASSERT below returns early.
  std::jthread saver([&] {
    tray::TraySettings saved;
    saved["port"] = 1555;
    app.merge_config(saved);
    merged = true;
  });
  // Waits on the flag rather than joining at once, because the merge replaces a menu that belongs
  // to the UI thread.
  ASSERT_TRUE(serve_until([&] { return merged.load(); }, "the merge"));
  EXPECT_NE(app.menu(), before);
  EXPECT_EQ(app.menu()->actions().at(3)->text().toStdString(), "Open in Telegram (127.0.0.1:1555)");
  EXPECT_EQ(app.tray_icon()->contextMenu(), app.menu());
}

TEST_F(TrayAppTest, TheMenuAndTheLinkDescribeTheRunningProxyAndSayARestartIsPending) {
  tray::set_language("en");
  ServerTiming timing;
  timing.warm_pools = false;
  tray::EmbeddedProxy proxy(timing);
  // Two different free ports, so that each label and link tells whether it came from the running
  // proxy or from the saved settings.
  const int running_port = testing::free_tcp_port(), saved_port = testing::free_tcp_port();
  settings_["port"] = running_port;
  settings_["pool_size"] = 0;
  settings_["cfproxy"] = false;
  proxy.start_proxy(settings_, [](const std::string&) {});
  ASSERT_EQ(proxy.state(), ServiceState::running);
  TrayApp app(settings_, proxy, dir_, hooks_);
  app.show_icon();
  // These helpers ask app.menu() on every call, because a merge or refresh may replace the menu
  // and a kept QAction pointer would then be stale.
  auto address_item = [&] { return app.menu()->actions().at(3)->text().toStdString(); };
  auto status_item = [&] { return app.menu()->actions().at(0)->text().toStdString(); };
  auto copied_link = [&] {
    // Emptied first, so the text returned can only come from this copy and not from an earlier
    // one.
    QGuiApplication::clipboard()->clear();
    app.on_copy_link();
    return QGuiApplication::clipboard()->text().toStdString();
  };
  const std::string pending = tray::t("tray.restart_pending");
  EXPECT_THAT(status_item(), Not(HasSubstr(pending)));

  // Saved, and "No" to the restart: the proxy still listens on the old port.
  tray::TraySettings saved;
  saved["port"] = saved_port;
  app.merge_config(saved);
  EXPECT_EQ(address_item(), "Open in Telegram (127.0.0.1:" + std::to_string(running_port) + ")");
  EXPECT_THAT(copied_link(), HasSubstr("&port=" + std::to_string(running_port) + "&"));
  EXPECT_THAT(status_item(), HasSubstr(pending));

  // Restarts the proxy directly with the merged settings, which now hold saved_port, and without
  // going through the app. The menu therefore needs the explicit refresh_status() before it is
  // read.
  proxy.restart_proxy(
      app.config(), [](const std::string&) {}, std::chrono::milliseconds(0));
  app.refresh_status();
  EXPECT_EQ(address_item(), "Open in Telegram (127.0.0.1:" + std::to_string(saved_port) + ")");
  EXPECT_THAT(copied_link(), HasSubstr("&port=" + std::to_string(saved_port) + "&"));
  EXPECT_THAT(status_item(), Not(HasSubstr(pending)));
  proxy.stop_proxy();
}

TEST_F(TrayAppTest, CopyActionsPutTheLinkOnTheClipboardAndLogItWithoutTheSecret) {
  tray::set_language("en");
  TrayApp app(settings_, proxy_, dir_, hooks_);
  const std::string link = "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET;
  testing::LogCapture log;

  QGuiApplication::clipboard()->clear();
  app.on_copy_link();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
  EXPECT_TRUE(boxes_.empty()) << "no box after a plain copy";

  QGuiApplication::clipboard()->clear();
  // No handler is registered here, so this action falls back to copying the link and, unlike the
  // plain copy, shows it in an info box.
  app.on_open_in_telegram();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, BoxKind::info);
  EXPECT_THAT(boxes_[0].text, HasSubstr(link));

  // The mask covers the "dd" prefix as well as the secret: only stars follow "secret=".
  const std::string masked = "tg://proxy?server=127.0.0.1&port=1443&secret=" + std::string(34, '*');
  // The two actions word their lines differently, and neither search text is part of the other
  // line, so each check proves its own action logged.
  EXPECT_TRUE(log.find("Copying link: " + masked).has_value());
  EXPECT_TRUE(log.find("Copying " + masked).has_value());
  EXPECT_FALSE(log.find(SECRET).has_value());
}

TEST_F(TrayAppTest, WithATgHandlerOpenInTelegramHandsTheLinkToItAndFallsBackToTheCopy) {
  tray::set_language("en");
  tg_handler_ = "org.telegram.desktop.desktop";
  TrayApp app(settings_, proxy_, dir_, hooks_);
  const std::string link = "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET;
  const std::string masked = "tg://proxy?server=127.0.0.1&port=1443&secret=" + std::string(34, '*');
  testing::LogCapture log;

  QGuiApplication::clipboard()->clear();
  app.on_open_in_telegram();
  // The opener gets the full link, since a masked one would be useless to it; only the log line is
  // masked.
  EXPECT_THAT(spawned_, ElementsAre("xdg-open", link));
  EXPECT_TRUE(boxes_.empty());
  // The clipboard was emptied before the action, so empty text proves that a successful hand-over
  // leaves it alone.
  EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
  EXPECT_TRUE(log.find("Opening " + masked + " with org.telegram.desktop.desktop").has_value());

  // The opener cannot be started: the link is copied and shown after all.
  spawned_.clear();
  spawn_failure_ = "xdg-open was not found";
  app.on_open_in_telegram();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_THAT(boxes_[0].text, HasSubstr(link));
  EXPECT_TRUE(log.find("Cannot start xdg-open: xdg-open was not found").has_value());
  EXPECT_TRUE(log.find("Copying " + masked).has_value());
  // The capture spans both attempts, so this also covers the failed start and its fallback.
  EXPECT_FALSE(log.find(SECRET).has_value());
}

TEST_F(TrayAppTest, WhereTheClipboardNeedsOurInputTheLinkWaitsForTheCopyButton) {
  // On Wayland the menu and the icon reach us over D-Bus, without an input event of ours, and a
  // selection set then is refused while Qt reads back its own copy: nothing may be claimed
  // before the click on Copy, which brings an input event.
  tray::set_language("en");
  hooks_.clipboard_needs_input = [] { return true; };
  TrayApp app(settings_, proxy_, dir_, hooks_);
  app.show_icon();
  const std::string link = "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET;
  const std::pair<const char*, std::function<void()>> actions[] = {
      {"copy link", [&] { app.on_copy_link(); }},
      {"open in Telegram", [&] { app.on_open_in_telegram(); }},
      {"icon click", [&] { emit app.tray_icon()->activated(QSystemTrayIcon::Trigger); }},
  };
  for (const auto& [name, action] : actions) {
    // Each of the three actions runs with both answers, six rounds in all: closing the box must
    // leave the old clipboard text, and pressing Copy must replace it.
    for (const bool press_copy : {false, true}) {
      SCOPED_TRACE(std::string(name) + (press_copy ? ", Copy pressed" : ", box closed"));
      std::vector<BoxRequest> boxes;
      // Plays the user: the return value is whether Copy was pressed. The check inside runs while
      // the box is open, the one moment that shows whether the link was copied too early.
      set_box_responder([&](const BoxRequest& request) {
        boxes.push_back(request);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "copied elsewhere") << "copied before the click";
        return press_copy;
      });
      QGuiApplication::clipboard()->setText("copied elsewhere");
      action();
      ASSERT_EQ(boxes.size(), 1u) << "only the box with the button";
      EXPECT_EQ(boxes[0].kind, BoxKind::copy);
      EXPECT_EQ(boxes[0].text, tray::t("dialog.copy_press", {{"url", link}}));
      EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), press_copy ? link : "copied elsewhere");
    }
  }
}

TEST_F(TrayAppTest, WhereTheClipboardNeedsOurInputAClickInTheWindowCopiesAtOnce) {
  // A click on the status window's Copy or Open in Telegram is itself the input event.
  tray::set_language("en");
  hooks_.clipboard_needs_input = [] { return true; };
  TrayApp app(settings_, proxy_, dir_, hooks_);
  const StatusWindowHost host = app.status_window_host();
  const std::string link = "tg://proxy?server=127.0.0.1&port=1443&secret=dd" + SECRET;
  const std::pair<const char*, std::function<void()>> actions[] = {
      {"copy link", host.copy_link},
      {"open in Telegram", host.open_in_telegram},
  };
  for (const auto& [name, action] : actions) {
    SCOPED_TRACE(name);
    boxes_.clear();
    QGuiApplication::clipboard()->setText("copied elsewhere");
    action();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
    // Other boxes are allowed, as "Open in Telegram" without a handler still shows its info box;
    // only the kind that asks for a press is ruled out.
    for (const BoxRequest& box : boxes_) EXPECT_NE(box.kind, BoxKind::copy) << "no box to press Copy in";
  }
}

TEST_F(TrayAppTest, OpenLogsStartsTheOpenerOrSaysWhyNot) {
  tray::set_language("en");
  std::optional<tray::OpenerFailure> failure;
  // Runs on the worker, yet needs no lock: the test touches failure and spawned_ only between
  // calls of open_logs, after the worker is joined.
  hooks_.open_watched = [&](const std::string& program, const std::vector<std::string>& args, std::stop_token) {
    spawned_.push_back(program);
    for (const auto& a : args) spawned_.push_back(a);
    return failure;
  };
  // The opener is watched on a worker, which the app joins when it goes; the box comes after.
  auto open_logs = [&] {
    // The app is a temporary, destroyed at the end of this statement, which joins the worker. Only
    // then does processEvents() deliver the box, so the two lines must stay in this order.
    TrayApp(settings_, proxy_, dir_, hooks_).on_open_logs();
    QCoreApplication::processEvents();
  };
  const std::string file = (dir_ / tray::LOG_FILE).string();

  open_logs();  // no log file yet
  EXPECT_TRUE(spawned_.empty());
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].text, tray::t("dialog.log_not_found"));

  std::ofstream(dir_ / tray::LOG_FILE) << "line\n";
  open_logs();
  EXPECT_THAT(spawned_, ElementsAre("xdg-open", file));
  // Still the one box from the missing file: a successful start adds none.
  EXPECT_EQ(boxes_.size(), 1u);

  failure = tray::OpenerFailure{"xdg-open: not found"};
  open_logs();
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].kind, BoxKind::error);
  EXPECT_THAT(boxes_[1].text, HasSubstr("xdg-open: not found"));

  // Started, but it found nothing to open the file with.
  failure = tray::OpenerFailure{std::nullopt, 3};
  open_logs();
  ASSERT_EQ(boxes_.size(), 3u);
  EXPECT_EQ(boxes_[2].kind, BoxKind::error);
  EXPECT_EQ(boxes_[2].text, "xdg-open could not open the log file (exit status 3). The file is " + file);
}

TEST_F(TrayAppTest, FirstExitQuitsTheUiAndArmsTheTimerSecondEndsAtOnce) {
  // Short enough to wait for, but long enough that the check for zero forced ends right after the
  // first Exit comes before it fires.
  hooks_.force_exit_delay = std::chrono::milliseconds(100);
  TrayApp app(settings_, proxy_, dir_, hooks_);
  app.on_exit();
  EXPECT_TRUE(app.exiting());
  EXPECT_TRUE(ui_quitting());
  EXPECT_EQ(loop_quit_, 1);
  EXPECT_EQ(ended_now_, 0) << "the force-exit timer waits";
  app.on_exit();
  EXPECT_EQ(ended_now_, 1) << "a second Exit ends the process at once";
  // The hook only counts, so the process lives on and the timer armed by the first Exit still
  // fires: one end from the second click plus one from the timer makes 2.
  EXPECT_TRUE(testing::eventually([&] { return ended_now_ == 2; }, std::chrono::seconds(2), "the force exit"));
}

// The address space of this process, in KiB.
long address_space_kib() {
  // VmSize counts mapped memory whether or not it was touched, so a kept stack shows in full
  // though little of it was used. The 7 skipped characters are "VmSize:"; stol passes over the
  // blanks and stops before the unit.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  return -1;
}

size_t live_threads() {
  // Linux lists one entry here for each running thread. A thread that has ended but was not joined
  // is gone from the list while its stack stays mapped, so this count alone cannot reveal it.
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST_F(TrayAppTest, ClicksWhoseThreadsHaveEndedDoNotKeepTheirStacks) {
  TrayApp app(settings_, proxy_, dir_, hooks_);
  // Every settings window closes at once: each click's thread ends by itself.
  quit_ui();
  const size_t threads = live_threads();
  auto click = [&] {
    // Waiting for the count to fall back to the starting value keeps the clicks from overlapping,
    // so stacks of threads still at work are not measured.
    app.on_edit_config();
    ASSERT_TRUE(testing::eventually([&] { return live_threads() == threads; }, std::chrono::seconds(5), "the thread"));
  };
  // One click before the first measurement, so that memory mapped once, on first use, is not
  // counted as growth.
  click();
  const long before = address_space_kib();
  for (int i = 0; i < 40; ++i) click();
  // A thread kept until it is joined holds its stack (8 MiB); 40 of them would add 320 MiB.
  EXPECT_LT(address_space_kib() - before, 64 * 1024) << "finished threads kept";
}

}  // namespace
}  // namespace corvane::ui
