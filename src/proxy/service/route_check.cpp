#include "service/route_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "build_settings.hpp"
#include "protocol/transport.hpp"
#include "upstream/ws_pool.hpp"

namespace corvane {

namespace {

std::string result_text(const ProbeReport& report) {
  switch (report.outcome) {
    case ProbeOutcome::reachable:
      return "ok";
    case ProbeOutcome::timed_out:
      return "timed out";
    case ProbeOutcome::no_answer:
      return "no response";
    case ProbeOutcome::too_long:
      return "answer too long";
    case ProbeOutcome::answered:
    case ProbeOutcome::not_found:
    case ProbeOutcome::refused:
    case ProbeOutcome::tls_failed:
    case ProbeOutcome::failed:
      break;
  }
  return report.detail;
}

PlannedRoute upgrade_route(int dc, std::string name, UpgradeProbe probe, RouteId id) {
  PlannedRoute route;
  route.dc = dc;
  route.name = std::move(name);
  route.upgrade = std::move(probe);
  route.route = std::move(id);
  return route;
}

FailureKind failure_kind_of(const ProbeReport& report, int& status) {
  status = 0;
  switch (report.outcome) {
    case ProbeOutcome::timed_out:
      return FailureKind::timeout;
    case ProbeOutcome::refused:
      return FailureKind::refused;
    case ProbeOutcome::tls_failed:
      return FailureKind::tls;
    case ProbeOutcome::answered: {
      // "HTTP/1.1 403 Forbidden"
      const auto space = report.detail.find(' ');
      if (space != std::string::npos) {
        try {
          status = std::stoi(report.detail.substr(space + 1));
        } catch (const std::exception&) {
          status = 0;
        }
      }
      return FailureKind::http_status;
    }
    default:
      return FailureKind::other;
  }
}

}  // namespace

namespace {

// The routes of one DC; the gateway's only when `gateway` names its address.
void add_planned_routes(std::vector<PlannedRoute>& routes, const ProxySettings& settings,
                        const std::vector<std::string>& cfproxy_domains, int dc, const std::string* gateway) {
  if (gateway) {
    const auto names = ws_domains(dc, false);
    const RouteId id{RouteKind::gateway, std::to_string(dc), *gateway};
    for (const auto& name : names)
      routes.push_back(upgrade_route(dc, "websocket " + name, {*gateway, name, name, "/apiws"}, id));
    routes.push_back(upgrade_route(dc, "websocket fronted as " + std::string(build::FRONTING_SNI_HOST),
                                   {*gateway, std::string(build::FRONTING_SNI_HOST), names[0], "/apiws"}, id));
  }

  const auto default_address = dc_default_ip(dc);
  if (default_address)
    for (const auto& worker : settings.cfproxy_worker_domains)
      routes.push_back(upgrade_route(dc, "worker " + worker,
                                     {worker, worker, worker, worker_request_path(std::string(*default_address), dc)},
                                     {RouteKind::worker, "", worker}));
  if (settings.fallback_cfproxy)
    for (const auto& base : cfproxy_domains) {
      const std::string name = proxied_domain_name(dc, base);
      routes.push_back(
          upgrade_route(dc, "cfproxy " + base, {name, name, name, "/apiws"}, {RouteKind::cfproxy, "", name}));
    }
  if (default_address) {
    PlannedRoute direct;
    direct.dc = dc;
    direct.kind = PlannedRoute::Kind::tcp_connect;
    direct.tcp_address = std::string(*default_address);
    direct.name = "tcp " + direct.tcp_address + ":443";
    direct.route = {RouteKind::dc_tcp, "", direct.tcp_address + ":443"};
    routes.push_back(std::move(direct));
  }
}

}  // namespace

std::vector<PlannedRoute> planned_routes(const ProxySettings& settings,
                                         const std::vector<std::string>& cfproxy_domains) {
  std::vector<PlannedRoute> routes;
  for (const auto& [dc, address] : settings.dc_redirects)
    add_planned_routes(routes, settings, cfproxy_domains, dc, &address);
  return routes;
}

std::vector<PlannedRoute> planned_routes(const ProxySettings& settings, const std::vector<std::string>& cfproxy_domains,
                                         const std::vector<int>& dcs) {
  std::vector<PlannedRoute> routes;
  for (const int dc : dcs) {
    const auto entry = settings.dc_redirects.find(dc);
    add_planned_routes(routes, settings, cfproxy_domains, dc,
                       entry == settings.dc_redirects.end() ? nullptr : &entry->second);
  }
  return routes;
}

std::vector<RouteResult> check_routes(const std::vector<PlannedRoute>& routes, const ProbeLimits& limits,
                                      const RouteResultCallback& on_result) {
  std::vector<RouteResult> results;
  for (const PlannedRoute& route : routes) {
    std::optional<ProbeReport> report;
    if (route.kind == PlannedRoute::Kind::tcp_connect)
      report = probe_tcp(route.tcp_address, limits);
    else
      report = probe_upgrade(route.upgrade, limits);
    if (!report) break;
    results.push_back({route, std::move(*report)});
    if (on_result) on_result(results.back());
  }
  return results;
}

std::string format_route_table(const std::vector<RouteResult>& results) {
  size_t route_width = 5, result_width = 6;
  for (const auto& r : results) {
    route_width = std::max(route_width, r.route.name.size());
    result_width = std::max(result_width, result_text(r.report).size());
  }
  std::string table =
      fmt::format("{:<5} {:<{}} {:<{}} {:>7}\n", "DC", "ROUTE", route_width, "RESULT", result_width, "MS");
  for (const auto& r : results)
    table += fmt::format("{:<5} {:<{}} {:<{}} {:>7}\n", r.route.dc, r.route.name, route_width, result_text(r.report),
                         result_width, r.report.elapsed.count());
  return table;
}

RouteSnapshot route_snapshot_of(const std::vector<RouteResult>& results) {
  RouteSnapshot snapshot;
  for (const auto& result : results) {
    const std::string key = std::to_string(result.route.dc);
    if (snapshot.dcs.empty() || snapshot.dcs.back().key != key) {
      snapshot.dcs.emplace_back();
      snapshot.dcs.back().key = key;
    }
    auto& dc = snapshot.dcs.back();
    const bool ok = result.report.reachable();
    if (ok && !dc.in_use) dc.in_use = result.route.route;
    auto same = std::find_if(dc.candidates.begin(), dc.candidates.end(),
                             [&](const RouteCandidateState& c) { return c.route == result.route.route; });
    if (same == dc.candidates.end()) {
      RouteCandidateState candidate;
      candidate.route = result.route.route;
      dc.candidates.push_back(std::move(candidate));
      same = std::prev(dc.candidates.end());
    } else if (same->last == RouteOutcome::success) {
      continue;
    }
    if (ok) {
      same->last = RouteOutcome::success;
      same->failures = 0;
      same->detail.clear();
    } else {
      same->last = RouteOutcome::failure;
      same->kind = failure_kind_of(result.report, same->status);
      same->detail = result_text(result.report);
      ++same->failures;
    }
  }
  return snapshot;
}

std::vector<int> dcs_without_route(const std::vector<int>& dcs, const std::vector<RouteResult>& results) {
  std::vector<int> missing;
  for (const int dc : dcs) {
    const bool reached = std::any_of(results.begin(), results.end(),
                                     [&](const RouteResult& r) { return r.route.dc == dc && r.report.reachable(); });
    if (!reached) missing.push_back(dc);
  }
  return missing;
}

std::vector<int> dcs_without_route(const ProxySettings& settings, const std::vector<RouteResult>& results) {
  std::vector<int> dcs;
  for (const auto& entry : settings.dc_redirects) dcs.push_back(entry.first);
  return dcs_without_route(dcs, results);
}

}  // namespace corvane
