// The routes table of the status window as plain rows of text in the UI language: one row per DC
// key with the route in use, under it one row per route its sessions wanted lately or Test routes
// tried, and under a gateway one row per name Test routes tried it by. The widget only shows them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "service/route_check.hpp"
#include "upstream/route_snapshot.hpp"

namespace corvane::tray {

/// The table's columns, in order: what a person reads first to the left. The test's column is
/// narrow until a test has run and the live figures are right of it.
enum class RouteColumn { route, state, test, sessions, time };
inline constexpr int ROUTE_COLUMNS = 5;

struct RouteRow {
  /// Stays the same for the same DC key, route or tried name from one update to the next, so the
  /// widget keeps a row's place, selection and expansion.
  std::string id;
  std::string route;
  std::string state;
  std::string time;  // since when a DC key has its route; when a route last failed, and how
  /// Sessions carried: a DC key's all, a route's own where it is the key's only route of its kind
  /// (the count is kept per kind).
  std::string sessions;
  std::string test;
  std::string tooltip;           // of the time: the last failure's own words, when there are any
  std::string sessions_tooltip;  // of a DC key's sessions: the count per kind
  enum class Tone { plain, good, bad };
  Tone state_tone = Tone::plain;
  Tone test_tone = Tone::plain;
  std::vector<RouteRow> children;

  const std::string& cell(RouteColumn column) const;
};

/// What Test routes has done so far: the routes it will try, and the results in.
struct RouteTestProgress {
  std::vector<PlannedRoute> planned;
  std::vector<RouteResult> results;
};

/// The rows: DC 1-5 and 203 always, and every other key of `snapshot` (media keys where
/// sessions used them), in DC order with each media key after its DC. Times of day are those of
/// `now` less the snapshot's spans, in local time.
std::vector<RouteRow> route_rows(const RouteSnapshot& snapshot, const RouteTestProgress& test,
                                 std::chrono::system_clock::time_point now);

/// "14:02:07", local time.
std::string time_of_day(std::chrono::system_clock::time_point at);

}  // namespace corvane::tray
