// The status window offscreen, from a fake status source: the state section in each state (a
// failed start with its diagnosis), the counters and uptime, the buttons reaching the host, the
// refresh that runs only while the window is shown, its size kept and fitted to the screen, and
// the tray's "Status…" opening one window.
#include "ui/status_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <fstream>

#include "support/ui_fixture.hpp"
#include "tray/locale.hpp"
#include "tray/window_size.hpp"
#include "ui/state_section.hpp"
#include "ui/theme.hpp"
#include "ui/tray_app.hpp"

namespace corvane::tray {
// GoogleTest finds this through the argument's own namespace, so it has to stay in corvane::tray
// and outside the unnamed namespace below. With it a failed size comparison reads as 1350x690 and
// not as a dump of bytes.
void PrintTo(const WindowExtent& size, std::ostream* out) {
  *out << size.width << "x" << size.height;
}
}  // namespace corvane::tray

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A snapshot with the loopback address and no uptime set, which the sections show as a dash. The
// address here is the snapshot's own; a case about a failed start fills in status.host or
// status.port as well, for the sentence that explains the failure.
tray::StatusSnapshot in_state(ServiceState state) {
  tray::StatusSnapshot snapshot;
  snapshot.status.state = state;
  snapshot.host = "127.0.0.1";
  snapshot.port = 1443;
  snapshot.taken = std::chrono::steady_clock::now();
  return snapshot;
}

// The label's text as UTF-8, so the dashes, ellipses and Russian words compare directly with the
// literals in this source.
std::string text(const QLabel* label) {
  return label->text().toStdString();
}

// Runs the GUI thread's events for `length`.
void spin(std::chrono::milliseconds length) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
    // Ten milliseconds is the limit for one round of events, and the sleep after it keeps the loop
    // from taking a whole core. Timers that fall due are served on the way, which is what lets a
    // test show that none did.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(5ms);
  }
}

// A host whose state the test sets by hand. The window gets a copy of `shown_` each time it asks,
// so a change to `shown_` is seen only after a refresh or a tick. The callbacks capture the
// fixture, and the windows are locals of the tests, so they are gone before it is.
class StatusWindowTest : public testing::UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    // Counting the requests is how the tests tell a tick from silence: a window that does not
    // refresh leaves `snapshots_` where it was.
    host_.snapshot = [this] {
      ++snapshots_;
      return shown_;
    };
    // The three actions only note their name; none of them changes `shown_`, so a test has to set
    // the state that would follow a click.
    host_.start_proxy = [this] { calls_.push_back("start"); };
    host_.stop_proxy = [this] { calls_.push_back("stop"); };
    host_.restart_proxy = [this] { calls_.push_back("restart"); };
    // Windows built one after another in a test share this file, which is how a size passes from
    // one to the next.
    host_.size_file = dir_ / tray::WINDOW_SIZE_FILE;
  }

  StatusWindowHost host_;
  tray::StatusSnapshot shown_ = in_state(ServiceState::stopped);
  int snapshots_ = 0;
  std::vector<std::string> calls_;
};

// One section goes through all the cases in turn, so a value left over from the case before (a
// session count, a diagnosis) would fail the next one.
TEST_F(StatusWindowTest, TheStateSectionShowsEachStateWithItsFactsAndTheDiagnosisOfAFailedStart) {
  tray::StatusSnapshot running = in_state(ServiceState::running);
  running.status.active_sessions = 3;
  running.status.bytes_up = 1536;
  running.status.bytes_down = 5ull * 1024 * 1024;
  // The odd seconds are there to be dropped: 3 h 12 min 5 s is shown as "3 h 12 min".
  running.uptime = 3h + 12min + 5s;
  tray::StatusSnapshot busy = in_state(ServiceState::failed);
  busy.status.failure = StartErrorKind::address_in_use;
  busy.status.port = 1443;
  tray::StatusSnapshot elsewhere = in_state(ServiceState::failed);
  elsewhere.status.failure = StartErrorKind::bad_address;
  // Both are set because the address appears twice: in the address row, from the snapshot, and in
  // the diagnosis, from the status.
  elsewhere.host = elsewhere.status.host = "10.9.9.9";
  tray::StatusSnapshot refused = in_state(ServiceState::stopped);
  refused.status.dc_list_refused = true;
  tray::StatusSnapshot v6 = in_state(ServiceState::starting);
  // An IPv6 host needs brackets in front of the port, or "::1:1443" would read as one address.
  v6.host = "::1";

  // What each label must read for a snapshot. An empty `failure` also means that the label is
  // hidden, not just blank.
  struct Case {
    const char* name;
    tray::StatusSnapshot snapshot;
    std::string state, failure, address, sessions, uptime, button;
  };
  const Case cases[] = {
      {"running", running, "Running", "", "127.0.0.1:1443", "3", "3 h 12 min", "Stop"},
      {"starting", v6, "Starting…", "", "[::1]:1443", "—", "—", "Stop"},
      {"stopped", in_state(ServiceState::stopped), "Stopped", "", "127.0.0.1:1443", "—", "—", "Start"},
      {"port busy", busy, "Failed to start",
       "Not running: port 1443 is busy\nThe port is already in use by another program. Choose another port in the "
       "settings.",
       "127.0.0.1:1443", "—", "—", "Start"},
      {"not an address here", elsewhere, "Failed to start",
       "Not running: 10.9.9.9 is not an address of this computer\nThis host is not an address of this computer. Use "
       "127.0.0.1 or a local address.",
       "10.9.9.9:1443", "—", "—", "Start"},
      // Settings that could not be applied leave the service stopped, never started.
      {"DC list refused", refused, "Failed to start", "Not running: the DC list in the settings is invalid",
       "127.0.0.1:1443", "—", "—", "Start"},
  };
  // The host is empty because no button is clicked here; only what the section shows is under
  // test.
  StateSection section({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    section.show_status(c.snapshot);
    EXPECT_EQ(text(section.state_label()), c.state);
    EXPECT_EQ(text(section.failure_label()), c.failure);
    // The section itself is never shown, so isVisible() would be false for every label.
    // isVisibleTo() tells whether the label would appear if the section did.
    EXPECT_EQ(section.failure_label()->isVisibleTo(&section), !c.failure.empty());
    EXPECT_EQ(text(section.address_label()), c.address);
    EXPECT_EQ(text(section.sessions_label()), c.sessions);
    EXPECT_EQ(text(section.uptime_label()), c.uptime);
    EXPECT_EQ(section.start_stop_button()->text().toStdString(), c.button);
  }
  // Units step by 1024: 1536 bytes are 1.5 KB, and 5 x 1024 x 1024 bytes are 5.0 MB.
  section.show_status(running);
  EXPECT_EQ(text(section.bytes_up_label()), "1.5 KB");
  EXPECT_EQ(text(section.bytes_down_label()), "5.0 MB");

  // The language is set before the second section is built, so its fixed texts are covered along
  // with those that show_status() writes. The decimal sign follows the language too: 1.5 becomes
  // 1,5.
  tray::set_language("ru");
  StateSection russian({});
  russian.show_status(running);
  EXPECT_EQ(text(russian.state_label()), "Работает");
  EXPECT_EQ(text(russian.uptime_label()), "3 ч 12 мин");
  EXPECT_EQ(text(russian.bytes_up_label()), "1,5 КБ");
  EXPECT_EQ(russian.start_stop_button()->text().toStdString(), "Остановить");
}

// The window is never shown here, so no timer interferes and each new state arrives through an
// explicit refresh().
TEST_F(StatusWindowTest, TheButtonsReachTheHostAndWaitWhileAChangeIsUnderWay) {
  StatusWindow window(host_);
  StateSection* section = window.state_section();
  shown_ = in_state(ServiceState::running);
  window.refresh();
  section->start_stop_button()->click();
  EXPECT_FALSE(section->start_stop_button()->isEnabled()) << "clicked, it waits for the next snapshot";
  // The click alone disabled the button; from here the snapshot's `changing` has to hold both
  // buttons disabled, across a refresh that would otherwise enable them.
  shown_.changing = true;
  window.refresh();
  EXPECT_FALSE(section->start_stop_button()->isEnabled());
  EXPECT_FALSE(section->restart_button()->isEnabled());

  // A newly made snapshot has `changing` off again, which gives the buttons back.
  shown_ = in_state(ServiceState::stopped);
  window.refresh();
  ASSERT_TRUE(section->start_stop_button()->isEnabled());
  section->start_stop_button()->click();
  shown_ = in_state(ServiceState::failed);
  shown_.status.failure = StartErrorKind::other;
  window.refresh();
  section->start_stop_button()->click();
  // Qt ignores click() on a disabled button, so the refresh must come between two clicks or the
  // second would never reach the host.
  window.refresh();
  section->restart_button()->click();
  // Stop from running, start from stopped, start once more from failed, then restart, which is
  // open to a failed service too.
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "start", "start", "restart"}));
}

TEST_F(StatusWindowTest, NothingTicksWhileTheWindowIsClosedAndEverySecondWhileItIsShown) {
  StatusWindow window(host_);
  spin(50ms);
  EXPECT_FALSE(window.refresh_timer()->isActive());
  EXPECT_EQ(snapshots_, 0) << "built but never shown";

  shown_ = in_state(ServiceState::running);
  shown_.uptime = 42s;
  window.present();
  // present() has taken its snapshot by the time it returns, so the count below is exact: one for
  // the opening and none from the timer yet.
  EXPECT_TRUE(window.refresh_timer()->isActive());
  EXPECT_EQ(window.refresh_timer()->interval(), 1000);
  EXPECT_EQ(snapshots_, 1) << "shown, it is up to date at once";
  EXPECT_EQ(text(window.state_section()->uptime_label()), "42 s");
  // Changed after the opening, so "43 s" can reach the label only through a tick of the timer.
  shown_.uptime = 43s;
  ASSERT_TRUE(serve_until([&] { return snapshots_ >= 2; }, "the next tick"));
  EXPECT_EQ(text(window.state_section()->uptime_label()), "43 s");

  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_FALSE(window.refresh_timer()->isActive());
  const int closed_at = snapshots_;
  // Half as long again as the interval of 1000 ms, so a timer left running would have fired at
  // least once.
  spin(1500ms);
  EXPECT_EQ(snapshots_, closed_at);

  window.present();
  EXPECT_TRUE(window.refresh_timer()->isActive());
  EXPECT_EQ(snapshots_, closed_at + 1);
}

// refresh() stands in for the tick, so the test need not wait a second for it.
TEST_F(StatusWindowTest, ASwitchOfTheLookReachesTheOpenWindowAtItsNextTick) {
  const UiTheme theme = ui_theme_for_platform();
  StatusWindow window(host_);
  window.present();
  EXPECT_EQ(window.palette().color(QPalette::Window), theme.bg.light);
  apply_ui_appearance("dark");
  window.refresh();
  EXPECT_EQ(window.palette().color(QPalette::Window), theme.bg.dark);
  // The content frame has its colours written into its style sheet as text, which a new palette
  // does not alter, so this is checked apart from the palette.
  EXPECT_THAT(window.findChild<QFrame*>("content")->styleSheet().toStdString(),
              HasSubstr(theme.bg.dark.name().toStdString()));
}

TEST_F(StatusWindowTest, ClosingAsksTheHostWhenItWantsTo) {
  bool allow = false;
  int asked = 0;
  host_.may_close = [&] {
    ++asked;
    return allow;
  };
  StatusWindow window(host_);
  window.present();
  window.close();
  // A refused close must leave the window working, not only visible: the timer goes on as well.
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.refresh_timer()->isActive());
  allow = true;
  window.close();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(asked, 2);
}

TEST_F(StatusWindowTest, SectionsFillTheirTabsAndOnlyTabsWithASectionShow) {
  StatusWindow window(host_);
  QTabWidget* tabs = window.tabs();
  auto titles = [tabs] {
    std::vector<std::string> out;
    for (int i = 0; i < tabs->count(); ++i) out.push_back(tabs->tabText(i).toStdString());
    return out;
  };
  // The sections the window builds itself fill some tabs, in this order; the others are left out.
  const std::vector<std::string> order{"Overview", "Routes", "Share", "Log"};
  // The known order cut down to the tabs present. With Overview and Share it gives just those two;
  // a tab out of place, or with a title not listed, makes the comparison with titles() fail.
  auto in_order = [&] {
    const std::vector<std::string> now = titles();
    std::vector<std::string> expected;
    for (const std::string& title : order)
      if (std::ranges::find(now, title) != now.end()) expected.push_back(title);
    return expected;
  };
  ASSERT_FALSE(titles().empty());
  EXPECT_EQ(titles().front(), "Overview");
  EXPECT_EQ(titles(), in_order());
  for (int i = 0; i < tabs->count(); ++i) {
    const QLayout* page = static_cast<QScrollArea*>(tabs->widget(i))->widget()->layout();
    // A page whose layout holds a single item counts as empty.
    EXPECT_GT(page->count(), 1) << titles()[i] << " holds no section";
  }
  // Made without a parent; add_section() puts it inside the window, and the ancestor checks below
  // confirm that, so Qt deletes it with the window.
  auto* routes = new QLabel(QStringLiteral("routes"));
  std::vector<ServiceState> followed;
  window.add_section(
      StatusPlace::routes, routes, [&](const tray::StatusSnapshot& s) { followed.push_back(s.status.state); }, 1);
  EXPECT_EQ(titles().at(1), "Routes");
  EXPECT_EQ(titles(), in_order());
  EXPECT_TRUE(static_cast<QScrollArea*>(tabs->widget(1))->widget()->isAncestorOf(routes));
  EXPECT_TRUE(window.isAncestorOf(routes));
  auto* button = new QPushButton(QStringLiteral("footer"));
  window.add_section(StatusPlace::footer, button);
  EXPECT_TRUE(window.isAncestorOf(button));
  EXPECT_FALSE(tabs->isAncestorOf(button));
  shown_ = in_state(ServiceState::running);
  window.refresh();
  // Exactly one entry: the callback is not run when the section is added, only by the refresh.
  EXPECT_EQ(followed, std::vector<ServiceState>{ServiceState::running});
  EXPECT_EQ(text(window.state_section()->state_label()), "Running") << "the state section follows as well";
}

TEST_F(StatusWindowTest, CtrlTabGoesRoundEveryTabWhateverEachTabFocuses) {
  StatusWindow window(host_);
  window.present();
  window.activateWindow();
  // Until the window is active Qt reports no focus widget, and the keys would go to the window
  // instead of the control that might swallow them.
  ASSERT_TRUE(serve_until([&] { return window.isActiveWindow(); }, "the window active"));
  QTabWidget* tabs = window.tabs();
  auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus != nullptr ? focus : &window, key, modifiers);
  };
  // Each tab gives the focus to its first control (the log's level box, say), which must not
  // keep the key for itself.
  for (int step = 1; step <= tabs->count(); ++step) {
    press(Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(tabs->currentIndex(), step % tabs->count()) << "step " << step;
  }
  // Qt reports Shift+Tab as a key of its own, Key_Backtab, with Shift still among the modifiers.
  press(Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(tabs->currentIndex(), tabs->count() - 1);
}

TEST(StatusWindowFitTest, TheWindowWithItsFrameFitsTheFreeAreaOfTheScreen) {
  struct Case {
    tray::WindowExtent wanted, available, fitted;
  };
  // The frame takes 16 from the width and 48 from the height: 1366 x 738 leaves 1350 x 690, and
  // 683 x 369 leaves 667 x 321. A wanted size below that stays as it is, and an area smaller than
  // the frame gives 1 x 1, never zero or less.
  const Case cases[] = {
      {{720, 560}, {1920, 1050}, {720, 560}},
      // 1366 x 768 with a panel of 30 pixels.
      {{720, 560}, {1366, 738}, {720, 560}},
      {{1600, 900}, {1366, 738}, {1350, 690}},
      // The same screen at twice the scale.
      {{720, 560}, {683, 369}, {667, 321}},
      {{720, 560}, {10, 10}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.available.width) + "x" + std::to_string(c.available.height));
    EXPECT_EQ(fit_window_size(c.wanted, c.available), c.fitted);
  }
}

TEST_F(StatusWindowTest, TheSizeTheUserGaveItIsKeptAndTheNextWindowOpensAtIt) {
  {
    StatusWindow window(host_);
    window.present();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // Worked out from the screen at hand, since the offscreen one may be too small for the default
    // size.
    const tray::WindowExtent opened = fit_window_size(STATUS_WINDOW_SIZE, {area.width(), area.height()});
    EXPECT_EQ(window.width(), opened.width);
    EXPECT_EQ(window.height(), opened.height);
    window.close();
    EXPECT_FALSE(std::filesystem::exists(host_.size_file)) << "the size it was given is no size to keep";
    window.present();
    window.resize(640, 500);
    window.close();
  }
  EXPECT_EQ(tray::load_window_size(host_.size_file), (tray::WindowExtent{640, 500}));
  {
    StatusWindow window(host_);
    window.present();
    EXPECT_EQ(window.size(), QSize(640, 500));
    // Open when the program ends: the size is kept all the same.
    window.resize(600, 480);
  }
  EXPECT_EQ(tray::load_window_size(host_.size_file), (tray::WindowExtent{600, 480}));
  {
    // Maximised, it keeps the size it goes back to.
    StatusWindow window(host_);
    window.present();
    window.resize(620, 470);
    window.showMaximized();
    // The wait matters: closed before the maximised size arrives, the window would pass this test
    // without having had two sizes to choose between.
    ASSERT_TRUE(serve_until([&] { return window.width() > 620; }, "the window maximised"));
    window.close();
  }
  EXPECT_EQ(tray::load_window_size(host_.size_file), (tray::WindowExtent{620, 470}));

  // A size larger than the screen is fitted to it, and not written back as the user's.
  tray::save_window_size(host_.size_file, {9000, 9000});
  StatusWindow window(host_);
  window.present();
  const QRect area = window.screen()->availableGeometry();
  EXPECT_LE(window.width(), area.width());
  // The height counts with the title bar's share, as height() leaves the frame out.
  EXPECT_LE(window.height() + WINDOW_FRAME_ALLOWANCE, area.height());
  EXPECT_GE(window.y(), area.top());
  window.close();
  // The file still holds what the user chose, so a screen with more room can use more of it.
  EXPECT_EQ(tray::load_window_size(host_.size_file), (tray::WindowExtent{9000, 9000}));
}

// The tray on a proxy that no test here starts. The proxy belongs to the fixture, so it outlives
// the TrayApp that refers to it.
class StatusWindowTrayTest : public testing::UiFixture {
 protected:
  tray::EmbeddedProxy proxy_;
};

TEST_F(StatusWindowTrayTest, StatusInTheMenuOpensOneWindowAndBringsItBack) {
  TrayApp app(settings_, proxy_, dir_);
  auto menu = app.build_menu();
  QAction* item = menu->actions().at(1);
  ASSERT_EQ(item->text().toStdString(), "Status…");
  EXPECT_EQ(app.status_window(), nullptr) << "no window before it is asked for";
  item->trigger();
  StatusWindow* window = app.status_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->objectName().toStdString(), "status");
  EXPECT_EQ(window->windowTitle().toStdString(), "Corvane status");
  // Nothing runs and nothing failed: the address the next start listens on.
  EXPECT_EQ(text(window->state_section()->address_label()), "127.0.0.1:1443");
  EXPECT_EQ(text(window->state_section()->state_label()), "Stopped");

  item->trigger();
  EXPECT_EQ(app.status_window(), window) << "asked again, the same window";
  // Closing only hides the window: the same object comes back, this time through
  // show_status_window() and not the menu.
  window->close();
  app.show_status_window();
  EXPECT_EQ(app.status_window(), window);
  EXPECT_TRUE(window->isVisible());

  // Closed while the language changed: the next opening speaks the new one.
  window->close();
  tray::set_language("ru");
  app.show_status_window();
  // The window is asked for again and the earlier pointer left alone, because the test does not
  // require the old object to survive a change of language.
  ASSERT_NE(app.status_window(), nullptr);
  EXPECT_EQ(app.status_window()->windowTitle().toStdString(), "Состояние Corvane");
  EXPECT_EQ(app.status_window()->tabs()->tabText(0).toStdString(), "Обзор");
}

}  // namespace
}  // namespace corvane::ui
