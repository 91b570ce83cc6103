// What the modes of the relay benchmark share: their options, corvane-proxy as a child process,
// the load client's plain link and cipher, bulk and small sessions, and the figures taken of
// them. Each mode lives in a file of its own (relay_<mode>.cpp); relay_bench.cpp picks one.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <time.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_tls_client.hpp"
#include "support/obfuscated_client.hpp"
#include "support/process_figures.hpp"
#include "support/test_world.hpp"

namespace corvane::bench {

using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using testing::ObfuscatedClient;

inline constexpr std::array<uint8_t, 16> SECRET{0x5e, 0x1a, 0x7c, 0x03, 0x9b, 0x44, 0xd2, 0x68,
                                                0x0f, 0xa1, 0x36, 0xc9, 0x85, 0x2e, 0x77, 0xb0};
inline constexpr const char* SECRET_HEX = "5e1a7c039b44d2680fa136c9852e77b0";
// DC 2 is routed over WebSocket to kws2.web.telegram.org, which the test world points at the
// fake gateway.
inline constexpr int DC = 2;
inline constexpr const char* GATEWAY_NAME = testing::KWS2;
// DC 1 is not in the proxy's --dc-ip list: its sessions take the direct TCP route to the DC's
// default address, where the TCP route's measurements put a plain-TCP fake gateway.
inline constexpr int TCP_DC = 1;
inline constexpr const char* TCP_DC_ADDRESS = testing::DC1_ADDRESS;
// The fake-TLS proxy's masking domain; the benchmark's sessions all verify, so it is never dialled.
inline constexpr const char* FAKE_TLS_DOMAIN = "masking.corvane.test";

// One bulk packet: 64 KiB of payload behind the intermediate transport's 4-byte length.
inline constexpr size_t BULK_PAYLOAD = 64 * 1024;
// What the proxy reads from its client per call, and so what the plain relay reads too.
inline constexpr size_t RELAY_CHUNK = 64 * 1024;
// TLS 1.3 carries at most 16 KiB of plaintext per record.
inline constexpr size_t TLS_RECORD = 16 * 1024;
// Every session of the small modes sends one packet of this many bytes and checks its echo.
inline constexpr size_t SMALL_PAYLOAD = 64;
// A bulk session moves hundreds of MiB; only a stuck one takes this long.
inline constexpr auto BULK_LIMIT = std::chrono::seconds(300);

struct Options {
  std::string mode;
  uint64_t mib = 256;
  size_t sessions = 0;
  int rounds = 3;
  std::string binary = CORVANE_PROXY_BINARY;
  std::vector<std::string> wrap;
  std::string routes = "ws,ee,tcp";
};

// The modes, one file each; each prints its one line and returns the exit status.
int run_cost(const Options& options);
int run_throughput(const Options& options);
int run_idle_memory(const Options& options);
int run_concurrent(const Options& options);
int run_pool_start(const Options& options);
int run_burst_memory(const Options& options);

// ---------------------------------------------------------------------------------------------
// Figures

double seconds_since(Clock::time_point start);
double thread_cpu_seconds(clockid_t clock);
double median(std::vector<double> v);
// "1.250,1.299,1.247": each round's ratio, for the summary line.
std::string ratio_list(const std::vector<double>& ratios);

// CPU time and wall time over measured stretches.
class Meter {
 public:
  explicit Meter(std::function<double()> cpu) : cpu_(std::move(cpu)) {}
  void start() {
    cpu_start_ = cpu_();
    wall_start_ = Clock::now();
  }
  // Adds the stretch since start(): a meter may cover several stretches.
  void stop() {
    cpu_seconds_ += cpu_() - cpu_start_;
    wall_seconds_ += seconds_since(wall_start_);
  }
  double cpu_seconds() const { return cpu_seconds_; }
  double wall_seconds() const { return wall_seconds_; }

 private:
  std::function<double()> cpu_;
  double cpu_start_ = 0;
  Clock::time_point wall_start_;
  double cpu_seconds_ = 0;
  double wall_seconds_ = 0;
};

// What a bulk mode sends in each round, each way: `count` copies of one packet of BULK_PAYLOAD
// seeded random bytes, --mib MiB in all (at least one packet).
struct BulkRound {
  BulkRound(const Options& options, uint32_t seed);
  BulkRound(Bytes packet_bytes, size_t packets) : packet(std::move(packet_bytes)), count(packets) {}
  Bytes packet;
  size_t count;
  double bytes() const { return static_cast<double>(count * packet.size()); }
  double gib() const { return bytes() / double(1 << 30); }
  // The figures of a measured round: CPU seconds per GiB, and megabytes per second of wall time.
  double cpu_per_gib(const Meter& meter) const { return meter.cpu_seconds() / gib(); }
  double mb_per_s(const Meter& meter) const { return bytes() / meter.wall_seconds() / 1e6; }
};

// Where a relay under measurement runs and where its load runs. How many bytes a relay moves per
// system call depends on how often it gets a core while its peers fill its sockets, so CPU per
// byte swings with the scheduling; with the relay alone on the last CPU and the load client and
// the gateway on the others, the proxy and the plain relay are measured under the same terms.
struct CpuPlan {
  bool pinned = false;
  cpu_set_t relay{};
  cpu_set_t load{};
};

CpuPlan plan_cpus();
// Threads and processes started afterwards by this thread inherit the set.
void pin_this_thread(const CpuPlan& plan, const cpu_set_t& set);

// ---------------------------------------------------------------------------------------------
// The proxy as a child process

// corvane-proxy on a free port of 127.0.0.1 with the Cloudflare fallback off and, unless a pool
// size is given, no pool, so that every session opens its own WebSocket to the fake gateway. The
// destructor interrupts it and gives it time to end on its own (a profiler around it writes its
// report then) before it is killed.
class ProxyProcess {
 public:
  ProxyProcess(const Options& options, int pool_size, const std::vector<std::string>& extra_args);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  void wait_for_banner(std::chrono::seconds timeout);
  pid_t pid() const { return child_.pid(); }
  tcp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), static_cast<uint16_t>(port_)}; }
  // The last lines of standard error, for failure messages.
  std::string tail();
  // The concurrent sessions the proxy's start line says its open-file limit has room for.
  size_t session_capacity();

 private:
  int port_;
  testing::ChildProcess child_;
};

// A started proxy that has logged its banner, so it accepts.
std::unique_ptr<ProxyProcess> start_proxy(const Options& options, int pool_size = 0,
                                          const std::vector<std::string>& extra_args = {});

// ---------------------------------------------------------------------------------------------
// The load client

// A Telegram client's cipher towards the proxy, keyed with the benchmark's secret, for `dc`.
ObfuscatedClient client_cipher(int dc = DC);

// An intermediate-transport packet: 4-byte little-endian length, then a seeded random payload.
Bytes make_packet(size_t payload, uint32_t seed);

// True when `data` is the plaintext found at `offset` of an endless repetition of `packet`.
bool matches_repeated(const Bytes& packet, std::span<const uint8_t> data, uint64_t offset);

// Links of the load client: `send` is one packet's bytes (one message on a WebSocket), `receive`
// the next bytes that arrived (one message's payload on a WebSocket), valid until the next call.
class TcpLink {
 public:
  explicit TcpLink(asio::io_context& io) : socket_(io), in_(RECEIVE_BUFFER) {}

  asio::awaitable<void> connect(tcp::endpoint to);
  asio::awaitable<void> send(std::span<const uint8_t> data);
  asio::awaitable<std::span<uint8_t>> receive();

 private:
  static constexpr size_t RECEIVE_BUFFER = 256 * 1024;
  tcp::socket socket_;
  Bytes in_;
};

// The load client of an ee secret: the signed hello and the server's answer when it connects,
// then every packet in application-data records of at most 16 KiB, as Telegram apps send them.
class FakeTlsLink {
 public:
  explicit FakeTlsLink(asio::io_context& io) : socket_(io), in_(RECEIVE_BUFFER) {}

  asio::awaitable<void> connect(tcp::endpoint to);
  asio::awaitable<void> send(std::span<const uint8_t> data);
  asio::awaitable<std::span<uint8_t>> receive();

 private:
  static constexpr size_t RECEIVE_BUFFER = 256 * 1024;
  tcp::socket socket_;
  Bytes in_;
  Bytes out_;
  Bytes payload_;
  testing::TlsRecordReader records_;
};

template <typename Link>
asio::awaitable<void> send_packets(Link& link, ObfuscatedClient& cipher, const Bytes& packet, size_t count) {
  Bytes buffer(packet.size());
  for (size_t i = 0; i < count; ++i) {
    std::copy(packet.begin(), packet.end(), buffer.begin());
    cipher.encrypt_in_place(buffer);
    co_await link.send(buffer);
  }
}

// Reads and checks the echo of `count` packets.
template <typename Link>
asio::awaitable<void> receive_echo(Link& link, ObfuscatedClient& cipher, const Bytes& packet, size_t count) {
  const uint64_t expected = uint64_t{count} * packet.size();
  uint64_t got = 0;
  while (got < expected) {
    auto data = co_await link.receive();
    if (data.empty()) throw std::runtime_error("the echo ended after " + std::to_string(got) + " bytes");
    if (data.size() > expected - got) throw std::runtime_error("more echo than was sent");
    cipher.decrypt_in_place(data);
    if (!matches_repeated(packet, data, got))
      throw std::runtime_error("the echo differs from what was sent, at byte " + std::to_string(got));
    got += data.size();
  }
}

// Connects the link (`connect`, its connect call), opens the stream with the init and echoes one
// packet: the route is open and warm.
template <typename Link>
asio::awaitable<void> open_bulk(Link& link, asio::awaitable<void> connect, ObfuscatedClient& cipher,
                                const Bytes& packet) {
  co_await std::move(connect);
  co_await link.send(cipher.init());
  co_await send_packets(link, cipher, packet, 1);
  co_await receive_echo(link, cipher, packet, 1);
}

// Sends `count` packets while reading their echo, a stretch `meter` covers.
template <typename Link>
asio::awaitable<void> measured_bulk(Link& link, ObfuscatedClient& cipher, const Bytes& packet, size_t count,
                                    Meter& meter) {
  using namespace asio::experimental::awaitable_operators;
  meter.start();
  co_await (send_packets(link, cipher, packet, count) && receive_echo(link, cipher, packet, count));
  meter.stop();
}

// open_bulk, then measured_bulk.
template <typename Link>
asio::awaitable<void> bulk_transfer(Link& link, asio::awaitable<void> connect, ObfuscatedClient& cipher,
                                    const Bytes& packet, size_t count, Meter& meter) {
  co_await open_bulk(link, std::move(connect), cipher, packet);
  co_await measured_bulk(link, cipher, packet, count, meter);
}

// Runs a client coroutine to its end on a loop of its own in this thread.
void run_client(asio::io_context& io, asio::awaitable<void> body, std::chrono::seconds limit);

// A bulk session kept open across measured stretches: open_bulk when made, then measured_bulk at
// each `transfer`, every stretch added to `meter()`. `Link` as for bulk_transfer.
template <typename Link>
class BulkSession {
 public:
  BulkSession(tcp::endpoint to, ObfuscatedClient cipher, const Bytes& packet, std::function<double()> cpu)
      : link_(io_), cipher_(std::move(cipher)), packet_(packet), meter_(std::move(cpu)) {
    run_client(io_, open_bulk(link_, link_.connect(to), cipher_, packet_), BULK_LIMIT);
  }

  void transfer(size_t count) {
    io_.restart();
    run_client(io_, measured_bulk(link_, cipher_, packet_, count, meter_), BULK_LIMIT);
  }
  const Meter& meter() const { return meter_; }

 private:
  asio::io_context io_;
  Link link_;
  ObfuscatedClient cipher_;
  const Bytes& packet_;
  Meter meter_;
};

// One bulk session from the load client to the proxy; the meter reads the proxy's CPU time.
// `Link` is TcpLink for a dd proxy, a fake-TLS link (hello first, records after) for an ee one.
template <typename Link>
Meter bulk_through(const ProxyProcess& proxy, const Bytes& packet, size_t count, int dc = DC) {
  BulkSession<Link> session(proxy.endpoint(), client_cipher(dc), packet,
                            [pid = proxy.pid()] { return testing::process_cpu_seconds(pid); });
  session.transfer(count);
  return session.meter();
}

// Checks what the gateway saw of session `id`: every packet, one per message, nothing amiss.
void check_gateway_session(const testing::FakeGateway& gateway, size_t id, size_t packets);

// ---------------------------------------------------------------------------------------------
// Many small sessions

struct SmallSession {
  explicit SmallSession(asio::io_context& io) : socket(io), cipher(client_cipher()) {}
  tcp::socket socket;
  ObfuscatedClient cipher;
  double setup_seconds = 0;
};

// What became of a batch of session tasks. Shared with the tasks, so a task still pending when
// its batch gave up on it finds its tally alive.
struct Tally {
  size_t finished = 0;
  size_t failed = 0;
  std::string first_error;
  void fail(std::string what) {
    if (failed++ == 0) first_error = std::move(what);
  }
};

// One small packet there and back on an open session, checked.
asio::awaitable<void> echo_small(SmallSession& session, size_t index);

// Opens `count` more sessions through the proxy, a few dozen at a time; each sends its init and,
// with `echo`, one small packet whose echo it checks. The sessions stay open.
void open_sessions(asio::io_context& io, tcp::endpoint proxy, std::vector<std::unique_ptr<SmallSession>>& sessions,
                   size_t count, bool echo, std::chrono::seconds limit, Tally& outcome);

// Sends one small packet on each open session and checks every echo, all at once.
void echo_on_all(asio::io_context& io, std::vector<std::unique_ptr<SmallSession>>& sessions, std::chrono::seconds limit,
                 Tally& outcome);

// Echoes `count` copies of `packet` on every open session (after whatever they carried before),
// `wave` sessions at a time, checking every byte.
void echo_bulk_on_all(asio::io_context& io, std::vector<std::unique_ptr<SmallSession>>& sessions, const Bytes& packet,
                      size_t count, size_t wave, std::chrono::seconds limit, Tally& outcome);

}  // namespace corvane::bench
