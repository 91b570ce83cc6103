/*
 * Looks for a tray host over two independent routes, a D-Bus property of the StatusNotifierItem
 * watcher and the owner of an X selection, and treats any failure on either as "no host". The
 * start-up wait repeats both checks from a timer inside a nested event loop, so GUI events are
 * still handled between checks. The follower repeats only the D-Bus check, after the watcher's
 * name is registered again, and calls its callback once that check succeeds.
 */
#include "ui/tray_host.hpp"

#include <spdlog/logger.h>
#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <string>

#include "tray/logging_setup.hpp"

namespace corvane::ui {

namespace {

// Both the bus name the call goes to and the interface name passed to Get.
const QString WATCHER_SERVICE = QStringLiteral("org.kde.StatusNotifierWatcher");

// How often the wait looks again: short beside the wait, cheap for the bus and the X server.
constexpr int POLL_INTERVAL_MS = 100;
constexpr int DBUS_TIMEOUT_MS = 500;

}  // namespace

bool sni_host_registered() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(WATCHER_SERVICE, QStringLiteral("/StatusNotifierWatcher"),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call << WATCHER_SERVICE << QStringLiteral("IsStatusNotifierHostRegistered");
  // Blocks the calling thread without serving events, for at most DBUS_TIMEOUT_MS; a timeout comes
  // back as an error message, not a reply.
  const QDBusMessage reply = bus.call(call, QDBus::Block, DBUS_TIMEOUT_MS);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Get wraps the property in a D-Bus variant, hence the two steps of unwrapping before the bool.
  return reply.arguments().front().value<QDBusVariant>().variant().toBool();
}

bool xembed_tray_present() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  // A connection of our own: Qt's may not be the X one (Wayland), and this asks nothing of Qt.
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  // xcb_connect returns an object even on failure, and that too must be released with
  // xcb_disconnect.
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return false;
  }
  // The default screen from DISPLAY picks the selection: screen 0 gives _NET_SYSTEM_TRAY_S0.
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  // The 1 means "only if it exists": an atom nobody has created yields XCB_ATOM_NONE, so the owner
  // query is skipped. XCB replies are malloc'ed, hence std::free.
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection,
                            xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr),
      &std::free);
  bool owned = false;
  if (atom && atom->atom != XCB_ATOM_NONE) {
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
        &std::free);
    owned = owner && owner->owner != XCB_WINDOW_NONE;
  }
  xcb_disconnect(connection);
  return owned;
}

bool tray_host_present() {
  return sni_host_registered() || xembed_tray_present();
}

bool wait_for_tray_host(std::chrono::milliseconds timeout) {
  if (tray_host_present()) return true;
  QEventLoop loop;
  QTimer poll;
  QTimer deadline;
  bool found = false;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (tray_host_present()) {
      found = true;
      loop.quit();
    }
  });
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  deadline.setSingleShot(true);
  poll.start(POLL_INTERVAL_MS);
  // A check that is blocking on the bus delays this timer, so the wait can outlast `timeout`
  // somewhat.
  deadline.start(static_cast<int>(timeout.count()));
  loop.exec();
  return found;
}

SniWatcherFollower::SniWatcherFollower(std::function<void()> on_host_back, QObject* parent)
    : QObject(parent),
      on_host_back_(std::move(on_host_back)),
      watcher_(new QDBusServiceWatcher(WATCHER_SERVICE, QDBusConnection::sessionBus(),
                                       QDBusServiceWatcher::WatchForRegistration, this)) {
  connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, &SniWatcherFollower::on_watcher_registered);
}

void SniWatcherFollower::on_watcher_registered() {
  tray::log().info("The status notifier watcher has (re)appeared; waiting for its host");
  // The host registers with the watcher a moment after the watcher itself starts.
  auto* poll = new QTimer(this);
  auto started = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  connect(poll, &QTimer::timeout, this, [this, poll, started] {
    if (sni_host_registered()) {
      // Deferred deletion, since the timer is still emitting the signal handled here.
      poll->deleteLater();
      on_host_back_();
    } else if (std::chrono::steady_clock::now() - *started > TRAY_HOST_WAIT) {
      // Gives up without the callback; the next registration starts a new poll.
      poll->deleteLater();
    }
  });
  poll->start(POLL_INTERVAL_MS);
}

}  // namespace corvane::ui
