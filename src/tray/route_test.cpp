#include "tray/route_test.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "protocol/domain_list.hpp"
#include "tray/connectivity.hpp"
#include "tray/locale.hpp"

namespace corvane::tray {

std::optional<std::vector<PlannedRoute>> routes_to_test(const TraySettings& settings,
                                                        const std::vector<std::string>& domain_pool) {
  const std::optional<ProxySettings> run = proxy_settings_from(settings);
  if (!run) return std::nullopt;
  std::vector<std::string> pool = domain_pool;
  if (pool.empty()) pool = run->cfproxy_user_domains.empty() ? cfproxy_default_domains() : run->cfproxy_user_domains;
  return planned_routes(*run, pool, std::vector<int>(ROUTE_TEST_DCS.begin(), ROUTE_TEST_DCS.end()));
}

std::string route_test_sentence(const std::vector<RouteResult>& results, bool finished) {
  if (!finished) return t("routes.test_stopped");
  const auto missing = dcs_without_route(std::vector<int>(ROUTE_TEST_DCS.begin(), ROUTE_TEST_DCS.end()), results);
  if (missing.empty()) return t("routes.test_all_ok");
  return t("routes.test_missing", {{"dcs", fmt::format("{}", fmt::join(missing, ", "))}});
}

std::string route_result_text(const ProbeReport& report) {
  if (report.reachable()) return t("routes.result_ok");
  if (report.outcome == ProbeOutcome::answered) {
    // "HTTP/1.1 403 Forbidden": its status is what tells.
    const auto space = report.detail.find(' ');
    int status = 0;
    if (space != std::string::npos) {
      const char* first = report.detail.data() + space + 1;
      const auto [end, error] = std::from_chars(first, report.detail.data() + report.detail.size(), status);
      if (error == std::errc{} && end != first) return t("routes.result_http", {{"status", status}});
    }
  }
  return probe_failure_text(report);
}

}  // namespace corvane::tray
