// A process that takes the tray's instance lock and holds it until SIGTERM, for the lock tests:
//   corvane-lock-holder DIR PACKAGED(0|1) [START_FILE]
// With START_FILE it first waits until that file exists, so several holders can be released at
// the same instant. Writes "lock taken" or "lock refused" to stderr; exits 0 after releasing on
// SIGTERM, 3 when refused.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tray/instance_lock.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // Blocked before anything else, so a SIGTERM sent early waits for sigwait below.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  const std::filesystem::path dir = argv[1];
  const bool packaged = std::string(argv[2]) == "1";
  if (argc > 3) {
    while (!std::filesystem::exists(argv[3])) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
