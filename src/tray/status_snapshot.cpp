#include "tray/status_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tray/locale.hpp"

namespace corvane::tray {

namespace {

bool start_failed(const ProxyStatus& status) {
  if (status.state == ServiceState::failed) return true;
  // Settings that could not be applied never start the service: it stays stopped.
  return status.state == ServiceState::stopped && (status.failure || status.dc_list_refused);
}

}  // namespace

std::string state_title(const StatusSnapshot& snapshot) {
  const ProxyStatus& status = snapshot.status;
  if (start_failed(status)) return t("window.state_failed");
  switch (status.state) {
    case ServiceState::running:
      return t("window.state_running");
    case ServiceState::starting:
      return t("window.state_starting");
    case ServiceState::stopped:
    case ServiceState::failed:
      break;
  }
  return t("window.state_stopped");
}

std::string failure_text(const StatusSnapshot& snapshot) {
  const ProxyStatus& status = snapshot.status;
  if (!start_failed(status)) return {};
  std::string text = status_line(status);
  if (status.failure && !status.dc_list_refused) {
    if (auto advice = diagnose_start_failure(*status.failure).message) text += "\n" + *advice;
  }
  return text;
}

std::string address_text(const StatusSnapshot& snapshot) {
  if (snapshot.port <= 0) return {};
  const bool v6 = snapshot.host.find(':') != std::string::npos;
  return (v6 ? "[" + snapshot.host + "]" : snapshot.host) + ":" + std::to_string(snapshot.port);
}

std::string duration_text(std::chrono::steady_clock::duration length) {
  using namespace std::chrono;
  const long long total = std::max<long long>(0, duration_cast<seconds>(length).count());
  const long long days = total / 86400, hours = total / 3600 % 24, minutes = total / 60 % 60, secs = total % 60;
  // The smaller unit with two digits, so that the text keeps its width while it counts.
  auto two = [](long long value) { return fmt::format("{:02}", value); };
  if (days > 0) return t("window.uptime_days", {{"days", days}, {"hours", hours}});
  if (hours > 0) return t("window.uptime_hours", {{"hours", hours}, {"minutes", two(minutes)}});
  if (minutes > 0) return t("window.uptime_minutes", {{"minutes", minutes}, {"seconds", two(secs)}});
  return t("window.uptime_seconds", {{"seconds", secs}});
}

}  // namespace corvane::tray
