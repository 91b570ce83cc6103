// Test routes in the status window: the route check of corvane-proxy --check, for every DC a
// Telegram app asks for, while the proxy keeps running; and the one sentence that sums it up.
// Plain values; the window runs the probes on a thread of its own.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "service/route_check.hpp"
#include "tray/tray_config.hpp"

namespace corvane::tray {

/// The DCs Test routes checks, in order: those a Telegram app connects to.
inline constexpr std::array<int, 6> ROUTE_TEST_DCS{1, 2, 3, 4, 5, 203};

/// The routes a run with `settings` takes to each of ROUTE_TEST_DCS, in the order its sessions
/// try them (planned_routes). `domain_pool` is the proxy's current proxied-domain pool; when it
/// is empty, the settings' own domains or else the built-in list, as corvane-proxy --check takes
/// them. Nothing when the settings' DC list cannot be applied.
std::optional<std::vector<PlannedRoute>> routes_to_test(const TraySettings& settings,
                                                        const std::vector<std::string>& domain_pool);

/// How a test ended, as one sentence of the UI language: every DC has a working route, or which
/// have none; or, when it was stopped before its last route, that it was.
std::string route_test_sentence(const std::vector<RouteResult>& results, bool finished);

/// A probe's result as the table shows it, in the current language: "ok", "HTTP 403" for an
/// answer with another status, else why it failed as the settings window's tests word it
/// (probe_failure_text).
std::string route_result_text(const ProbeReport& report);

}  // namespace corvane::tray
