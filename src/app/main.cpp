// corvane: the tray program. One instance per data directory; every run starts by writing its
// settings and a fresh log. On a desktop it shows its icon in the tray; without a display the
// proxy runs in console mode until SIGINT, SIGTERM or SIGHUP.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/logging.hpp"
#include "build_settings.hpp"
#include "tray/app_dir.hpp"
#include "tray/autostart.hpp"
#include "tray/bootstrap.hpp"
#include "tray/embedded_proxy.hpp"
#include "tray/instance_channel.hpp"
#include "tray/instance_lock.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/tray_config.hpp"
#include "ui/message_box.hpp"
#include "ui/tray_app.hpp"

namespace {

using namespace corvane;
using namespace corvane::tray;

#ifdef CORVANE_APP_PACKAGED
// A test build that behaves as the package's: its lock tells instances apart by name.
constexpr bool PACKAGED = true;
#else
constexpr bool PACKAGED = build::IS_PACKAGED;
#endif

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool x_display_usable() {
  if (env("DISPLAY").empty()) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return ok;
}

bool wayland_plugin_installed() {
  const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
  return !platforms.entryList({QStringLiteral("libqwayland*.so")}).isEmpty();
}

// Whether the compositor's socket accepts a connection. WAYLAND_DISPLAY names it, as a path of
// its own or inside XDG_RUNTIME_DIR; Qt falls back to "wayland-0" when it is unset.
bool wayland_display_usable() {
  std::string name = env("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  if (name.front() != '/') {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    name = runtime + "/" + name;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return false;
  name.copy(address.sun_path, name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether Qt can open a display: it aborts the process when it cannot, so the display is tried
// here first. An X display must accept a connection; a Wayland one needs Qt's Wayland plugin and
// a compositor behind its socket, and is then named to Qt (which otherwise tries X alone). Any
// other platform chosen by the user is left to Qt.
bool display_usable() {
  const std::string platform = env("QT_QPA_PLATFORM");
  if (platform == "wayland" || platform == "wayland-egl") return wayland_display_usable();
  if (!platform.empty() && platform != "xcb") return true;
  if (x_display_usable()) return true;
  if (platform.empty() && !env("WAYLAND_DISPLAY").empty() && wayland_plugin_installed() && wayland_display_usable()) {
    qputenv("QT_QPA_PLATFORM", "wayland");
    return true;
  }
  return false;
}

// The error box of console mode: standard error.
void show_error_on_console(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", t("app.error_title").c_str(), text.c_str());
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

// How long a signal waits for start-up to reach a step where it can end cleanly, before the
// program ends anyway: a step may block on something outside (a display that never answers, a
// settings file that never delivers), and a signal always ends the program.
constexpr std::chrono::seconds STUCK_START_GRACE{2};

// SIGINT, SIGTERM and SIGHUP (a closed terminal, a logout) end the program cleanly from its
// first line to its last: one thread takes them, and whatever runs at that moment is asked to
// end through the handler the main thread has set for it. While no handler is set (start-up),
// the main thread asks stop_requested() between its steps; one that is stuck longer than
// STUCK_START_GRACE is cut off, with the lock released and nothing left half-written (every
// file is replaced by rename).
class StopSignals {
 public:
  // Before any other thread exists, so that every thread inherits the mask and only the watcher
  // takes the signals.
  StopSignals() {
    sigemptyset(&set_);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::thread([this] { watch(); });
  }
  ~StopSignals() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    changed_.notify_all();
    // A signal of its own wakes the watcher from sigwait.
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Sets what a signal does from now on; called at once when a signal has come already.
  void on_stop(std::function<void()> stop) {
    std::unique_lock lock(mutex_);
    handler_ = std::move(stop);
    served_ = true;
    const bool now = signal_ != 0;
    auto call = handler_;
    lock.unlock();
    changed_.notify_all();
    if (now && call) call();
  }
  bool stop_requested() const {
    std::lock_guard lock(mutex_);
    return signal_ != 0;
  }
  /// Blocks until a signal has come.
  void wait() {
    std::unique_lock lock(mutex_);
    served_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return signal_ != 0; });
  }

 private:
  void watch() {
    int signal = 0;
    sigwait(&set_, &signal);
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      if (over_) return;
      signal_ = signal;
      call = handler_;
    }
    changed_.notify_all();
    log().info("Stopping on {}", signal_name(signal));
    if (call) call();
    // In start-up the main thread ends by itself at its next step, or is cut off. A handler set
    // meanwhile has been called by on_stop.
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, STUCK_START_GRACE, [&] { return over_ || served_; })) return;
    lock.unlock();
    log().warn("Start-up did not end within {} s of {}; ending now", STUCK_START_GRACE.count(), signal_name(signal));
    log().flush();
    release_lock();
    std::_Exit(0);
  }

  sigset_t set_;
  mutable std::mutex mutex_;  // the five below
  std::condition_variable changed_;
  std::function<void()> handler_;
  int signal_ = 0;
  bool served_ = false;  // a handler or a waiter takes the signal: start-up is over
  bool over_ = false;
  std::thread watcher_;
};

int run_console(const TraySettings& config, StopSignals& stop_signals, InstanceChannel& second_starts) {
  EmbeddedProxy proxy;
  // No window to raise: a second start says that this one runs.
  second_starts.on_raise([] { return false; });
  log().error("No display for the tray icon; the proxy runs in console mode");
  proxy.start_proxy(config, show_error_on_console);
  stop_signals.wait();
  proxy.stop_proxy();
  log().info("Tray app exited");
  return 0;
}

int run_desktop(int& argc, char** argv, const TraySettings& config, StopSignals& stop_signals,
                InstanceChannel& second_starts) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(APP_NAME.data(), static_cast<int>(APP_NAME.size())));
  // The tray icon, not a window, keeps the program alive.
  QApplication::setQuitOnLastWindowClosed(false);

  EmbeddedProxy proxy;
  ui::TrayRun run;
  // A signal ends the run as Exit does.
  stop_signals.on_stop([&run] { run.stop(); });
  const int status = run.run(config, proxy, APP_DIR(), &second_starts);
  // The run is over; what is left of the program ends by itself.
  stop_signals.on_stop({});
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a reader that has gone (a closed terminal's stderr, a log pipe) fails that write
  // instead of ending the program.
  std::signal(SIGPIPE, SIG_IGN);
  StopSignals stop_signals;

  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "corvane";
  const bool desktop = display_usable();
  try {
    if (!acquire_lock(APP_DIR(), PACKAGED)) {
      // The running instance brings its window up; this start has nothing more to do.
      if (ask_running_instance(APP_DIR()) == InstanceAnswer::raised) return 0;
      // The settings are not read yet: this speaks the system's language.
      const std::string text = t("dialog.already_running");
      if (desktop) {
        QApplication application(argc, argv);
        ui::show_info(text, program);
      } else {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
      }
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot take the instance lock: %s\n", program.c_str(), e.what());
    return 1;
  }
  ScopedLockRelease release;
  try {
    if (stop_signals.stop_requested()) return 0;
    const TraySettings config = load_config();
    if (stop_signals.stop_requested()) return 0;
    bootstrap(config, APP_DIR(), PACKAGED);
    // While starting at login is on, the entry follows the program wherever it now lives.
    refresh_autostart();
    if (stop_signals.stop_requested()) {
      log().info("Tray app exited");
      return 0;
    }
    // After the lock, so that no live instance listens there; after the log's start, which
    // takes its warnings.
    InstanceChannel second_starts(APP_DIR());
    return desktop ? run_desktop(argc, argv, config, stop_signals, second_starts)
                   : run_console(config, stop_signals, second_starts);
  } catch (...) {
    const std::string why = logging::describe(std::current_exception());
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 1;
  }
}
