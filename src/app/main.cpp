// corvane: the tray program. One instance per data directory; every run starts by writing its
// settings and a fresh log. On a desktop it shows its icon in the tray; without a display the
// proxy runs in console mode until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "base/logging.hpp"
#include "build_settings.hpp"
#include "tray/app_dir.hpp"
#include "tray/autostart.hpp"
#include "tray/embedded_proxy.hpp"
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

int run_console(const TraySettings& config, const sigset_t& stop_signals) {
  EmbeddedProxy proxy;
  log().error("No display for the tray icon; the proxy runs in console mode");
  proxy.start_proxy(config, show_error_on_console);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  log().info("Stopping on {}", signal == SIGINT ? "SIGINT" : "SIGTERM");
  proxy.stop_proxy();
  log().info("Tray app exited");
  return 0;
}

int run_desktop(int& argc, char** argv, const TraySettings& config, const sigset_t& stop_signals) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(APP_NAME.data(), static_cast<int>(APP_NAME.size())));
  // The tray icon, not a window, keeps the program alive.
  QApplication::setQuitOnLastWindowClosed(false);

  EmbeddedProxy proxy;
  ui::TrayRun run;
  // SIGINT and SIGTERM (a logout, kill) end the run as Exit does. The watcher is woken with
  // SIGTERM of its own when the run is over.
  std::atomic<bool> over{false};
  std::thread signal_watcher([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    if (over) return;
    log().info("Stopping on {}", signal == SIGINT ? "SIGINT" : "SIGTERM");
    run.stop();
  });
  const int status = run.run(config, proxy, APP_DIR());
  over = true;
  pthread_kill(signal_watcher.native_handle(), SIGTERM);
  signal_watcher.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "corvane";
  const bool desktop = display_usable();
  try {
    if (!acquire_lock(APP_DIR(), PACKAGED)) {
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
    const TraySettings config = load_config();
    bootstrap(config, APP_DIR(), PACKAGED);
    // While starting at login is on, the entry follows the program wherever it now lives.
    refresh_autostart();
    return desktop ? run_desktop(argc, argv, config, stop_signals) : run_console(config, stop_signals);
  } catch (...) {
    const std::string why = logging::describe(std::current_exception());
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 1;
  }
}
