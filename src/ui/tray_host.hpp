// Finding the desktop's tray host before Qt is asked about it. Qt chooses its tray protocol once
// per process, at its first tray query: StatusNotifierItem when the watcher reports a host then,
// else XEmbed. A query made before a StatusNotifierItem host is up therefore pins the process
// to XEmbed and the icon never shows; so the tray waits here first, without asking Qt.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>

class QDBusServiceWatcher;

namespace corvane::ui {

/// At login the panel may start after us; this is how long the tray waits for it.
inline constexpr std::chrono::milliseconds TRAY_HOST_WAIT{10'000};

/// Whether the StatusNotifierItem watcher on the session bus reports a registered host
/// (IsStatusNotifierHostRegistered).
bool sni_host_registered();
/// Whether an XEmbed tray runs on the X display: the selection _NET_SYSTEM_TRAY_S<screen> has an
/// owner. False without an X display.
bool xembed_tray_present();

/// Whether either kind of tray host is there now. Asks nothing of Qt.
bool tray_host_present();

/// Waits, serving the GUI thread's events, until either kind of tray host is there or `timeout`
/// has passed; true when one was found. GUI thread.
bool wait_for_tray_host(std::chrono::milliseconds timeout = TRAY_HOST_WAIT);

/// Calls `on_host_back` each time the StatusNotifierItem watcher registers on the session bus
/// again (a panel that crashed and came back) and then reports a host: Qt does not register its
/// item with a new watcher by itself. GUI thread; lives as long as `parent`.
class SniWatcherFollower : public QObject {
  Q_OBJECT
 public:
  SniWatcherFollower(std::function<void()> on_host_back, QObject* parent);

 private:
  void on_watcher_registered();

  std::function<void()> on_host_back_;
  QDBusServiceWatcher* watcher_;
};

}  // namespace corvane::ui
