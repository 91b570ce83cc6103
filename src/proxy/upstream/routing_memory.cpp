#include "upstream/routing_memory.hpp"

namespace corvane {

SteadyTime now_of(const Clock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

bool RoutingMemory::ip_cooling(const std::string& key, const std::string& ip) const {
  auto it = ip_fail_until_.find({key, ip});
  return it != ip_fail_until_.end() && now() < it->second.until;
}

void RoutingMemory::on_success(const std::string& key, const std::string& ip) {
  dc_fail_until_.erase(key);
  ip_fail_until_.erase({key, ip});
}

void RoutingMemory::on_timeout(const std::string& key, const std::string& ip, SteadyTime at) {
  auto& cooldown = ip_fail_until_[{key, ip}];
  // The sessions that were already connecting when the first of them timed out end within its
  // span: they tell nothing new, and must not double it.
  if (at < cooldown.until) return;
  cooldown.timeouts = std::min(cooldown.timeouts + 1, MAX_COUNTED_TIMEOUTS);
  auto span = IP_FAIL_COOLDOWN_FIRST;
  for (int i = 1; i < cooldown.timeouts && span < IP_FAIL_COOLDOWN_MAX; ++i) span *= 2;
  cooldown.until = at + std::min(span, IP_FAIL_COOLDOWN_MAX);
}

WsVerdict RoutingMemory::on_failure(const std::string& key, const std::string& ip, const WsFailure& failure) {
  const auto at = now();
  if (failure.timed_out) on_timeout(key, ip, at);
  if (failure.redirect_seen && failure.all_redirects) {
    blacklist_.insert(key);
    return WsVerdict::blacklisted;
  }
  dc_fail_until_[key] = at + DC_FAIL_COOLDOWN;
  return WsVerdict::cooling;
}

RoutingMemory::KeyRoutes& RoutingMemory::key_routes(const std::string& key) {
  auto it = keys_.find(key);
  if (it != keys_.end()) return it->second;
  if (keys_.size() >= KEYS_MAX) {
    auto oldest = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
      return a.second.last_session < b.second.last_session;
    });
    keys_.erase(oldest);
  }
  return keys_[key];
}

void RoutingMemory::route_wanted(const std::string& key, const RouteId& route, int dc) {
  const auto at = now();
  routes_.on_wanted(route, dc, at);
  auto& k = key_routes(key);
  k.last_session = at;
  auto& recent = k.recent;
  auto it = std::find(recent.begin(), recent.end(), route);
  if (it != recent.end()) recent.erase(it);
  recent.insert(recent.begin(), route);
  if (recent.size() > RECENT_ROUTES_MAX) recent.pop_back();
}

void RoutingMemory::route_won(const std::string& key, const RouteId& route) {
  auto& k = key_routes(key);
  const auto at = now();
  if (!k.in_use || *k.in_use != route) {
    k.in_use = route;
    k.since = at;
  }
  k.last_session = at;
  ++k.sessions[static_cast<size_t>(route.kind)];
}

std::optional<RouteId> RoutingMemory::route_in_use(const std::string& key) const {
  auto it = keys_.find(key);
  if (it == keys_.end()) return std::nullopt;
  return it->second.in_use;
}

RouteSnapshot RoutingMemory::snapshot() const {
  const auto at = now();
  RouteSnapshot out;
  for (const auto& [key, k] : keys_) {
    DcRouteState dc;
    dc.key = key;
    dc.in_use = k.in_use;
    if (k.in_use) dc.in_use_for = at - k.since;
    dc.sessions = k.sessions;
    for (const auto& route : k.recent) {
      RouteCandidateState c;
      c.route = route;
      if (const auto* r = routes_.find(route)) {
        c.last = r->last;
        c.kind = r->kind;
        c.status = r->status;
        c.detail = r->detail;
        c.failures = r->failures;
        if (r->cooling(at)) c.cooldown_left = r->cooling_until - at;
        if (r->last_failure != SteadyTime{}) c.failed_ago = at - r->last_failure;
      }
      if (route.kind == RouteKind::gateway) {
        auto ip = ip_fail_until_.find({route.key, route.name});
        if (ip != ip_fail_until_.end() && at < ip->second.until) c.cooldown_left = ip->second.until - at;
      }
      dc.candidates.push_back(std::move(c));
    }
    // In the order sessions prefer them.
    std::stable_sort(dc.candidates.begin(), dc.candidates.end(),
                     [](const auto& a, const auto& b) { return a.route.kind < b.route.kind; });
    out.dcs.push_back(std::move(dc));
  }
  return out;
}

void RoutingMemory::clear() {
  routes_.clear();
  keys_.clear();
  blacklist_.clear();
  dc_fail_until_.clear();
  ip_fail_until_.clear();
  fronting_until_ = {};
}

std::string RoutingMemory::blacklist_text() const {
  if (blacklist_.empty()) return "none";
  std::string out;
  // The set sorts keys as text, so "2", "10" and "4m" give "DC10, DC2, DC4m".
  for (const auto& key : blacklist_) {
    if (!out.empty()) out += ", ";
    out += "DC" + key;
  }
  return out;
}

std::string dc_key(int dc, bool is_media) {
  return std::to_string(dc) + (is_media ? "m" : "");
}

}  // namespace corvane
