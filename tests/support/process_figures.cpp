/*
 * Takes another process's memory and CPU figures from the text of /proc and raises this process's
 * own open-file limit. Both figure functions load a whole file through one helper and pick their
 * number out of it, so a call gives a fresh snapshot and nothing is kept in between. The limit
 * function stands apart and works on getrlimit and setrlimit alone.
 */
#include "support/process_figures.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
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
  // The leading newline ties the match to the start of a line. The 7 below is the length of
  // "\nVmRSS:"; stol then skips the blanks and stops at the unit.
  const size_t at = text.find("\nVmRSS:");
  if (at == std::string::npos) throw std::runtime_error("no VmRSS for process " + std::to_string(pid));
  return std::stol(text.substr(at + 7));
}

double process_cpu_seconds(pid_t pid) {
  const std::string text = read_proc_file(pid, "stat");
  // The command name may hold spaces and parentheses: the fields after it start past its last
  // ')', with field 3 (the state); utime and stime are fields 14 and 15.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot parse /proc/" + std::to_string(pid) + "/stat");
  // Skipping two characters passes the ')' and the space after it, so the first word extracted is
  // field 3.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  // Both counts are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks give 3.0
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

rlim_t raise_fd_limit(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::system_error(errno, std::generic_category(), "getrlimit");
  // Raising the hard limit takes privilege; when it is refused, the code below settles for the
  // hard limit as it stands.
  if (limit.rlim_max < want) {
    rlimit wider{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &wider) == 0) return want;
  }
  // The outer max keeps a soft limit that is already higher. With soft 1024, hard 4096 and want
  // 8192 the result is 4096; with soft 4096 and want 1024 it stays 4096.
  limit.rlim_cur = std::max(limit.rlim_cur, std::min(want, limit.rlim_max));
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

}  // namespace corvane::testing
