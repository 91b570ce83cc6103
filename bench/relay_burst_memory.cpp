// The burst_memory mode: the proxy's resident size before, during and after a burst of busy
// sessions, and how long it takes to come back near its start once they have ended.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "relay_common.hpp"

namespace corvane::bench {

namespace {

// Back "near the start": what stays above it once the freed memory is returned (fragmentation
// around live blocks, one-time costs of the first sessions).
constexpr long NEAR_START_KIB = 10 * 1024;
// How long the proxy has to come back; polled this often.
constexpr auto RETURN_LIMIT = std::chrono::seconds(60);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

// The peak resident size of process `pid` so far (VmHWM), in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
}

double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int run_burst_memory(const Options& options) {
  const size_t count = options.sessions ? options.sessions : 200;
  testing::raise_fd_limit(4 * count + 1024);
  testing::FakeGateway gateway;
  gateway.set_record_plaintext(false);
  auto proxy = start_proxy(options);
  const long start = testing::rss_kib(proxy->pid());

  // Every session at once, each echoing `--mib` MiB in bulk packets.
  const Bytes packet = make_packet(BULK_PAYLOAD, 0xB0257);
  const size_t packets = std::max<size_t>(1, static_cast<size_t>((options.mib << 20) / packet.size()));
  asio::io_context io;
  Tally outcome;
  {
    std::vector<std::unique_ptr<TcpLink>> links;
    std::vector<ObfuscatedClient> ciphers;
    std::vector<Meter> meters(count, Meter([] { return 0.0; }));
    links.reserve(count);
    ciphers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      links.push_back(std::make_unique<TcpLink>(io));
      ciphers.push_back(client_cipher());
    }
    auto tally = std::make_shared<Tally>();
    for (size_t i = 0; i < count; ++i) {
      auto& link = *links[i];
      asio::co_spawn(
          io,
          [&, i, tally]() -> asio::awaitable<void> {
            try {
              co_await bulk_transfer(link, link.connect(proxy->endpoint()), ciphers[i], packet, packets, meters[i]);
            } catch (const std::exception& e) {
              tally->fail("session " + std::to_string(i) + ": " + e.what());
            }
            ++tally->finished;
          },
          asio::detached);
    }
    io.run_for(BULK_LIMIT);
    outcome = *tally;
    if (tally->finished < count)
      outcome.fail(std::to_string(count - tally->finished) + " sessions unfinished after " +
                   std::to_string(BULK_LIMIT.count()) + " s");
  }  // every client connection closes here

  // The burst has ended once the proxy has closed every upstream connection it opened for it.
  for (size_t id = 0; id < gateway.connection_count(); ++id) {
    if (!gateway.wait_for_end(id, std::chrono::seconds(30)))
      throw std::runtime_error("the proxy still holds gateway connection " + std::to_string(id));
  }
  const long peak = peak_rss_kib(proxy->pid());
  const long ended = testing::rss_kib(proxy->pid());
  const auto ended_at = Clock::now();

  long now = ended;
  double back_s = -1;
  for (;;) {
    if (now - start <= NEAR_START_KIB) {
      back_s = seconds_since(ended_at);
      break;
    }
    if (Clock::now() - ended_at >= RETURN_LIMIT) break;
    std::this_thread::sleep_for(POLL_INTERVAL);
    now = testing::rss_kib(proxy->pid());
  }

  std::printf(
      "relay_burst_memory sessions=%zu mib_per_session=%llu errors=%zu burst_gb=%.2f rss_start_mib=%.1f "
      "rss_peak_mib=%.1f rss_end_mib=%.1f rss_last_mib=%.1f back_within_10mib_s=%.1f\n",
      count, static_cast<unsigned long long>(options.mib), outcome.failed,
      2.0 * static_cast<double>(count * packets * packet.size()) / 1e9, mib(start), mib(peak), mib(ended), mib(now),
      back_s);
  if (outcome.failed)
    std::fprintf(stderr, "relay_burst_memory: %s\n%s", outcome.first_error.c_str(), proxy->tail().c_str());
  return outcome.failed || back_s < 0 ? 1 : 0;
}

}  // namespace corvane::bench
