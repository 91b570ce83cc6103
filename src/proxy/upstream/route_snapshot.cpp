#include "upstream/route_snapshot.hpp"

#include <fmt/format.h>

namespace corvane {

namespace {

long seconds_of(std::chrono::steady_clock::duration span) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// A route among the routes of one key: its name without the key.
std::string route_name(const RouteId& route) {
  return route.kind == RouteKind::gateway ? "gateway " + route.name : route_text(route);
}

std::string candidate_line(const RouteCandidateState& c) {
  std::string line = "    " + route_name(c.route) + ": ";
  switch (c.last) {
    case RouteOutcome::none:
      line += "not tried";
      break;
    case RouteOutcome::success:
      line += "ok";
      break;
    case RouteOutcome::lost:
      line += "slower than another route";
      break;
    case RouteOutcome::failure:
      line += fmt::format("down ({}", failure_text(c.kind, c.status));
      if (!c.detail.empty()) line += ": " + c.detail;
      line += fmt::format(", {} failure{})", c.failures, c.failures == 1 ? "" : "s");
      break;
  }
  if (c.cooldown_left > std::chrono::steady_clock::duration::zero())
    line += fmt::format(", cooling {}s", seconds_of(c.cooldown_left));
  return line;
}

}  // namespace

std::string dc_key_text(const std::string& key) {
  if (!key.empty() && key.back() == 'm') return "DC" + key.substr(0, key.size() - 1) + " media";
  return "DC" + key;
}

std::string routes_in_use_text(const RouteSnapshot& snapshot) {
  std::string out;
  for (const auto& dc : snapshot.dcs) {
    if (!dc.in_use) continue;
    if (!out.empty()) out += ", ";
    out += dc_key_text(dc.key) + " " + to_string(dc.in_use->kind);
  }
  return out.empty() ? "none" : out;
}

std::string format_route_snapshot(const RouteSnapshot& snapshot) {
  std::string out;
  for (const auto& dc : snapshot.dcs) {
    out += dc_key_text(dc.key) + ": ";
    if (dc.in_use) {
      out += route_name(*dc.in_use);
      if (seconds_of(dc.in_use_for) > 0) out += fmt::format(" for {}s", seconds_of(dc.in_use_for));
    } else
      out += "no route";
    std::string counts;
    for (size_t kind = 0; kind < dc.sessions.size(); ++kind) {
      if (dc.sessions[kind] == 0) continue;
      if (!counts.empty()) counts += ", ";
      counts += fmt::format("{} {}", to_string(static_cast<RouteKind>(kind)), dc.sessions[kind]);
    }
    if (!counts.empty()) out += " (sessions: " + counts + ")";
    out += "\n";
    for (const auto& candidate : dc.candidates) out += candidate_line(candidate) + "\n";
  }
  return out;
}

}  // namespace corvane
