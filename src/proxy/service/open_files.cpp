#include "service/open_files.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

#include "protocol/transport.hpp"
#include "upstream/ws_pool.hpp"

namespace corvane {

namespace {

// Descriptors that come and go beside the sessions: a second log file during rotation (1), the
// domain refresh's HTTPS fetch with its resolver and wake-up pair (4), a trust-store file at the
// first TLS connect (1), a /proc read for a debug line (1), and one spare.
constexpr size_t TRANSIENT_DESCRIPTORS = 8;

}  // namespace

size_t run_descriptor_reserve(const ProxySettings& settings) {
  const size_t per_key = static_cast<size_t>(std::max(0, settings.pool_size));
  // Gateway keys: each redirected DC, media and not. Worker keys: each Worker domain with each
  // DC it may forward to.
  const size_t gateway = std::min(per_key * 2 * settings.dc_redirects.size(), POOLED_CONNECTIONS_MAX);
  const size_t workers =
      std::min(per_key * settings.cfproxy_worker_domains.size() * DC_DEFAULT_IPS.size(), POOLED_CONNECTIONS_MAX);
  // Twice: a refill opens replacements while aged connections it dropped still close.
  return 2 * (gateway + workers) + TRANSIENT_DESCRIPTORS;
}

SessionCapacity session_capacity(uint64_t limit, size_t open_at_start, const ProxySettings& settings) {
  SessionCapacity capacity;
  capacity.limit = limit;
  capacity.reserved = open_at_start + run_descriptor_reserve(settings);
  if (limit > capacity.reserved)
    capacity.sessions = static_cast<size_t>((limit - capacity.reserved) / DESCRIPTORS_PER_SESSION);
  return capacity;
}

uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

size_t open_descriptor_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The listing's own descriptor is among them.
  return count > 0 ? count - 1 : 0;
}

}  // namespace corvane
