// What the proxy knows of its routes, per DC key, as plain values a status display can show.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "upstream/route_memory.hpp"

namespace corvane {

/// One candidate route of a DC key as last seen.
struct RouteCandidateState {
  RouteId route;
  RouteOutcome last = RouteOutcome::none;
  FailureKind kind = FailureKind::other;  // of the last failure, when `failures` > 0
  int status = 0;
  std::string detail;
  int failures = 0;                                     // in a row, since its last success
  std::chrono::steady_clock::duration cooldown_left{};  // zero when it does not cool
  /// How long ago it last failed, also when it has worked since; nothing when it never failed.
  std::optional<std::chrono::steady_clock::duration> failed_ago;
};

/// The routes of one DC key.
struct DcRouteState {
  std::string key;                                   // "2", "4m"
  std::optional<RouteId> in_use;                     // the route its last session took
  std::chrono::steady_clock::duration in_use_for{};  // how long it has been that one
  std::vector<RouteCandidateState> candidates;       // the routes its sessions wanted lately
  std::array<uint64_t, 4> sessions{};                // sessions carried, by RouteKind
};

/// Every DC key a session asked for since the run started, in key order.
struct RouteSnapshot {
  std::vector<DcRouteState> dcs;
};

/// The DC key as log lines write it: "DC2", "DC4 media".
std::string dc_key_text(const std::string& key);

/// "DC2 gateway, DC3 tcp", or "none" when no key has a route yet.
std::string routes_in_use_text(const RouteSnapshot& snapshot);

/// Several lines per key: the route in use and since when, the sessions per route, then one line
/// per candidate with its last result, failure kind and cooldown.
std::string format_route_snapshot(const RouteSnapshot& snapshot);

}  // namespace corvane
