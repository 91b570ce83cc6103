// The route check of corvane-proxy --check: every way a run with given settings would take to
// each configured DC, probed without carrying any traffic, as one table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/settings.hpp"
#include "service/route_probe.hpp"
#include "upstream/route_snapshot.hpp"

namespace corvane {

/// One way to one DC, in the order a session would try it.
struct PlannedRoute {
  int dc = 0;
  std::string name;  // as the table shows it: "websocket kws2.web.telegram.org", "tcp 149.154.167.51:443"
  enum class Kind { upgrade, tcp_connect } kind = Kind::upgrade;
  UpgradeProbe upgrade;     // for Kind::upgrade
  std::string tcp_address;  // for Kind::tcp_connect
  RouteId route;            // the candidate a session would take it as
};

/// The routes of every DC in `settings.dc_redirects`: the gateway under each of the DC's names,
/// the gateway fronted, each Worker and each proxied domain of `cfproxy_domains` (when those
/// fallbacks are on and apply to the DC), then TCP to the DC's default address.
std::vector<PlannedRoute> planned_routes(const ProxySettings& settings,
                                         const std::vector<std::string>& cfproxy_domains);
/// The same for each of `dcs`, in that order: a DC without an entry in `settings.dc_redirects`
/// gets the routes its sessions take, which start after the gateway.
std::vector<PlannedRoute> planned_routes(const ProxySettings& settings, const std::vector<std::string>& cfproxy_domains,
                                         const std::vector<int>& dcs);

struct RouteResult {
  PlannedRoute route;
  ProbeReport report;
};

/// Told of each result as soon as its probe has ended, on the probing thread.
using RouteResultCallback = std::function<void(const RouteResult&)>;

/// Probes the routes one after another; stops early when `limits.stop` is requested.
std::vector<RouteResult> check_routes(const std::vector<PlannedRoute>& routes, const ProbeLimits& limits,
                                      const RouteResultCallback& on_result = {});

/// The table: a header, then one row per result (DC, route, result, time in ms).
std::string format_route_table(const std::vector<RouteResult>& results);

/// Per DC, as a run's sessions would see it: the first reachable route as the one in use, and
/// each route's result (a gateway counts as reachable under any of its names or fronted).
RouteSnapshot route_snapshot_of(const std::vector<RouteResult>& results);

/// The DCs of `settings.dc_redirects` without a reachable route in `results`.
std::vector<int> dcs_without_route(const ProxySettings& settings, const std::vector<RouteResult>& results);
/// The DCs of `dcs` without a reachable route in `results`, in that order.
std::vector<int> dcs_without_route(const std::vector<int>& dcs, const std::vector<RouteResult>& results);

}  // namespace corvane
