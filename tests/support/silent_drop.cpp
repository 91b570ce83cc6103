#include "support/silent_drop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace corvane::testing {
namespace {

// One change of the routes at a time, so a drop and a restore of one address never interleave.
std::mutex routes_mutex;
// The source address of a dropped address's local route, when it had one, for its restore.
std::map<std::string, std::string> dropped_sources;

struct IpRun {
  int status;
  std::string output;  // standard output and error together
};

// Runs `ip ARGS...` and collects what it prints.
IpRun run_ip(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("silent drop: pipe: " + std::string(strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::vector<std::string> argv_text{"ip"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The world is made by root with iproute2; sbin may be missing from a test's PATH.
  const char* program = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("silent drop: cannot start " + std::string(program) + ": " + strerror(spawned));
  }
  IpRun run{-1, {}};
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      if (run.output.size() < 16 * 1024) run.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string ip_checked(const std::vector<std::string>& args) {
  auto run = run_ip(args);
  if (run.status != 0) {
    std::string command = "ip";
    for (const auto& a : args) command += " " + a;
    throw std::runtime_error("silent drop: '" + command + "' failed: " + run.output);
  }
  return run.output;
}

// Refuses anything that could touch a real network: only inside scripts/netns-run, which made the
// sink, and only for an IPv4 address that is not always local.
std::string checked_host(const std::string& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
    throw std::invalid_argument("silent drop: not an IPv4 address: '" + address + "'");
  if ((ntohl(parsed.s_addr) >> 24) == 127)
    throw std::invalid_argument("silent drop: " + address + " is in 127/8, which is always local");
  const char* in_world = std::getenv("CORVANE_IN_TEST_WORLD");
  // By index, not /sys: the namespace's own links, whatever sysfs shows.
  if (!in_world || std::string(in_world) != "1" || ::if_nametoindex(DROP_DEVICE) == 0)
    throw std::runtime_error("silent drop: no drop sink here; run under scripts/netns-run");
  return address + "/32";
}

// The preferred source of `host`'s local route ("src A.B.C.D"), empty when it has none.
std::string local_source(const std::string& host) {
  const auto route = ip_checked({"-4", "route", "show", "table", "local", "exact", host});
  const auto at = route.find(" src ");
  if (at == std::string::npos) return {};
  const auto from = at + 5;
  return route.substr(from, route.find_first_of(" \n", from) - from);
}

void drop_locked(const std::string& address) {
  const auto host = checked_host(address);
  // The route first: the moment the address leaves lo, its packets already go to the sink.
  ip_checked({"-4", "route", "replace", host, "via", DROP_SINK, "dev", DROP_DEVICE});
  if (!ip_checked({"-4", "-o", "addr", "show", "dev", "lo", "to", host}).empty()) {
    if (auto source = local_source(host); !source.empty()) dropped_sources[address] = source;
    ip_checked({"-4", "addr", "del", host, "dev", "lo"});
  }
  // A local route given a source of its own outlives its address: it would keep the address local.
  if (!ip_checked({"-4", "route", "show", "table", "local", "exact", host}).empty())
    ip_checked({"-4", "route", "del", "local", host, "table", "local"});
  if (ip_checked({"-4", "route", "get", address}).find(std::string("via ") + DROP_SINK) == std::string::npos)
    throw std::runtime_error("silent drop: " + address + " still does not go to the sink");
}

void restore_locked(const std::string& address) {
  const auto host = checked_host(address);
  // Local addresses win over the main table's routes, so the address answers from here on.
  ip_checked({"-4", "addr", "replace", host, "dev", "lo"});
  if (auto source = dropped_sources.find(address); source != dropped_sources.end()) {
    ip_checked({"-4", "route", "replace", "local", host, "dev", "lo", "table", "local", "src", source->second});
    dropped_sources.erase(source);
  }
  if (!ip_checked({"-4", "route", "show", "exact", host}).empty()) ip_checked({"-4", "route", "del", host});
}

}  // namespace

void silently_drop(const std::string& address) {
  std::lock_guard lock(routes_mutex);
  drop_locked(address);
}

void restore(const std::string& address) {
  std::lock_guard lock(routes_mutex);
  restore_locked(address);
}

void change_network() {
  const auto gateway = checked_host(GATEWAY_ADDRESS);
  std::lock_guard lock(routes_mutex);
  // While the gateway is dropped its route's source waits for the restore.
  auto pending = dropped_sources.find(GATEWAY_ADDRESS);
  const std::string current = pending != dropped_sources.end() ? pending->second : local_source(gateway);
  const std::string next = current == NETWORK_ADDRESSES[0] ? NETWORK_ADDRESSES[1] : NETWORK_ADDRESSES[0];
  restore_locked(next);
  if (pending != dropped_sources.end())
    pending->second = next;
  else
    ip_checked({"-4", "route", "replace", "local", gateway, "dev", "lo", "table", "local", "src", next});
  if (!current.empty()) drop_locked(current);
}

bool is_dropped(const std::string& address) {
  checked_host(address);
  std::lock_guard lock(routes_mutex);
  return ip_checked({"-4", "route", "get", address}).find(std::string("via ") + DROP_SINK) != std::string::npos;
}

ScopedDrop::ScopedDrop(std::string address) : address_(std::move(address)) {
  silently_drop(address_);
}

ScopedDrop::~ScopedDrop() {
  if (!dropped_) return;
  try {
    testing::restore(address_);
  } catch (...) {
    // A destructor cannot report it; the world ends with the run anyway.
  }
}

void ScopedDrop::restore() {
  if (!dropped_) return;
  testing::restore(address_);
  dropped_ = false;
}

}  // namespace corvane::testing
