// A bounded fault-and-load run of the proxy core. Many Telegram-like clients of every kind the
// proxy meets (echoing sessions, slow and silent clients, clients that stall or leave abruptly,
// wrong secrets and probes) open and close sessions over every route the proxy has (WebSocket to
// the gateway, the TCP fallback after a redirecting, refusing, hanging or dripping gateway, direct
// TCP, gateways that fragment their messages, reset, drop or close mid-stream; in the cloudflare
// world the user's Worker and the Cloudflare-proxied domains, in the cloudflare_drops world the same
// while their addresses vanish without a word and come back; in the fake_tls world all of it for
// ee clients, with probes handed to the masking site). Afterwards the proxy must be back where it
// started: no active session, no extra descriptor, resident memory back near its start within a
// minute, every echo byte for byte what was sent, no upstream or masking connection left open.
// With --proxy-protocol every client comes through a load balancer's PROXY line, and hostile
// ones write their own (terminal escapes, a bad port, a line past the protocol's length).
// A client whose intake (PROXY line, hello, init) went out later than the proxy's intake limit
// allows may be closed without a word; such sessions count as ended early, and with
// --client-stalls the clients' thread stops past that limit now and then to make sure they do.
//
//   corvane_fault_run [--world direct|cloudflare|cloudflare_drops|fake_tls] [--proxy-protocol] [--client-stalls]
//                     [--seconds N] [--concurrency N] [--seed N] [--rss-margin-mib N]
//
// The proxy runs in this process (so sanitizers see its code); the fake gateways and the masking
// site run in a child process, so that their bookkeeping, which grows with every connection, stays
// out of the proxy's descriptor and memory figures. Runs only inside scripts/netns-run. Prints the seed first and one
// summary line last; exits 1 after a "FAULT:" line per broken promise, 2 on a bad command line or
// outside the offline test world.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.hpp"
#include "base/net.hpp"
#include "base/settings.hpp"
#include "base/stats.hpp"
#include "protocol/proxy_header.hpp"
#include "protocol/transport.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_tls_client.hpp"
#include "support/forked_peer.hpp"
#include "support/masking_site.hpp"
#include "support/obfuscated_client.hpp"
#include "support/process_figures.hpp"
#include "support/server_thread.hpp"
#include "support/silent_drop.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"
#include "upstream/balancer.hpp"

namespace corvane::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// ASan's quarantine keeps freed blocks resident (up to 256 MiB by default), and its shadow and
// allocator caches grow with them, out of reach of the proxy's return of freed memory; TSan
// keeps shadow memory and a history per thread: only a gross leak shows in the resident size.
// The leak checker at exit is the sharp test there.
constexpr long DEFAULT_RSS_MARGIN_MIB = 768;
#else
// Once its sessions are gone the proxy gives freed memory back by itself; what stays is
// fragmentation around the blocks still in use. A leak of a few hundred bytes per session goes
// beyond it within a long run (tens of thousands of sessions).
constexpr long DEFAULT_RSS_MARGIN_MIB = 10;
#endif
// How long the resident size may take to come back within the margin after the last session:
// the proxy waits for a quiet moment before it returns memory, and a loaded machine delays it.
constexpr auto RSS_RETURN_LIMIT = 60s;

// The proxy's intake limit in this run: short, so that silent clients cycle within a short run.
constexpr auto INTAKE_LIMIT = 2s;
// How long the client thread stops with --client-stalls: past the intake limit by more than the
// proxy's own scheduling could blur.
constexpr auto CLIENT_STALL = INTAKE_LIMIT + 1s;
// Every client gives up by then, whatever the proxy does. The slowest route (a hanging gateway,
// then a hanging fronted attempt, then the TCP fallback) takes about 10 s, more under sanitizers.
constexpr auto SESSION_DEADLINE = 45s;
// After the last client left: sessions whose client went away while the proxy was still
// connecting upstream first finish their connect attempts.
constexpr auto SETTLE_LIMIT = 30s;
// Beyond --seconds: the last sessions' deadline, the settling, the gateways' report and the
// return of memory.
constexpr auto CAP_GRACE = 210s;

// ---------------------------------------------------------------------------------------------
// Worlds: the proxy's settings are process-wide, so each run takes one of them. `direct` is the
// WebSocket and TCP routes with nothing else configured; `cloudflare` adds the user's Worker and
// the Cloudflare-proxied domains; `cloudflare_drops` is that world with the Worker's and the
// proxied domains' addresses dropped silently and restored in turn while sessions run (as behind
// a firewall that drops, or across a change of network); `fake_tls` is the direct world's routes
// for ee clients, with a masking site behind the proxy (which then answers every non-TLS client
// with a redirect).

enum class World { direct, cloudflare, cloudflare_drops, fake_tls };

bool has_cloudflare(World world) {
  return world == World::cloudflare || world == World::cloudflare_drops;
}

const char* to_string(World world) {
  switch (world) {
    case World::cloudflare:
      return "cloudflare";
    case World::cloudflare_drops:
      return "cloudflare_drops";
    case World::fake_tls:
      return "fake_tls";
    default:
      return "direct";
  }
}

// ---------------------------------------------------------------------------------------------
// Routes: one line each. A DC's two gateway names answer as given; the fallback chain's steps
// for the DC answer as given (in the worlds that have them); `echoes` says whether a session on
// the route must come back whole, or may be ended early (cleanly) by the proxy.

enum class Upstream {
  websocket,  // the DC is in dc_redirects: the gateway first, the fallback chain after a failure
  fallback,   // it is not: straight to the fallback chain (only TCP in the direct world)
};

struct RoutePlan {
  const char* name;
  int dc;
  bool media = false;
  Upstream upstream = Upstream::websocket;
  GatewayMode first = GatewayMode::echo;   // the gateway's answer under the name the proxy tries first
  GatewayMode second = GatewayMode::echo;  // and under the other one
  bool worker_refuses = false;             // the Worker answers 403 for this DC
  GatewayMode cfa = GatewayMode::echo;     // kwsN.<CFA> for this DC
  GatewayMode cfb = GatewayMode::echo;     // kwsN.<CFB>
  bool dc_listens = true;                  // something accepts TCP on the DC's default address
  bool echoes = true;
  int weight = 1;
};

constexpr RoutePlan DIRECT_ROUTES[] = {
    {.name = "ws", .dc = 2, .weight = 6},
    {.name = "ws_media", .dc = 2, .media = true, .weight = 3},
    {.name = "tcp_direct", .dc = 203, .upstream = Upstream::fallback, .weight = 4},
    {.name = "302_to_tcp", .dc = 3, .first = GatewayMode::redirect, .second = GatewayMode::redirect, .weight = 2},
    {.name = "403_to_tcp", .dc = 5, .first = GatewayMode::forbidden, .second = GatewayMode::garbage, .weight = 2},
    {.name = "hang_to_tcp", .dc = 1, .first = GatewayMode::hang, .second = GatewayMode::close_frame, .weight = 1},
    // Each echoed packet in three fragments with pings between them: the echo must stay exact.
    // DC 6 has no default address, so its names are free for the hostile gateways.
    {.name = "ws_fragmented", .dc = 6, .first = GatewayMode::fragment, .second = GatewayMode::drip, .weight = 2},
    // A gateway that sends its answer a line at a time is cut off like one that hangs; with no
    // address to fall back to, the session then ends.
    {.name = "drip",
     .dc = 6,
     .media = true,
     .first = GatewayMode::drip,
     .second = GatewayMode::fragment,
     .echoes = false,
     .weight = 1},
    {.name = "ws_close_frame",
     .dc = 1,
     .media = true,
     .first = GatewayMode::close_frame,
     .second = GatewayMode::hang,
     .echoes = false,
     .weight = 2},
    {.name = "ws_reset",
     .dc = 4,
     .first = GatewayMode::reset,
     .second = GatewayMode::drop,
     .echoes = false,
     .weight = 2},
    {.name = "ws_drop",
     .dc = 4,
     .media = true,
     .first = GatewayMode::drop,
     .second = GatewayMode::reset,
     .echoes = false,
     .weight = 2},
};

// No hanging gateway here: with Cloudflare configured, a gateway address that timed out sends
// every DC behind it straight to the fallback chain for a while, and the WebSocket routes would
// then no longer be crossed.
constexpr RoutePlan CLOUDFLARE_ROUTES[] = {
    {.name = "ws", .dc = 2, .weight = 5},
    {.name = "ws_media", .dc = 2, .media = true, .weight = 2},
    {.name = "ws_fragmented", .dc = 6, .first = GatewayMode::fragment, .second = GatewayMode::forbidden, .weight = 2},
    {.name = "403_to_worker", .dc = 3, .first = GatewayMode::forbidden, .second = GatewayMode::forbidden, .weight = 3},
    // All 302: the DC is blacklisted for WebSocket after its first session, later ones go to
    // the chain at once.
    {.name = "302_to_worker",
     .dc = 5,
     .media = true,
     .first = GatewayMode::redirect,
     .second = GatewayMode::redirect,
     .weight = 2},
    // No default address: no Worker, no TCP; whichever proxied domain comes first works.
    {.name = "cf_no_address", .dc = 7, .media = true, .upstream = Upstream::fallback, .weight = 2},
    {.name = "cf_no_address_plain", .dc = 7, .upstream = Upstream::fallback, .weight = 1},
    // The DC's active proxied domain refuses and the other one works: sessions switch the active
    // domain, which the run puts back now and then (as a domain-list refresh may do), so the
    // switch keeps happening with other sessions of the DC in flight.
    {.name = "cf_switch",
     .dc = 4,
     .first = GatewayMode::forbidden,
     .second = GatewayMode::forbidden,
     .worker_refuses = true,
     .cfa = GatewayMode::forbidden,
     .weight = 3},
    {.name = "cf_to_tcp",
     .dc = 203,
     .upstream = Upstream::fallback,
     .worker_refuses = true,
     .cfa = GatewayMode::forbidden,
     .cfb = GatewayMode::forbidden,
     .weight = 2},
    // Every step refuses, the DC's own address included: the session ends without a relay.
    {.name = "cf_all_refuse",
     .dc = 1,
     .first = GatewayMode::forbidden,
     .second = GatewayMode::redirect,
     .worker_refuses = true,
     .cfa = GatewayMode::forbidden,
     .cfb = GatewayMode::forbidden,
     .dc_listens = false,
     .echoes = false,
     .weight = 1},
};

std::span<const RoutePlan> routes_of(World world) {
  if (has_cloudflare(world)) return CLOUDFLARE_ROUTES;
  return DIRECT_ROUTES;
}

// Routes that share a name (a gateway Host, a DC) must give it one answer.
template <typename Key, typename Value>
void agree(std::map<Key, Value>& answers, const Key& key, const Value& value, const char* route) {
  auto [it, added] = answers.emplace(key, value);
  if (!added && it->second != value)
    throw std::logic_error(std::string("route ") + route + " disagrees with another on how a name answers");
}

// What the test world's peers answer, derived from a world's route table.
struct WorldPlan {
  std::map<std::string, GatewayMode> gateway;   // per Host on the gateway address
  std::map<std::string, GatewayMode> cf_proxy;  // per Host on the proxied domains' address
  std::map<int, bool> worker_refuses;
  std::map<int, bool> dc_listens;
};

WorldPlan world_plan(World world) {
  WorldPlan plan;
  for (const auto& route : routes_of(world)) {
    if (route.upstream == Upstream::websocket) {
      auto names = ws_domains(route.dc, route.media);
      agree(plan.gateway, names[0], route.first, route.name);
      agree(plan.gateway, names[1], route.second, route.name);
    }
    if (dc_default_ip(route.dc)) agree(plan.dc_listens, route.dc, route.dc_listens, route.name);
    if (!has_cloudflare(world)) continue;
    agree(plan.cf_proxy, proxied_domain_name(route.dc, CFA), route.cfa, route.name);
    agree(plan.cf_proxy, proxied_domain_name(route.dc, CFB), route.cfb, route.name);
    agree(plan.worker_refuses, route.dc, route.worker_refuses, route.name);
  }
  return plan;
}

// ---------------------------------------------------------------------------------------------
// Process figures

// Open descriptors of this process and what each one is.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) throw std::runtime_error("cannot list /proc/self/fd");
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == ::dirfd(dir)) continue;
    char target[256] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
  }
  ::closedir(dir);
  return fds;
}

// ---------------------------------------------------------------------------------------------
// The gateway process

struct GatewayReport {
  size_t connections = 0;
  size_t relays = 0;      // connections whose relay init arrived
  size_t still_open = 0;  // connections the proxy never closed
  // Among them, those on an address that was dropped: a reset the proxy sent while its packets
  // vanished is never sent again, so the gateway may wait for ever on a connection long closed.
  size_t still_open_dropped = 0;
  size_t violations = 0;                 // framing or stream faults the gateways saw
  size_t masked = 0;                     // connections to the masking site that the proxy made and closed
  std::map<std::string, size_t> landed;  // relay inits per "<upstream>/<signed DC>"
  std::vector<std::string> examples;
};

bool upgrades(GatewayMode mode) {
  return mode == GatewayMode::echo || mode == GatewayMode::close_frame || mode == GatewayMode::reset ||
         mode == GatewayMode::drop || mode == GatewayMode::fragment;
}

// A gateway that never finishes its answer ends the WebSocket step with a timeout.
bool times_out(GatewayMode mode) {
  return mode == GatewayMode::hang || mode == GatewayMode::drip;
}

// Where the relay of a route's session lands, as "<upstream>/<signed DC>": the first step of the
// world's chain that opens for its DC (a gateway name that hangs ends the WebSocket step).
std::string landing(World world, const RoutePlan& route) {
  const std::string dc = "/" + std::to_string(route.media ? -route.dc : route.dc);
  if (route.upstream == Upstream::websocket &&
      (upgrades(route.first) || (!times_out(route.first) && upgrades(route.second))))
    return "gateway" + dc;
  const bool has_address = dc_default_ip(route.dc).has_value();
  if (has_cloudflare(world)) {
    if (has_address && !route.worker_refuses) return "worker" + dc;
    if (route.cfa == GatewayMode::echo || route.cfb == GatewayMode::echo) return "cf_proxy" + dc;
  }
  return "tcp" + dc;
}

// In the cloudflare_drops world a route that leaves the gateway crosses the addresses that
// vanish: its session may land on a later step, or end without a relay when no step is left, but
// it still must end, and what it echoes must be what was sent.
bool may_lose_its_route(World world, const RoutePlan& route) {
  return world == World::cloudflare_drops && !landing(world, route).starts_with("gateway");
}

bool must_echo(World world, const RoutePlan& route) {
  return route.echoes && !may_lose_its_route(world, route);
}

// What the masking site sends to every prober the proxy hands it: a page's worth of bytes that
// no part of the proxy's own answers could produce.
Bytes masking_answer() {
  Bytes answer(6000);
  std::mt19937 rng(0x6d61736b);
  for (auto& b : answer) b = static_cast<uint8_t>(rng());
  return answer;
}

// Waits (a bounded time) for the proxy to have closed every upstream connection and `masked`
// masking connections, then sums up what the gateways saw.
GatewayReport summarize(const std::map<const FakeGateway*, std::string>& gateways, const FakeMaskingSite* site,
                        size_t masked, const std::set<std::string>& dropped) {
  GatewayReport report;
  auto until = Clock::now() + 10s;
  for (;;) {
    report = {};
    for (const auto& [gateway, upstream] : gateways) {
      for (const auto& session : gateway->sessions()) {
        ++report.connections;
        if (session.init_received) {
          ++report.relays;
          ++report.landed[upstream + "/" + std::to_string(session.dc_index)];
        }
        if (!session.ended) ++(dropped.count(upstream) ? report.still_open_dropped : report.still_open);
        for (const auto& violation : session.violations) {
          if (report.examples.size() < 5) report.examples.push_back(session.host + ": " + violation);
          ++report.violations;
        }
      }
    }
    if (site) {
      const auto received = site->received();
      report.masked = received.size();
      for (const auto& bytes : received) {
        if (bytes.empty() || bytes[0] != 0x16) {
          if (report.examples.size() < 5) report.examples.push_back("masking site: an opening that is no TLS record");
          ++report.violations;
        }
      }
    }
    if ((report.still_open == 0 && report.masked >= masked) || Clock::now() >= until) return report;
    std::this_thread::sleep_for(100ms);
  }
}

// The child's whole life: serve every gateway of the world until told to quit (or until the
// parent is gone).
[[noreturn]] void serve_gateways(World world, int commands, int answers) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  FILE* from_parent = ::fdopen(commands, "r");
  try {
    const WorldPlan plan = world_plan(world);
    FakeGateway websocket;
    websocket.set_record_plaintext(false);
    websocket.set_fragmenting({{0.3, 0.7}, true});
    // Short enough that several lines arrive before the proxy gives up.
    websocket.set_drip_interval(milliseconds(500));
    for (const auto& [host, mode] : plan.gateway) websocket.set_mode(host, mode);
    // Each with the name of its step, as landing() uses it.
    std::vector<std::pair<std::unique_ptr<FakeGateway>, std::string>> upstreams;
    std::map<const FakeGateway*, std::string> all{{&websocket, "gateway"}};
    for (const auto& [dc, address] : DC_DEFAULT_IPS) {
      if (auto listens = plan.dc_listens.find(dc); listens != plan.dc_listens.end() && !listens->second) continue;
      upstreams.emplace_back(FakeGateway::tcp(std::string(address)), "tcp");
    }
    if (has_cloudflare(world)) {
      auto worker = std::make_unique<FakeGateway>(WORKER_ADDRESS);
      worker->set_default_mode(GatewayMode::worker);
      for (const auto& [dc, refuses] : plan.worker_refuses)
        if (refuses) worker->refuse_worker_dc(dc);
      upstreams.emplace_back(std::move(worker), "worker");
      auto cf_proxy = std::make_unique<FakeGateway>(CF_PROXY_ADDRESS);
      for (const auto& [host, mode] : plan.cf_proxy) cf_proxy->set_mode(host, mode);
      upstreams.emplace_back(std::move(cf_proxy), "cf_proxy");
    }
    for (const auto& [upstream, name] : upstreams) {
      upstream->set_record_plaintext(false);
      all.emplace(upstream.get(), name);
    }
    // It answers as soon as the first byte arrives, so that the proxy's relay ends when the
    // answer has gone through, whatever the prober sent.
    std::optional<FakeMaskingSite> site;
    if (world == World::fake_tls) site.emplace(1, masking_answer());

    write_line(answers, "ready");
    while (auto command = read_line(from_parent)) {
      if (!command->starts_with("report ")) break;
      const std::set<std::string> dropped =
          world == World::cloudflare_drops ? std::set<std::string>{"worker", "cf_proxy"} : std::set<std::string>{};
      auto report = summarize(all, site ? &*site : nullptr, std::stoul(command->substr(7)), dropped);
      write_line(answers, "connections " + std::to_string(report.connections));
      write_line(answers, "relays " + std::to_string(report.relays));
      write_line(answers, "open " + std::to_string(report.still_open));
      write_line(answers, "open_dropped " + std::to_string(report.still_open_dropped));
      write_line(answers, "violations " + std::to_string(report.violations));
      write_line(answers, "masked " + std::to_string(report.masked));
      for (const auto& [where, count] : report.landed)
        write_line(answers, "landed " + where + " " + std::to_string(count));
      for (const auto& example : report.examples) write_line(answers, "example " + example);
      write_line(answers, "end");
    }
  } catch (const std::exception& e) {
    write_line(answers, std::string("error ") + e.what());
    std::exit(1);
  }
  // A normal exit, so that a leak checker in this process runs too.
  std::exit(0);
}

class GatewayProcess {
 public:
  // Forks; call it before any thread exists.
  explicit GatewayProcess(World world)
      : peer_([world](int commands, int answers) -> int { serve_gateways(world, commands, answers); }) {}

  // Tells the child to quit; its exit status, 0 when it ended cleanly.
  int finish() { return peer_.finish(); }

  // `masked`: how many masking connections the proxy made, which the site waits to have seen.
  GatewayReport report(size_t masked) {
    peer_.send("report " + std::to_string(masked));
    GatewayReport report;
    while (auto line = peer_.read_line()) {
      if (*line == "end") return report;
      auto space = line->find(' ');
      std::string key = line->substr(0, space);
      std::string value = space == std::string::npos ? "" : line->substr(space + 1);
      if (key == "connections") report.connections = std::stoul(value);
      if (key == "relays") report.relays = std::stoul(value);
      if (key == "open") report.still_open = std::stoul(value);
      if (key == "open_dropped") report.still_open_dropped = std::stoul(value);
      if (key == "violations") report.violations = std::stoul(value);
      if (key == "masked") report.masked = std::stoul(value);
      if (key == "landed") {
        auto split = value.find(' ');
        report.landed[value.substr(0, split)] = std::stoul(value.substr(split + 1));
      }
      if (key == "example") report.examples.push_back(value);
    }
    throw std::runtime_error("the gateway process ended without a report");
  }

 private:
  ForkedPeer peer_;
};

// ---------------------------------------------------------------------------------------------
// What the proxy logs: only counted, and the first errors kept for the report. An error line is
// a session that ended in an unexpected way.

class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Counts {
    size_t warnings = 0;
    size_t errors = 0;
    std::vector<std::string> first_errors;
  };
  Counts counts() {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::err) {
      ++counts_.errors;
      if (counts_.first_errors.size() < 5) counts_.first_errors.emplace_back(msg.payload.data(), msg.payload.size());
    } else if (msg.level == spdlog::level::warn) {
      ++counts_.warnings;
    }
  }
  void flush_() override {}

 private:
  Counts counts_;
};

// ---------------------------------------------------------------------------------------------
// One client's connection to the proxy. Every wait ends by the session's deadline at the latest.

enum class ReadEnd { data, closed, reset, timed_out };

struct ReadResult {
  ReadEnd end = ReadEnd::timed_out;
  size_t size = 0;
};

const char* to_string(ReadEnd end) {
  switch (end) {
    case ReadEnd::data:
      return "data";
    case ReadEnd::closed:
      return "closed";
    case ReadEnd::reset:
      return "reset";
    default:
      return "timed out";
  }
}

asio::awaitable<asio::error_code> connect_op(tcp::socket& socket, tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
  co_return ec;
}

asio::awaitable<asio::error_code> write_op(tcp::socket& socket, asio::const_buffer bytes) {
  auto [ec, n] = co_await asio::async_write(socket, bytes, use_tuple);
  co_return ec;
}

asio::awaitable<std::pair<asio::error_code, size_t>> read_op(tcp::socket& socket, asio::mutable_buffer into) {
  auto [ec, n] = co_await socket.async_read_some(into, use_tuple);
  co_return std::pair{ec, n};
}

class Connection {
 public:
  Connection(const asio::any_io_executor& executor, Clock::time_point deadline)
      : socket_(executor), deadline_(deadline) {}

  asio::awaitable<bool> connect(uint16_t port) {
    intake_from_ = Clock::now();
    try {
      auto ec = co_await within(connect_op(socket_, tcp::endpoint(asio::ip::address_v4::loopback(), port)), left());
      co_return !ec;
    } catch (const TimeoutError&) {
      co_return false;
    }
  }

  // False when the proxy refused the bytes (closed, reset) or the deadline passed.
  asio::awaitable<bool> write(std::span<const uint8_t> bytes) {
    try {
      auto ec = co_await within(write_op(socket_, asio::buffer(bytes.data(), bytes.size())), left());
      co_return !ec;
    } catch (const TimeoutError&) {
      co_return false;
    }
  }

  // One read, waiting at most `limit`.
  asio::awaitable<ReadResult> read(std::span<uint8_t> into, Clock::duration limit) {
    try {
      auto [ec, n] = co_await within(read_op(socket_, asio::buffer(into.data(), into.size())), left(limit));
      if (!ec) co_return ReadResult{ReadEnd::data, n};
      co_return ReadResult{ec == asio::error::eof ? ReadEnd::closed : ReadEnd::reset, 0};
    } catch (const TimeoutError&) {
      co_return ReadResult{ReadEnd::timed_out, 0};
    }
  }

  // The proxy gives each read of a client's intake (PROXY line, first byte, hello, init) its
  // intake limit, and may then close the client without a word. A client holds the proxy to an
  // answer only when the part of its intake the proxy waits for went out within that limit of
  // the earliest moment the proxy can have begun to wait for it: this thread serves every client
  // of the run and falls that far behind its own pace on a loaded machine (under ThreadSanitizer
  // and other tests, a slow client's sleeps of a few milliseconds stretch past a second).
  //
  // The proxy waits for the next part from `since` on at the earliest (until then, from the
  // start of the connect).
  void intake_awaited(Clock::time_point since) {
    intake_from_ = since;
    intake_sent_.reset();
  }
  // The part the proxy waits for has gone out whole.
  void intake_sent() {
    if (!intake_sent_) intake_sent_ = Clock::now();
  }
  // The proxy may have given up on that part: it went out late, or has not gone out and the
  // limit has passed.
  bool intake_late() const { return intake_sent_.value_or(Clock::now()) - intake_from_ > INTAKE_LIMIT; }

  void close() {
    asio::error_code ignored;
    socket_.close(ignored);
  }
  // Leaves with a TCP reset instead of a FIN, as a killed client does.
  void reset() {
    asio::error_code ignored;
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
  }

 private:
  Clock::duration left(Clock::duration limit = Clock::duration::max()) const {
    return std::max<Clock::duration>(std::min(limit, deadline_ - Clock::now()), 1ms);
  }

  tcp::socket socket_;
  Clock::time_point deadline_;
  Clock::time_point intake_from_{};
  std::optional<Clock::time_point> intake_sent_;
};

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

// ---------------------------------------------------------------------------------------------
// Sessions

enum class Result { ok, ended_early, failed };

struct Outcome {
  Result result = Result::ok;
  std::string detail;
};

Outcome ok() {
  return {Result::ok, {}};
}
Outcome ended_early() {
  return {Result::ended_early, {}};
}
Outcome failed(std::string detail) {
  return {Result::failed, std::move(detail)};
}

struct Session {
  size_t index;
  std::mt19937_64 rng;
  const RoutePlan* route;  // none for clients that never pass validation
  uint16_t port;
  Clock::time_point deadline;
  World world;
  bool connected = false;
  bool bad_init = false;  // 64 bytes or more arrived that must fail validation
  bool masked = false;    // the proxy must hand the client to the masking site
  // Its intake went out late (Connection::intake_late): the proxy may have closed it before it
  // counted it as a bad handshake or a masked client.
  bool late = false;
  // Written first on every connection when the run has the PROXY protocol on: the load
  // balancer's header, or a hostile client's own line.
  std::string proxy_line{};
  // With --client-stalls, the run's flag that a stall is due.
  bool* stall_due = nullptr;

  // In the fake-TLS world every client that means to pass speaks ee.
  bool ee() const { return world == World::fake_tls; }

  size_t uniform(size_t low, size_t high) { return std::uniform_int_distribution<size_t>(low, high)(rng); }
  milliseconds up_to(milliseconds limit) { return milliseconds(uniform(0, static_cast<size_t>(limit.count()))); }
  bool coin() { return uniform(0, 1) == 1; }
  Bytes random_bytes(size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
  }
  Transport transport() {
    constexpr Transport all[] = {Transport::abridged, Transport::intermediate, Transport::padded_intermediate};
    return all[uniform(0, 2)];
  }
  // The largest TLS record an ee client writes: mostly full records, as apps send, sometimes
  // small ones, so that records end anywhere within packets and the init.
  size_t record_limit() { return coin() ? 16384 : uniform(1, 2048); }
};

// The proxy closed the client, or refused its bytes, before it answered the client's intake:
// its right when the intake went out late (the session then proves nothing and counts as
// ended early), a broken promise otherwise.
Outcome dropped_in_intake(Session& s, const Connection& conn, std::string problem) {
  if (!conn.intake_late()) return failed(std::move(problem));
  s.late = true;
  return ended_early();
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Connects as the session's client, its PROXY line first when it has one. Nothing when the
// client goes on, else how its session ends.
asio::awaitable<std::optional<Outcome>> connect_client(Connection& conn, Session& s) {
  if (!co_await conn.connect(s.port)) co_return failed("could not connect to the proxy");
  s.connected = true;
  if (s.stall_due && std::exchange(*s.stall_due, false)) {
    // Taken here, so that a stall always finds a client in its intake (this one, its first
    // read under way at the proxy). It blocks the thread itself, as a busy or descheduled
    // thread is blocked: no client runs meanwhile.
    std::this_thread::sleep_for(CLIENT_STALL);
  }
  if (s.proxy_line.empty()) co_return std::nullopt;
  // Held in a local: GCC 12 mishandles a temporary that lives across a co_await.
  const Bytes line = bytes_of(s.proxy_line);
  if (!co_await conn.write(line)) co_return dropped_in_intake(s, conn, "the proxy refused the PROXY line");
  co_return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Fake TLS, the client side

// A TLS record's header: type, version, length.
constexpr size_t TLS_RECORD_HEADER = 5;

// A hello signed with `secret` at the current time, naming the masking site as apps do.
Bytes ee_hello(std::span<const uint8_t> secret) {
  FakeTlsHelloParams params;
  params.unix_time = static_cast<uint32_t>(std::time(nullptr));
  params.server_name = MASKING_SITE_NAME;
  return make_fake_tls_hello(secret, params);
}

// Sends a signed hello and checks the proxy's answer. Nothing when the client goes on (the
// proxy then waits for its init), else how its session ends.
asio::awaitable<std::optional<Outcome>> fake_tls_handshake(Connection& conn, Session& s) {
  const Bytes hello = ee_hello(SECRET);
  const auto hello_from = Clock::now();
  if (!co_await conn.write(hello)) co_return dropped_in_intake(s, conn, "the proxy refused the hello");
  conn.intake_sent();
  Bytes answer;
  Bytes buffer(4096);
  while (!server_answer_length(answer)) {
    auto read = co_await conn.read(buffer, SESSION_DEADLINE);
    if (read.end == ReadEnd::data) {
      answer.insert(answer.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(read.size));
      continue;
    }
    std::string problem =
        "no server hello (" + std::to_string(answer.size()) + " bytes, then " + to_string(read.end) + ")";
    if (!answer.empty() || read.end == ReadEnd::timed_out) co_return failed(std::move(problem));
    co_return dropped_in_intake(s, conn, std::move(problem));
  }
  if (answer.size() > *server_answer_length(answer)) co_return failed("bytes after the server hello");
  if (auto checked = check_server_answer(SECRET, hello, answer); !checked)
    co_return failed(std::string("the server hello: ") + checked.message());
  // The proxy reads the init from its answer on, which came after the hello began to go out.
  conn.intake_awaited(hello_from);
  co_return std::nullopt;
}

// Reads until the proxy ends the connection (or `limit` passes between two reads), keeping at
// most `keep` bytes; how it ended.
asio::awaitable<ReadEnd> read_to_end(Connection& conn, Bytes& into, size_t keep, Clock::duration limit) {
  Bytes buffer(16384);
  for (;;) {
    auto read = co_await conn.read(buffer, limit);
    if (read.end != ReadEnd::data) co_return read.end;
    into.insert(into.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(std::min(read.size, keep)));
    keep -= std::min(read.size, keep);
  }
}

// How many packets a client sends and how big they are.
struct SizePlan {
  size_t min_packets;
  size_t max_packets;
  size_t min_size;
  size_t max_size;  // sizes are drawn log-uniformly in between, so small packets dominate
  bool large_last;  // the last packet has max_size
};

// How a client paces its writes and reads.
struct Pace {
  size_t min_chunk;
  size_t max_chunk;
  milliseconds max_gap;    // before each write, up to this long
  milliseconds max_stall;  // the reader starts up to this late
  bool leave_mid_echo;     // reset the connection once the last packet's echo has begun
};

// The packets framed for the client's transport, and where the last one starts. Sizes are whole
// multiples of 4, which every transport accepts.
Bytes packet_stream(Session& s, const ObfuscatedClient& client, const SizePlan& plan, size_t& last_at) {
  Bytes stream;
  const size_t count = s.uniform(plan.min_packets, plan.max_packets);
  std::uniform_real_distribution<double> exponent(std::log(static_cast<double>(plan.min_size)),
                                                  std::log(static_cast<double>(plan.max_size)));
  for (size_t i = 0; i < count; ++i) {
    size_t size = plan.large_last && i + 1 == count ? plan.max_size : static_cast<size_t>(std::exp(exponent(s.rng)));
    size = std::max<size_t>(4, size / 4 * 4);
    last_at = stream.size();
    auto frame = client.frame(s.random_bytes(size));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

// A client sending packets while reading their echo, each side at its own pace.
class EchoExchange {
 public:
  EchoExchange(Session& s, Pace pace, SizePlan plan)
      : s_(s), pace_(pace), client_(SECRET, s.route->dc, s.route->media, s.transport()) {
    stream_ = packet_stream(s, client_, plan, last_at_);
    wire_.assign(client_.init().begin(), client_.init().end());
    auto cipher = client_.encrypt(stream_);
    wire_.insert(wire_.end(), cipher.begin(), cipher.end());
    init_end_ = HANDSHAKE_LEN;
    if (s.ee()) {
      const size_t limit = s.record_limit();
      wire_ = tls_records(wire_, limit);
      // The init's last byte lies in record (HANDSHAKE_LEN - 1) / limit, after that many headers and its own.
      init_end_ += TLS_RECORD_HEADER * ((HANDSHAKE_LEN - 1) / limit + 1);
    }
  }

  asio::awaitable<Outcome> run() {
    conn_.emplace(co_await asio::this_coro::executor, s_.deadline);
    if (auto end = co_await connect_client(*conn_, s_)) co_return *end;
    if (s_.ee()) {
      if (auto end = co_await fake_tls_handshake(*conn_, s_)) co_return *end;
    }
    co_await (send() && receive());
    conn_->close();

    if (mismatch_) co_return failed(*mismatch_);
    if (left_ || echoed_ == stream_.size()) co_return ok();
    std::string where = "echo stopped after " + std::to_string(echoed_) + " of " + std::to_string(stream_.size()) +
                        " bytes (" + to_string(end_) + ")";
    if (must_echo(s_.world, *s_.route)) {
      // Closed before any echo: the init may have come too late for the proxy's intake.
      if (echoed_ == 0 && end_ != ReadEnd::timed_out) co_return dropped_in_intake(s_, *conn_, std::move(where));
      co_return failed(where);
    }
    if (end_ == ReadEnd::timed_out) co_return failed(where + ": the proxy neither echoed nor closed");
    co_return ended_early();
  }

 private:
  asio::awaitable<void> send() {
    size_t at = 0;
    while (at < wire_.size()) {
      if (pace_.max_gap.count() > 0) co_await sleep_for(s_.up_to(pace_.max_gap));
      size_t n = std::min(s_.uniform(pace_.min_chunk, pace_.max_chunk), wire_.size() - at);
      if (!co_await conn_->write(std::span(wire_).subspan(at, n))) co_return;
      if (at < init_end_ && at + n >= init_end_) conn_->intake_sent();
      at += n;
    }
  }

  asio::awaitable<void> receive() {
    if (pace_.max_stall.count() > 0) co_await sleep_for(s_.up_to(pace_.max_stall));
    Bytes buffer(64 * 1024);
    while (echoed_ < stream_.size()) {
      auto read = co_await conn_->read(buffer, SESSION_DEADLINE);
      if (read.end != ReadEnd::data) {
        end_ = read.end;
        break;
      }
      auto plain = client_.decrypt(payload(std::span(buffer).first(read.size)));
      if (!records_.other_types().empty()) {
        mismatch_ = "the proxy sent a TLS record other than application data";
        break;
      }
      if (echoed_ + plain.size() > stream_.size()) {
        mismatch_ = "the echo is longer than what was sent";
        break;
      }
      auto [got, want] = std::mismatch(plain.begin(), plain.end(), stream_.begin() + static_cast<ptrdiff_t>(echoed_));
      if (got != plain.end()) {
        mismatch_ = "the echo differs from what was sent at byte " + std::to_string(echoed_ + (got - plain.begin())) +
                    " of " + std::to_string(stream_.size());
        break;
      }
      echoed_ += plain.size();
      if (pace_.leave_mid_echo && echoed_ > last_at_ && echoed_ < stream_.size()) {
        left_ = true;
        conn_->reset();
        co_return;
      }
    }
    // A sender blocked on a proxy that stopped reading gives up with the socket.
    if (echoed_ < stream_.size()) conn_->close();
  }

  // What the proxy sent, without the TLS records around it for an ee client.
  std::span<const uint8_t> payload(std::span<const uint8_t> received) {
    if (!s_.ee()) return received;
    payload_.clear();
    records_.feed(received, payload_);
    return payload_;
  }

  Session& s_;
  Pace pace_;
  ObfuscatedClient client_;
  TlsRecordReader records_;
  Bytes payload_;
  Bytes stream_;
  Bytes wire_;
  size_t init_end_ = 0;  // where the init ends on the wire
  size_t last_at_ = 0;
  std::optional<Connection> conn_;
  size_t echoed_ = 0;
  ReadEnd end_ = ReadEnd::data;
  bool left_ = false;
  std::optional<std::string> mismatch_;
};

asio::awaitable<Outcome> echo(Session& s, Pace pace, SizePlan plan) {
  EchoExchange exchange(s, pace, plan);
  co_return co_await exchange.run();
}

// A few packets, some up to 256 KiB, written in chunks of any size.
constexpr Pace ANY_CHUNKS{1, 64 * 1024, 0ms, 0ms, false};
constexpr SizePlan MIXED_PACKETS{1, 8, 4, 256 * 1024, false};
asio::awaitable<Outcome> echo_client(Session& s) {
  co_return co_await echo(s, ANY_CHUNKS, MIXED_PACKETS);
}

// Trickles its init and a few small packets a few bytes at a time.
constexpr Pace TRICKLE{1, 48, 30ms, 0ms, false};
constexpr SizePlan SMALL_PACKETS{1, 4, 4, 512, false};
asio::awaitable<Outcome> slow_client(Session& s) {
  co_return co_await echo(s, TRICKLE, SMALL_PACKETS);
}

// Sends megabytes before it reads anything, so the proxy's writes back have to wait.
constexpr Pace LATE_READER{4096, 64 * 1024, 0ms, 1500ms, false};
constexpr SizePlan LARGE_PACKETS{4, 10, 16 * 1024, 256 * 1024, false};
asio::awaitable<Outcome> stalled_reader(Session& s) {
  co_return co_await echo(s, LATE_READER, LARGE_PACKETS);
}

// Resets the connection while the echo of its last (large) packet is still coming.
constexpr Pace LEAVES_MID_ECHO{1, 64 * 1024, 0ms, 0ms, true};
constexpr SizePlan LARGE_LAST{1, 3, 4, 256 * 1024, true};
asio::awaitable<Outcome> leaves_mid_echo(Session& s) {
  co_return co_await echo(s, LEAVES_MID_ECHO, LARGE_LAST);
}

// Sends its init, then nothing; after a while it leaves.
asio::awaitable<Outcome> idle_after_init(Session& s) {
  ObfuscatedClient client(SECRET, s.route->dc, s.route->media, s.transport());
  Connection conn(co_await asio::this_coro::executor, s.deadline);
  if (auto end = co_await connect_client(conn, s)) co_return *end;
  Bytes init(client.init().begin(), client.init().end());
  if (s.ee()) {
    if (auto end = co_await fake_tls_handshake(conn, s)) co_return *end;
    init = tls_records(init, s.record_limit());
  }
  if (!co_await conn.write(init)) co_return dropped_in_intake(s, conn, "the proxy refused the init");
  conn.intake_sent();
  Bytes buffer(4096);
  auto read = co_await conn.read(buffer, milliseconds(s.uniform(500, 2000)));
  if (s.coin()) conn.reset();
  if (read.end == ReadEnd::data) co_return failed("the proxy sent bytes to a client that sent no packet");
  if (read.end == ReadEnd::timed_out) co_return ok();
  if (must_echo(s.world, *s.route))
    co_return dropped_in_intake(s, conn, std::string("the proxy ended an idle session (") + to_string(read.end) + ")");
  co_return ended_early();
}

// Connects and sends nothing, or only part of its PROXY line or init: the proxy must close it
// within its intake limit, saying nothing.
asio::awaitable<Outcome> silent_client(Session& s) {
  ObfuscatedClient client(SECRET, 2, false, Transport::intermediate);
  Connection conn(co_await asio::this_coro::executor, s.deadline);
  const bool cut_line = !s.proxy_line.empty() && s.coin();
  if (cut_line) s.proxy_line.resize(s.uniform(1, s.proxy_line.size() - 2));
  if (auto end = co_await connect_client(conn, s)) co_return *end;
  if (!cut_line && s.coin()) {
    // An ee client stops within its hello: the proxy is still reading the record then.
    const Bytes opening = s.ee() ? ee_hello(SECRET) : Bytes(client.init().begin(), client.init().end());
    size_t part = s.uniform(1, opening.size() - 1);
    if (!co_await conn.write(std::span(opening).first(part)))
      co_return dropped_in_intake(s, conn, "the proxy refused a partial init");
  }
  Bytes buffer(4096);
  // The PROXY line, the first byte and the rest of the init are read with a limit each.
  auto read = co_await conn.read(buffer, 3 * INTAKE_LIMIT + 10s);
  conn.close();
  if (read.end == ReadEnd::data) co_return failed("the proxy answered a silent client");
  if (read.end == ReadEnd::timed_out) co_return failed("the proxy held a silent client past its intake limit");
  co_return ok();
}

// Opening bytes that fail validation: the proxy must neither answer nor close, only hold the
// client until it leaves. `bad`: the proxy must count them as a bad handshake. `hello_first`: a
// verified hello goes before them, and its answer is read.
asio::awaitable<Outcome> refused_client(Session& s, Bytes opening, bool bad, bool hello_first = false) {
  Connection conn(co_await asio::this_coro::executor, s.deadline);
  if (auto end = co_await connect_client(conn, s)) co_return *end;
  if (hello_first) {
    if (auto end = co_await fake_tls_handshake(conn, s)) co_return *end;
  }
  if (!co_await conn.write(opening)) co_return dropped_in_intake(s, conn, "the proxy refused the opening bytes");
  // A bad handshake is all the proxy reads; with fewer bytes it goes on waiting for the rest.
  if (bad) conn.intake_sent();
  s.bad_init = bad;
  s.late = conn.intake_late();
  Bytes buffer(4096);
  auto read = co_await conn.read(buffer, milliseconds(s.uniform(200, 800)));
  // A FIN, not a reset: a reset could overtake the opening bytes on a busy proxy, which would
  // then never count them as a bad handshake.
  conn.close();
  if (read.end == ReadEnd::data) co_return failed("the proxy answered a client that failed validation");
  if (read.end != ReadEnd::timed_out)
    co_return dropped_in_intake(
        s, conn, std::string("the proxy let go of a client that failed validation (") + to_string(read.end) + ")");
  co_return ok();
}

// The proxy reads at most what it needs to decide and closes with the rest unread, which the
// kernel turns into a reset once its answer is out: the answer must be whole, then the connection
// may end either way.
Outcome whole_answer(Session& s, const Connection& conn, const Bytes& got, ReadEnd end, const Bytes& want,
                     const char* what) {
  if (end == ReadEnd::timed_out)
    return failed(std::string("the proxy neither ended nor finished ") + what + " (" + std::to_string(got.size()) +
                  " of " + std::to_string(want.size()) + " bytes)");
  if (got == want) return ok();
  std::string problem = std::string("the client did not get exactly ") + what + " (" + std::to_string(got.size()) +
                        " of " + std::to_string(want.size()) + " bytes, then " + to_string(end) + ")";
  // Nothing before the end: the opening may have come too late for the proxy's intake.
  if (got.empty()) return dropped_in_intake(s, conn, std::move(problem));
  return failed(std::move(problem));
}

// In fake-TLS mode a TLS opening that fails verification is handed to the masking site: the
// client gets the site's answer byte for byte, then the proxy ends the connection.
asio::awaitable<Outcome> masked_client(Session& s, Bytes opening) {
  Connection conn(co_await asio::this_coro::executor, s.deadline);
  if (auto end = co_await connect_client(conn, s)) co_return *end;
  if (!co_await conn.write(opening)) co_return dropped_in_intake(s, conn, "the proxy refused the opening bytes");
  conn.intake_sent();
  s.masked = true;
  s.late = conn.intake_late();
  const Bytes want = masking_answer();
  Bytes got;
  auto end = co_await read_to_end(conn, got, want.size() + 1, SESSION_DEADLINE);
  conn.close();
  co_return whole_answer(s, conn, got, end, want, "the masking site's answer");
}

// In fake-TLS mode a first byte that cannot begin a TLS record gets a redirect to the masking
// site, and the proxy ends the connection.
asio::awaitable<Outcome> redirected_client(Session& s, Bytes opening) {
  static constexpr std::string_view REDIRECT =
      "HTTP/1.1 301 Moved Permanently\r\nLocation: https://masking.corvane.test/\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n";
  Connection conn(co_await asio::this_coro::executor, s.deadline);
  if (auto end = co_await connect_client(conn, s)) co_return *end;
  if (!co_await conn.write(opening)) co_return dropped_in_intake(s, conn, "the proxy refused the opening bytes");
  conn.intake_sent();
  s.late = conn.intake_late();
  const Bytes want(REDIRECT.begin(), REDIRECT.end());
  Bytes got;
  auto end = co_await read_to_end(conn, got, want.size() + 1, SESSION_DEADLINE);
  conn.close();
  co_return whole_answer(s, conn, got, end, want, "the redirect");
}

Bytes with_packet(ObfuscatedClient& client, Session& s) {
  Bytes opening(client.init().begin(), client.init().end());
  auto packet = client.encrypt(client.frame(s.random_bytes(4 * s.uniform(1, 64))));
  opening.insert(opening.end(), packet.begin(), packet.end());
  return opening;
}

// Bytes that are no client of ours: without fake TLS the proxy holds them as a bad handshake
// (from 64 bytes on); with it, what happens follows from the first bytes.
asio::awaitable<Outcome> stranger(Session& s, Bytes opening) {
  if (!s.ee()) co_return co_await refused_client(s, opening, opening.size() >= HANDSHAKE_LEN);
  if (opening[0] != 0x16) co_return co_await redirected_client(s, std::move(opening));
  const size_t record = TLS_RECORD_HEADER + (size_t{opening[3]} << 8 | opening[4]);
  if (opening.size() >= record) co_return co_await masked_client(s, std::move(opening));
  // A record that has not all come: the proxy waits for the rest within its intake limit.
  co_return co_await refused_client(s, std::move(opening), false);
}

asio::awaitable<Outcome> wrong_secret(Session& s) {
  auto secret = s.random_bytes(SECRET.size());
  if (s.ee()) co_return co_await masked_client(s, ee_hello(secret));
  ObfuscatedClient client(secret, 2, false, s.transport());
  auto opening = with_packet(client, s);
  co_return co_await refused_client(s, std::move(opening), true);
}

// With fake TLS the hello is ours and verified; the init inside the records carries the tag.
asio::awaitable<Outcome> unknown_transport(Session& s) {
  constexpr std::array<uint8_t, 4> UNKNOWN_TAG{0x12, 0x34, 0x56, 0x78};
  ObfuscatedClient client(SECRET, 2, false, Transport::intermediate, UNKNOWN_TAG);
  auto opening = with_packet(client, s);
  if (s.ee()) co_return co_await refused_client(s, tls_records(opening, s.record_limit()), true, true);
  co_return co_await refused_client(s, std::move(opening), true);
}

asio::awaitable<Outcome> random_probe(Session& s) {
  co_return co_await stranger(s, s.random_bytes(s.uniform(HANDSHAKE_LEN, 512)));
}

asio::awaitable<Outcome> http_probe(Session& s) {
  static constexpr std::string_view REQUEST =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\n\r\n";
  co_return co_await stranger(s, Bytes(REQUEST.begin(), REQUEST.end()));
}

// Lines a load balancer never writes, in place of its header. The proxy takes no label from
// them, logs them escaped and goes on with the client's bytes after them.
asio::awaitable<Outcome> proxy_line_with_escapes(Session& s) {
  // Terminal sequences, or any bytes but a line feed, where the source address belongs.
  std::string source = "\x1b[31mEVIL\x1b[0m\x07";
  if (s.coin()) {
    source.clear();
    for (size_t n = s.uniform(1, 60); n > 0; --n) {
      const auto c = static_cast<char>(s.rng());
      source += c == '\n' ? '\x1b' : c;
    }
  }
  s.proxy_line = "PROXY TCP4 " + source + " 5.6.7.8 X\b\b\bINJECT 443\r\n";
  co_return co_await wrong_secret(s);
}

asio::awaitable<Outcome> proxy_line_with_bad_port(Session& s) {
  static constexpr const char* PORTS[] = {"65536", "-1", "+80", "0x50", "80\x1b[2J", "99999999999999999999", "port"};
  s.proxy_line =
      std::string("PROXY TCP4 198.51.100.7 127.0.0.1 ") + PORTS[s.uniform(0, std::size(PORTS) - 1)] + " 443\r\n";
  co_return co_await http_probe(s);
}

// A "line" with no line feed within the protocol's limit: the proxy reads no further and
// ends the connection, saying nothing.
asio::awaitable<Outcome> overlong_proxy_line(Session& s) {
  Connection conn(co_await asio::this_coro::executor, s.deadline);
  if (!co_await conn.connect(s.port)) co_return failed("could not connect to the proxy");
  s.connected = true;
  const Bytes line =
      bytes_of("PROXY TCP4 " + std::string(s.uniform(MAX_PROXY_LINE, 64 * 1024), '7') + " 5.6.7.8 80 443\r\n");
  // The proxy may end the connection before all of it is written: either way is fine.
  co_await conn.write(line);
  Bytes buffer(4096);
  auto read = co_await conn.read(buffer, INTAKE_LIMIT + 10s);
  conn.close();
  if (read.end == ReadEnd::data) co_return failed("the proxy answered an over-long PROXY line");
  if (read.end == ReadEnd::timed_out) co_return failed("the proxy held a client whose PROXY line is over-long");
  co_return ok();
}

// The mix, one line per kind of client. `routed` kinds run over a route drawn from the world's
// table; the others meet the proxy's intake only. `proxy_line` kinds write a PROXY line of their
// own and run only with the PROXY protocol on.
struct ClientKind {
  const char* name;
  int weight;
  bool routed;
  asio::awaitable<Outcome> (*run)(Session&);
  bool proxy_line = false;
};

constexpr ClientKind KINDS[] = {
    {"echo", 30, true, echo_client},
    {"slow", 6, true, slow_client},
    {"stalled_reader", 4, true, stalled_reader},
    {"leaves_mid_echo", 5, true, leaves_mid_echo},
    {"idle_after_init", 4, true, idle_after_init},
    {"silent", 4, false, silent_client},
    {"wrong_secret", 4, false, wrong_secret},
    {"unknown_transport", 2, false, unknown_transport},
    {"random_probe", 3, false, random_probe},
    {"http_probe", 3, false, http_probe},
    {"proxy_line_escapes", 2, false, proxy_line_with_escapes, true},
    {"proxy_line_bad_port", 2, false, proxy_line_with_bad_port, true},
    {"proxy_line_overlong", 2, false, overlong_proxy_line, true},
};

const ClientKind& kind_named(std::string_view name) {
  for (const auto& kind : KINDS)
    if (name == kind.name) return kind;
  throw std::logic_error("no client kind " + std::string(name));
}

template <typename T>
const T& pick(std::span<const T> table, std::mt19937_64& rng) {
  int total = 0;
  for (const auto& entry : table) total += entry.weight;
  int at = std::uniform_int_distribution<int>(0, total - 1)(rng);
  for (const auto& entry : table) {
    if (at < entry.weight) return entry;
    at -= entry.weight;
  }
  return table.back();
}

// ---------------------------------------------------------------------------------------------
// The run

struct Tally {
  size_t sessions = 0;
  size_t ok = 0;
  size_t early = 0;
  size_t failed = 0;

  void add(Result result) {
    ++sessions;
    if (result == Result::ok) ++ok;
    if (result == Result::ended_early) ++early;
    if (result == Result::failed) ++failed;
  }
  std::string text() const {
    return std::to_string(sessions) + "/" + std::to_string(ok) + "/" + std::to_string(early) + "/" +
           std::to_string(failed);
  }
};

struct Run {
  World world = World::direct;
  bool proxy_protocol = false;
  std::vector<ClientKind> kinds;  // the mix this run draws from
  uint64_t seed = 0;
  uint16_t port = 0;
  Clock::time_point stop_at;
  size_t next_index = 0;
  std::atomic<size_t> in_flight{0};
  Tally total;
  std::map<std::string, Tally> by_kind;
  std::map<std::string, Tally> by_route;
  std::vector<std::string> failures;  // the first few, for the report
  size_t connected = 0;
  // Bad handshakes and masked clients whose intake came in time, which the proxy must have
  // counted, and those whose intake came late, which it may have dropped first.
  size_t bad_inits = 0;
  size_t bad_inits_late = 0;
  size_t masked = 0;
  size_t masked_late = 0;
  size_t late_intakes = 0;
  bool client_stalls = false;
  bool stall_due = false;  // the next client to connect stops the client thread

  // The same index gives the same client, route and bytes for the same seed.
  Session session(size_t index) {
    uint64_t z = seed + 0x9E3779B97F4A7C15ull * (index + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    Session s{index, std::mt19937_64(z ^ (z >> 31)), nullptr, port, Clock::now() + SESSION_DEADLINE, world};
    if (proxy_protocol) s.proxy_line = balancer_line(index);
    if (client_stalls) s.stall_due = &stall_due;
    return s;
  }

  // What a load balancer in front writes for the client with this index, over IPv4 and IPv6.
  static std::string balancer_line(size_t index) {
    const auto source_port = std::to_string(1024 + index % 60000);
    if (index % 2 == 0)
      return "PROXY TCP4 198.51.100." + std::to_string(1 + index % 254) + " 127.0.0.1 " + source_port + " 443\r\n";
    return fmt::format("PROXY TCP6 2001:db8::{:x} ::1 {} 443\r\n", index % 0xffff, source_port);
  }

  void record(const char* kind, const Session& s, const Outcome& outcome) {
    total.add(outcome.result);
    by_kind[kind].add(outcome.result);
    if (s.route) by_route[s.route->name].add(outcome.result);
    if (s.connected) ++connected;
    if (s.bad_init) ++(s.late ? bad_inits_late : bad_inits);
    if (s.masked) ++(s.late ? masked_late : masked);
    if (s.late) ++late_intakes;
    if (outcome.result == Result::failed && failures.size() < 10)
      failures.push_back("session " + std::to_string(s.index) + " (" + kind +
                         (s.route ? std::string(" via ") + s.route->name : std::string()) + "): " + outcome.detail);
  }
};

asio::awaitable<void> run_session(Run& run, Session s, const ClientKind* kind) {
  ++run.in_flight;
  Outcome outcome;
  try {
    outcome = co_await kind->run(s);
  } catch (const std::exception& e) {
    outcome = failed(std::string("client error: ") + e.what());
  }
  --run.in_flight;
  run.record(kind->name, s, outcome);
}

// How many sessions start between two resets of the switching routes' active proxied domain.
constexpr size_t SWITCH_EVERY = 40;

// Makes the refusing proxied domain active again for the DCs of routes where it is the other
// one that works (the balancer may be called from any thread).
void restore_refusing_domains(World world) {
  for (const auto& route : routes_of(world))
    if (route.cfa != GatewayMode::echo && route.cfb == GatewayMode::echo) balancer.update_domain_for_dc(route.dc, CFA);
}

asio::awaitable<void> worker(Run& run) {
  while (Clock::now() < run.stop_at) {
    const size_t index = run.next_index++;
    if (index % SWITCH_EVERY == 0) restore_refusing_domains(run.world);
    auto s = run.session(index);
    const auto& kind = pick<ClientKind>(run.kinds, s.rng);
    if (kind.routed) s.route = &pick<RoutePlan>(routes_of(run.world), s.rng);
    co_await run_session(run, std::move(s), &kind);
  }
}

// With --client-stalls the client thread stops now and then for longer than the proxy's intake
// limit, as a loaded machine can stop it (see connect_client): the sessions caught in their
// intake may be dropped, and the run must tell that from a broken promise. The clients run this
// long between stalls.
constexpr auto CLIENT_RUN_BETWEEN_STALLS = 1s;

asio::awaitable<void> schedule_stalls(Run& run) {
  while (Clock::now() + CLIENT_RUN_BETWEEN_STALLS < run.stop_at) {
    co_await sleep_for(CLIENT_RUN_BETWEEN_STALLS);
    run.stall_due = true;
    co_await sleep_for(CLIENT_STALL);
  }
}

// One session over each quick route and one of each client the proxy turns away (but the silent
// one, which takes the intake limit), so that whatever the proxy sets up once (TLS context,
// buffer pools, routing memory) exists before the figures are taken.
asio::awaitable<void> warm_up(Run& run) {
  for (const auto& route : routes_of(run.world)) {
    if (!route.echoes || times_out(route.first)) continue;
    auto s = run.session(run.next_index++);
    s.route = &route;
    co_await run_session(run, s, &kind_named("echo"));
  }
  for (const auto& kind : run.kinds) {
    if (kind.routed || kind.run == silent_client) continue;
    co_await run_session(run, run.session(run.next_index++), &kind);
  }
  restore_refusing_domains(run.world);
}

// Ends the process when the run overruns its hard cap, whatever is stuck.
class Watchdog {
 public:
  Watchdog(Clock::duration cap, const std::atomic<const char*>& phase, const std::atomic<size_t>& in_flight)
      : thread_([this, cap, &phase, &in_flight] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, cap, [this] { return done_; })) return;
          std::fprintf(stderr,
                       "fault_run: FAULT: the run overran its hard cap of %lld s (phase: %s, %zu sessions in flight)\n",
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(cap).count()),
                       phase.load(), in_flight.load());
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

// The cloudflare_drops world's weather while the load runs: steps of DROP_STEP with the Worker's
// address dropped, then both, then the proxied domains' address, then neither, over and over;
// once the load ends both are back. Connections open across a step lose their packets until
// their address returns, as the old network's connections do after a change of Wi-Fi. Each
// address stays away for two steps: longer than a connect's SYNs keep trying within its 10 s
// limit (sent at 0, 1, 3 and 7 s), so connects begun early in a drop time out.
constexpr auto DROP_STEP = 4s;

class CloudflareDrops {
 public:
  explicit CloudflareDrops(Clock::time_point until) : thread_([this, until] { run(until); }) {}
  ~CloudflareDrops() { finish(); }
  CloudflareDrops(const CloudflareDrops&) = delete;
  CloudflareDrops& operator=(const CloudflareDrops&) = delete;

  // Ends the weather with both addresses back; what went wrong, if anything did.
  std::optional<std::string> finish() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    return error_;
  }
  size_t drops() const { return drops_; }

 private:
  void run(Clock::time_point until) {
    static constexpr std::pair<bool, bool> STEPS[] = {{true, false}, {true, true}, {false, true}, {false, false}};
    try {
      for (size_t step = 0;; ++step) {
        const auto [worker, proxied] = STEPS[step % std::size(STEPS)];
        set(WORKER_ADDRESS, worker);
        set(CF_PROXY_ADDRESS, proxied);
        std::unique_lock lock(mutex_);
        const auto next = std::min(until, Clock::now() + DROP_STEP);
        if (changed_.wait_until(lock, next, [this] { return stopping_; }) || Clock::now() >= until) break;
      }
      set(WORKER_ADDRESS, false);
      set(CF_PROXY_ADDRESS, false);
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  void set(const char* address, bool dropped) {
    if (dropped == is_dropped(address)) return;
    if (dropped) {
      silently_drop(address);
      ++drops_;
    } else {
      restore(address);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  size_t drops_ = 0;
  std::optional<std::string> error_;
  std::thread thread_;
};

struct Options {
  World world = World::direct;
  bool proxy_protocol = false;
  bool client_stalls = false;
  int seconds = 20;
  int concurrency = 32;
  uint64_t seed = 20240611;
  long rss_margin_mib = DEFAULT_RSS_MARGIN_MIB;
};

constexpr const char* USAGE =
    "usage: corvane_fault_run [--world direct|cloudflare|cloudflare_drops|fake_tls] [--proxy-protocol]\n"
    "                         [--client-stalls] [--seconds N] [--concurrency N] [--seed N] [--rss-margin-mib N]\n"
    "  Runs inside scripts/netns-run. --world: the proxy's settings and routes (default direct: WebSocket\n"
    "  and TCP; cloudflare: also the Worker and the proxied domains; cloudflare_drops: the same, their\n"
    "  addresses silently dropped and restored in turn; fake_tls: ee clients, a masking site);\n"
    "  --proxy-protocol: the proxy expects a PROXY line first, which clients write, hostile ones wrongly;\n"
    "  --client-stalls: after each second of running, the next client to connect stops the clients'\n"
    "  thread for 3 s, past the proxy's intake limit;\n"
    "  --seconds: how long new sessions keep starting (default 20);\n"
    "  --concurrency: clients at once (default 32); --seed: the mix of clients (default 20240611);\n"
    "  --rss-margin-mib: how far above its start resident memory may stay once the sessions are gone\n"
    "  (default 10, 768 under the sanitizers; it has 60 s to come back).\n";

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return std::nullopt;
    if (arg == "--proxy-protocol") {
      options.proxy_protocol = true;
      continue;
    }
    if (arg == "--client-stalls") {
      options.client_stalls = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    if (arg == "--world") {
      std::string_view name = argv[++i];
      if (name == "direct")
        options.world = World::direct;
      else if (name == "cloudflare")
        options.world = World::cloudflare;
      else if (name == "cloudflare_drops")
        options.world = World::cloudflare_drops;
      else if (name == "fake_tls")
        options.world = World::fake_tls;
      else
        return std::nullopt;
      continue;
    }
    char* end = nullptr;
    unsigned long long value = std::strtoull(argv[++i], &end, 10);
    if (*end != '\0' || value == 0) return std::nullopt;
    if (arg == "--seconds")
      options.seconds = static_cast<int>(std::min(value, 86400ull));
    else if (arg == "--concurrency")
      options.concurrency = static_cast<int>(std::min(value, 10000ull));
    else if (arg == "--seed")
      options.seed = value;
    else if (arg == "--rss-margin-mib")
      options.rss_margin_mib = static_cast<long>(std::min(value, 1ull << 20));
    else
      return std::nullopt;
  }
  return options;
}

// Polls the proxy until it has no session left, or the limit passes.
std::pair<int64_t, size_t> settle(ServerThread& server) {
  auto until = Clock::now() + SETTLE_LIMIT;
  for (;;) {
    int64_t active = server.stats().connections_active;
    size_t tasks = server.client_task_count();
    if ((active == 0 && tasks == 0) || Clock::now() >= until) return {active, tasks};
    std::this_thread::sleep_for(50ms);
  }
}

int fault_run(const Options& options) {
  std::printf("fault_run: world=%s%s%s seed=%llu seconds=%d concurrency=%d\n", to_string(options.world),
              options.proxy_protocol ? " proxy_protocol" : "", options.client_stalls ? " client_stalls" : "",
              static_cast<unsigned long long>(options.seed), options.seconds, options.concurrency);
  std::fflush(stdout);
  world_plan(options.world);  // a table mistake shows before anything starts
  raise_fd_limit(static_cast<rlim_t>(options.concurrency) * 8 + 4096);
  GatewayProcess gateways(options.world);

  auto sink = std::make_shared<CountingSink>();
  logging::configure_root(spdlog::level::warn, {sink});
  ProxySettings settings = test_settings(SECRET_HEX);
  settings.dc_redirects.clear();
  for (const auto& route : routes_of(options.world))
    if (route.upstream == Upstream::websocket) settings.dc_redirects[route.dc] = GATEWAY_ADDRESS;
  if (has_cloudflare(options.world)) {
    settings.cfproxy_worker_domains = {WORKER_A};
    settings.fallback_cfproxy = true;
    settings.cfproxy_user_domains = {CFA, CFB};
  }
  if (options.world == World::fake_tls) settings.fake_tls_domain = MASKING_SITE_NAME;
  settings.proxy_protocol = options.proxy_protocol;

  std::atomic<const char*> phase{"start"};
  Run run;
  run.world = options.world;
  run.proxy_protocol = options.proxy_protocol;
  run.client_stalls = options.client_stalls;
  for (const auto& kind : KINDS)
    if (!kind.proxy_line || options.proxy_protocol) run.kinds.push_back(kind);
  run.seed = options.seed;
  run.port = static_cast<uint16_t>(settings.port);
  Watchdog watchdog(std::chrono::seconds(options.seconds) + CAP_GRACE, phase, run.in_flight);

  std::vector<std::string> faults;
  ServerTiming timing;
  timing.session.intake_read = INTAKE_LIMIT;
  ServerThread server(settings, timing);
  for (auto until = Clock::now() + 5s;;) {
    auto handles = server.listener_handles();
    if (!handles.empty() && std::all_of(handles.begin(), handles.end(), [](int fd) { return fd >= 0; })) break;
    if (Clock::now() >= until) {
      std::printf("fault_run: FAULT: the proxy did not start listening\n");
      return 1;
    }
    std::this_thread::sleep_for(10ms);
  }
  const uint64_t masked_at_start = server.stats().connections_masked;

  asio::io_context clients(1);
  phase = "warm-up";
  asio::co_spawn(clients, warm_up(run), asio::detached);
  clients.run();
  clients.restart();
  settle(server);
  ::malloc_trim(0);
  const auto fds_before = open_descriptors();
  const long rss_before = rss_kib();
  const Stats stats_before = server.stats();
  const size_t connected_before = run.connected;
  const size_t bad_before = run.bad_inits;
  const size_t bad_late_before = run.bad_inits_late;
  const size_t masked_before = run.masked;
  const size_t masked_late_before = run.masked_late;

  phase = "load";
  run.stop_at = Clock::now() + std::chrono::seconds(options.seconds);
  for (int i = 0; i < options.concurrency; ++i) asio::co_spawn(clients, worker(run), asio::detached);
  if (options.client_stalls) asio::co_spawn(clients, schedule_stalls(run), asio::detached);
  std::optional<CloudflareDrops> drops;
  if (options.world == World::cloudflare_drops) drops.emplace(run.stop_at);
  clients.run();
  if (drops) {
    if (auto error = drops->finish()) faults.push_back("the Cloudflare addresses could not be dropped: " + *error);
    std::printf("fault_run: the Cloudflare addresses were dropped %zu times\n", drops->drops());
  }

  phase = "settle";
  auto [active, tasks] = settle(server);
  const Stats stats_after = server.stats();
  phase = "gateway report";
  auto upstream = gateways.report(stats_after.connections_masked - masked_at_start);
  const auto fds_after = open_descriptors();
  // Not trimmed here: giving the memory back is the proxy's own job once its sessions are gone.
  phase = "memory return";
  const long margin_kib = options.rss_margin_mib * 1024;
  const auto returning = Clock::now();
  long rss_after = rss_kib();
  while (rss_after - rss_before > margin_kib && Clock::now() - returning < RSS_RETURN_LIMIT) {
    std::this_thread::sleep_for(100ms);
    rss_after = rss_kib();
  }
  const double rss_return_s = std::chrono::duration<double>(Clock::now() - returning).count();
  auto log = sink->counts();

  if (run.total.failed > 0) {
    faults.push_back(std::to_string(run.total.failed) + " sessions broke a promise");
    for (const auto& failure : run.failures) std::printf("fault_run: failure: %s\n", failure.c_str());
  }
  if (run.total.sessions == 0) faults.push_back("no session ran");
  if (active != 0 || tasks != 0)
    faults.push_back("the proxy still has " + std::to_string(active) + " active sessions and " + std::to_string(tasks) +
                     " client tasks " + std::to_string(SETTLE_LIMIT.count()) + " s after the last client");
  if (fds_after.size() > fds_before.size()) {
    std::string leaked;
    size_t shown = 0;
    for (const auto& [fd, target] : fds_after)
      if (!fds_before.count(fd) && shown++ < 10) leaked += " " + std::to_string(fd) + "->" + target;
    faults.push_back(std::to_string(fds_after.size() - fds_before.size()) + " descriptors leaked, among them" + leaked);
  }
  if (rss_after - rss_before > margin_kib)
    faults.push_back("resident memory stayed " + std::to_string(rss_after - rss_before) +
                     " KiB above its start, more than " + std::to_string(margin_kib) + " KiB, " +
                     std::to_string(RSS_RETURN_LIMIT.count()) + " s after the last session");
  const uint64_t counted = stats_after.connections_total - stats_before.connections_total;
  if (counted != run.connected - connected_before)
    faults.push_back("the proxy counted " + std::to_string(counted) + " connections, the clients made " +
                     std::to_string(run.connected - connected_before));
  // Clients whose intake came late may or may not have been counted.
  const auto late_text = [](size_t late) {
    return late ? " (and " + std::to_string(late) + " more too late for the intake limit)" : std::string();
  };
  const uint64_t bad = stats_after.connections_bad - stats_before.connections_bad;
  const size_t bad_sent = run.bad_inits - bad_before;
  const size_t bad_late = run.bad_inits_late - bad_late_before;
  if (bad < bad_sent || bad > bad_sent + bad_late)
    faults.push_back("the proxy counted " + std::to_string(bad) + " bad handshakes, the clients sent " +
                     std::to_string(bad_sent) + late_text(bad_late));
  const uint64_t masked = stats_after.connections_masked - stats_before.connections_masked;
  const size_t masked_sent = run.masked - masked_before;
  const size_t masked_late = run.masked_late - masked_late_before;
  if (masked < masked_sent || masked > masked_sent + masked_late)
    faults.push_back("the proxy handed " + std::to_string(masked) + " clients to the masking site, " +
                     std::to_string(masked_sent) + " clients failed fake-TLS verification" + late_text(masked_late));
  if (upstream.masked != stats_after.connections_masked - masked_at_start)
    faults.push_back("the masking site saw " + std::to_string(upstream.masked) + " connections end, the proxy made " +
                     std::to_string(stats_after.connections_masked - masked_at_start));
  // A route whose sessions echo but reach the wrong upstream would pass every other check.
  // Under load a slow gateway may send a session on down the chain, so a landing no route aims at
  // is only noted.
  std::set<std::string> landings;
  for (const auto& route : routes_of(options.world)) {
    landings.insert(landing(options.world, route));
    auto tally = run.by_route.find(route.name);
    if (must_echo(options.world, route) && tally != run.by_route.end() && tally->second.ok > 0 &&
        !upstream.landed.count(landing(options.world, route)))
      faults.push_back(std::string("no session of route ") + route.name + " reached " + landing(options.world, route));
  }
  for (const auto& [where, count] : upstream.landed)
    if (!landings.count(where))
      std::printf("fault_run: note: %zu relays reached %s, which no route aims at\n", count, where.c_str());
  if (upstream.still_open > 0)
    faults.push_back(std::to_string(upstream.still_open) + " upstream connections were never closed by the proxy");
  if (upstream.still_open_dropped > 0)
    std::printf("fault_run: note: %zu connections to dropped addresses were still open at the gateways\n",
                upstream.still_open_dropped);
  if (upstream.violations > 0) {
    faults.push_back(std::to_string(upstream.violations) + " framing or stream faults seen by the gateways");
    for (const auto& example : upstream.examples) std::printf("fault_run: gateway saw: %s\n", example.c_str());
  }
  if (log.errors > 0) {
    faults.push_back(std::to_string(log.errors) + " error lines in the proxy's log");
    for (const auto& line : log.first_errors) std::printf("fault_run: proxy error: %s\n", line.c_str());
  }

  std::string kinds;
  for (const auto& [name, tally] : run.by_kind) kinds += " " + name + "=" + tally.text();
  std::string routes;
  for (const auto& [name, tally] : run.by_route) routes += " " + name + "=" + tally.text();

  phase = "stop";
  int gateway_status = gateways.finish();
  if (gateway_status != 0) faults.push_back("the gateway process exited with status " + std::to_string(gateway_status));
  for (const auto& fault : faults) std::printf("fault_run: FAULT: %s\n", fault.c_str());
  std::printf(
      "fault_run: sessions=%zu ok=%zu early=%zu failed=%zu (sessions/ok/early/failed) kinds:%s routes:%s | "
      "active_after=%lld tasks_after=%zu fds=%zu->%zu rss_kib=%ld->%ld rss_return_s=%.1f proxy_total=%llu "
      "proxy_bad=%llu "
      "proxy_masked=%llu gateway_connections=%zu gateway_relays=%zu gateway_open=%zu gateway_faults=%zu "
      "site_masked=%zu late_intakes=%zu log_warnings=%zu log_errors=%zu world=%s%s seed=%llu\n",
      run.total.sessions, run.total.ok, run.total.early, run.total.failed, kinds.c_str(), routes.c_str(),
      static_cast<long long>(active), tasks, fds_before.size(), fds_after.size(), rss_before, rss_after, rss_return_s,
      static_cast<unsigned long long>(counted), static_cast<unsigned long long>(bad),
      static_cast<unsigned long long>(masked), upstream.connections, upstream.relays, upstream.still_open,
      upstream.violations, upstream.masked, run.late_intakes, log.warnings, log.errors, to_string(options.world),
      options.proxy_protocol ? " proxy_protocol" : "", static_cast<unsigned long long>(options.seed));
  std::fflush(stdout);
  return faults.empty() ? 0 : 1;
}

}  // namespace
}  // namespace corvane::testing

int main(int argc, char** argv) {
  auto options = corvane::testing::parse_options(argc, argv);
  if (!options) {
    std::fputs(corvane::testing::USAGE, stderr);
    return 2;
  }
  if (!std::getenv("CORVANE_TEST_WORLD")) {
    std::fputs("corvane_fault_run: run it inside scripts/netns-run\n", stderr);
    return 2;
  }
  // Writes to a client or child that has gone must fail, not kill the run.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return corvane::testing::fault_run(*options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane_fault_run: %s\n", e.what());
    return 2;
  }
}
