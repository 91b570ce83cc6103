// The concurrent mode: the proxy filled to the sessions its open-file limit has room for (at
// most 10,000), each echoing one packet, twice.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "relay_common.hpp"
#include "support/forked_peer.hpp"

namespace corvane::bench {

namespace {

// The target when the proxy has room for more: the figure the proxy is built to hold.
constexpr size_t TARGET_CAP = 10000;
// This process's own descriptors besides one per session: the standard streams, the pipes to
// the gateway and the proxy, the loop's own, the loader's files.
constexpr rlim_t SPARE_FDS = 64;

// The fake gateway in a process of its own, so that its end of every upstream connection counts
// against its open-file limit, not against this process's: this one then needs one descriptor
// per session, as the proxy's ceiling assumes of a client.
class GatewayProcess {
 public:
  // Forks; call it before any thread exists.
  GatewayProcess() : peer_(serve) {}

  size_t connection_count() {
    peer_.send("count");
    auto answer = peer_.read_line();
    if (!answer) throw std::runtime_error("the gateway process is gone");
    return std::stoul(*answer);
  }

 private:
  // The child: serves until its parent closes the pipe, answering each "count" with the number
  // of connections so far.
  static int serve(int commands, int answers) {
    testing::FakeGateway gateway;
    gateway.set_record_plaintext(false);
    testing::write_line(answers, "ready");
    FILE* in = ::fdopen(commands, "r");
    while (testing::read_line(in)) testing::write_line(answers, std::to_string(gateway.connection_count()));
    return 0;
  }

  testing::ForkedPeer peer_;
};

}  // namespace

int run_concurrent(const Options& options) {
  // Raised first, so the gateway process inherits the limit: it holds one descriptor per session.
  const rlim_t limit = testing::raise_fd_limit(RLIM_INFINITY);
  GatewayProcess gateway;
  auto proxy = start_proxy(options);
  const size_t ceiling = proxy->session_capacity();
  // Asked for, or what the proxy has room for up to the cap.
  const size_t target = options.sessions ? options.sessions : std::min(ceiling, TARGET_CAP);
  size_t count = target;
  if (limit < count + SPARE_FDS) {
    count = static_cast<size_t>(limit - SPARE_FDS);
    std::fprintf(stderr, "relay_concurrent: this process's open-file limit %llu fits %zu sessions, not %zu\n",
                 static_cast<unsigned long long>(limit), count, target);
  }
  long before = testing::rss_kib(proxy->pid());
  asio::io_context io;
  std::vector<std::unique_ptr<SmallSession>> sessions;
  Tally outcome;

  auto started = Clock::now();
  open_sessions(io, proxy->endpoint(), sessions, count, true, std::chrono::seconds(600), outcome);
  double seconds = seconds_since(started);
  if (sessions.empty()) throw std::runtime_error("no session fits the open-file limit");
  std::vector<double> setup;
  for (const auto& s : sessions) setup.push_back(s->setup_seconds * 1e3);
  std::sort(setup.begin(), setup.end());
  long held = testing::rss_kib(proxy->pid());
  size_t gateway_sessions = gateway.connection_count();

  // All of them at once, once more: every session is still open and still relays.
  auto again = Clock::now();
  echo_on_all(io, sessions, std::chrono::seconds(120), outcome);
  double again_seconds = seconds_since(again);

  std::printf(
      "relay_concurrent requested=%zu ceiling=%zu sessions=%zu errors=%zu seconds=%.2f sessions_per_s=%.0f "
      "setup_p50_ms=%.1f setup_p99_ms=%.1f setup_max_ms=%.1f echo_all_again_s=%.2f gateway_connections=%zu "
      "proxy_rss_before_mib=%.1f proxy_rss_held_mib=%.1f fd_limit=%llu\n",
      target, ceiling, count, outcome.failed, seconds, static_cast<double>(count) / seconds, setup[setup.size() / 2],
      setup[setup.size() * 99 / 100], setup.back(), again_seconds, gateway_sessions, before / 1024.0, held / 1024.0,
      static_cast<unsigned long long>(limit));
  if (outcome.failed)
    std::fprintf(stderr, "relay_concurrent: %s\n%s", outcome.first_error.c_str(), proxy->tail().c_str());
  sessions.clear();
  return outcome.failed || count < target ? 1 : 0;
}

}  // namespace corvane::bench
