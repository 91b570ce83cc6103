#include "tray/proxy_status.hpp"

#include "build_settings.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {

ListenDiagnosis diagnose_start_failure(StartErrorKind kind) {
  switch (kind) {
    case StartErrorKind::address_in_use:
      return {t("diagnostics.port_busy"), std::nullopt};
    case StartErrorKind::permission_denied:
      return {t("diagnostics.permission"), std::nullopt};
    case StartErrorKind::bad_address:
      return {t("diagnostics.bad_address"), std::string(build::LISTEN_HELP_PAGE_URL)};
    case StartErrorKind::settings:
    case StartErrorKind::other:
      break;
  }
  return {};
}

// 1536 as "1.5 KB": one decimal below 100, none above; units and the decimal point from the
// catalog ("1,5 КБ" in Russian).
std::string byte_size_text(uint64_t bytes) {
  static constexpr const char* UNITS[] = {"unit.bytes", "unit.kb", "unit.mb", "unit.gb", "unit.tb"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(UNITS)) {
    value /= 1024;
    ++unit;
  }
  return decimal_text(value, unit == 0 || value >= 100 ? 0 : 1) + " " + t(UNITS[unit]);
}

namespace {

std::string failure_reason(const ProxyStatus& status) {
  if (status.dc_list_refused) return t("status.bad_settings");
  switch (status.failure.value_or(StartErrorKind::other)) {
    case StartErrorKind::address_in_use:
      return t("status.port_busy", {{"port", status.port}});
    case StartErrorKind::permission_denied:
      return t("status.no_permission", {{"port", status.port}});
    case StartErrorKind::bad_address:
      return t("status.bad_address", {{"host", status.host}});
    case StartErrorKind::settings:
    case StartErrorKind::other:
      break;
  }
  return t("status.start_failed");
}

}  // namespace

std::string status_line(const ProxyStatus& status) {
  switch (status.state) {
    case ServiceState::running:
      return t("status.running", {{"sessions", static_cast<long long>(status.active_sessions)},
                                  {"up", byte_size_text(status.bytes_up)},
                                  {"down", byte_size_text(status.bytes_down)}});
    case ServiceState::starting:
      return t("status.starting");
    case ServiceState::failed:
      return t("status.failed", {{"reason", failure_reason(status)}});
    case ServiceState::stopped:
      break;
  }
  // Settings that could not be applied never start the service: it stays stopped.
  if (status.failure || status.dc_list_refused) return t("status.failed", {{"reason", failure_reason(status)}});
  return t("status.stopped");
}

}  // namespace corvane::tray
