/*
 * Reads the resident memory and CPU time of a process by pid, and raises the calling process's own
 * open-file limit. The two readings throw when the process cannot be read, while a limit lower
 * than wanted is returned, so callers must check it. No state is kept between calls.
 */
#include "support/process_figures.hpp"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace corvane::testing {

namespace {

std::string read_proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

}  // namespace

long rss_kib(pid_t pid) {
  const std::string text = read_proc_file(pid, "status");
  // The leading newline ties the match to the start of a line.
  const size_t at = text.find("\nVmRSS:");
  if (at == std::string::npos) throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
  // Skips the 7 characters matched; `stol` passes over the blanks and stops at the unit, so "5120
  // kB" gives 5120.
  return std::stol(text.substr(at + 7));
}

double process_cpu_seconds(pid_t pid) {
  // The process's CPU clock counts in nanoseconds. /proc/<pid>/stat counts in clock ticks of
  // 10 ms, too coarse for a figure made of stretches that each take a few hundredths of a second.
  clockid_t clock{};
  timespec used{};
  // This call returns its error number instead of setting errno.
  if (const int error = ::clock_getcpuclockid(pid, &clock); error != 0)
    throw std::system_error(error, std::generic_category(), "no CPU clock for process " + std::to_string(pid));
  if (::clock_gettime(clock, &used) != 0)
    throw std::system_error(errno, std::generic_category(), "CPU time of process " + std::to_string(pid));
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

rlim_t raise_fd_limit(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
  if (limit.rlim_max < want) {
    rlimit wider{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &wider) == 0) return want;
  }
  // Without a wider hard limit the soft one goes as far as allowed and is never lowered: soft
  // 1024, hard 4096, want 10000 gives 4096.
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(want, limit.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace corvane::testing
