// How many sessions a run can hold within the process's open-file limit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/settings.hpp"

namespace corvane {

/// Descriptors each session holds while it relays: its client's connection and its upstream.
inline constexpr size_t DESCRIPTORS_PER_SESSION = 2;

/// What the run may open besides its sessions, at most, beyond what was open when it started:
/// the idle pools (`pool_size` per gateway key, media and not, of every DC the settings send to
/// a gateway, and per Worker domain and DC, each pool at most POOLED_CONNECTIONS_MAX), as many again while aged pooled
/// connections close beside their replacements, and a few that come and go (a log file's rotation, the domain refresh's
/// fetch, the trust store read at the first TLS connect).
size_t run_descriptor_reserve(const ProxySettings& settings);

/// The open-file budget of a run, as its start line states it.
struct SessionCapacity {
  uint64_t limit = 0;   // the soft open-file limit in force
  size_t reserved = 0;  // open at the start plus run_descriptor_reserve
  size_t sessions = 0;  // concurrent sessions that fit in the rest
};

/// How many concurrent sessions fit in `limit` descriptors when `open_at_start` are already open
/// (standard streams, the log file, the event loop's own, the listening sockets, whatever the
/// program around the core holds) and the run needs run_descriptor_reserve(settings) more.
/// None when the reserve alone reaches the limit.
SessionCapacity session_capacity(uint64_t limit, size_t open_at_start, const ProxySettings& settings);

/// Raises the soft open-file limit to the hard one, which every program may do, so that sessions
/// fill whatever the system allows. Returns the soft limit in force afterwards (unchanged when
/// the system refuses). Process-wide; any thread.
uint64_t raise_open_file_limit();

/// The descriptors this process has open now (/proc/self/fd), 0 when they cannot be listed.
size_t open_descriptor_count();

}  // namespace corvane
