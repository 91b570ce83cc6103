// What the tray tells of its proxy: the status line of the menu and the hover text, and the
// message a failed start gives the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/proxy_service.hpp"

namespace corvane::tray {

/// What a failed start tells the user.
struct ListenDiagnosis {
  std::optional<std::string> message;    // in the UI language
  std::optional<std::string> help_page;  // opened once the message has been shown
};

/// The diagnosis of a start that failed as `kind`: a busy port, a port this user may not listen
/// on, or a host that is not an address of this machine (with the help page). Any other failure
/// gives neither.
ListenDiagnosis diagnose_start_failure(StartErrorKind kind);

/// What the tray shows of its proxy.
struct ProxyStatus {
  ServiceState state = ServiceState::stopped;
  int64_t active_sessions = 0;
  uint64_t bytes_up = 0;
  uint64_t bytes_down = 0;
  /// Why the service could not start the last run; nothing when it started or was not asked to.
  std::optional<StartErrorKind> failure;
  /// The last start's DC list could not be applied, so the service was not asked to start.
  bool dc_list_refused = false;
  std::string host;  // of the failed start
  long long port = 0;
};

/// A byte count in the UI language's units, one decimal below 100: "1.5 KB", "230 MB".
std::string byte_size_text(uint64_t bytes);

/// The status in one short line of the UI language: running with the sessions and the bytes
/// carried each way, starting, stopped, or not running and why.
std::string status_line(const ProxyStatus& status);

}  // namespace corvane::tray
