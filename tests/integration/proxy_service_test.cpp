// The service a program embeds: typed start errors, stops from any thread and at any moment of a
// start, counters readable from outside the loop.
#include "service/proxy_service.hpp"

#include <sys/resource.h>

#include <filesystem>
#include <future>
#include <thread>

#include "service/open_files.hpp"
#include "support/eventually.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_client.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"

namespace corvane::testing {
namespace {

// Listing a directory holds a descriptor of its own, so a count of /proc/self/fd includes it.
// Comparing two counts made by this function cancels that out.
size_t entries_in(const char* directory) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) ++n;
  return n;
}

class ProxyServiceTest : public ::testing::Test {
 protected:
  // Each call picks a new port and starts from the untouched base_, so a change made for one case
  // does not carry into the next. Fallback and pool are off unless a test turns them on, which
  // keeps background connections out of the counts.
  ProxySettings settings() {
    ProxySettings s = base_;
    s.port = free_tcp_port();
    s.fallback_cfproxy = false;
    s.pool_size = 0;
    return s;
  }

  const ProxySettings base_ = test_settings(SECRET_HEX);
  LogCapture log_;
};

TEST_F(ProxyServiceTest, StartErrorsTellTheirKindAndKeepTheErrorCode) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(ProxySettings&);
    StartErrorKind kind;
    std::errc code;
  };
  const int taken_port = free_tcp_port();
  // Holds the port for the rest of the test, so the "port in use" case collides with it.
  PortHolder taken(taken_port);
  // Static so that a lambda without captures can read it; a captured local would not convert to
  // the function pointer in Case.
  static int port_in_use;
  port_in_use = taken_port;
  // An empty errc means that no error code is compared. The second secret has the right length of
  // 32 characters but no hex digit, and 65536 is one past the highest port.
  const Case cases[] = {
      {"secret too short", [](ProxySettings& s) { s.secret = "abcd"; }, StartErrorKind::settings, std::errc{}},
      {"secret not hex", [](ProxySettings& s) { s.secret = std::string(32, 'g'); }, StartErrorKind::settings,
       std::errc{}},
      {"bad DC address", [](ProxySettings& s) { s.dc_redirects[2] = "1.2.3.4.5"; }, StartErrorKind::settings,
       std::errc{}},
      {"port out of range", [](ProxySettings& s) { s.port = 65536; }, StartErrorKind::settings, std::errc{}},
      {"port in use", [](ProxySettings& s) { s.port = port_in_use; }, StartErrorKind::address_in_use,
       std::errc::address_in_use},
      {"address not of this machine", [](ProxySettings& s) { s.host = "10.77.0.1"; }, StartErrorKind::bad_address,
       std::errc::address_not_available},
  };
  // One service goes through the whole table, so from the second case on each start also follows a
  // failed one.
  ProxyService service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    c.change(s);
    try {
      service.start(s);
      ADD_FAILURE() << "started";
      // Ends a run that should not have started, so that the following case can call start()
      // again.
      service.stop();
    } catch (const StartError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      if (c.code != std::errc{}) {
        EXPECT_EQ(e.code(), c.code) << e.code().message();
      }
      // The original exception must stay attached in each case, including those without an error
      // code.
      EXPECT_TRUE(e.cause());
    }
    EXPECT_EQ(service.state(), ServiceState::failed);
  }
  // A failed start leaves the service able to start again.
  service.start(settings());
  EXPECT_EQ(service.state(), ServiceState::running);
  service.stop();
  EXPECT_EQ(service.state(), ServiceState::stopped);
}

TEST_F(ProxyServiceTest, StopFromAnotherThreadDuringStartStillEndsTheRun) {
  ProxyService service;
  for (int i = 0; i < 20; ++i) {
    // The thread is launched before start() is called, so its stop can land before, during or
    // after the start; twenty rounds vary the timing.
    std::thread stopper([&] { service.stop(); });
    try {
      service.start(settings());
    } catch (const StartError& e) {
      // A stop that interrupts the start is no start error, so start() must return normally in
      // either order.
      ADD_FAILURE() << e.what();
    }
    // Joined before the final stop, so that no other call is still at work when the state is
    // checked.
    stopper.join();
    // Whichever came first, one more stop leaves nothing running.
    service.stop();
    EXPECT_EQ(service.state(), ServiceState::stopped);
  }
  service.stop();  // idempotent
}

TEST_F(ProxyServiceTest, CountersAreReadableFromOutsideTheLoopAndKeepCountingAcrossRuns) {
  FakeGateway gateway;
  ProxyService service;
  // Later values are compared with this snapshot, so the test does not depend on the counters
  // starting at zero.
  const Stats before = service.stats();
  for (int run = 0; run < 2; ++run) {
    auto s = settings();
    service.start(s);
    {
      ProxyClient client(s.port, SECRET, 2, false);
      ASSERT_TRUE(client.echoes(100, static_cast<uint32_t>(run)));
      EXPECT_GE(service.stats().connections_active, before.connections_active + 1);
    }
    service.stop();
    // The total survives the restart: it is one above the snapshot after run 0 and two above after
    // run 1.
    EXPECT_EQ(service.stats().connections_total, before.connections_total + run + 1);
  }
  EXPECT_EQ(service.stats().connections_active, before.connections_active);
}

TEST_F(ProxyServiceTest, RoutesAreReadableFromOutsideTheLoopPerRun) {
  FakeGateway gateway;
  ProxyService service;
  EXPECT_TRUE(service.routes().dcs.empty()) << "no run, nothing known";
  auto s = settings();
  service.start(s);
  {
    ProxyClient client(s.port, SECRET, 2, true);
    ASSERT_TRUE(client.echoes(100, 7));
    const auto routes = service.routes();
    ASSERT_EQ(routes.dcs.size(), 1u);
    EXPECT_EQ(routes.dcs[0].key, "2m");
    ASSERT_TRUE(routes.dcs[0].in_use);
    EXPECT_EQ(routes.dcs[0].in_use->kind, RouteKind::gateway);
    EXPECT_EQ(routes.dcs[0].sessions[static_cast<size_t>(RouteKind::gateway)], 1u);
    EXPECT_EQ(routes_in_use_text(routes), "DC2 media gateway");
  }
  service.stop();
  EXPECT_TRUE(service.routes().dcs.empty());
}

TEST_F(ProxyServiceTest, RunsThatRepeatLeaveNoThreadDescriptorOrConnectionBehind) {
  FakeGateway gateway;
  ProxyService service;
  auto s = settings();
  s.pool_size = 1;
  s.fallback_cfproxy = true;  // each run starts, and must end, a domain refresh thread
  // Both baselines are taken after the gateway and the service were built but before the first
  // run, so what those two hold for themselves is not mistaken for a leak.
  const size_t threads = entries_in("/proc/self/task");
  const size_t descriptors = entries_in("/proc/self/fd");
  size_t gateway_connections = 0;
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // The settings, port included, are the same for the 50 runs, so each stop has to release the
    // port before the next start.
    service.start(s);
    ProxyClient client(s.port, SECRET, 2, false);
    ASSERT_TRUE(client.echoes(64, static_cast<uint32_t>(run)));
    // The session is mid-flight and the pools hold or are opening idle connections.
    service.stop();
    EXPECT_EQ(service.state(), ServiceState::stopped);
    EXPECT_TRUE(client.closed_without_answer()) << "the stop ends the session";
    const size_t now = gateway.connection_count();
    ASSERT_GT(now, gateway_connections);
    // Connection ids continue from run to run. If the count was 3 and is now 5, ids 3 and 4 belong
    // to this run, and both must end before the next one begins.
    for (size_t id = gateway_connections; id < now; ++id) ASSERT_TRUE(gateway.wait_for_end(id));
    gateway_connections = now;
  }
  // The gateway may still be taking in a connection the proxy gave up before it ended.
  EXPECT_TRUE(
      eventually([&] { return entries_in("/proc/self/task") == threads; }, DEFAULT_WAIT, "the first thread count"));
  EXPECT_TRUE(eventually([&] { return entries_in("/proc/self/fd") == descriptors; }, DEFAULT_WAIT,
                         "the first descriptor count"));
  EXPECT_EQ(service.stats().connections_active, 0);
  // One client per run makes 50; the pool's own connections to the gateway must not be counted as
  // sessions.
  EXPECT_EQ(service.stats().connections_total, 50u);
}

TEST_F(ProxyServiceTest, AStopWithASessionMidFlightIsNotHeldUpByTheRelaysWatch) {
  FakeGateway gateway;
  ProxyService service;
  const auto s = settings();
  service.start(s);
  ProxyClient client(s.port, SECRET, 2, false);
  ASSERT_TRUE(client.echoes(64, 1));
  // The watch ticks once a second while a relay runs; its last relay gone, nothing may wait on it.
  const auto asked = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
  EXPECT_TRUE(client.closed_without_answer());
}

TEST_F(ProxyServiceTest, StartSaysHowManySessionsFitTheRaisedOpenFileLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Lowers the soft limit to 512, or to the hard limit if that is smaller. The hard limit stays as
  // it was, because an unprivileged process could not raise it again.
  rlimit lowered{std::min<rlim_t>(before.rlim_max, 512), before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  ProxyService service;
  auto s = settings();
  service.start(s);
  // The limit is read and then restored ahead of the assertions below, since a failing ASSERT
  // returns at once and would leave the process with a changed limit.
  rlimit during{};
  ::getrlimit(RLIMIT_NOFILE, &during);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(during.rlim_cur, before.rlim_max) << "the start raises the soft limit to the hard one";

  const auto line = log_.find("Open-file limit ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, spdlog::level::info);
  const std::string prefix = "Open-file limit " + std::to_string(before.rlim_max) + ": room for ";
  // rfind with position 0 tests for a prefix. It has to hold before the next step, which parses
  // the number that follows and stops at the first character that is not a digit.
  ASSERT_EQ(line->text.rfind(prefix, 0), 0u) << line->text;
  const size_t sessions = std::stoul(line->text.substr(prefix.size()));
  // This process's descriptors at the start, whatever the test runner holds, come off the top.
  const size_t reserve = run_descriptor_reserve(s);
  // Dividing by two allows two descriptors per session. With a limit of 4096 and a reserve of 100,
  // at most (4096 - 100 - 3) / 2 = 1996 sessions may be reported.
  EXPECT_LE(sessions, (before.rlim_max - reserve - 3) / 2);
  // The descriptors are counted now, with the service running, so the lower bound is the looser
  // one. With 20 open, the same numbers give (4096 - 100 - 20 - 16) / 2 = 1980.
  EXPECT_GE(sessions, (before.rlim_max - reserve - open_descriptor_count() - 16) / 2);
  service.stop();
}

TEST_F(ProxyServiceTest, AStopWhileFreedMemoryWaitsToBeReturnedEndsAtOnce) {
  FakeGateway gateway;
  ServerTiming timing;
  // Far longer than a stop takes: a wait the stop left running would hold the run's loop, and so
  // stop(), until the return ran, which then logs its line.
  timing.session.memory_return_delay = std::chrono::seconds(30);
  ProxyService service(timing);
  auto s = settings();
  service.start(s);
  {
    ProxyClient client(s.port, SECRET, 2, false);
    ASSERT_TRUE(client.echoes(100, 7));
  }
  // The session has to be over before the stop, so that a memory return is pending when stop() is
  // called.
  ASSERT_TRUE(eventually([&] { return service.stats().connections_active == 0; }, DEFAULT_WAIT, "the session's end"));
  service.stop();
  EXPECT_EQ(service.state(), ServiceState::stopped);
  EXPECT_FALSE(log_.find("Returned freed memory")) << "the stop waited for the return";
}

TEST_F(ProxyServiceTest, FreedMemoryIsReturnedOnceTrafficStopsWhileSessionsStayOpen) {
  FakeGateway gateway;
  ServerTiming timing;
  // Short enough for the return to come while both clients are still connected; the test above
  // uses a long delay for the opposite reason.
  timing.session.memory_return_delay = std::chrono::milliseconds(50);
  ProxyService service(timing);
  auto s = settings();
  service.start(s);
  ProxyClient first(s.port, SECRET, 2, false);
  ASSERT_TRUE(first.echoes(100, 1));
  ProxyClient second(s.port, SECRET, 2, false);
  ASSERT_TRUE(second.echoes(100, 2));
  // Both stay open, as a Telegram client's connections do, and carry nothing more.
  EXPECT_TRUE(log_.wait_for_line(spdlog::level::debug, "Returned freed memory: resident "));
  // Shows that the return was set off by quiet connections and not by a session ending.
  EXPECT_EQ(service.stats().connections_active, 2);
  // They still relay afterwards.
  EXPECT_TRUE(first.echoes(100, 3));
  EXPECT_TRUE(second.echoes(100, 4));
  service.stop();
}

}  // namespace
}  // namespace corvane::testing
