// One look at the tray's proxy for the status window: its state and counters, where it listens,
// how long it has run and its routes, taken at one moment; and the texts the window shows of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tray/proxy_status.hpp"
#include "upstream/route_snapshot.hpp"

namespace corvane::tray {

/// What the status window shows of the proxy, taken at `taken`.
struct StatusSnapshot {
  ProxyStatus status;  // state, sessions, bytes up and down, the last start's failure
  /// The listening address: the running proxy's settings, else those of the failed start, else
  /// the settings the next start takes.
  std::string host;
  long long port = 0;
  std::chrono::steady_clock::duration uptime{};  // of the current run; zero while none runs
  RouteSnapshot routes;                          // the run's route memory; empty while none runs
  std::chrono::steady_clock::time_point taken;
  /// A start, stop or restart is under way (a restart's pause included).
  bool changing = false;
};

/// The state in a word or two of the UI language: "Running", "Starting…", "Stopped", "Failed".
std::string state_title(const StatusSnapshot& snapshot);
/// Why the last start failed, in a sentence or two of the UI language (the start failure's own
/// message where it has one); empty unless the proxy failed to start.
std::string failure_text(const StatusSnapshot& snapshot);
/// "host:port", with brackets around an IPv6 host; empty without a port.
std::string address_text(const StatusSnapshot& snapshot);
/// A run's length in at most two units of the UI language: "42 s", "5 min 07 s", "3 h 12 min",
/// "2 d 4 h".
std::string duration_text(std::chrono::steady_clock::duration length);

}  // namespace corvane::tray
