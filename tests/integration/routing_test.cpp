// How a validated session picks its way to Telegram, against the fake gateway and fake DCs: the
// direct fallback for DCs without a gateway, the blacklist and cooldowns that failed WebSocket
// attempts leave behind, domain fronting after a timeout, and how a later success clears them.
#include <array>
#include <random>
#include <thread>

#include "base/settings.hpp"
#include "base/stats.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/obfuscated_client.hpp"
#include "support/proxy_client.hpp"
#include "support/server_thread.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"
#include "upstream/routing_memory.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;
using ReadOutcome = TcpPeer::ReadOutcome;

using Client = ProxyClient;

// A key on cooldown gives up on a silent gateway after this, not after the real 2 s, so the
// tests that wait for a connect to time out wait only briefly.
constexpr auto SHORT_FAIL_TIMEOUT = 1s;

// The gateway's attempt plays out to its end (both names, fronting) before another route starts.
ServerTiming short_fail_timeout() {
  ServerTiming timing;
  timing.session.ws_fail_timeout = SHORT_FAIL_TIMEOUT;
  timing.session.route_head_start = ROUTE_SEARCH_LIMIT;
  return timing;
}

class RoutingTest : public ::testing::Test {
 protected:
  void start(ServerTiming timing = {}) {
    server_ = std::make_unique<ServerThread>(settings_, timing);
    ASSERT_TRUE(log_.wait_for_line("  Connect:"));
    start_ = counters();
  }

  Client connect(int dc, bool media, Transport transport = Transport::intermediate) {
    return Client(settings_.port, SECRET, dc, media, transport);
  }

  Stats counters() { return server_->stats(); }
  // Copies the whole routing memory on the loop thread, so a test can read it at leisure while the
  // server goes on changing its own. The copy does not follow later changes: take a new one after
  // each session to be checked.
  RoutingMemory memory() {
    return server_->call([this] { return server_->context().routing; });
  }

  // Seeds a cooldown `span` long from now on the loop thread.
  void seed_dc_cooldown(const std::string& key, std::chrono::seconds span) {
    server_->call([&] { server_->context().routing.cool_dc(key, span); });
  }
  void seed_ip_cooldown(const std::string& key, const std::string& ip, std::chrono::seconds span) {
    server_->call([&] { server_->context().routing.cool_ip(key, ip, span); });
  }

  // The deadline in `table` for `key` lies `span` ahead of the memory's clock, give or take the
  // test's own delays.
  static ::testing::AssertionResult expires_in(const RoutingMemory& memory,
                                               const std::map<std::string, SteadyTime>& table, const std::string& key,
                                               std::chrono::seconds span) {
    auto it = table.find(key);
    if (it == table.end()) return ::testing::AssertionFailure() << "no deadline for " << key;
    // With a span of 60 s, anything from 50 to 60 s left passes. More than the span fails as well,
    // so a deadline set with too long a period is caught.
    auto left = it->second - memory.now();
    if (left > span || left < span - 10s)
      return ::testing::AssertionFailure() << key << " expires in " << std::chrono::duration<double>(left).count()
                                           << " s, not about " << span.count() << " s";
    return ::testing::AssertionSuccess();
  }

  // Every session has ended: the active counter is back where it was at start.
  ::testing::AssertionResult all_sessions_ended() {
    auto deadline = std::chrono::steady_clock::now() + DEFAULT_WAIT;
    int64_t active = 0;
    // The session ends on the server's thread some time after the client closes, so the counter is
    // polled every 10 ms until DEFAULT_WAIT runs out.
    while ((active = counters().connections_active) != start_.connections_active) {
      if (std::chrono::steady_clock::now() >= deadline)
        return ::testing::AssertionFailure()
               << "connections_active is " << active << ", was " << start_.connections_active;
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionSuccess();
  }

  // Declared first so that the server stops before the settings are put back.
  ProxySettings settings_ = test_settings(SECRET_HEX);
  LogCapture log_;
  std::unique_ptr<ServerThread> server_;
  Stats start_;
};

TEST_F(RoutingTest, DcWithoutGatewayIsCarriedOverTcpToItsDefaultAddress) {
  struct Case {
    int dc;
    bool media;
    Transport transport;
    const char* address;
    const char* fallback_line;
  };
  // Between them the cases cover plain and media sessions, three transports and a DC number
  // outside the usual 1 to 5.
  const Case cases[] = {
      {1, false, Transport::padded_intermediate, "149.154.175.50", "DC1 -> TCP fallback to 149.154.175.50:443"},
      {3, true, Transport::abridged, "149.154.175.100", "DC3 media -> TCP fallback to 149.154.175.100:443"},
      {5, false, Transport::intermediate, "149.154.171.5", "DC5 -> TCP fallback to 149.154.171.5:443"},
      {203, true, Transport::intermediate, "91.105.192.100", "DC203 media -> TCP fallback to 91.105.192.100:443"},
  };
  FakeGateway gateway;
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fallback_line);
    // Listens only for this round of the loop, at the one address the case expects, so a session
    // sent to another DC's address finds nothing there.
    auto dc = FakeGateway::tcp(c.address);
    auto client = connect(c.dc, c.media, c.transport);
    ASSERT_TRUE(client.init_sent());
    EXPECT_TRUE(client.echoes(1000, static_cast<uint32_t>(c.dc)));

    size_t decided = 0;
    // This line names the DC without "media" even for a media session, unlike the fallback line
    // that follows. The index stored in decided makes the next search start here, which proves the
    // order of the two.
    ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC" + std::to_string(c.dc) + " not in config -> fallback", 0,
                                   DEFAULT_WAIT, &decided));
    EXPECT_TRUE(log_.wait_for_line(info, client.tag() + c.fallback_line, decided));
    ASSERT_TRUE(dc->wait_for_sessions(1));
    // Media is carried as a negative DC index: the case for DC 203 media must arrive as -203.
    EXPECT_EQ(dc->session(0).dc_index, c.media ? -c.dc : c.dc);
    client.close();
    EXPECT_TRUE(dc->wait_for_end(0));
    EXPECT_TRUE(all_sessions_ended());
  }
  // No session may have touched the gateway, so the four rounds raise the TCP fallback counter by
  // four and leave the WebSocket counter alone.
  EXPECT_EQ(gateway.connection_count(), 0u);
  auto end = counters();
  EXPECT_EQ(end.connections_tcp_fallback - start_.connections_tcp_fallback, std::size(cases));
  EXPECT_EQ(end.connections_ws, start_.connections_ws);
}

TEST_F(RoutingTest, FallbackThatFailsTooClosesTheClient) {
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::forbidden);
  start();

  // Sent to the chain without a WebSocket attempt: the session says nothing carried it.
  auto direct = connect(1, false);
  EXPECT_TRUE(log_.wait_for_line(debug, direct.tag() + "TCP fallback to 149.154.175.50:443 failed: "));
  EXPECT_TRUE(log_.wait_for_line(warn, direct.tag() + "DC1 no fallback available"));
  EXPECT_TRUE(log_.wait_for_line(warn, "route TCP 149.154.175.50:443 down: refused (")) << "said once for the route";
  EXPECT_TRUE(direct.closed_without_answer());

  // After failed WebSocket attempts the failed chain ends the session silently.
  auto after_ws = connect(2, false);
  EXPECT_TRUE(log_.wait_for_line(debug, after_ws.tag() + "TCP fallback to 149.154.167.51:443 failed: "));
  EXPECT_TRUE(after_ws.closed_without_answer());
  EXPECT_TRUE(all_sessions_ended());
  EXPECT_FALSE(log_.find(after_ws.tag() + "DC2 no fallback available"));
  EXPECT_FALSE(log_.find(after_ws.tag() + "DC2 fallback closed"));
  EXPECT_EQ(gateway.connection_count(), 2u);
}

TEST_F(RoutingTest, GatewayRedirectingBothNamesBlacklistsOnlyThatKey) {
  FakeGateway gateway;
  gateway.set_mode(KWS2_1, GatewayMode::redirect);
  gateway.set_mode(KWS2, GatewayMode::redirect);
  auto dc = FakeGateway::tcp(DC2_ADDRESS);
  start();

  auto first = connect(2, true);
  // Each wait starts at the index the last one stored, so the lines must appear in this order:
  // kws2-1 refused, kws2 refused, then the blacklisting.
  size_t at = 0;
  ASSERT_TRUE(log_.wait_for_line(warn,
                                 first.tag() + "DC2 media got 302 from kws2-1.web.telegram.org -> "
                                               "https://example.invalid/",
                                 0, DEFAULT_WAIT, &at));
  ASSERT_TRUE(
      log_.wait_for_line(warn, first.tag() + "DC2 media got 302 from kws2.web.telegram.org -> https://example.invalid/",
                         at, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(warn, first.tag() + "DC2 media blacklisted for WS (all 302)", at, DEFAULT_WAIT, &at));
  EXPECT_TRUE(log_.wait_for_line(info, first.tag() + "DC2 media -> TCP fallback to 149.154.167.51:443", at));
  EXPECT_TRUE(first.echoes(300, 1));
  EXPECT_FALSE(log_.find(first.tag() + "DC2 media WS cooldown"));

  auto memory_after = memory();
  // A redirect from both names marks the key for good reason as unusable rather than cooling it:
  // only "2m" is listed, and neither kind of cooldown is set.
  EXPECT_EQ(memory_after.blacklist(), (std::set<std::string>{"2m"}));
  EXPECT_TRUE(memory_after.dc_cooldowns().empty());
  EXPECT_TRUE(memory_after.ip_cooldowns().empty());
  // Each redirected handshake counts as one WebSocket error, two names giving two.
  EXPECT_EQ(counters().ws_errors - start_.ws_errors, 2u);
  first.close();
  EXPECT_TRUE(log_.wait_for_line(info, first.tag() + "DC2 media fallback closed"));

  // The blacklisted key no longer asks the gateway.
  auto second = connect(2, true);
  ASSERT_TRUE(log_.wait_for_line(info, second.tag() + "DC2 media WS blacklisted -> fallback"));
  EXPECT_TRUE(second.echoes(300, 2));
  // Still the two connections of the first session, so the second went to TCP without asking.
  EXPECT_EQ(gateway.connection_count(), 2u);
  second.close();

  // The other key of the same DC still uses its gateway.
  gateway.set_mode(KWS2, GatewayMode::echo);
  auto plain = connect(2, false);
  EXPECT_TRUE(log_.wait_for_line(info, plain.tag() + "DC2 -> wss://kws2.web.telegram.org/apiws via 149.154.167.220"));
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  EXPECT_TRUE(plain.echoes(300, 3));
  // relay_sessions() leaves out connections that were turned away in the handshake, so index 0 is
  // this session although the gateway has already seen two others.
  EXPECT_EQ(gateway.relay_sessions()[0].host, KWS2);
  plain.close();

  EXPECT_TRUE(all_sessions_ended());
  // The two media sessions came here; the plain one was carried by the gateway.
  EXPECT_EQ(dc->connection_count(), 2u);
}

TEST_F(RoutingTest, MixedHandshakeFailuresPutTheKeyOnCooldown) {
  struct Case {
    GatewayMode first;   // answer under kws2
    GatewayMode second;  // answer under kws2-1
    bool cooldown_line;
  };
  // Any redirect keeps the cooldown quiet; any non-redirect rules out the blacklist.
  const Case cases[] = {
      {GatewayMode::redirect, GatewayMode::forbidden, false},
      {GatewayMode::forbidden, GatewayMode::redirect, false},
      {GatewayMode::forbidden, GatewayMode::forbidden, true},
  };
  FakeGateway gateway;
  auto dc = FakeGateway::tcp(DC2_ADDRESS);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.first)) + " then " + to_string(c.second));
    // The previous case leaves a cooldown on the same key. Without clearing it, the deadline check
    // below could pass on that old entry.
    server_->call([this] { server_->context().routing.clear(); });
    gateway.set_mode(KWS2, c.first);
    gateway.set_mode(KWS2_1, c.second);

    auto client = connect(2, false);
    size_t fallback = 0;
    ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 -> TCP fallback to 149.154.167.51:443", 0, DEFAULT_WAIT,
                                   &fallback));
    // Counts both kinds of refusal together, because which name gives which answer changes with
    // the case. The fallback line is already logged by now, so both attempts are over.
    auto ws_lines = 0;
    for (const auto& line : log_.lines())
      if (line.text.starts_with(client.tag()) &&
          (line.text.find(" got 302 from ") != std::string::npos ||
           line.text.find(" WS handshake: HTTP/1.1 403 Forbidden") != std::string::npos))
        ++ws_lines;
    EXPECT_EQ(ws_lines, 2);
    EXPECT_FALSE(log_.find(client.tag() + "DC2 blacklisted"));
    // Only the log line depends on the case. The cooldown itself must be set in all three, which
    // the check of dc_cooldowns() below covers.
    EXPECT_EQ(log_.find(client.tag() + "DC2 WS cooldown for 60s").has_value(), c.cooldown_line);

    auto after = memory();
    EXPECT_TRUE(after.blacklist().empty());
    EXPECT_TRUE(expires_in(after, after.dc_cooldowns(), "2", 60s));
    EXPECT_TRUE(after.ip_cooldowns().empty());
    client.close();
    EXPECT_TRUE(all_sessions_ended());
  }
}

// No gateway is started, so both connects are refused at once and no time limit comes into play.
TEST_F(RoutingTest, UnreachableGatewayCoolsTheKeyDownAndFallsBackToTcp) {
  auto dc = FakeGateway::tcp(DC2_ADDRESS);
  start();

  auto client = connect(2, false);
  size_t at = 0;
  ASSERT_TRUE(log_.wait_for_line(warn, client.tag() + "DC2 WS connect failed: ", 0, DEFAULT_WAIT, &at));
  // Both failures share the same opening text, so the search has to start one past the first match
  // or it would find that line again.
  ASSERT_TRUE(log_.wait_for_line(warn, client.tag() + "DC2 WS connect failed: ", at + 1, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 WS cooldown for 60s", at, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 -> TCP fallback to 149.154.167.51:443", at));
  EXPECT_TRUE(client.echoes(2000, 4));
  EXPECT_TRUE(log_.find(client.tag() + "DC2 -> wss://kws2-1.web.telegram.org/apiws"))
      << "a refused connect must not stop the second name";
  EXPECT_FALSE(log_.find(client.tag() + "DC2 -> fronting"));

  auto after = memory();
  EXPECT_TRUE(expires_in(after, after.dc_cooldowns(), "2", 60s));
  EXPECT_TRUE(after.ip_cooldowns().empty()) << "a refusal is not a timeout";
  EXPECT_TRUE(after.blacklist().empty());
  auto now = counters();
  EXPECT_EQ(now.ws_errors - start_.ws_errors, 2u);
  EXPECT_EQ(now.connections_tcp_fallback - start_.connections_tcp_fallback, 1u);

  client.close();
  EXPECT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 fallback closed"));
  EXPECT_TRUE(all_sessions_ended());
}

// A real connect timeout, the short one of a key on cooldown.
TEST_F(RoutingTest, TimeoutTriesFrontingThenAvoidsTheGatewayAddress) {
  FakeGateway gateway;
  gateway.set_mode(KWS2, GatewayMode::hang);
  auto dc = FakeGateway::tcp(DC2_ADDRESS);
  start(short_fail_timeout());
  seed_dc_cooldown("2", 60s);

  auto sent_at = std::chrono::steady_clock::now();
  auto first = connect(2, false);
  ASSERT_TRUE(gateway.wait_for_requests(1));
  // The fronted connect asks under the same Host: refuse it quickly.
  gateway.set_mode(KWS2, GatewayMode::forbidden);
  size_t at = 0;
  ASSERT_TRUE(log_.wait_for_line(warn, first.tag() + "DC2 WS connect timed out via kws2.web.telegram.org", 0, 4s, &at));
  auto waited = std::chrono::steady_clock::now() - sent_at;
  EXPECT_GE(waited, SHORT_FAIL_TIMEOUT - 10ms);
  EXPECT_LT(waited, WS_CONNECT_TIMEOUT) << "a key on cooldown connects with the short timeout";
  ASSERT_TRUE(log_.wait_for_line(info, first.tag() + "DC2 -> fronting fallback (Host kws2.web.telegram.org)", at,
                                 DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(warn, first.tag() + "DC2 fronting failed: ", at, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(info, first.tag() + "DC2 WS cooldown for 60s", at, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(info, first.tag() + "DC2 -> TCP fallback to 149.154.167.51:443", at));

  ASSERT_EQ(gateway.connection_count(), 2u) << "the second name must not be tried after a timeout";
  auto fronted = gateway.session(1);
  EXPECT_EQ(fronted.sni, FRONTING_SNI);
  EXPECT_EQ(fronted.host, KWS2);
  EXPECT_EQ(gateway.session(0).sni, KWS2);
  EXPECT_FALSE(log_.find(first.tag() + "DC2 -> wss://kws2-1."));

  auto after = memory();
  ASSERT_TRUE(after.ip_cooldowns().count({"2", GATEWAY_ADDRESS}));
  auto address_left = after.ip_cooldowns().at({"2", GATEWAY_ADDRESS}).until - after.now();
  EXPECT_TRUE(address_left <= 30s && address_left > 20s) << "a first timeout avoids the address for half a minute, not "
                                                         << std::chrono::duration<double>(address_left).count() << " s";
  EXPECT_FALSE(after.ip_cooldowns().count({"4", GATEWAY_ADDRESS}));
  EXPECT_TRUE(expires_in(after, after.dc_cooldowns(), "2", 60s));
  EXPECT_EQ(after.fronting_until(), SteadyTime{});
  EXPECT_EQ(counters().ws_errors - start_.ws_errors, 2u);
  first.close();
  EXPECT_TRUE(all_sessions_ended());

  // With a Cloudflare fallback configured the address is skipped outright (a new run, which
  // starts from the same remembered timeout).
  server_.reset();
  settings_.fallback_cfproxy = true;
  start();
  seed_ip_cooldown("2", GATEWAY_ADDRESS, 900s);
  auto skipped = connect(2, false);
  EXPECT_TRUE(log_.wait_for_line(info, skipped.tag() + "DC2 WS connect to 149.154.167.220 was timed out -> fallback"));
  skipped.close();
  EXPECT_TRUE(all_sessions_ended());
  EXPECT_EQ(gateway.connection_count(), 2u);
  // Another DC served from the same address keeps its WebSocket route.
  auto neighbour = connect(4, false);
  EXPECT_TRUE(
      log_.wait_for_line(info, neighbour.tag() + "DC4 -> wss://kws4.web.telegram.org/apiws via 149.154.167.220"));
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  EXPECT_TRUE(neighbour.echoes(200, 2));
  neighbour.close();
  EXPECT_TRUE(all_sessions_ended());
  EXPECT_EQ(gateway.connection_count(), 3u);

  // Without one the address cooldown does not skip the WebSocket route.
  server_.reset();
  settings_.fallback_cfproxy = false;
  start();
  seed_ip_cooldown("2", GATEWAY_ADDRESS, 900s);
  gateway.set_mode(KWS2, GatewayMode::echo);
  auto direct = connect(2, false);
  EXPECT_TRUE(log_.wait_for_line(info, direct.tag() + "DC2 -> wss://kws2.web.telegram.org/apiws via 149.154.167.220"));
  ASSERT_TRUE(gateway.wait_for_sessions(2));
  EXPECT_TRUE(direct.echoes(500, 5));
  EXPECT_FALSE(log_.find(direct.tag() + "was timed out -> fallback"));
  direct.close();
  EXPECT_TRUE(all_sessions_ended());
}

// A gateway that sends its answer a line at a time is held to the same limit as one that hangs:
// the whole connect, answer included, must finish within it.
TEST_F(RoutingTest, GatewayDrippingItsAnswerTimesOutWithinTheConnectLimit) {
  FakeGateway gateway;
  gateway.set_mode(KWS2, GatewayMode::drip);
  // A tenth of the 1 s limit, so no single gap between lines comes near it. A limit applied to
  // each read separately would keep restarting and never fire.
  gateway.set_drip_interval(100ms);
  auto dc = FakeGateway::tcp(DC2_ADDRESS);
  start(short_fail_timeout());
  seed_dc_cooldown("2", 60s);

  auto sent_at = std::chrono::steady_clock::now();
  auto client = connect(2, false);
  ASSERT_TRUE(gateway.wait_for_requests(1));
  // Meant for the fronted connect that follows the timeout: refusing it sends the session on to
  // TCP.
  gateway.set_mode(KWS2, GatewayMode::forbidden);
  size_t at = 0;
  ASSERT_TRUE(
      log_.wait_for_line(warn, client.tag() + "DC2 WS connect timed out via kws2.web.telegram.org", 0, 4s, &at));
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, WS_CONNECT_TIMEOUT)
      << "a key on cooldown connects with the short timeout";
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 -> TCP fallback to 149.154.167.51:443", at));
  EXPECT_TRUE(client.echoes(500, 5));
  client.close();
  EXPECT_TRUE(all_sessions_ended());
}

TEST_F(RoutingTest, FrontingAfterTimeoutStartsAFrontingPeriodUntilItFails) {
  FakeGateway gateway;
  gateway.set_mode(KWS2, GatewayMode::hang);
  auto dc = FakeGateway::tcp(DC2_ADDRESS);
  start(short_fail_timeout());
  seed_dc_cooldown("2", 60s);

  auto first = connect(2, false);
  ASSERT_TRUE(gateway.wait_for_requests(1));
  // The fronted connect comes after the direct one gave up, under the same Host.
  gateway.set_mode(KWS2, GatewayMode::echo);
  size_t at = 0;
  ASSERT_TRUE(log_.wait_for_line(warn, first.tag() + "DC2 WS connect timed out via kws2.web.telegram.org", 0, 4s, &at));
  ASSERT_TRUE(log_.wait_for_line(info, first.tag() + "DC2 -> fronting fallback (Host kws2.web.telegram.org)", at,
                                 DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(info, first.tag() + "DC2 fronting OK for 1800s", at));
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  EXPECT_TRUE(first.echoes(700, 6));
  // The gateway's second connection but its first relay session, as the hanging one never got that
  // far.
  auto fronted = gateway.relay_sessions()[0];
  EXPECT_EQ(fronted.sni, FRONTING_SNI);
  EXPECT_EQ(fronted.host, KWS2);
  EXPECT_EQ(fronted.dc_index, 2);

  auto after = memory();
  // The period was started moments ago, so slightly less than the full 1800 s remains.
  EXPECT_GT(after.fronting_until() - after.now(), 1790s);
  EXPECT_LE(after.fronting_until() - after.now(), 1800s);
  EXPECT_FALSE(after.dc_cooldowns().count("2")) << "a working WebSocket ends the key's cooldown";
  EXPECT_TRUE(after.ip_cooldowns().empty());
  auto now = counters();
  // A fronted session counts twice, once as fronted and once as a WebSocket session.
  EXPECT_EQ(now.connections_fronting - start_.connections_fronting, 1u);
  EXPECT_EQ(now.connections_ws - start_.connections_ws, 1u);
  EXPECT_FALSE(log_.find(first.tag() + "DC2 WS cooldown"));
  first.close();

  // During the fronting period a session fronts at once, without a direct attempt.
  auto second = connect(2, false);
  ASSERT_TRUE(log_.wait_for_line(info, second.tag() + "DC2 -> fronting / Host kws2.web.telegram.org"));
  // Two relay sessions in total, the first client's and this one, so index 1 below is the second
  // client's.
  ASSERT_TRUE(gateway.wait_for_sessions(2));
  EXPECT_TRUE(second.echoes(700, 7));
  EXPECT_EQ(gateway.relay_sessions()[1].sni, FRONTING_SNI);
  EXPECT_FALSE(log_.find(second.tag() + "DC2 -> wss://"));
  second.close();

  // A failed fronted connect ends the period at once and cools the key down.
  gateway.set_mode(KWS2, GatewayMode::forbidden);
  auto third = connect(2, false);
  ASSERT_TRUE(
      log_.wait_for_line(info, third.tag() + "DC2 -> fronting / Host kws2.web.telegram.org", 0, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(warn, third.tag() + "DC2 fronting failed: ", at, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(info, third.tag() + "DC2 WS cooldown for 60s", at, DEFAULT_WAIT, &at));
  ASSERT_TRUE(log_.wait_for_line(info, third.tag() + "DC2 -> TCP fallback to 149.154.167.51:443", at));
  EXPECT_FALSE(log_.find(third.tag() + "DC2 -> wss://"));
  auto ended = memory();
  EXPECT_EQ(ended.fronting_until(), SteadyTime{});
  // The first session's success had removed this key's cooldown, so the entry found here comes
  // from the third session's failure.
  EXPECT_TRUE(expires_in(ended, ended.dc_cooldowns(), "2", 60s));
  // The hanging connect, the fronted one after it, and one fronted connect each for the second and
  // third sessions. A direct retry by the third would make five.
  EXPECT_EQ(gateway.connection_count(), 4u);
  third.close();
  EXPECT_TRUE(all_sessions_ended());
}

TEST_F(RoutingTest, WebSocketSuccessClearsTheKeyAndAddressCooldowns) {
  FakeGateway gateway;
  start();
  seed_dc_cooldown("2m", 60s);
  seed_dc_cooldown("4", 60s);
  seed_ip_cooldown("2m", GATEWAY_ADDRESS, 900s);
  seed_ip_cooldown("4", GATEWAY_ADDRESS, 900s);

  auto client = connect(2, true, Transport::abridged);
  EXPECT_TRUE(
      log_.wait_for_line(info, client.tag() + "DC2 media -> wss://kws2-1.web.telegram.org/apiws via 149.154.167.220"));
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  EXPECT_TRUE(client.echoes(1024, 8));
  EXPECT_EQ(gateway.relay_sessions()[0].dc_index, -2);

  auto after = memory();
  EXPECT_FALSE(after.dc_cooldowns().count("2m"));
  EXPECT_TRUE(after.dc_cooldowns().count("4")) << "another key's cooldown is not this session's to clear";
  EXPECT_FALSE(after.ip_cooldowns().count({"2m", GATEWAY_ADDRESS}));
  EXPECT_TRUE(after.ip_cooldowns().count({"4", GATEWAY_ADDRESS}));
  EXPECT_EQ(counters().connections_ws - start_.connections_ws, 1u);
  EXPECT_EQ(counters().ws_errors, start_.ws_errors);
  client.close();
  EXPECT_TRUE(all_sessions_ended());
}

}  // namespace
}  // namespace corvane::testing
