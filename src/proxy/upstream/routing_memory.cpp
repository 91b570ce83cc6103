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

void RoutingMemory::clear() {
  blacklist_.clear();
  dc_fail_until_.clear();
  ip_fail_until_.clear();
  fronting_until_ = {};
}

std::string RoutingMemory::blacklist_text() const {
  if (blacklist_.empty()) return "none";
  std::string out;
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
