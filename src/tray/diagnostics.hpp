// The text of "Copy diagnostics": what a bug report needs to know of this program, this desktop
// and this run, with nothing in it that lets another person use the proxy.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tray/proxy_status.hpp"
#include "tray/tray_config.hpp"
#include "upstream/route_snapshot.hpp"

namespace corvane::tray {

/// How many of the log's latest warning and error lines the text carries.
inline constexpr size_t DIAGNOSTICS_WARNING_LINES = 50;

/// What the text is made of; the caller gathers the parts only the UI knows.
struct DiagnosticsFacts {
  std::string qt_version;             // of the Qt library the program runs with
  std::string os;                     // os_description()
  std::string desktop;                // XDG_CURRENT_DESKTOP as set, empty when it is not
  std::string display_server;         // "Wayland", "X11"
  std::string tray_protocol;          // "StatusNotifierItem", "XEmbed", or why there is none
  TraySettings settings;              // the run's settings
  ProxyStatus status;                 // the proxy's state and counters
  std::string address;                // where it listens (address_text of the status snapshot)
  std::chrono::seconds uptime{};      // of the current run
  RouteSnapshot routes;               // the running proxy's routes
  std::vector<std::string> warnings;  // last_warning_lines() of the log
};

/// The report, in English for whoever reads the bug report, one part per paragraph: the
/// program's version, Qt's, the system, the desktop, the display server and the tray protocol;
/// the proxy's state, address and uptime; the settings with the secret's characters as asterisks; the route snapshot
/// (format_route_snapshot); the warning lines. Every outside text is made fit for one line (see
/// logging::escaped) and held to a bound, and the secret, wherever it shows up, and any link's
/// secret are written as asterisks (mask_secret). Pure.
std::string diagnostics_text(const DiagnosticsFacts& facts);

/// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64 x86_64": PRETTY_NAME of `os_release`
/// (the first KB of the file are read) and the kernel's release and machine; what is unknown
/// is left out, "unknown" when nothing is known.
std::string os_description(const std::string& os_release = "/etc/os-release");

}  // namespace corvane::tray
