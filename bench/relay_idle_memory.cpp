// The idle_memory mode: the proxy's resident growth per idle WebSocket session, first for sessions
// that never carried traffic, then for the same sessions once each has echoed 1 MiB.
#include <cstdio>
#include <thread>

#include "relay_common.hpp"

namespace corvane::bench {

// How long the sessions idle before each measurement, as a user's do between bursts: long enough
// for the proxy to notice that no byte moves any more (it checks every 1.5 s) and give the
// memory the burst freed back.
constexpr auto QUIET = std::chrono::seconds(4);

int run_idle_memory(const Options& options) {
  const size_t count = options.sessions ? options.sessions : 1000;
  testing::raise_fd_limit(4 * count + 1024);
  testing::FakeGateway gateway;
  auto proxy = start_proxy(options);
  asio::io_context io;
  std::vector<std::unique_ptr<SmallSession>> sessions;
  Tally outcome;

  // A few sessions opened and closed first, so one-time costs (the trust store, the first
  // buffers) are in the baseline rather than spread over the sessions.
  constexpr size_t WARM_UP = 4;
  open_sessions(io, proxy->endpoint(), sessions, WARM_UP, true, std::chrono::seconds(30), outcome);
  sessions.clear();
  for (size_t id = 0; id < WARM_UP; ++id) {
    if (!gateway.wait_for_end(id, std::chrono::seconds(10))) throw std::runtime_error("warm-up session still open");
  }
  std::this_thread::sleep_for(QUIET);
  long before = testing::rss_kib(proxy->pid());

  open_sessions(io, proxy->endpoint(), sessions, count, false, std::chrono::seconds(120), outcome);
  if (!gateway.wait_for_sessions(WARM_UP + count, std::chrono::seconds(60)))
    throw std::runtime_error("not every relay init reached the gateway");
  std::this_thread::sleep_for(QUIET);
  long idle = testing::rss_kib(proxy->pid());

  // The same sessions once each has carried 1 MiB there and back in 64 KiB packets, a wave of
  // them at a time as a busy client's sessions would, then idles again.
  constexpr size_t ECHO_PACKETS = 16;
  constexpr size_t ECHO_WAVE = 100;
  const Bytes packet = make_packet(BULK_PAYLOAD, 7);
  echo_bulk_on_all(io, sessions, packet, ECHO_PACKETS, ECHO_WAVE, std::chrono::seconds(120), outcome);
  std::this_thread::sleep_for(QUIET);
  long after_echo = testing::rss_kib(proxy->pid());

  std::printf(
      "relay_idle_memory sessions=%zu errors=%zu rss_before_kib=%ld rss_idle_kib=%ld per_session_kib=%.2f "
      "rss_after_echo_kib=%ld per_session_after_echo_kib=%.2f\n",
      count, outcome.failed, before, idle, static_cast<double>(idle - before) / static_cast<double>(count), after_echo,
      static_cast<double>(after_echo - before) / static_cast<double>(count));
  if (outcome.failed) std::fprintf(stderr, "relay_idle_memory: %s\n", outcome.first_error.c_str());
  sessions.clear();
  return outcome.failed ? 1 : 0;
}

}  // namespace corvane::bench
