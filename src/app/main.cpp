// corvane: the tray program. One instance per data directory; every run starts by writing its
// settings and a fresh log. Without a tray icon to show (no display) the proxy runs in console
// mode until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "base/logging.hpp"
#include "build_settings.hpp"
#include "tray/app_dir.hpp"
#include "tray/embedded_proxy.hpp"
#include "tray/instance_lock.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/tray_config.hpp"

namespace {

using namespace corvane;
using namespace corvane::tray;

#ifdef CORVANE_APP_PACKAGED
// A test build that behaves as the package's: its lock tells instances apart by name.
constexpr bool PACKAGED = true;
#else
constexpr bool PACKAGED = build::IS_PACKAGED;
#endif

bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The error box of console mode: standard error.
void show_error_on_console(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", t("app.error_title").c_str(), text.c_str());
}

int run_tray(const sigset_t& stop_signals) {
  const TraySettings config = load_config();
  bootstrap(config, APP_DIR(), PACKAGED);

  EmbeddedProxy proxy;
  log().error("{}; the proxy runs in console mode",
              has_display() ? "The tray icon is not available" : "No display for the tray icon");
  proxy.start_proxy(config, show_error_on_console);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  log().info("Stopping on {}", signal == SIGINT ? "SIGINT" : "SIGTERM");
  proxy.stop_proxy();
  log().info("Tray app exited");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // for sigwait on the main thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "corvane";
  try {
    if (!acquire_lock(APP_DIR(), PACKAGED)) {
      // The settings are not read yet: this speaks the system's language.
      std::fprintf(stderr, "%s: %s\n", program.c_str(), t("dialog.already_running").c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot take the instance lock: %s\n", program.c_str(), e.what());
    return 1;
  }
  ScopedLockRelease release;
  try {
    return run_tray(stop_signals);
  } catch (...) {
    const std::string why = logging::describe(std::current_exception());
    std::fprintf(stderr, "%s: %s\n", program.c_str(), why.c_str());
    return 1;
  }
}
