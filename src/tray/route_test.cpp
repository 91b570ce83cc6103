#include "tray/route_test.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "protocol/domain_list.hpp"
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
  switch (report.outcome) {
    case ProbeOutcome::reachable:
      return t("routes.result_ok");
    case ProbeOutcome::timed_out:
      return t("routes.result_timeout");
    case ProbeOutcome::no_answer:
      return t("routes.result_no_answer");
    case ProbeOutcome::too_long:
      return t("routes.result_too_long");
    case ProbeOutcome::answered:
    case ProbeOutcome::not_found:
    case ProbeOutcome::refused:
    case ProbeOutcome::tls_failed:
    case ProbeOutcome::failed:
      break;
  }
  return report.detail;
}

}  // namespace corvane::tray
