/*
 * Formats the counters as one line of key=value pairs, showing pool use as hits out of attempts
 * and traffic in scaled units.
 */
#include "base/stats.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace corvane {

namespace {
std::string ratio(uint64_t hits, uint64_t misses) {
  // Three hits and one miss print as "3/4"; with no attempts yet the result is "n/a".
  uint64_t total = hits + misses;
  return total == 0 ? std::string("n/a") : fmt::format("{}/{}", hits, total);
}
}  // namespace

std::string Stats::summary() const {
  // Arguments fill the placeholders by position, so both lists must change together.
  return fmt::format(
      "total={} active={} ws={} tcp_fb={} cf={} front={} bad={} masked={} err={} pool={} cf_pool={} up={} down={}",
      connections_total, connections_active, connections_ws, connections_tcp_fallback, connections_cfproxy,
      connections_fronting, connections_bad, connections_masked, ws_errors, ratio(pool_hits, pool_misses),
      ratio(cf_pool_hits, cf_pool_misses), human_bytes(static_cast<double>(bytes_up)),
      human_bytes(static_cast<double>(bytes_down)));
}

}  // namespace corvane
