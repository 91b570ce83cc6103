#include "upstream/route_memory.hpp"

#include <algorithm>

namespace corvane {

const char* to_string(RouteKind kind) {
  switch (kind) {
    case RouteKind::gateway:
      return "gateway";
    case RouteKind::worker:
      return "worker";
    case RouteKind::cfproxy:
      return "cfproxy";
    case RouteKind::dc_tcp:
      return "tcp";
  }
  return "?";
}

std::string route_text(const RouteId& route) {
  switch (route.kind) {
    case RouteKind::gateway:
      return "gateway " + route.name + " for DC" + route.key;
    case RouteKind::worker:
      return "CF worker " + route.name;
    case RouteKind::cfproxy:
      return "CF proxy " + route.name;
    case RouteKind::dc_tcp:
      return "TCP " + route.name;
  }
  return route.name;
}

std::string failure_text(FailureKind kind, int status) {
  switch (kind) {
    case FailureKind::timeout:
      return "timeout";
    case FailureKind::refused:
      return "refused";
    case FailureKind::tls:
      return "TLS";
    case FailureKind::http_status:
      return "HTTP " + std::to_string(status);
    case FailureKind::other:
      break;
  }
  return "error";
}

RouteRecord& RouteMemory::touch(const RouteId& route, int dc, SteadyTime at) {
  auto it = records_.find(route);
  if (it == records_.end()) {
    evict(at);
    it = records_.emplace(route, RouteRecord{}).first;
  }
  if (dc != 0) it->second.dc = dc;
  return it->second;
}

void RouteMemory::evict(SteadyTime now) {
  if (records_.size() < ROUTE_RECORDS_MAX) return;
  auto last_seen = [](const RouteRecord& r) { return std::max({r.last_wanted, r.last_failure, r.last_success}); };
  // The oldest record that does not cool; when every one cools, the oldest of all.
  auto victim = records_.end();
  bool victim_cooling = true;
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    const bool cooling = it->second.cooling(now);
    if (victim == records_.end() || (victim_cooling && !cooling) ||
        (cooling == victim_cooling && last_seen(it->second) < last_seen(victim->second))) {
      victim = it;
      victim_cooling = cooling;
    }
  }
  records_.erase(victim);
}

RouteChange RouteMemory::on_failure(const RouteId& route, int dc, FailureKind kind, int status,
                                    const std::string& detail, SteadyTime at, bool cools) {
  auto& r = touch(route, dc, at);
  const bool was_down = r.last == RouteOutcome::failure;
  r.last = RouteOutcome::failure;
  r.kind = kind;
  r.status = status;
  r.detail = detail.substr(0, ROUTE_DETAIL_MAX);
  r.failures = std::min(r.failures + 1, MAX_COUNTED);
  r.last_failure = at;
  if (cools && at >= r.cooling_until) {
    r.spans = std::min(r.spans + 1, MAX_COUNTED);
    auto span = ROUTE_COOLDOWN_FIRST;
    for (int i = 1; i < r.spans && span < ROUTE_COOLDOWN_MAX; ++i) span *= 2;
    r.cooling_until = at + std::min(span, ROUTE_COOLDOWN_MAX);
  }
  return was_down ? RouteChange{} : RouteChange{RouteChange::Kind::down, r.failures};
}

RouteChange RouteMemory::on_success(const RouteId& route, int dc, SteadyTime at) {
  auto& r = touch(route, dc, at);
  const bool was_down = r.last == RouteOutcome::failure;
  const int failures = r.failures;
  r.last = RouteOutcome::success;
  r.failures = 0;
  r.spans = 0;
  r.cooling_until = {};
  r.last_success = at;
  return was_down ? RouteChange{RouteChange::Kind::back, failures} : RouteChange{};
}

void RouteMemory::on_lost(const RouteId& route, int dc, SteadyTime at) {
  auto& r = touch(route, dc, at);
  r.last_lost = at;
  // A route known to fail stays failed: losing says nothing about its health.
  if (r.last != RouteOutcome::failure) r.last = RouteOutcome::lost;
}

void RouteMemory::on_wanted(const RouteId& route, int dc, SteadyTime at) {
  touch(route, dc, at).last_wanted = at;
}

void RouteMemory::on_probe(const RouteId& route, SteadyTime at) {
  auto it = records_.find(route);
  if (it != records_.end()) it->second.last_probe = at;
}

bool RouteMemory::cooling(const RouteId& route, SteadyTime now) const {
  const auto* r = find(route);
  return r && r->cooling(now);
}

bool RouteMemory::unproven(const RouteId& route) const {
  const auto* r = find(route);
  return r && r->unproven();
}

const RouteRecord* RouteMemory::find(const RouteId& route) const {
  auto it = records_.find(route);
  return it == records_.end() ? nullptr : &it->second;
}

void RouteMemory::cool(const RouteId& route, int dc, std::chrono::steady_clock::duration span, SteadyTime now) {
  auto& r = touch(route, dc, now);
  r.last = RouteOutcome::failure;
  r.failures = std::max(r.failures, 1);
  r.spans = std::max(r.spans, 1);
  r.last_failure = now;
  r.cooling_until = now + span;
}

}  // namespace corvane
