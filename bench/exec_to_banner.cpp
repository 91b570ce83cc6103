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
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/tcp_peer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using corvane::testing::ChildProcess;

// The banner opens, splits and closes with this rule; the third one is its last line.
constexpr std::string_view RULE = "============================================================";
constexpr int RULES_IN_BANNER = 3;
constexpr int DEFAULT_RUNS = 30;
// Generous beside the 50 ms goal: only a hung or broken binary comes near it.
constexpr auto BANNER_DEADLINE = std::chrono::seconds(10);
constexpr auto EXIT_DEADLINE = std::chrono::seconds(10);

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
  const std::string port = std::to_string(corvane::testing::free_tcp_port());
  const auto started = Clock::now();
  ChildProcess proxy(binary, {"--host", "127.0.0.1", "--port", port, "--pool-size", "0", "--no-cfproxy"});
  ::testing::AssertionResult banner = ::testing::AssertionSuccess();
  size_t at = 0;
  for (int rule = 0; rule < RULES_IN_BANNER && banner; ++rule) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(started + BANNER_DEADLINE - Clock::now());
    banner = proxy.wait_for_line(RULE, rule == 0 ? 0 : at + 1, std::max(left, std::chrono::milliseconds(0)), &at);
  }
  const auto elapsed = Clock::now() - started;

  proxy.send_signal(SIGINT);
  const std::optional<int> status = proxy.wait_exit(EXIT_DEADLINE);
  // Not reaped: still running (it is killed as `proxy` goes).
  if (!proxy.usage()) throw RunFailure("corvane-proxy did not exit within 10 s of SIGINT", proxy.stderr_text());
  if (!banner) throw std::runtime_error(std::string("no complete banner within 10 s: ") + banner.message());
  if (status != 0) throw RunFailure("corvane-proxy did not exit with status 0 after SIGINT", proxy.stderr_text());
  const rusage& usage = *proxy.usage();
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
