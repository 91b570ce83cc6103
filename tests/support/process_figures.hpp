// Figures of running processes and the open-file limit, for the fault run and the benchmarks.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

namespace corvane::testing {

/// The resident set size (VmRSS) of process `pid`, in KiB. Throws std::runtime_error when it
/// cannot be read.
long rss_kib(pid_t pid = ::getpid());

/// User plus system CPU time that process `pid` has used so far, all its threads together, in
/// seconds. Throws std::runtime_error when it cannot be read.
double process_cpu_seconds(pid_t pid);

/// Raises this process's open-file limit to at least `want` as far as it may: the hard limit
/// too where the process is privileged, else the soft limit up to the hard one. Children started
/// afterwards inherit it. Returns the soft limit in force afterwards.
rlim_t raise_fd_limit(rlim_t want);

}  // namespace corvane::testing
