// Start-up latency of corvane-proxy: wall time from spawning the binary to the last rule line of
// its banner on stderr, which is logged only after the listener is open. Each run is ended with
// SIGINT and must exit cleanly, so a start that only looks fast (a crash after the banner) fails.
//
//   corvane_exec_to_banner [--runs N] [--binary PATH]
//
// Prints one line: "exec_to_banner runs=N min_ms=.. median_ms=.. max_ms=.. cpu_median_ms=..
// faults_median=..". The last two cover the child's whole life (start and shutdown) and tell a slow
// start apart from a busy machine: wall time grows with the load, CPU time and page faults do not.
// Exits 1 when a run fails, 2 on a bad command line or when started outside the offline test world.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The banner opens, splits and closes with this rule; the third one is its last line.
constexpr std::string_view RULE = "============================================================";
constexpr int RULES_IN_BANNER = 3;
constexpr int DEFAULT_RUNS = 30;
// Generous beside the 50 ms goal: only a hung or broken binary comes near it.
constexpr auto BANNER_DEADLINE = std::chrono::seconds(10);
constexpr auto EXIT_DEADLINE = std::chrono::seconds(10);

[[noreturn]] void fail_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A port the kernel just handed out and took back; nothing else in the private namespace
// competes for it before the proxy binds it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    fail_errno("bind 127.0.0.1:0");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

enum class ReadEnd { STOPPED, END_OF_FILE, TIMED_OUT };

// Reads `fd` line by line until `stop` accepts a line, the writer closes, or `deadline` passes.
// Everything read is appended to `seen`.
template <typename Stop>
ReadEnd read_lines_until(int fd, Clock::time_point deadline, std::string& seen, Stop stop) {
  size_t line_start = seen.size();
  char buf[4096];
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ReadEnd::TIMED_OUT;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail_errno("poll");
    if (ready == 0) return ReadEnd::TIMED_OUT;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("read");
    if (n == 0) return ReadEnd::END_OF_FILE;
    seen.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = seen.find('\n', line_start)) != std::string::npos; line_start = end + 1) {
      if (stop(std::string_view(seen).substr(line_start, end - line_start))) return ReadEnd::STOPPED;
    }
  }
}

struct RunFailure : std::runtime_error {
  RunFailure(const std::string& what, const std::string& output)
      : std::runtime_error(what + "\n--- proxy stderr ---\n" + output) {}
};

struct Run {
  Clock::duration to_banner;
  std::chrono::microseconds cpu;
  long page_faults;
};

// One start: spawn, wait for the banner's last line, interrupt, reap.
Run run_once(const std::string& binary) {
  std::string port = std::to_string(free_port());
  std::vector<std::string> args = {binary, "--host", "127.0.0.1", "--port", port, "--pool-size", "0", "--no-cfproxy"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail_errno("pipe2");
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);

  // A shell starts background jobs with SIGINT ignored; the proxy must see it as a terminal would.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  auto started = Clock::now();
  int spawn_error = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) throw std::system_error(spawn_error, std::generic_category(), "posix_spawn " + binary);
  write_end.reset();

  std::string output;
  int rules = 0;
  ReadEnd banner = read_lines_until(read_end.get(), started + BANNER_DEADLINE, output, [&](std::string_view line) {
    return line.ends_with(RULE) && ++rules == RULES_IN_BANNER;
  });
  auto elapsed = Clock::now() - started;

  ::kill(pid, SIGINT);
  // Drain until the child closes stderr so its shutdown lines never block on a full pipe.
  bool closed = read_lines_until(read_end.get(), Clock::now() + EXIT_DEADLINE, output,
                                 [](std::string_view) { return false; }) == ReadEnd::END_OF_FILE;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, closed ? 0 : WNOHANG, &usage) == 0) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
    throw RunFailure("corvane-proxy did not exit within 10 s of SIGINT", output);
  }
  if (banner == ReadEnd::END_OF_FILE) throw RunFailure("corvane-proxy ended before its banner was complete", output);
  if (banner == ReadEnd::TIMED_OUT) throw RunFailure("no complete banner within 10 s", output);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw RunFailure("corvane-proxy did not exit with status 0 after SIGINT", output);
  auto cpu = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return {elapsed, cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_minflt + usage.ru_majflt};
}

double to_ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct Options {
  int runs = DEFAULT_RUNS;
  std::string binary = CORVANE_PROXY_BINARY;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (arg == "--runs") {
      options.runs = std::atoi(argv[++i]);
      if (options.runs < 1) return std::nullopt;
    } else if (arg == "--binary") {
      options.binary = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s [--runs N] [--binary PATH]\n", argv[0]);
    return 2;
  }
  // The proxy must never start on the host's network, even with pools and fallbacks off.
  const char* world = std::getenv("CORVANE_IN_TEST_WORLD");
  if (!world || std::string_view(world) != "1") {
    std::fprintf(stderr, "%s: run me inside scripts/netns-run\n", argv[0]);
    return 2;
  }

  try {
    // One start outside the count, so the figures describe a warm page cache, as every start
    // after the first one does.
    run_once(options->binary);
    std::vector<double> wall_ms, cpu_ms, faults;
    for (int i = 0; i < options->runs; ++i) {
      Run run = run_once(options->binary);
      wall_ms.push_back(to_ms(run.to_banner));
      cpu_ms.push_back(to_ms(run.cpu));
      faults.push_back(static_cast<double>(run.page_faults));
    }
    auto [min, max] = std::minmax_element(wall_ms.begin(), wall_ms.end());
    std::printf(
        "exec_to_banner runs=%zu min_ms=%.2f median_ms=%.2f max_ms=%.2f cpu_median_ms=%.2f faults_median=%.0f\n",
        wall_ms.size(), *min, median(wall_ms), *max, median(cpu_ms), median(faults));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exec_to_banner: %s\n", e.what());
    return 1;
  }
  return 0;
}
