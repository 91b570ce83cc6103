// Route figures in a world where routes vanish: corvane-proxy runs as a child process, the fake
// gateways, Worker and DC run on threads of this process, and addresses of the test world are
// dropped silently (support/silent_drop.hpp: no answer, no reset) while sessions run. Each
// scenario prints one line of key=value pairs on stdout; times are seconds from a session's
// start (its connect to the proxy) to the echo of its first packet, or to its end.
//
//   corvane_routes_bench SCENARIO [--binary PATH] [--fault drop|hang|refuse] [--fault-seconds N]
//
//   dropped_chain  the Worker and three proxied domains dropped, DC 3 over TCP working: the
//                  first DC 3 session, two later ones one after the other, then 20 at once
//   gateway_fault  the gateway (DCs 2 and 4) dropped, hanging after TLS, or refusing (--fault,
//                  default drop) for --fault-seconds (default 10) with the pool warm, 20 sessions
//                  in flight (a packet every second) and a new session every second meanwhile,
//                  the user's Worker working; at the fault's end 200 sessions at once, 10 s after
//                  it 20 more, and one a second for 45 s to see which route they take. `wifi` is
//                  a change of network: every connection open to the gateway (the pool's, the
//                  sessions in flight) loses its packets for good, new ones work at once; the
//                  fault ends when it happens
//   resolver       the name server dropped (every query unanswered), a Worker and a proxied
//                  domain that the hosts file lacks, DC 3 over TCP working, no pool: one DC 3
//                  session, then 10 at once beside one DC 2 session (the gateway is dialled by
//                  address, so only waiting behind other lookups could slow it)
//   long_path      a round trip of --rtt-ms (default 300) in the kernel's path to DC 1's
//                  address (a TUN device that hands every packet back after half of it): one
//                  bulk session (--mib each way, default 32) over the proxy's TCP route against a
//                  plain connection to the same DC, and one through a proxy with --buf-kb 512
//
// --binary measures another build. Exits 1 when the scenario cannot run, 2 on a bad command line
// or outside the offline test world. The figures are printed whatever they are; scripts/bench
// compares them with their goals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net.hpp"
#include "support/child_process.hpp"
#include "support/fake_gateway.hpp"
#include "support/obfuscated_client.hpp"
#include "support/silent_drop.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_world.hpp"

namespace corvane::bench {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeGateway;
using testing::GatewayMode;

constexpr std::array<uint8_t, 16> SECRET{0x71, 0x0c, 0xe4, 0x2b, 0x93, 0x5f, 0xa6, 0x18,
                                         0xd0, 0x3e, 0x87, 0x49, 0xb5, 0x62, 0x1a, 0xcf};
constexpr const char* SECRET_HEX = "710ce42b935fa618d03e8749b5621acf";
constexpr const char* DC3_ADDRESS = testing::DC3_ADDRESS;
// DC 1 is not in the default --dc-ip: without Cloudflare its sessions go straight to TCP.
constexpr int TCP_DC = 1;
constexpr const char* TCP_DC_ADDRESS = testing::DC1_ADDRESS;
constexpr size_t PAYLOAD = 64;
// Longer than any route search the proxy could make on purpose: a session still waiting then
// counts as hung.
constexpr auto SESSION_LIMIT = seconds(120);

struct Options {
  std::string scenario;
  std::string binary = CORVANE_PROXY_BINARY;
  std::string fault = "drop";
  int fault_seconds = 10;
  int rtt_ms = 300;
  size_t mib = 32;
};

double since(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration<double>(to - from).count();
}

// ---------------------------------------------------------------------------------------------
// The proxy

class Proxy {
 public:
  Proxy(const Options& options, std::vector<std::string> extra)
      : port_(testing::free_tcp_port()), child_(testing::start_proxy(args(std::move(extra)), {}, options.binary)) {
    // The banner's last rule line is logged once the listener is open.
    size_t at = 0;
    for (int rule = 0; rule < 3; ++rule)
      if (!child_.wait_for_line(std::string(60, '='), rule == 0 ? 0 : at + 1, seconds(10), &at))
        throw std::runtime_error("corvane-proxy did not start:\n" + child_.tail(20));
  }
  ~Proxy() {
    child_.send_signal(SIGINT);
    child_.wait_exit(seconds(20));
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }
  size_t count_lines(std::string_view needle) {
    auto lines = child_.lines();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != l.npos; }));
  }

 private:
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all{"--host", "127.0.0.1", "--port", std::to_string(port_), "--secret", SECRET_HEX};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  int port_;
  testing::ChildProcess child_;
};

// ---------------------------------------------------------------------------------------------
// Clients: one event loop on a thread of its own; every session is a task on it.

enum class End { echo, closed, hung };

struct Shot {
  End end = End::hung;
  double seconds = 0;  // from the session's start to its echo or end
  Clock::time_point started{};
};

Bytes packet_for(uint32_t seed) {
  Bytes packet(4 + PAYLOAD);
  packet[0] = static_cast<uint8_t>(PAYLOAD);
  std::mt19937 rng(seed);
  for (size_t i = 4; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(rng());
  return packet;
}

// One packet there and back on an open session; throws when the echo is wrong.
asio::awaitable<void> echo_once(tcp::socket& socket, testing::ObfuscatedClient& client, uint32_t seed,
                                Clock::duration limit) {
  const Bytes packet = packet_for(seed);
  const Bytes wire = client.encrypt(packet);
  co_await within(asio::async_write(socket, asio::buffer(wire), asio::use_awaitable), limit);
  Bytes echo(packet.size());
  co_await within(asio::async_read(socket, asio::buffer(echo), asio::use_awaitable), limit);
  if (client.decrypt(echo) != packet) throw std::logic_error("the echo differs from the packet");
}

class Clients {
 public:
  Clients() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Clients() {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A session that connects, sends its init and one packet, and waits for the echo or its end.
  std::shared_future<Shot> start(uint16_t port, int dc, Clock::duration limit = SESSION_LIMIT) {
    auto promise = std::make_shared<std::promise<Shot>>();
    auto future = promise->get_future().share();
    const auto seed = static_cast<uint32_t>(next_seed_++);
    asio::co_spawn(
        io_,
        [port, dc, limit, seed, promise]() -> asio::awaitable<void> {
          Shot shot;
          shot.started = Clock::now();
          tcp::socket socket(co_await asio::this_coro::executor);
          try {
            co_await within(socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable), limit);
            testing::ObfuscatedClient client(SECRET, dc, false, testing::Transport::intermediate);
            co_await within(asio::async_write(socket, asio::buffer(client.init()), asio::use_awaitable), limit);
            co_await echo_once(socket, client, seed, limit - (Clock::now() - shot.started));
            shot.end = End::echo;
          } catch (const TimeoutError&) {
            shot.end = End::hung;
          } catch (const std::system_error&) {
            shot.end = End::closed;
          } catch (const std::exception&) {
            shot.end = End::closed;
          }
          shot.seconds = since(shot.started);
          promise->set_value(shot);
        },
        asio::detached);
    return future;
  }

  // A session in flight: its init, then one packet every second, each waiting for its echo,
  // until `stop` is set or the session ends. Records when each echo came and the longest wait.
  struct Chatty {
    std::mutex mutex;
    std::vector<Clock::time_point> echoes;
    std::optional<Clock::time_point> ended;  // the proxy closed it (or its echo was wrong)
    double longest_wait = 0;                 // from a packet sent to its echo, or to the end
  };

  std::shared_ptr<Chatty> start_chatty(uint16_t port, int dc, std::shared_ptr<std::atomic<bool>> stop) {
    auto state = std::make_shared<Chatty>();
    const auto seed = static_cast<uint32_t>(next_seed_++);
    asio::co_spawn(
        io_,
        [port, dc, stop, state, seed]() -> asio::awaitable<void> {
          tcp::socket socket(co_await asio::this_coro::executor);
          testing::ObfuscatedClient client(SECRET, dc, false, testing::Transport::intermediate);
          asio::steady_timer pause(co_await asio::this_coro::executor);
          auto sent = Clock::now();
          try {
            co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
            co_await asio::async_write(socket, asio::buffer(client.init()), asio::use_awaitable);
            for (uint32_t i = 0; !*stop; ++i) {
              sent = Clock::now();
              try {
                co_await echo_once(socket, client, seed + i, SESSION_LIMIT);
              } catch (const TimeoutError&) {
                // Neither an echo nor a close: hung.
                std::lock_guard lock(state->mutex);
                state->longest_wait = std::max(state->longest_wait, since(sent));
                co_return;
              }
              {
                std::lock_guard lock(state->mutex);
                state->echoes.push_back(Clock::now());
                state->longest_wait = std::max(state->longest_wait, since(sent));
              }
              pause.expires_after(seconds(1));
              co_await pause.async_wait(use_tuple);
            }
          } catch (const std::exception&) {
            std::lock_guard lock(state->mutex);
            state->ended = Clock::now();
            state->longest_wait = std::max(state->longest_wait, since(sent));
          }
          asio::error_code ignored;
          socket.close(ignored);
        },
        asio::detached);
    return state;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<uint32_t> next_seed_{1};
};

struct Group {
  size_t count = 0;
  size_t echoed = 0;
  size_t closed = 0;
  size_t hung = 0;
  double max_s = 0;
  double median_s = 0;
};

Group collect(std::vector<std::shared_future<Shot>>& shots) {
  Group g;
  std::vector<double> times;
  for (auto& f : shots) {
    const Shot shot = f.get();
    ++g.count;
    if (shot.end == End::echo) ++g.echoed;
    if (shot.end == End::closed) ++g.closed;
    if (shot.end == End::hung) ++g.hung;
    times.push_back(shot.seconds);
    g.max_s = std::max(g.max_s, shot.seconds);
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    g.median_s = times[times.size() / 2];
  }
  return g;
}

// "<key>_n=20 <key>_echo=20 <key>_closed=0 <key>_hung=0 <key>_max_s=.. <key>_median_s=.."
std::string figures(const std::string& key, const Group& g) {
  char text[256];
  std::snprintf(text, sizeof text, "%s_n=%zu %s_echo=%zu %s_closed=%zu %s_hung=%zu %s_max_s=%.2f %s_median_s=%.2f",
                key.c_str(), g.count, key.c_str(), g.echoed, key.c_str(), g.closed, key.c_str(), g.hung, key.c_str(),
                g.max_s, key.c_str(), g.median_s);
  return text;
}

void sleep_until(Clock::time_point at) {
  std::this_thread::sleep_until(at);
}

// ---------------------------------------------------------------------------------------------
// dropped_chain

int run_dropped_chain(const Options& options) {
  FakeGateway gateway;  // the pools of DCs 2 and 4 fill from it, out of the way of DC 3
  gateway.set_record_plaintext(false);
  auto dc3 = FakeGateway::tcp(DC3_ADDRESS);
  dc3->set_record_plaintext(false);
  testing::ScopedDrop worker(testing::WORKER_ADDRESS);
  testing::ScopedDrop proxied(testing::CF_PROXY_ADDRESS);
  const auto started = Clock::now();
  Proxy proxy(options, {"--cfproxy-worker-domain", testing::WORKER_A, "--cfproxy-domain", testing::CFA,
                        "--cfproxy-domain", testing::CFB, "--cfproxy-domain", testing::CFC});
  Clients clients;

  std::vector<std::shared_future<Shot>> first{clients.start(proxy.port(), 3)};
  Group g_first = collect(first);
  std::vector<std::shared_future<Shot>> later;
  for (int i = 0; i < 2; ++i) {
    std::vector<std::shared_future<Shot>> one{clients.start(proxy.port(), 3)};
    collect(one);
    later.push_back(one[0]);
  }
  Group g_later = collect(later);
  std::vector<std::shared_future<Shot>> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(clients.start(proxy.port(), 3));
  Group g_burst = collect(burst);
  std::printf("routes_dropped_chain %s %s %s run_s=%.0f\n", figures("first", g_first).c_str(),
              figures("later", g_later).c_str(), figures("burst", g_burst).c_str(), since(started));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// gateway_fault

int run_gateway_fault(const Options& options) {
  const auto fault_length = seconds(options.fault_seconds);
  auto gateway = std::make_unique<FakeGateway>();
  gateway->set_record_plaintext(false);
  FakeGateway worker(testing::WORKER_ADDRESS);
  worker.set_default_mode(GatewayMode::worker);
  worker.set_record_plaintext(false);
  const auto run_started = Clock::now();
  Proxy proxy(options, {"--no-cfproxy", "--cfproxy-worker-domain", testing::WORKER_A});
  Clients clients;
  const auto dc_of = [](size_t i) { return i % 2 ? 4 : 2; };

  // The pools fill (one of each DC's connections is taken at once and refilled).
  std::this_thread::sleep_for(seconds(3));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<Clients::Chatty>> in_flight;
  for (size_t i = 0; i < 20; ++i) in_flight.push_back(clients.start_chatty(proxy.port(), dc_of(i), stop));
  std::this_thread::sleep_for(seconds(3));

  const auto fault_start = Clock::now();
  if (options.fault == "drop") testing::silently_drop(testing::GATEWAY_ADDRESS);
  if (options.fault == "hang") gateway->set_default_mode(GatewayMode::hang);
  if (options.fault == "refuse") gateway.reset();
  // A change of network is over when it happens: the old connections are gone for good.
  if (options.fault == "wifi") testing::change_network();
  std::vector<std::shared_future<Shot>> during;
  for (size_t i = 0; options.fault != "wifi" && Clock::now() < fault_start + fault_length; ++i) {
    during.push_back(clients.start(proxy.port(), dc_of(i)));
    sleep_until(fault_start + seconds(static_cast<long>(i) + 1));
  }
  const auto fault_end = Clock::now();
  if (options.fault == "drop") testing::restore(testing::GATEWAY_ADDRESS);
  if (options.fault == "hang") gateway->set_default_mode(GatewayMode::echo);
  if (options.fault == "refuse") {
    gateway = std::make_unique<FakeGateway>();
    gateway->set_record_plaintext(false);
  }

  std::vector<std::shared_future<Shot>> burst;
  for (size_t i = 0; i < 200; ++i) burst.push_back(clients.start(proxy.port(), dc_of(i), seconds(60)));
  std::vector<std::shared_future<Shot>> after_10s;
  std::vector<std::shared_future<Shot>> probes;
  for (int s = 0; s < 45; ++s) {
    sleep_until(fault_end + seconds(s));
    if (s == 10)
      for (size_t i = 0; i < 20; ++i) after_10s.push_back(clients.start(proxy.port(), dc_of(i), seconds(30)));
    probes.push_back(clients.start(proxy.port(), dc_of(static_cast<size_t>(s)), seconds(30)));
  }
  Group g_during = collect(during);
  Group g_burst = collect(burst);
  Group g_after = collect(after_10s);
  Group g_probes = collect(probes);
  // In-flight sessions have had 45 s since the fault's end: each has resumed (an echo after it),
  // been closed, or neither.
  size_t resumed = 0, closed = 0, stuck = 0;
  double longest_wait = 0, settled_s = 0;
  for (auto& chatty : in_flight) {
    std::lock_guard lock(chatty->mutex);
    longest_wait = std::max(longest_wait, chatty->longest_wait);
    auto back = std::find_if(chatty->echoes.begin(), chatty->echoes.end(), [&](auto t) { return t >= fault_end; });
    if (chatty->ended && (back == chatty->echoes.end() || *chatty->ended < *back)) {
      ++closed;
      settled_s = std::max(settled_s, std::max(0.0, since(fault_end, *chatty->ended)));
    } else if (back != chatty->echoes.end()) {
      ++resumed;
      settled_s = std::max(settled_s, since(fault_end, *back));
    } else {
      ++stuck;
      // A session that neither got an echo nor a close is still waiting: count it all.
      settled_s = std::max(settled_s, since(fault_end));
    }
  }
  stop->store(true);
  // The longest any session waited without data or a close: in flight, or started during the
  // fault or after it (a session still waiting when its limit ends waited that long at least).
  for (const auto* g : {&g_during, &g_burst, &g_after, &g_probes}) longest_wait = std::max(longest_wait, g->max_s);

  // When the gateway carried a session again, and which route the sessions of the last 15 s took.
  double gateway_back_s = -1;
  size_t late_gateway = 0, late_worker = 0;
  const auto late_from = fault_end + seconds(30);
  for (const auto& session : gateway->relay_sessions()) {
    if (session.init_at < fault_end) continue;
    const double at = since(fault_end, session.init_at);
    if (gateway_back_s < 0 || at < gateway_back_s) gateway_back_s = at;
    if (session.init_at >= late_from) ++late_gateway;
  }
  for (const auto& session : worker.relay_sessions())
    if (session.init_at >= late_from) ++late_worker;

  std::printf(
      "routes_gateway_fault fault=%s fault_s=%d longest_wait_s=%.1f %s %s %s %s inflight=%zu inflight_resumed=%zu "
      "inflight_closed=%zu inflight_stuck=%zu inflight_settled_s=%.1f gateway_back_s=%.1f late_gateway=%zu "
      "late_worker=%zu run_s=%.0f\n",
      options.fault.c_str(), options.fault_seconds, longest_wait, figures("during", g_during).c_str(),
      figures("burst", g_burst).c_str(), figures("after10", g_after).c_str(), figures("probe", g_probes).c_str(),
      in_flight.size(), resumed, closed, stuck, settled_s, gateway_back_s, late_gateway, late_worker,
      since(run_started));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// resolver

int run_resolver(const Options& options) {
  FakeGateway gateway;
  gateway.set_record_plaintext(false);
  auto dc3 = FakeGateway::tcp(DC3_ADDRESS);
  dc3->set_record_plaintext(false);
  testing::ScopedDrop resolver(testing::RESOLVER_ADDRESS);
  const auto started = Clock::now();
  // Names the hosts file lacks: only the (silent) name server could give their addresses.
  Proxy proxy(options, {"--pool-size", "0", "--cfproxy-worker-domain", "worker-unlisted.corvane.test",
                        "--cfproxy-domain", "unlisted.corvane.test"});
  Clients clients;
  std::vector<std::shared_future<Shot>> first{clients.start(proxy.port(), 3)};
  Group g_first = collect(first);
  std::vector<std::shared_future<Shot>> burst;
  for (int i = 0; i < 10; ++i) burst.push_back(clients.start(proxy.port(), 3));
  std::this_thread::sleep_for(milliseconds(200));
  std::vector<std::shared_future<Shot>> dc2{clients.start(proxy.port(), 2)};
  Group g_burst = collect(burst);
  Group g_dc2 = collect(dc2);
  std::printf("routes_resolver %s %s %s run_s=%.0f\n", figures("first", g_first).c_str(),
              figures("burst", g_burst).c_str(), figures("dc2", g_dc2).c_str(), since(started));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// long_path: a long round trip in the kernel's path

// A TUN device whose packets come back after a delay, with their addresses swapped so that the
// kernel delivers them: a connection from NEAR to FAR goes out through the device and arrives,
// `delay` later, as one from MIRROR to SERVER (a local address where the real peer listens);
// the answers take the same way back. TCP on both ends sees the delay as its round trip, so its
// windows and the sockets' buffers matter as on a long path; a forwarder in user space would
// acknowledge at once and hide them.
class DelayLine {
 public:
  static constexpr const char* DEVICE = "delay0";
  static constexpr const char* NEAR = "198.18.77.1";
  static constexpr const char* MIRROR = "198.18.77.2";
  static constexpr const char* SERVER = "198.18.78.1";
  static constexpr int MTU = 16000;

  // `far` leaves lo and is reached through the line from then on.
  DelayLine(std::string far, milliseconds one_way) : far_(std::move(far)), one_way_(one_way) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, DEVICE, IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &request) != 0)
      throw std::runtime_error(std::string("TUNSETIFF: ") + std::strerror(errno));
    ::inet_pton(AF_INET, NEAR, &near_);
    ::inet_pton(AF_INET, MIRROR, &mirror_);
    ::inet_pton(AF_INET, SERVER, &server_);
    ::inet_pton(AF_INET, far_.c_str(), &far_address_);
    shell("ip link set " + std::string(DEVICE) + " up mtu " + std::to_string(MTU) + " && ip addr add " + NEAR +
          "/32 dev " + DEVICE + " && ip addr add " + SERVER + "/32 dev lo && ip addr del " + far_ +
          "/32 dev lo && ip route add " + far_ + "/32 dev " + DEVICE + " src " + NEAR + " && ip route add " + MIRROR +
          "/32 dev " + DEVICE);
    thread_ = std::thread([this] { run(); });
  }
  ~DelayLine() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
    std::system(("ip route del " + far_ + "/32 2>/dev/null; ip addr add " + far_ + "/32 dev lo 2>/dev/null").c_str());
  }
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

 private:
  static void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  // Ones' complement sum arithmetic (RFC 1624): the checksum after `from` became `to`.
  static uint16_t adjusted(uint16_t checksum, uint32_t from, uint32_t to) {
    uint32_t sum = static_cast<uint16_t>(~checksum);
    sum += static_cast<uint16_t>(~(from >> 16)) + static_cast<uint16_t>(~from & 0xffff);
    sum += (to >> 16) + (to & 0xffff);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  }

  // Rewrites one IPv4 packet's addresses in place: NEAR->FAR becomes MIRROR->SERVER and
  // SERVER->MIRROR becomes FAR->NEAR. False for anything else (dropped).
  bool rewrite(Bytes& packet) const {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
    const size_t header = (packet[0] & 0x0f) * 4u;
    uint32_t src, dst;
    std::memcpy(&src, &packet[12], 4);
    std::memcpy(&dst, &packet[16], 4);
    uint32_t new_src, new_dst;
    if (src == near_.s_addr && dst == far_address_.s_addr) {
      new_src = mirror_.s_addr;
      new_dst = server_.s_addr;
    } else if (src == server_.s_addr && dst == mirror_.s_addr) {
      new_src = far_address_.s_addr;
      new_dst = near_.s_addr;
    } else {
      return false;
    }
    const auto fix = [&](size_t at) {
      uint16_t checksum = static_cast<uint16_t>(packet[at] << 8 | packet[at + 1]);
      checksum = adjusted(checksum, ntohl(src), ntohl(new_src));
      checksum = adjusted(checksum, ntohl(dst), ntohl(new_dst));
      packet[at] = static_cast<uint8_t>(checksum >> 8);
      packet[at + 1] = static_cast<uint8_t>(checksum);
    };
    fix(10);  // the IP header's own checksum
    if (packet[9] == IPPROTO_TCP && packet.size() >= header + 18) fix(header + 16);
    std::memcpy(&packet[12], &new_src, 4);
    std::memcpy(&packet[16], &new_dst, 4);
    return true;
  }

  void run() {
    std::deque<std::pair<Clock::time_point, Bytes>> queue;
    Bytes buffer(MTU + 64);
    while (!stopping_) {
      int wait_ms = 10;
      if (!queue.empty())
        wait_ms = static_cast<int>(std::clamp<long>(
            std::chrono::duration_cast<milliseconds>(queue.front().first - Clock::now()).count(), 0, 10));
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) == 1) {
        // Everything that is there now, each with its time to come back.
        for (;;) {
          ssize_t n = ::read(fd_, buffer.data(), buffer.size());
          if (n <= 0) break;
          Bytes packet(buffer.begin(), buffer.begin() + n);
          if (rewrite(packet)) queue.emplace_back(Clock::now() + one_way_, std::move(packet));
          pollfd more{fd_, POLLIN, 0};
          if (::poll(&more, 1, 0) != 1) break;
        }
      }
      const auto now = Clock::now();
      while (!queue.empty() && queue.front().first <= now) {
        [[maybe_unused]] auto written = ::write(fd_, queue.front().second.data(), queue.front().second.size());
        queue.pop_front();
      }
    }
  }

  std::string far_;
  milliseconds one_way_;
  int fd_ = -1;
  in_addr near_{}, mirror_{}, server_{}, far_address_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Echoes `mib` MiB through `socket` (already past its init) with `client`'s ciphers, sending
// and reading at once; megabytes per second over the whole stretch.
double echo_rate(asio::io_context& io, tcp::socket& socket, testing::ObfuscatedClient& client, size_t mib) {
  const Bytes packet = [] {
    Bytes p(4 + 64 * 1024);
    const uint32_t length = 64 * 1024;
    std::memcpy(p.data(), &length, 4);
    std::mt19937 rng(7);
    for (size_t i = 4; i < p.size(); ++i) p[i] = static_cast<uint8_t>(rng());
    return p;
  }();
  const size_t count = mib * 16;
  const auto started = Clock::now();
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto send = [&]() -> asio::awaitable<void> {
          Bytes wire(packet.size());
          for (size_t i = 0; i < count; ++i) {
            std::copy(packet.begin(), packet.end(), wire.begin());
            client.encrypt_in_place(wire);
            co_await asio::async_write(socket, asio::buffer(wire), asio::use_awaitable);
          }
        };
        auto receive = [&]() -> asio::awaitable<void> {
          Bytes in(256 * 1024);
          uint64_t got = 0;
          const uint64_t want = uint64_t{count} * packet.size();
          while (got < want) {
            size_t n = co_await socket.async_read_some(asio::buffer(in), asio::use_awaitable);
            client.decrypt_in_place(std::span(in).first(n));
            for (size_t i = 0; i < n; ++i)
              if (in[i] != packet[(got + i) % packet.size()]) throw std::runtime_error("the echo differs");
            got += n;
          }
        };
        try {
          co_await within(send() && receive(), seconds(300));
        } catch (const std::exception&) {
          failed = true;
        }
      },
      asio::detached);
  io.run();
  io.restart();
  if (failed) throw std::runtime_error("the bulk echo failed or took more than 300 s");
  return static_cast<double>(count * packet.size()) / since(started) / 1e6;
}

// One bulk session straight to the DC's address (the client speaks the relay init itself) and
// one through the proxy's TCP route to it, each over the long path.
double direct_rate(size_t mib) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address(TCP_DC_ADDRESS), 443});
  socket.set_option(tcp::no_delay(true));
  auto client = testing::ObfuscatedClient::relay(TCP_DC, false, testing::Transport::intermediate);
  asio::write(socket, asio::buffer(client.init()));
  return echo_rate(io, socket, client, mib);
}

double proxied_rate(uint16_t port, size_t mib) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  socket.set_option(tcp::no_delay(true));
  testing::ObfuscatedClient client(SECRET, TCP_DC, false, testing::Transport::intermediate);
  asio::write(socket, asio::buffer(client.init()));
  return echo_rate(io, socket, client, mib);
}

int run_long_path(const Options& options) {
  const auto started = Clock::now();
  DelayLine line(TCP_DC_ADDRESS, milliseconds(options.rtt_ms / 2));
  auto dc = FakeGateway::tcp(DelayLine::SERVER);
  dc->set_record_plaintext(false);
  // DC 1 is not in --dc-ip: its sessions take the TCP route to its default address.
  Proxy proxy(options, {"--no-cfproxy", "--pool-size", "0"});
  Proxy fixed(options, {"--no-cfproxy", "--pool-size", "0", "--buf-kb", "512"});
  const size_t mib = options.mib;
  const double direct = direct_rate(mib);
  const double proxied = proxied_rate(proxy.port(), mib);
  const double fixed_rate = proxied_rate(fixed.port(), mib);
  std::printf(
      "routes_long_path rtt_ms=%d mib=%zu direct_mb_s=%.2f proxy_mb_s=%.2f ratio=%.3f fixed_512k_mb_s=%.2f "
      "run_s=%.0f\n",
      options.rtt_ms, mib, direct, proxied, proxied / direct, fixed_rate, since(started));
  return 0;
}

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options;
  options.scenario = argv[1];
  if (options.scenario != "dropped_chain" && options.scenario != "gateway_fault" && options.scenario != "resolver" &&
      options.scenario != "long_path")
    return std::nullopt;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    std::string value = argv[i + 1];
    if (arg == "--binary") {
      options.binary = value;
    } else if (arg == "--fault" && (value == "drop" || value == "hang" || value == "refuse" || value == "wifi")) {
      options.fault = value;
    } else if (arg == "--rtt-ms") {
      options.rtt_ms = std::clamp(std::atoi(value.c_str()), 2, 2000);
    } else if (arg == "--mib") {
      options.mib = static_cast<size_t>(std::clamp(std::atoi(value.c_str()), 1, 4096));
    } else if (arg == "--fault-seconds") {
      options.fault_seconds = std::clamp(std::atoi(value.c_str()), 1, 600);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 != 0) return std::nullopt;
  return options;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s dropped_chain|gateway_fault|resolver|long_path [--binary PATH]\n"
                 "       [--fault drop|hang|refuse|wifi] [--fault-seconds N] [--rtt-ms N] [--mib N]\n",
                 argv[0]);
    return 2;
  }
  const char* world = std::getenv("CORVANE_IN_TEST_WORLD");
  if (!world || std::string_view(world) != "1") {
    std::fprintf(stderr, "%s: run me inside scripts/netns-run\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  try {
    if (options->scenario == "dropped_chain") return run_dropped_chain(*options);
    if (options->scenario == "gateway_fault") return run_gateway_fault(*options);
    if (options->scenario == "long_path") return run_long_path(*options);
    return run_resolver(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "routes_bench %s: %s\n", options->scenario.c_str(), e.what());
    return 1;
  }
}
