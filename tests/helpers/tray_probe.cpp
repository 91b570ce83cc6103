// A small tray process for the tests that need real processes:
//   corvane-tray-probe lock DIR PACKAGED(0|1) [START_FILE]
//     takes the instance lock of DIR and holds it until SIGTERM. With START_FILE it first waits
//     until that file exists, so several probes can be released at the same instant. Writes
//     "lock taken" or "lock refused" to stderr; exits 0 after releasing on SIGTERM, 3 when
//     refused.
//   corvane-tray-probe app-dir [ARGS...]
//     writes "app dir: <APP_DIR()>" to stderr, as this program, run with these arguments, fixes it.
// Its name holds "corvane", as a packaged tray's does.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tray/app_dir.hpp"
#include "tray/instance_lock.hpp"

namespace {

int hold_lock(int argc, char** argv) {
  if (argc < 4) return 2;
  // Blocked before anything else, so a SIGTERM sent early waits for sigwait below.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  const std::filesystem::path dir = argv[2];
  const bool packaged = std::string(argv[3]) == "1";
  if (argc > 4) {
    while (!std::filesystem::exists(argv[4])) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!corvane::tray::acquire_lock(dir, packaged)) {
    std::fprintf(stderr, "lock refused\n");
    return 3;
  }
  corvane::tray::ScopedLockRelease release;
  std::fprintf(stderr, "lock taken\n");
  int signal = 0;
  sigwait(&term, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lock") return hold_lock(argc, argv);
  if (mode == "app-dir") {
    std::fprintf(stderr, "app dir: %s\n", corvane::tray::APP_DIR().c_str());
    return 0;
  }
  return 2;
}
