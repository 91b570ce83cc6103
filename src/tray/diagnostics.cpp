#include "tray/diagnostics.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "tray/log_tail.hpp"
#include "tray/settings_schema.hpp"

namespace corvane::tray {

namespace {

// A name or version from the environment or the system: real ones are a few words.
constexpr size_t MAX_FACT_SHOWN = 200;
// os-release holds a dozen short lines; PRETTY_NAME comes early.
constexpr size_t OS_RELEASE_READ = 4096;

std::string fact(std::string_view text, std::string_view when_empty = "unknown") {
  return text.empty() ? std::string(when_empty) : logging::escaped(text, MAX_FACT_SHOWN);
}

// A log line as it was, but for bytes that would break it into several or act on a terminal.
std::string log_line(std::string_view text) {
  std::string out;
  const std::string_view shown = text.substr(0, LOG_LINE_MAX_BYTES);
  for (unsigned char c : shown) {
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  if (shown.size() < text.size()) out += "…";
  return out;
}

std::string_view state_name(ServiceState state) {
  switch (state) {
    case ServiceState::stopped:
      return "stopped";
    case ServiceState::starting:
      return "starting";
    case ServiceState::running:
      return "running";
    case ServiceState::failed:
      return "failed";
  }
  return "unknown";
}

std::string_view failure_name(StartErrorKind kind) {
  switch (kind) {
    case StartErrorKind::settings:
      return "settings refused";
    case StartErrorKind::address_in_use:
      return "address in use";
    case StartErrorKind::permission_denied:
      return "permission denied";
    case StartErrorKind::bad_address:
      return "not an address of this machine";
    case StartErrorKind::other:
      return "other error";
  }
  return "unknown";
}

std::string status_text(const DiagnosticsFacts& facts) {
  const ProxyStatus& status = facts.status;
  std::string out(state_name(status.state));
  if (!facts.address.empty()) out += " on " + fact(facts.address);
  if (facts.uptime.count() > 0) out += fmt::format(" for {} s", facts.uptime.count());
  out += fmt::format(", {} active sessions, {} up, {} down", status.active_sessions,
                     human_bytes(static_cast<double>(status.bytes_up)),
                     human_bytes(static_cast<double>(status.bytes_down)));
  if (status.failure)
    out += fmt::format("; last start failed: {} ({}:{})", failure_name(*status.failure), fact(status.host, "?"),
                       status.port);
  if (status.dc_list_refused) out += "; the DC list was refused";
  return out;
}

}  // namespace

std::string diagnostics_text(const DiagnosticsFacts& facts) {
  std::string out = fmt::format("Corvane {} diagnostics\n", PROXY_VERSION);
  out += "Qt: " + fact(facts.qt_version) + "\n";
  out += "System: " + fact(facts.os) + "\n";
  out += "Desktop: " + fact(facts.desktop, "(XDG_CURRENT_DESKTOP not set)") + ", " + fact(facts.display_server) + "\n";
  out += "Tray protocol: " + fact(facts.tray_protocol) + "\n";
  out += "Proxy: " + status_text(facts) + "\n";

  out += "\nSettings:\n" + masked_settings(facts.settings) + "\n";

  const std::string routes = format_route_snapshot(facts.routes);
  out += "\nRoutes:\n" + (routes.empty() ? std::string("(no session yet)\n") : routes);

  const size_t shown = std::min(facts.warnings.size(), DIAGNOSTICS_WARNING_LINES);
  out += fmt::format("\nLast warnings and errors ({}):\n", shown);
  if (shown == 0) out += "(none)\n";
  for (size_t i = facts.warnings.size() - shown; i < facts.warnings.size(); ++i)
    out += log_line(facts.warnings[i]) + "\n";

  // Last, over the whole text: a line that names the secret by mistake (a log line, a value in
  // the settings) must not carry it into a bug report.
  return mask_secret(out, setting::SECRET.get(facts.settings));
}

std::string os_description(const std::string& os_release) {
  std::string pretty;
  if (UniqueFd fd(::open(os_release.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)); fd) {
    std::string text(OS_RELEASE_READ, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    static constexpr std::string_view KEY = "PRETTY_NAME=";
    for (size_t start = 0; start < text.size();) {
      const size_t end = std::min(text.find('\n', start), text.size());
      std::string_view line(text.data() + start, end - start);
      if (line.substr(0, KEY.size()) == KEY) {
        std::string_view value = trim(line.substr(KEY.size()));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
          value = value.substr(1, value.size() - 2);
        pretty = logging::escaped(value, MAX_FACT_SHOWN);
        break;
      }
      start = end + 1;
    }
  }
  std::string kernel;
  if (struct utsname names{}; ::uname(&names) == 0)
    kernel = logging::escaped(fmt::format("{} {} {}", names.sysname, names.release, names.machine), MAX_FACT_SHOWN);
  if (pretty.empty()) return kernel.empty() ? "unknown" : kernel;
  return kernel.empty() ? pretty : pretty + ", " + kernel;
}

}  // namespace corvane::tray
