// The theme: the appearance setting, the desktop's preference read from a fake portal on the
// test's private session bus, window placement, and the hover tooltip's states.
#include "ui/theme.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QWidget>
#include <optional>

#include "ui/tooltip.hpp"

namespace corvane::ui {
namespace {

TEST(ThemeTest, AppearanceSettingAndWindowPlacement) {
  EXPECT_EQ(appearance_mode("auto"), AppearanceMode::system);
  EXPECT_EQ(appearance_mode("light"), AppearanceMode::light);
  EXPECT_EQ(appearance_mode("dark"), AppearanceMode::dark);
  EXPECT_EQ(appearance_mode("Dark"), AppearanceMode::system);
  EXPECT_EQ(appearance_mode(""), AppearanceMode::system);

  // 100 narrower and 60 lower than the screen: 50 from the left, 30 from the top; a window
  // larger than the screen gets a negative offset, rounded down.
  EXPECT_EQ(centered_origin(1024, 768, 924, 708), QPoint(50, 30));
  EXPECT_EQ(centered_origin(400, 300, 521, 481), QPoint(-61, -91));

  const UiTheme theme = ui_theme_for_platform();
  EXPECT_EQ(make_palette(theme, Appearance::light).color(QPalette::Window), QColor("#ffffff"));
  EXPECT_EQ(make_palette(theme, Appearance::dark).color(QPalette::Window), QColor("#1e1e1e"));
  EXPECT_EQ(make_palette(theme, Appearance::dark).color(QPalette::WindowText), QColor("#ffffff"));

  // A scaled screen smaller than the window: the height shrinks to what fits with the frame.
  EXPECT_EQ(height_within(560, 1040), 560);
  EXPECT_EQ(height_within(560, 540), 540 - WINDOW_FRAME_ALLOWANCE);
  EXPECT_EQ(height_within(560, 10), 1);

  // Disabled text (the menu's status line) is drawn once, not etched twice.
  for (const char* look : {"light", "dark"}) {
    apply_ui_appearance(look);
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_EtchDisabledText), 0) << look;
  }
  apply_ui_appearance("light");
}

TEST(ThemeTest, ThemedWindowIsFixedCentredAndItsLateActionDiesWithIt) {
  const UiTheme theme = ui_theme_for_platform();
  int ran = 0;
  ThemedWindow* kept = create_themed_toplevel("kept", 520, 480, theme, true, [&](QWidget*) { ++ran; });
  ThemedWindow* gone = create_themed_toplevel("gone", 520, 480, theme, true, [&](QWidget*) { ++ran; });
  delete gone;  // within 300 ms: its action never runs
  EXPECT_EQ(kept->minimumSize(), QSize(520, 480));
  EXPECT_EQ(kept->maximumSize(), QSize(520, 480));
  EXPECT_TRUE(kept->windowFlags() & Qt::WindowStaysOnTopHint);
  const QRect screen = kept->screen()->geometry();
  EXPECT_EQ(kept->pos(), screen.topLeft() + centered_origin(screen.width(), screen.height(), 520, 480));
  // Both actions were due at the same time: once the kept one has run, the other would have too.
  QDeadlineTimer deadline(5000);
  while (ran == 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 1);
  delete kept;
}

// org.freedesktop.portal.Settings with a colour scheme that the test sets.
class FakePortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  std::atomic<uint> scheme{0};

 public slots:
  QDBusVariant Read(const QString& name_space, const QString& key) {
    if (name_space != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant());
    // Portals wrap the value in a second variant.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(scheme.load()))));
  }
};

TEST(ThemeTest, AutoFollowsThePortalsColourScheme) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) GTEST_SKIP() << "no session bus (run under dbus-run-session)";
  EXPECT_EQ(portal_appearance(bus), std::nullopt) << "no portal yet";
  EXPECT_EQ(resolve_appearance(AppearanceMode::system), Appearance::light);

  // The portal answers from a thread and a connection of its own while this thread waits.
  QThread thread;
  thread.start();
  FakePortal portal;
  portal.moveToThread(&thread);
  QDBusConnection portal_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal");
  ASSERT_TRUE(portal_bus.registerObject("/org/freedesktop/portal/desktop", &portal, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(portal_bus.registerService("org.freedesktop.portal.Desktop"));

  struct Case {
    uint scheme;
    std::optional<Appearance> preference;
    Appearance resolved;
  };
  for (const Case c : {Case{1, Appearance::dark, Appearance::dark}, Case{2, Appearance::light, Appearance::light},
                       Case{0, std::nullopt, Appearance::light}}) {
    SCOPED_TRACE(c.scheme);
    portal.scheme = c.scheme;
    EXPECT_EQ(portal_appearance(bus), c.preference);
    EXPECT_EQ(resolve_appearance(AppearanceMode::system), c.resolved);
    // A forced appearance does not ask.
    EXPECT_EQ(resolve_appearance(AppearanceMode::light), Appearance::light);
  }
  portal.scheme = 1;
  apply_ui_appearance("auto");
  EXPECT_EQ(current_appearance(), Appearance::dark);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#1e1e1e"));
  apply_ui_appearance("light");
  EXPECT_EQ(current_appearance(), Appearance::light);

  portal_bus.unregisterService("org.freedesktop.portal.Desktop");
  portal_bus.unregisterObject("/org/freedesktop/portal/desktop");
  QDBusConnection::disconnectFromBus("fake-portal");
  thread.quit();
  thread.wait();
}

TEST(ThemeTest, TooltipShowsAfterItsDelayAndHidesOnLeaveClickAndDestroy) {
  auto* widget = new QWidget;
  widget->resize(100, 30);
  widget->move(200, 100);
  widget->show();
  Tooltip* tip = attach_tooltip(widget, "A long explanation of the field that wraps", 40, 120);
  auto send = [&](QEvent::Type type) {
    QEvent event(type);
    QCoreApplication::sendEvent(widget, &event);
  };
  auto wait_ms = [](int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  };
  auto shows = [&] {
    QDeadlineTimer deadline(5000);
    while (tip->state() != Tooltip::State::shown && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return tip->state() == Tooltip::State::shown;
  };

  send(QEvent::Enter);
  EXPECT_EQ(tip->state(), Tooltip::State::pending);
  send(QEvent::Leave);  // left before the delay: never shown
  wait_ms(80);
  EXPECT_EQ(tip->state(), Tooltip::State::idle);

  send(QEvent::Enter);
  ASSERT_TRUE(shows());
  QLabel* window = tip->tip();
  EXPECT_EQ(window->pos(), widget->mapToGlobal(QPoint(0, 0)) + QPoint(12, 34));
  EXPECT_LE(window->width(), 120 + 22);
  send(QEvent::Enter);  // entering again keeps the one window
  wait_ms(80);
  EXPECT_EQ(tip->tip(), window);

  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(205, 105), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(widget, &press);
  EXPECT_EQ(tip->state(), Tooltip::State::idle);
  wait_ms(80);
  EXPECT_EQ(tip->state(), Tooltip::State::idle) << "a click does not bring it back by itself";

  send(QEvent::Enter);
  ASSERT_TRUE(shows());
  QPointer<QLabel> shown = tip->tip();
  delete widget;  // the tooltip and its window go with the widget
  EXPECT_TRUE(shown.isNull());
}

TEST(ThemeTest, AFieldsCaptionInputAndFrameShareOneTooltipWindow) {
  QWidget window;
  auto* column = new QWidget(&window);
  auto* caption = new QLabel("Port", column);
  auto* field = new QLabel("1443", column);
  caption->setGeometry(0, 0, 80, 16);
  field->setGeometry(0, 18, 80, 30);
  column->setGeometry(20, 20, 80, 48);
  window.show();
  Tooltip* tip = attach_tooltip_to_widgets({caption, field, column}, "The port", 20);
  auto send = [](QWidget* to, QEvent::Type type) {
    QEvent event(type);
    QCoreApplication::sendEvent(to, &event);
  };
  auto tooltip_windows = [] {
    int shown = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->windowType() == Qt::ToolTip) ++shown;
    return shown;
  };
  auto wait_ms = [](int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  };

  // The pointer comes onto the caption: Qt enters the frame, then the caption.
  send(column, QEvent::Enter);
  send(caption, QEvent::Enter);
  wait_ms(100);
  EXPECT_EQ(tooltip_windows(), 1);
  ASSERT_EQ(tip->state(), Tooltip::State::shown);
  EXPECT_EQ(tip->tip()->pos(), column->mapToGlobal(QPoint(0, 0)) + QPoint(12, 48 + 4)) << "below the whole field";
  // From the caption down to the input, still on the field: the same window.
  QLabel* first = tip->tip();
  send(caption, QEvent::Leave);
  send(field, QEvent::Enter);
  wait_ms(60);
  EXPECT_EQ(tip->tip(), first);
  EXPECT_EQ(tooltip_windows(), 1);
  // Off the field altogether.
  send(field, QEvent::Leave);
  EXPECT_EQ(tip->state(), Tooltip::State::shown) << "still on the frame";
  send(column, QEvent::Leave);
  EXPECT_EQ(tip->state(), Tooltip::State::idle);
  EXPECT_EQ(tooltip_windows(), 0);
}

}  // namespace
}  // namespace corvane::ui

#include "theme_test.moc"
