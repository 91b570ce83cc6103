// Name lookups against a name server that takes every query and answers none: each caller still
// ends within its own limit, a stuck lookup delays no other, a burst of sessions is not queued
// behind each other's lookups, lookups that hang end at once when their task is cancelled or
// their loop goes, a stop of the proxy does not wait for them; and the names of the hosts file
// resolve without asking a name server.
#include "base/resolve.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

#include "client/masking.hpp"
#include "service/proxy_service.hpp"
#include "service/route_probe.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_client.hpp"
#include "support/silent_drop.hpp"
#include "support/temp_dir.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"
#include "upstream/tls_stream.hpp"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<tcp::endpoint>;

// In no hosts file: only a name server could answer for it.
constexpr const char* UNLISTED = "nowhere.corvane.test";
// A loopback address of the name server's own (127/8 is local without being added to lo).
constexpr const char* SILENT_SERVER_ADDRESS = "127.0.53.1";

// While it lives, lookups ask only this name server, which reads nothing and answers nothing.
class SilentNameServer {
 public:
  SilentNameServer() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address(SILENT_SERVER_ADDRESS), 53)) {
    const auto file = dir_ / "resolv.conf";
    std::ofstream(file) << "nameserver " << SILENT_SERVER_ADDRESS << "\n";
    set_resolver_config_file(file.string());
  }
  ~SilentNameServer() { set_resolver_config_file({}); }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

 private:
  ScopedTempDir dir_{"resolver"};
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

// Runs `body` on a loop of its own to its end, however it ends.
void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  auto result = asio::co_spawn(io, body(), asio::use_future);
  io.run_for(DEFAULT_WAIT * 2);
  // The outcome of a body that ended may still be on its way to the future from another thread.
  if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
    throw std::runtime_error("the body did not finish in time");
  result.get();
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const TimeoutError&) {
    return "timeout";
  } catch (const std::system_error& e) {
    return e.code() == asio::error::host_not_found || e.code() == asio::error::host_not_found_try_again
               ? "not found"
               : std::string("system error: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "none";
}

TEST(ResolveTest, HostsFileNamesAndLiteralsResolveWithoutTheNameServer) {
  SilentNameServer dns;
  const struct {
    std::string host;
    std::string address;
  } cases[] = {
      {WORKER_A, WORKER_ADDRESS},
      {"kws2.web.telegram.org", GATEWAY_ADDRESS},
      {"kws3.cfb.corvane.test", CF_PROXY_ADDRESS},
      {"127.0.0.9", "127.0.0.9"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    Endpoints found;
    run([&]() -> asio::awaitable<void> { found = co_await resolve(c.host, 443, 2s); });
    ASSERT_FALSE(found.empty()) << c.host;
    EXPECT_EQ(found.front().address().to_string(), c.address) << c.host;
    EXPECT_EQ(found.front().port(), 443) << c.host;
  }
}

TEST(ResolveTest, AnUnlistedNameWithTheSystemsNameServersFailsAsNotFound) {
  // The test world's resolv.conf names a server where nothing listens: refused at once.
  std::string message;
  const auto error = error_of([&] {
    try {
      run([]() -> asio::awaitable<void> { co_await resolve(UNLISTED, 443, 5s); });
    } catch (const std::system_error& e) {
      message = e.what();
      throw;
    }
  });
  EXPECT_EQ(error, "not found");
  EXPECT_NE(message.find(UNLISTED), std::string::npos) << message;
}

TEST(ResolveTest, EveryCallerEndsWithinItsLimitWhenTheNameServerNeverAnswers) {
  SilentNameServer dns;
  LogCapture log;
  constexpr auto LIMIT = 400ms;
  // Far below what the resolver's own retries take (seconds per try), far above the limit.
  constexpr auto SLACK = 2s;
  const struct {
    const char* caller;
    std::function<std::string()> attempt;
    std::string outcome;
  } cases[] = {
      {"lookup",
       [&] {
         return error_of([&] { run([&]() -> asio::awaitable<void> { co_await resolve(UNLISTED, 443, LIMIT); }); });
       },
       "timeout"},
      {"TLS connect to a Worker or proxied domain",
       [&] {
         return error_of([&] {
           run([&]() -> asio::awaitable<void> { co_await TlsStream::connect(UNLISTED, 443, UNLISTED, LIMIT); });
         });
       },
       "timeout"},
      {"masking relay",
       [&] {
         return error_of([&] {
           run([&]() -> asio::awaitable<void> {
             TcpClientStream client(tcp::socket(co_await asio::this_coro::executor));
             Stats stats;
             co_await proxy_to_masking_domain(client, {}, UNLISTED, "prober", stats, LIMIT);
           });
           if (!log.find("[prober] masking: cannot connect to nowhere.corvane.test:443: corvane::TimeoutError"))
             throw std::runtime_error("no timeout line");
         });
       },
       "none"},
      {"route probe",
       [&] {
         ProbeLimits limits;
         limits.wait = LIMIT;
         const auto report = probe_tcp(UNLISTED, limits);
         return report && report->outcome == ProbeOutcome::timed_out ? "timeout" : "other";
       },
       "timeout"},
  };
  for (const auto& c : cases) {
    const auto started = Clock::now();
    EXPECT_EQ(c.attempt(), c.outcome) << c.caller;
    EXPECT_LT(Clock::now() - started, LIMIT + SLACK) << c.caller;
  }
}

TEST(ResolveTest, AStuckLookupDelaysNoOther) {
  SilentNameServer dns;
  asio::io_context io;
  constexpr int STUCK = 8;
  int stuck_ended = 0;
  for (int i = 0; i < STUCK; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          try {
            co_await resolve("stuck" + std::to_string(i) + ".corvane.test", 443, 3s);
          } catch (const TimeoutError&) {
            ++stuck_ended;
          }
        },
        asio::detached);
  }
  Endpoints found;
  int stuck_ended_when_found = -1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        found = co_await resolve(WORKER_A, 443, 10s);
        stuck_ended_when_found = stuck_ended;
      },
      asio::detached);
  io.run_for(DEFAULT_WAIT * 2);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(stuck_ended_when_found, 0) << "the hosts-file name waited for stuck lookups";
  EXPECT_EQ(stuck_ended, STUCK) << "each stuck lookup ends at its own limit";
}

TEST(ResolveTest, LookupsThatHangEndAtOnceWhenCancelledOrWhenTheirLoopGoes) {
  SilentNameServer dns;
  auto io = std::make_unique<asio::io_context>();
  constexpr int EACH = 10;
  std::vector<asio::cancellation_signal> signals(EACH);
  int aborted = 0;
  auto hang = [](int i) -> asio::awaitable<void> {
    co_await resolve("hang" + std::to_string(i) + ".corvane.test", 443, 60s);
  };
  for (int i = 0; i < EACH; ++i) {
    asio::co_spawn(*io, hang(i), asio::bind_cancellation_slot(signals[i].slot(), [&](std::exception_ptr e) {
      try {
        if (e) std::rethrow_exception(e);
      } catch (const std::system_error& error) {
        if (error.code() == asio::error::operation_aborted) ++aborted;
      }
    }));
    asio::co_spawn(*io, hang(EACH + i), asio::detached);
  }
  // Every query is out and unanswered.
  io->run_for(300ms);
  ASSERT_EQ(aborted, 0);

  for (auto& signal : signals) signal.emit(asio::cancellation_type::terminal);
  const auto deadline = Clock::now() + DEFAULT_WAIT;
  while (aborted < EACH && Clock::now() < deadline) io->run_one_for(100ms);
  EXPECT_EQ(aborted, EACH) << "cancelled lookups ended";

  // The other half still hangs; its loop goes without waiting for them.
  const auto started = Clock::now();
  io.reset();
  EXPECT_LT(Clock::now() - started, 1s);
}

// A proxy whose DC 3 sessions (no gateway here) try only the Worker, whose name no hosts file
// holds, before TCP to the DC.
ProxySettings worker_then_tcp() {
  ProxySettings settings = test_settings(SECRET_HEX);
  settings.port = free_tcp_port();
  settings.fallback_cfproxy = false;
  settings.pool_size = 0;
  settings.cfproxy_worker_domains = {UNLISTED};
  return settings;
}

TEST(ResolveTest, WithTheSystemsNameServerDroppedASessionBurstReachesTheDcAfterTheWorkersLimit) {
  LogCapture log;
  auto dc3 = FakeGateway::tcp(DC3_ADDRESS);
  // The name server of the system's resolv.conf goes silent: every query is lost.
  ScopedDrop silent(RESOLVER_ADDRESS);
  // The Worker's attempt plays out to its own end before TCP starts: no head-start race, and a
  // search that outlasts it.
  ServerTiming timing;
  timing.session.route_head_start = 20s;
  timing.session.route_search_limit = 20s;
  ProxyService service(timing);
  const auto settings = worker_then_tcp();
  service.start(settings);
  constexpr size_t BURST = 5;
  std::vector<std::unique_ptr<ProxyClient>> clients;
  for (size_t i = 0; i < BURST; ++i) clients.push_back(std::make_unique<ProxyClient>(settings.port, SECRET, 3, false));
  // Each Worker attempt ends at its own 10 s, lookup included, whatever the others' lookups do.
  EXPECT_TRUE(dc3->wait_for_sessions(BURST, 14s));
  for (auto& client : clients) EXPECT_TRUE(client->echoes(100, 3));
  EXPECT_TRUE(log.find(clients[0]->tag() + "DC3 CF worker nowhere.corvane.test failed: corvane::TimeoutError"));
  EXPECT_TRUE(log.find("route CF worker nowhere.corvane.test down: timeout (corvane::TimeoutError"));
  service.stop();
}

TEST(ResolveTest, AStopDoesNotWaitForTheLookupsOfItsSessions) {
  SilentNameServer dns;
  LogCapture log;
  ProxyService service;
  const auto settings = worker_then_tcp();
  service.start(settings);
  // DC 3 has no gateway here: its sessions go to the Worker, whose name hangs.
  std::vector<std::unique_ptr<ProxyClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<ProxyClient>(settings.port, SECRET, 3, false));
  ASSERT_TRUE(log.wait_for_line(clients.back()->tag() + "DC3 -> trying CF worker nowhere.corvane.test"));

  const auto started = Clock::now();
  service.stop();
  EXPECT_LT(Clock::now() - started, 1s);
  EXPECT_EQ(service.state(), ServiceState::stopped);
  for (auto& client : clients) EXPECT_TRUE(client->closed_without_answer());
}

}  // namespace
}  // namespace corvane::testing
