// The concurrent mode: sessions open at once, each echoing one packet, twice.
#include <algorithm>
#include <cstdio>

#include "relay_common.hpp"

namespace corvane::bench {

int run_concurrent(const Options& options) {
  const size_t requested = options.sessions ? options.sessions : 10000;
  // Per session, this process holds the client's socket and the gateway's; the proxy the other
  // two ends. Some room is left for the listeners, logs and the loader's files.
  constexpr rlim_t SPARE_FDS = 64;
  rlim_t limit = testing::raise_fd_limit(2 * requested + SPARE_FDS);
  size_t count = requested;
  if (limit < 2 * requested + SPARE_FDS) {
    count = static_cast<size_t>((limit - SPARE_FDS) / 2);
    std::fprintf(stderr, "relay_concurrent: open-file limit %llu fits %zu sessions, not %zu\n",
                 static_cast<unsigned long long>(limit), count, requested);
  }
  testing::FakeGateway gateway;
  gateway.set_record_plaintext(false);
  auto proxy = start_proxy(options);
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
      "relay_concurrent requested=%zu sessions=%zu errors=%zu seconds=%.2f sessions_per_s=%.0f setup_p50_ms=%.1f "
      "setup_p99_ms=%.1f setup_max_ms=%.1f echo_all_again_s=%.2f gateway_connections=%zu proxy_rss_before_mib=%.1f "
      "proxy_rss_held_mib=%.1f fd_limit=%llu\n",
      requested, count, outcome.failed, seconds, static_cast<double>(count) / seconds, setup[setup.size() / 2],
      setup[setup.size() * 99 / 100], setup.back(), again_seconds, gateway_sessions, before / 1024.0, held / 1024.0,
      static_cast<unsigned long long>(limit));
  if (outcome.failed)
    std::fprintf(stderr, "relay_concurrent: %s\n%s", outcome.first_error.c_str(), proxy->tail().c_str());
  sessions.clear();
  return outcome.failed || count < requested ? 1 : 0;
}

}  // namespace corvane::bench
