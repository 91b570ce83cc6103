/*
 * Keeps the routing memory shared by the whole process, with helpers that reset it, print it, read
 * its clock and build its keys.
 */
#include "proxy/routing.hpp"

#include <chrono>

namespace corvane {

RoutingState routing;

void RoutingState::clear() {
  ws_blacklist.clear();
  dc_fail_until.clear();
  ip_fail_until.clear();
  fronting_until = 0;
}

std::string RoutingState::blacklist_text() const {
  if (ws_blacklist.empty()) return "none";
  std::string out;
  for (const auto& key : ws_blacklist) {
    if (!out.empty()) out += ", ";
    out += "DC" + key;
  }
  return out;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// dc_key(4, true) gives "4m" and dc_key(4, false) gives "4".
std::string dc_key(int dc, bool is_media) { return std::to_string(dc) + (is_media ? "m" : ""); }

}  // namespace corvane
