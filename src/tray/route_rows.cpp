#include "tray/route_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <tuple>

#include "tray/locale.hpp"
#include "tray/route_test.hpp"

namespace corvane::tray {

namespace {

using Tone = RouteRow::Tone;

long long seconds_up(std::chrono::steady_clock::duration span) {
  return std::chrono::ceil<std::chrono::seconds>(span).count();
}

// DC order, each media key after its DC; keys that are no DC number last.
std::tuple<bool, int, bool, std::string> key_order(const std::string& key) {
  const bool media = !key.empty() && key.back() == 'm';
  const std::string number = media ? key.substr(0, key.size() - 1) : key;
  int dc = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), dc);
  const bool numeric = error == std::errc{} && end == number.data() + number.size() && !number.empty();
  return {!numeric, numeric ? dc : 0, media, key};
}

std::string dc_label(const std::string& key) {
  if (!key.empty() && key.back() == 'm') return t("routes.dc_media", {{"dc", key.substr(0, key.size() - 1)}});
  return t("routes.dc", {{"dc", key}});
}

std::string kind_label(RouteKind kind) {
  switch (kind) {
    case RouteKind::gateway:
      return t("routes.kind_gateway");
    case RouteKind::worker:
      return t("routes.kind_worker");
    case RouteKind::cfproxy:
      return t("routes.kind_cfproxy");
    case RouteKind::dc_tcp:
      break;
  }
  return t("routes.kind_tcp");
}

std::string route_label(const RouteId& route) {
  return kind_label(route.kind) + " " + route.name;
}

std::string failure_label(FailureKind kind, int status) {
  switch (kind) {
    case FailureKind::timeout:
      return t("routes.failure_timeout");
    case FailureKind::refused:
      return t("routes.failure_refused");
    case FailureKind::tls:
      return t("routes.failure_tls");
    case FailureKind::http_status:
      return t("routes.failure_http", {{"status", status}});
    case FailureKind::other:
      break;
  }
  return t("routes.failure_other");
}

std::string result_cell(const RouteResult& result) {
  return t("routes.result_ms", {{"result", route_result_text(result.report)}, {"ms", result.report.elapsed.count()}});
}

Tone result_tone(const RouteResult& result) {
  return result.report.reachable() ? Tone::good : Tone::bad;
}

// A gateway is tried under each of its names and fronted: its row gets a row per try.
std::string try_label(const PlannedRoute& planned) {
  if (planned.upgrade.server_name != planned.upgrade.host)
    return t("routes.fronted_as", {{"name", planned.upgrade.server_name}});
  return planned.upgrade.host;
}

std::string route_id(const RouteId& route) {
  return fmt::format("route:{}|{}|{}", static_cast<int>(route.kind), route.key, route.name);
}

RouteRow candidate_row(const DcRouteState& dc, const RouteCandidateState& c) {
  RouteRow row;
  row.id = route_id(c.route);
  row.route = route_label(c.route);
  switch (c.last) {
    case RouteOutcome::none:
      row.state = dc.in_use == c.route ? t("routes.state_in_use") : t("routes.state_not_tried");
      break;
    case RouteOutcome::success:
      row.state = dc.in_use == c.route ? t("routes.state_in_use") : t("routes.state_ok");
      row.state_tone = Tone::good;
      break;
    case RouteOutcome::lost:
      row.state = t("routes.state_lost");
      break;
    case RouteOutcome::failure:
      row.state = t("routes.state_down", {{"failures", c.failures}});
      row.state_tone = Tone::bad;
      break;
  }
  if (c.cooldown_left > std::chrono::steady_clock::duration::zero())
    row.state += ", " + t("routes.state_cooling", {{"seconds", seconds_up(c.cooldown_left)}});
  return row;
}

void add_failure_time(RouteRow& row, const RouteCandidateState& c, std::chrono::system_clock::time_point now) {
  if (!c.failed_ago) return;
  const auto at = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(*c.failed_ago);
  row.time = t("routes.failed_at", {{"time", time_of_day(at)}, {"kind", failure_label(c.kind, c.status)}});
  row.tooltip = c.detail;
}

// The test's results for `row`'s route: in its own cell, and for a gateway a row per try.
void add_tests(RouteRow& row, const std::vector<const RouteResult*>& results) {
  if (results.empty()) return;
  const bool per_try = results.front()->route.route.kind == RouteKind::gateway;
  const RouteResult* shown = results.back();
  for (const auto* result : results) {
    if (result->report.reachable()) {
      shown = result;
      break;
    }
  }
  row.test = result_cell(*shown);
  row.test_tone = result_tone(*shown);
  if (!per_try) return;
  for (const auto* result : results) {
    RouteRow child;
    child.id = "try:" + result->route.name;
    child.route = try_label(result->route);
    child.test = result_cell(*result);
    child.test_tone = result_tone(*result);
    row.children.push_back(std::move(child));
  }
}

RouteRow dc_row(const std::string& key, const DcRouteState* dc, const RouteTestProgress& test,
                std::chrono::system_clock::time_point now) {
  RouteRow row;
  row.id = "dc:" + key;
  row.route = dc_label(key);
  row.state = t("routes.no_route_yet");
  if (dc && dc->in_use) {
    const auto since = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(dc->in_use_for);
    row.state = route_label(*dc->in_use);
    row.time = t("routes.since", {{"time", time_of_day(since)}});
  }
  if (dc) {
    std::vector<std::string> counts;
    uint64_t total = 0;
    for (size_t kind = 0; kind < dc->sessions.size(); ++kind) {
      if (dc->sessions[kind] == 0) continue;
      total += dc->sessions[kind];
      counts.push_back(kind_label(static_cast<RouteKind>(kind)) + " " + std::to_string(dc->sessions[kind]));
    }
    if (total > 0) row.sessions = std::to_string(total);
    row.sessions_tooltip = fmt::format("{}", fmt::join(counts, ", "));
  }

  // The routes its sessions wanted, then those only the test tried, in the order sessions take them.
  std::vector<std::pair<RouteId, RouteRow>> routes;
  if (dc)
    for (const auto& c : dc->candidates) {
      RouteRow route = candidate_row(*dc, c);
      add_failure_time(route, c, now);
      const auto kind = static_cast<size_t>(c.route.kind);
      const auto same_kind = std::count_if(dc->candidates.begin(), dc->candidates.end(),
                                           [&](const RouteCandidateState& o) { return o.route.kind == c.route.kind; });
      if (same_kind == 1 && dc->sessions[kind] > 0) route.sessions = std::to_string(dc->sessions[kind]);
      routes.emplace_back(c.route, std::move(route));
    }
  // The test probes as a DC's own sessions connect; a media key's rows show none of it.
  const bool tested_here = key.empty() || key.back() != 'm';
  size_t planned = 0, ok = 0, done = 0;
  if (tested_here) {
    for (const auto& p : test.planned)
      if (std::to_string(p.dc) == key) ++planned;
    std::vector<std::pair<RouteId, std::vector<const RouteResult*>>> by_route;
    for (const auto& result : test.results) {
      if (std::to_string(result.route.dc) != key) continue;
      ++done;
      if (result.report.reachable()) ++ok;
      auto same = std::find_if(by_route.begin(), by_route.end(),
                               [&](const auto& entry) { return entry.first == result.route.route; });
      if (same == by_route.end()) {
        by_route.emplace_back(result.route.route, std::vector<const RouteResult*>{});
        same = std::prev(by_route.end());
      }
      same->second.push_back(&result);
    }
    for (const auto& [route, results] : by_route) {
      // Named apart: a lambda may not capture a structured binding (clang 14).
      const RouteId& tested = route;
      auto known = std::find_if(routes.begin(), routes.end(), [&](const auto& entry) { return entry.first == tested; });
      if (known == routes.end()) {
        RouteRow fresh;
        fresh.id = route_id(route);
        fresh.route = route_label(route);
        routes.emplace_back(route, std::move(fresh));
        known = std::prev(routes.end());
      }
      add_tests(known->second, results);
    }
  }
  std::stable_sort(routes.begin(), routes.end(),
                   [](const auto& a, const auto& b) { return a.first.kind < b.first.kind; });
  // A pool gives a DC many proxied domains: they go under one row of their own, which counts them.
  RouteRow pool;
  pool.id = "pool:cfproxy";
  size_t pool_ok = 0, pool_done = 0, pool_planned = 0;
  for (auto& [route, child] : routes) {
    if (route.kind != RouteKind::cfproxy) {
      row.children.push_back(std::move(child));
      continue;
    }
    if (pool.children.empty()) row.children.emplace_back();  // its place, filled below
    if (dc && dc->in_use == route) {
      pool.state = t("routes.state_in_use");
      pool.state_tone = Tone::good;
    }
    child.route = route.name;
    child.sessions.clear();
    pool.children.push_back(std::move(child));
  }
  if (tested_here) {
    for (const auto& p : test.planned)
      if (std::to_string(p.dc) == key && p.route.kind == RouteKind::cfproxy) ++pool_planned;
    for (const auto& result : test.results) {
      if (std::to_string(result.route.dc) != key || result.route.route.kind != RouteKind::cfproxy) continue;
      ++pool_done;
      if (result.report.reachable()) ++pool_ok;
    }
  }
  if (!pool.children.empty()) {
    pool.route = t("routes.cfproxy_pool", {{"count", static_cast<long long>(pool.children.size())}});
    if (dc && dc->sessions[static_cast<size_t>(RouteKind::cfproxy)] > 0)
      pool.sessions = std::to_string(dc->sessions[static_cast<size_t>(RouteKind::cfproxy)]);
    if (pool_done > 0) {
      pool.test = t("routes.test_count",
                    {{"ok", static_cast<long long>(pool_ok)}, {"total", static_cast<long long>(pool_planned)}});
      pool.test_tone = pool_ok > 0 ? Tone::good : (pool_done == pool_planned ? Tone::bad : Tone::plain);
    }
    auto place = std::find_if(row.children.begin(), row.children.end(), [](const RouteRow& r) { return r.id.empty(); });
    *place = std::move(pool);
  }

  if (done > 0) {
    row.test = t("routes.test_count", {{"ok", static_cast<long long>(ok)}, {"total", static_cast<long long>(planned)}});
    row.test_tone = ok > 0 ? Tone::good : (done == planned ? Tone::bad : Tone::plain);
  }
  return row;
}

}  // namespace

const std::string& RouteRow::cell(RouteColumn column) const {
  switch (column) {
    case RouteColumn::route:
      return route;
    case RouteColumn::state:
      return state;
    case RouteColumn::time:
      return time;
    case RouteColumn::sessions:
      return sessions;
    case RouteColumn::test:
      break;
  }
  return test;
}

std::string time_of_day(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::vector<RouteRow> route_rows(const RouteSnapshot& snapshot, const RouteTestProgress& test,
                                 std::chrono::system_clock::time_point now) {
  std::vector<std::string> keys;
  for (const int dc : ROUTE_TEST_DCS) keys.push_back(std::to_string(dc));
  for (const auto& dc : snapshot.dcs)
    if (std::find(keys.begin(), keys.end(), dc.key) == keys.end()) keys.push_back(dc.key);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return key_order(a) < key_order(b); });

  std::vector<RouteRow> rows;
  for (const auto& key : keys) {
    const auto dc = std::find_if(snapshot.dcs.begin(), snapshot.dcs.end(), [&](const auto& d) { return d.key == key; });
    rows.push_back(dc_row(key, dc == snapshot.dcs.end() ? nullptr : &*dc, test, now));
  }
  return rows;
}

}  // namespace corvane::tray
