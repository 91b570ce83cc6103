/*
 * Turns WebSocket successes and failures into deadlines per key and per address, or into a
 * blacklist entry that only clear() removes.
 */
#include "upstream/routing_memory.hpp"

namespace corvane {

SteadyTime now_of(const Clock& clock) { return clock ? clock() : std::chrono::steady_clock::now(); }

void RoutingMemory::on_success(const std::string& key, const std::string& ip) {
  dc_fail_until_.erase(key);
  ip_fail_until_.erase(ip);
}

WsVerdict RoutingMemory::on_failure(const std::string& key, const std::string& ip, const WsFailure& failure) {
  const auto at = now();
  if (failure.timed_out) ip_fail_until_[ip] = at + IP_FAIL_COOLDOWN;
  // all_redirects starts out true, so without redirect_seen a failure that got no answer at all
  // would blacklist the key.
  if (failure.redirect_seen && failure.all_redirects) {
    blacklist_.insert(key);
    return WsVerdict::blacklisted;
  }
  dc_fail_until_[key] = at + DC_FAIL_COOLDOWN;
  return WsVerdict::cooling;
}

void RoutingMemory::clear() {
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

std::string dc_key(int dc, bool is_media) { return std::to_string(dc) + (is_media ? "m" : ""); }

}  // namespace corvane
