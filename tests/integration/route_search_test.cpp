// A session's route search end to end: candidates raced with a head start each, the route that
// worked remembered per DC key, routes that failed skipped while they cool down, and what the
// run knows of its routes as a snapshot.
#include <algorithm>
#include <array>

#include "base/settings.hpp"
#include "support/eventually.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_client.hpp"
#include "support/server_thread.hpp"
#include "support/silent_drop.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"
#include "upstream/balancer.hpp"

namespace corvane::testing {
namespace {

using spdlog::level::info;
using spdlog::level::warn;

const RouteId DC3_TCP{RouteKind::dc_tcp, "", "149.154.175.100:443"};

// DC 3 has no gateway in the default map: its sessions choose among the Worker, the two proxied
// domains and TCP. The Worker and the proxied domains accept, complete TLS and then never answer;
// DC 3's address answers over TCP.
class RouteSearchTest : public ::testing::Test {
 protected:
  RouteSearchTest() {
    worker_.set_default_mode(GatewayMode::hang);
    cf_proxy_.set_default_mode(GatewayMode::hang);
    settings_.cfproxy_worker_domains = {WORKER_A};
    settings_.fallback_cfproxy = true;
    settings_.cfproxy_user_domains = {CFA, CFB};
    balancer.update_domains_list({CFA, CFB});
  }

  void start(std::chrono::milliseconds head_start = 100ms, std::chrono::milliseconds probe_interval = 15s,
             std::chrono::milliseconds ws_connect_timeout = 5000ms) {
    ServerTiming timing;
    timing.session.ws_connect_timeout = ws_connect_timeout;
    timing.session.route_head_start = head_start;
    timing.session.route_probe_interval = probe_interval;
    timing.session.route_probe_tick = 20ms;
    // Pools would hold connections of their own to the routes under test.
    timing.warm_pools = false;
    server_ = std::make_unique<ServerThread>(settings_, timing);
    ASSERT_TRUE(log_.wait_for_line("  Connect:"));
  }

  ProxyClient connect(int dc) { return ProxyClient(settings_.port, SECRET, dc, false); }
  RouteSnapshot snapshot() {
    return server_->call([this] { return server_->context().routing.snapshot(); });
  }

  ProxySettings settings_ = test_settings(SECRET_HEX);
  LogCapture log_;
  FakeGateway cf_proxy_{CF_PROXY_ADDRESS};
  FakeGateway worker_{WORKER_ADDRESS};
  std::unique_ptr<FakeGateway> dc3_ = FakeGateway::tcp(DC3_ADDRESS);
  std::unique_ptr<ServerThread> server_;
};

TEST_F(RouteSearchTest, SilentRoutesCostTheFirstSessionItsHeadStartsAndLaterOnesNothing) {
  start();

  // Each silent candidate gets its head start, then TCP joins and wins; none is waited out.
  auto first = connect(3);
  size_t at = 0;
  ASSERT_TRUE(log_.wait_for_line(
      info, first.tag() + "DC3 -> trying CF worker worker-a.corvane.test for 149.154.175.100", 0, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(info, first.tag() + "DC3 -> trying CF proxy", at, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(info, first.tag() + "DC3 -> TCP fallback to 149.154.175.100:443", at));
  EXPECT_TRUE(first.echoes(300, 1));
  EXPECT_TRUE(worker_.wait_for_requests(1));
  EXPECT_TRUE(cf_proxy_.wait_for_requests(2)) << "both proxied domains had their turn";
  EXPECT_TRUE(worker_.wait_for_end(0)) << "the losers' connections are closed";
  EXPECT_TRUE(cf_proxy_.wait_for_end(0));
  EXPECT_TRUE(cf_proxy_.wait_for_end(1));

  // Later sessions of the key start on TCP, and it answers within its head start.
  auto second = connect(3);
  ASSERT_TRUE(dc3_->wait_for_sessions(2));
  EXPECT_TRUE(second.echoes(300, 2));
  EXPECT_TRUE(log_.find(second.tag() + "DC3 -> TCP fallback to 149.154.175.100:443"));

  // So does a burst.
  std::vector<std::unique_ptr<ProxyClient>> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(std::make_unique<ProxyClient>(settings_.port, SECRET, 3, false));
  for (size_t i = 0; i < burst.size(); ++i) EXPECT_TRUE(burst[i]->echoes(100, 10 + static_cast<uint32_t>(i)));
  for (const auto& client : burst) {
    EXPECT_FALSE(log_.find(client->tag() + "DC3 -> trying CF")) << client->tag();
  }
  EXPECT_EQ(worker_.connection_count(), 1u);
  EXPECT_EQ(cf_proxy_.connection_count(), 2u);
  first.close();
  second.close();

  const auto routes = snapshot();
  ASSERT_EQ(routes.dcs.size(), 1u);
  const auto& dc3 = routes.dcs[0];
  EXPECT_EQ(dc3.key, "3");
  ASSERT_TRUE(dc3.in_use);
  EXPECT_EQ(*dc3.in_use, DC3_TCP);
  EXPECT_EQ(dc3.sessions[static_cast<size_t>(RouteKind::dc_tcp)], 22u);
  EXPECT_EQ(dc3.sessions[static_cast<size_t>(RouteKind::worker)], 0u);
  ASSERT_EQ(dc3.candidates.size(), 4u);
  EXPECT_EQ(dc3.candidates[0].route.kind, RouteKind::worker);
  EXPECT_EQ(dc3.candidates[0].last, RouteOutcome::lost) << "it was still connecting when TCP won";
  EXPECT_EQ(dc3.candidates.back().route, DC3_TCP);
  EXPECT_EQ(dc3.candidates.back().last, RouteOutcome::success);
  EXPECT_EQ(routes_in_use_text(routes), "DC3 tcp");
}

// The same with the Cloudflare addresses dropped outright: no SYN is answered, no reset comes.
TEST_F(RouteSearchTest, DroppedCloudflareRoutesLeaveTheDcOnTcpAtOnceAfterTheFirstSession) {
  settings_.cfproxy_user_domains = {CFA, CFB, CFC};
  balancer.update_domains_list({CFA, CFB, CFC});
  ScopedDrop worker_dropped(WORKER_ADDRESS);
  ScopedDrop cf_proxy_dropped(CF_PROXY_ADDRESS);
  start();

  auto first = connect(3);
  EXPECT_TRUE(first.echoes(300, 20));
  EXPECT_TRUE(log_.find(first.tag() + "DC3 -> trying CF worker"));
  first.close();
  std::vector<std::unique_ptr<ProxyClient>> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(std::make_unique<ProxyClient>(settings_.port, SECRET, 3, false));
  for (size_t i = 0; i < burst.size(); ++i) {
    EXPECT_TRUE(burst[i]->echoes(100, 21 + static_cast<uint32_t>(i)));
    EXPECT_FALSE(log_.find(burst[i]->tag() + "DC3 -> trying CF")) << "starts on TCP";
  }
  EXPECT_TRUE(dc3_->wait_for_sessions(21));
  EXPECT_EQ(worker_.connection_count(), 0u);
  EXPECT_EQ(cf_proxy_.connection_count(), 0u);
}

TEST_F(RouteSearchTest, ABurstFromColdReachesTcpInEverySession) {
  start();
  std::vector<std::unique_ptr<ProxyClient>> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(std::make_unique<ProxyClient>(settings_.port, SECRET, 3, false));
  for (size_t i = 0; i < burst.size(); ++i) EXPECT_TRUE(burst[i]->echoes(100, 40 + static_cast<uint32_t>(i)));
  EXPECT_TRUE(dc3_->wait_for_sessions(20));
}

TEST_F(RouteSearchTest, ThePreferredRouteWinsWhenItAnswersWithinItsHeadStart) {
  worker_.set_default_mode(GatewayMode::worker);
  // Long enough for any upgrade here, so TCP would only start if the Worker did not answer.
  start(2000ms);
  for (int i = 0; i < 3; ++i) {
    auto client = connect(3);
    ASSERT_TRUE(worker_.wait_for_sessions(static_cast<size_t>(i) + 1));
    EXPECT_TRUE(client.echoes(200, 60 + static_cast<uint32_t>(i)));
    EXPECT_FALSE(log_.find(client.tag() + "DC3 -> TCP fallback"));
  }
  EXPECT_EQ(dc3_->connection_count(), 0u);
  EXPECT_EQ(cf_proxy_.connection_count(), 0u);
}

TEST_F(RouteSearchTest, RoutesThatFailCoolDownAndWhenAllCoolTheyAreTriedAnyway) {
  worker_.set_default_mode(GatewayMode::forbidden);
  cf_proxy_.set_default_mode(GatewayMode::forbidden);
  dc3_.reset();
  start();

  // Everything refuses: every route goes down once, with its kind.
  auto first = connect(3);
  EXPECT_TRUE(log_.wait_for_line(warn, first.tag() + "DC3 no fallback available"));
  EXPECT_TRUE(first.closed_without_answer());
  EXPECT_TRUE(log_.wait_for_line(warn, "route CF worker worker-a.corvane.test down: HTTP 403 ("));
  EXPECT_TRUE(log_.wait_for_line(warn, "route CF proxy kws3.cfa.corvane.test down: HTTP 403 ("));
  EXPECT_TRUE(log_.wait_for_line(warn, "route TCP 149.154.175.100:443 down: refused ("));

  // Every route cools now, and memory alone never refuses a client: all are tried again, and the
  // one that answers now carries the session and comes back.
  dc3_ = FakeGateway::tcp(DC3_ADDRESS);
  auto second = connect(3);
  ASSERT_TRUE(dc3_->wait_for_sessions(1));
  EXPECT_TRUE(second.echoes(200, 70));
  EXPECT_TRUE(log_.wait_for_line(info, "route TCP 149.154.175.100:443 back after 1 failure"));
  const auto lines = log_.lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const LogLine& l) { return l.text.starts_with("route CF worker"); }), 1)
      << "a route that stays down says so once";
}

TEST_F(RouteSearchTest, AWorkerThatComesBackIsTakenAgainAfterTheProbe) {
  worker_.set_default_mode(GatewayMode::forbidden);
  cf_proxy_.set_default_mode(GatewayMode::forbidden);
  start(100ms, 200ms);

  auto first = connect(3);
  ASSERT_TRUE(dc3_->wait_for_sessions(1));
  EXPECT_TRUE(first.echoes(200, 80));
  EXPECT_TRUE(log_.wait_for_line(warn, "route CF worker worker-a.corvane.test down: HTTP 403 ("));

  // The probe finds the Worker healthy again; the next session takes it, not the remembered TCP.
  worker_.set_default_mode(GatewayMode::worker);
  ASSERT_TRUE(log_.wait_for_line(info, "route CF worker worker-a.corvane.test back after "));
  auto second = connect(3);
  ASSERT_TRUE(worker_.wait_for_sessions(1));
  EXPECT_TRUE(second.echoes(200, 81));
  EXPECT_FALSE(log_.find(second.tag() + "DC3 -> TCP fallback"));
  EXPECT_EQ(dc3_->connection_count(), 1u);
  const auto routes = snapshot();
  ASSERT_EQ(routes.dcs.size(), 1u);
  ASSERT_TRUE(routes.dcs[0].in_use);
  EXPECT_EQ(routes.dcs[0].in_use->kind, RouteKind::worker);
}

TEST_F(RouteSearchTest, AGatewayThatComesBackIsTakenAgainAfterTheProbe) {
  settings_.cfproxy_worker_domains.clear();
  settings_.fallback_cfproxy = false;
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::forbidden);
  auto dc2 = FakeGateway::tcp("149.154.167.51");
  start(100ms, 200ms);

  auto first = connect(2);
  ASSERT_TRUE(dc2->wait_for_sessions(1));
  EXPECT_TRUE(first.echoes(200, 90));
  EXPECT_TRUE(log_.wait_for_line(warn, "route gateway 149.154.167.220 for DC2 down: HTTP 403 ("));

  gateway.set_default_mode(GatewayMode::echo);
  ASSERT_TRUE(log_.wait_for_line(info, "route gateway 149.154.167.220 for DC2 back after "));
  auto second = connect(2);
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  EXPECT_TRUE(second.echoes(200, 91));
  EXPECT_FALSE(log_.find(second.tag() + "DC2 -> TCP fallback"));
  EXPECT_EQ(gateway.relay_sessions()[0].host, "kws2.web.telegram.org");
}

// A gateway whose packets vanish: sessions go elsewhere without waiting out its timeout, the
// probe finds it down (the address cooldown starts), and once it answers again the probe brings
// it back and sessions take it again.
TEST_F(RouteSearchTest, ASilentlyDroppedGatewayIsProbedDownAndTakenBackOnceItAnswers) {
  settings_.cfproxy_worker_domains.clear();
  settings_.fallback_cfproxy = true;
  cf_proxy_.set_default_mode(GatewayMode::forbidden);
  FakeGateway gateway;
  auto dc2 = FakeGateway::tcp("149.154.167.51");
  ScopedDrop dropped(GATEWAY_ADDRESS);
  start(100ms, 300ms, 500ms);

  auto first = connect(2);
  ASSERT_TRUE(dc2->wait_for_sessions(1));
  EXPECT_TRUE(first.echoes(200, 100));
  EXPECT_TRUE(log_.wait_for_line(warn, "route gateway 149.154.167.220 for DC2 down: timeout ("));
  EXPECT_TRUE(eventually(
      [&] { return server_->call([&] { return server_->context().routing.ip_cooling("2", GATEWAY_ADDRESS); }); },
      DEFAULT_WAIT, "the address cooldown from the probe's timeout"));
  auto during = connect(2);
  ASSERT_TRUE(dc2->wait_for_sessions(2));
  EXPECT_TRUE(during.echoes(200, 101));
  EXPECT_TRUE(log_.find(during.tag() + "DC2 WS connect to 149.154.167.220 was timed out -> fallback"));

  dropped.restore();
  ASSERT_TRUE(log_.wait_for_line(info, "route gateway 149.154.167.220 for DC2 back after "));
  auto after = connect(2);
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  EXPECT_TRUE(after.echoes(200, 102));
  EXPECT_FALSE(log_.find(after.tag() + "DC2 -> TCP fallback"));
}

}  // namespace
}  // namespace corvane::testing
