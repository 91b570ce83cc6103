// Traffic counters.
#pragma once

#include <cstdint>
#include <string>

namespace corvane {

/// Counters of the proxy. The record of a run is changed and read on the run's event-loop
/// thread only, so they are plain integers; its owner (the service) keeps one record across its
/// runs, so a restart keeps counting.
struct Stats {
  uint64_t connections_total = 0;
  int64_t connections_active = 0;
  uint64_t connections_ws = 0;
  uint64_t connections_tcp_fallback = 0;
  uint64_t connections_cfproxy = 0;
  uint64_t connections_fronting = 0;
  uint64_t connections_bad = 0;
  uint64_t connections_masked = 0;
  uint64_t ws_errors = 0;
  uint64_t bytes_up = 0;
  uint64_t bytes_down = 0;
  uint64_t pool_hits = 0;
  uint64_t pool_misses = 0;
  uint64_t cf_pool_hits = 0;
  uint64_t cf_pool_misses = 0;

  /// "total=0 active=0 ... pool=3/4 cf_pool=n/a up=0.0B down=0.0B".
  std::string summary() const;
};

}  // namespace corvane
