// The pools of idle gateway and Worker connections against the fake gateway: warm-up at start and
// its spacing, a session served from the pool, ageing under an injected clock, dead, closed,
// silent and redirecting entries, the check before a hand-out, keepalive pings, one refill per
// key, failed refills counted and warned about, and fronting on refills.
#include "upstream/ws_pool.hpp"

#include <array>
#include <atomic>
#include <set>
#include <thread>

#include "base/settings.hpp"
#include "base/stats.hpp"
#include "protocol/transport.hpp"
#include "support/eventually.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_client.hpp"
#include "support/server_thread.hpp"
#include "support/silent_drop.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"
#include "upstream/routing_memory.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

class PoolTest : public ::testing::Test {
 protected:
  // `warm`: whether the run warms its pools at start; off, the test's gets start every refill.
  void start(bool warm = true) {
    ServerTiming timing;
    timing.warm_pools = warm;
    server_ = std::make_unique<ServerThread>(settings_, timing);
    ASSERT_TRUE(log_.wait_for_line("  Connect:"));
    start_ = counters();
  }

  void TearDown() override {
    // Handed-out connections belong to the loop: dropped there before it ends.
    if (server_) server_->call([this] { taken_.clear(); });
    server_.reset();
  }

  Stats counters() { return server_->stats(); }

  // Asks the gateway pool for DC 2 (non-media) on the loop; true on a hit, whose connection the
  // test keeps until it ends.
  bool get_dc2() {
    return server_->await([this]() -> asio::awaitable<bool> {
      auto ws = co_await server_->context().ws_pool.get(2, false, GATEWAY_ADDRESS, ws_domains(2, false));
      if (!ws) co_return false;
      taken_.push_back(std::move(ws));
      co_return true;
    });
  }

  // Pins the pools' clock `at` seconds after the clock's epoch.
  void inject_clock(double at) {
    // The time is stored before the clock is installed, so the pool never reads the epoch value
    // that clock_ starts with. The installed function reads clock_ on each call.
    clock_ = SteadyTime(std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(at)));
    server_->call([this] { server_->context().ws_pool.set_clock([this] { return clock_.load(); }); });
  }

  ProxyClient connect(int dc, bool media) { return ProxyClient(settings_.port, SECRET, dc, media); }

  ProxySettings settings_ = test_settings(SECRET_HEX);
  LogCapture log_;
  std::atomic<SteadyTime> clock_{SteadyTime{}};
  std::vector<std::unique_ptr<RawWebSocket>> taken_;  // loop thread only
  std::unique_ptr<ServerThread> server_;
  Stats start_;
};

TEST_F(PoolTest, WarmupFillsEveryKeyAndTheNextSessionStartsOnAPooledConnection) {
  FakeGateway gateway;
  settings_.pool_size = 4;
  start();
  EXPECT_TRUE(log_.wait_for_line(info, "WS pool warmup started for 2 DC(s)"));
  for (const char* key : {"DC2:", "DC2m:", "DC4:", "DC4m:"})
    EXPECT_TRUE(log_.wait_for_line(debug, std::string("WS pool refilled ") + key + " 4 ready"));
  ASSERT_TRUE(gateway.wait_for_requests(16));
  std::map<std::string, int> per_host;
  for (const auto& s : gateway.sessions()) {
    ++per_host[s.host];
    EXPECT_EQ(s.sni, s.host) << "no fronting outside a fronting period";
  }
  EXPECT_EQ(per_host, (std::map<std::string, int>{
                          {KWS2, 4}, {KWS2_1, 4}, {"kws4.web.telegram.org", 4}, {"kws4-1.web.telegram.org", 4}}));
  EXPECT_FALSE(log_.find("CF worker pool warmup")) << "no Worker domain is configured";

  const size_t mark = log_.mark();
  auto client = connect(2, false);
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 -> pool hit via 149.154.167.220"));
  EXPECT_TRUE(log_.wait_for_line(debug, "WS pool hit DC2 (age=", mark));
  EXPECT_TRUE(log_.find("left=3)", mark));
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  EXPECT_TRUE(client.echoes(600, 1));
  auto relayed = gateway.relay_sessions()[0];
  EXPECT_EQ(relayed.host, KWS2);
  EXPECT_EQ(relayed.dc_index, 2);
  EXPECT_FALSE(log_.find(client.tag() + "DC2 -> wss://"));

  // The hit tops the key up again with one more connection.
  EXPECT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 4 ready", mark));
  EXPECT_TRUE(gateway.wait_for_requests(17));
  auto now = counters();
  EXPECT_EQ(now.pool_hits - start_.pool_hits, 1u);
  EXPECT_EQ(now.pool_misses, start_.pool_misses);
  EXPECT_EQ(now.connections_ws - start_.connections_ws, 1u);
  client.close();
}

// The largest pool size on every DC asks for more connections than a pool may hold: it opens up
// to its ceiling and no further, and still serves from what it holds.
TEST_F(PoolTest, APoolNeverHoldsMoreThanItsCeilingOverAllKeys) {
  FakeGateway gateway;
  settings_.pool_size = POOL_SIZE_MAX;
  settings_.dc_redirects.clear();
  for (int dc = 1; dc <= 5; ++dc) settings_.dc_redirects[dc] = GATEWAY_ADDRESS;
  ASSERT_GT(2 * settings_.dc_redirects.size() * POOL_SIZE_MAX, POOLED_CONNECTIONS_MAX);
  start();
  const auto idle = [this] {
    return server_->call([this] {
      size_t total = 0;
      for (int dc = 1; dc <= 5; ++dc)
        for (bool media : {false, true}) total += server_->context().ws_pool.idle_count({dc, media});
      return total;
    });
  };
  ASSERT_TRUE(eventually([&] { return idle() == POOLED_CONNECTIONS_MAX; }, DEFAULT_WAIT, "a full pool"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(gateway.connection_count(), POOLED_CONNECTIONS_MAX);
  EXPECT_EQ(idle(), POOLED_CONNECTIONS_MAX);

  // A hit frees one place, which its refill takes again.
  EXPECT_TRUE(get_dc2());
  EXPECT_TRUE(gateway.wait_for_requests(POOLED_CONNECTIONS_MAX + 1));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(gateway.connection_count(), POOLED_CONNECTIONS_MAX + 1);
}

// Warm-up still runs and logs its start with a size of zero, but there is nothing to fill. Each
// get then misses, and the session connects by itself.
TEST_F(PoolTest, PoolSizeZeroOpensNothingAndEverySessionMisses) {
  FakeGateway gateway;
  start();  // pool_size 0
  EXPECT_TRUE(log_.wait_for_line(info, "WS pool warmup started for 2 DC(s)"));
  for (uint32_t i = 0; i < 2; ++i) {
    auto client = connect(2, false);
    EXPECT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 -> wss://kws2.web.telegram.org/apiws"));
    EXPECT_TRUE(client.echoes(100, i));
    client.close();
  }
  EXPECT_FALSE(log_.find("pool hit"));
  // Two sessions and two connections in total: neither the warm-up nor the refill after a miss
  // opened a spare one.
  EXPECT_EQ(gateway.connection_count(), 2u) << "only the sessions' own connections";
  auto now = counters();
  EXPECT_EQ(now.pool_misses - start_.pool_misses, 2u);
  EXPECT_EQ(now.pool_hits, start_.pool_hits);
  EXPECT_EQ(server_->call([this] { return server_->context().ws_pool.idle_count({2, false}); }), 0u);
}

TEST_F(PoolTest, ConnectionIsHandedOutAtExactlyTheAgeLimitAndClosedJustPastIt) {
  FakeGateway gateway;
  settings_.pool_size = 2;
  start(false);
  inject_clock(1000.0);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 2 ready"));

  size_t mark = log_.mark();
  inject_clock(1120.0);
  EXPECT_TRUE(get_dc2());
  EXPECT_TRUE(log_.wait_for_line(debug, "WS pool hit DC2 (age=120.0s, left=1)", mark));
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 2 ready", mark));
  ASSERT_EQ(gateway.connection_count(), 3u);

  // Now the queue holds the other connection of the first refill (made at 1000) and the new one
  // (made at 1120): the first is half a second too old.
  mark = log_.mark();
  inject_clock(1120.5);
  EXPECT_TRUE(get_dc2());
  EXPECT_TRUE(log_.wait_for_line(debug, "WS pool hit DC2 (age=0.5s, left=0)", mark));

  auto aged_closed = [&] {
    size_t closed = 0;
    for (size_t id : {0, 1}) {
      auto s = gateway.session(id);
      if (s.ended && s.close_payload && s.close_payload->empty()) ++closed;
    }
    return closed;
  };
  for (auto deadline = std::chrono::steady_clock::now() + DEFAULT_WAIT;
       aged_closed() == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(aged_closed(), 1u) << "the aged connection is closed with a close frame, the handed-out one stays";
  EXPECT_FALSE(gateway.session(2).ended);

  auto now = counters();
  EXPECT_EQ(now.pool_hits - start_.pool_hits, 2u);
  EXPECT_EQ(now.pool_misses - start_.pool_misses, 1u);
}

TEST_F(PoolTest, DeadConnectionIsSkippedAndCountsAsAMiss) {
  auto gateway = std::make_unique<FakeGateway>();
  settings_.pool_size = 1;
  start(false);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 1 ready"));

  // The far side goes away while the connection sits unread in the pool.
  gateway.reset();
  size_t mark = log_.mark();
  EXPECT_FALSE(get_dc2());
  EXPECT_FALSE(log_.find("WS pool hit", mark));
  // The refill finds nobody to connect to.
  EXPECT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 0 ready", mark));
  EXPECT_EQ(counters().pool_misses - start_.pool_misses, 2u);
}

// A pooled connection can be dead in a way no check before hand-out sees: its gateway takes the
// relay init and then goes. The session starts over on a freshly opened connection of the same
// route with the bytes the client had sent, and the client never notices.
TEST_F(PoolTest, APooledConnectionThatDiesBeforeAnyAnswerIsReplacedUnnoticed) {
  FakeGateway gateway;
  gateway.set_mode(KWS2, GatewayMode::drop);
  settings_.pool_size = 1;
  start(false);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 1 ready"));
  // Connections opened from now on answer.
  gateway.set_mode(KWS2, GatewayMode::echo);

  auto client = connect(2, false);
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 -> pool hit via 149.154.167.220"));
  EXPECT_TRUE(client.echoes(600, 1));
  EXPECT_TRUE(client.echoes(70000, 2));
  EXPECT_TRUE(log_.find(client.tag() + "DC2 pooled connection ended before any answer (upstream: "));
  const auto relayed = gateway.relay_sessions();
  ASSERT_EQ(relayed.size(), 2u) << "the dead pooled connection, then the fresh one";
  EXPECT_EQ(relayed[0].mode, GatewayMode::drop);
  EXPECT_EQ(relayed[1].mode, GatewayMode::echo);
  EXPECT_EQ(relayed[1].dc_index, 2);
  EXPECT_TRUE(relayed[1].violations.empty()) << relayed[1].violations.front();
  client.close();
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 WS session closed (normal)"));
}

// A gateway may say goodbye to a connection that waits in the pool: its close frame sits unread
// until a session would take the connection. That connection is dead, and the check that finds
// the close frame answers it.
TEST_F(PoolTest, ConnectionWhoseGatewaySentACloseFrameIsNotHandedOut) {
  FakeGateway gateway;
  gateway.set_mode(KWS2, GatewayMode::close_early);
  settings_.pool_size = 1;
  start(false);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 1 ready"));
  // The close frame is on its way as soon as the upgrade is answered; give it time to land.
  std::this_thread::sleep_for(200ms);
  gateway.set_mode(KWS2, GatewayMode::echo);

  const size_t mark = log_.mark();
  EXPECT_FALSE(get_dc2()) << "the closed connection is no hit";
  EXPECT_FALSE(log_.find("WS pool hit", mark));
  ASSERT_TRUE(gateway.wait_for_end(0));
  auto closed = gateway.session(0);
  ASSERT_TRUE(closed.close_payload);
  EXPECT_EQ(*closed.close_payload, (std::vector<uint8_t>{0x03, 0xE8}));
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 1 ready", mark));
  EXPECT_TRUE(get_dc2()) << "its replacement serves";
  EXPECT_EQ(counters().pool_misses - start_.pool_misses, 2u);
}

// Before a hand-out, a connection last known alive more than POOL_LIVENESS_AGE ago is pinged;
// a younger one is handed out untouched. A stale one whose gateway went silent is no hit, and
// the session is not held much past the ping limit.
struct HandOutCase {
  const char* name;
  double idle_seconds;  // since the connection was made
  GatewayMode mode;
  bool hit;
  size_t pings;  // the gateway saw from the pool
};

class PoolHandOutTest : public PoolTest, public ::testing::WithParamInterface<HandOutCase> {};

TEST_P(PoolHandOutTest, StaleConnectionIsPingedBeforeItIsHandedOut) {
  const auto& c = GetParam();
  FakeGateway gateway;
  gateway.set_mode(KWS2, c.mode);
  settings_.pool_size = 1;
  start(false);
  inject_clock(1000.0);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 1 ready"));
  gateway.set_mode(KWS2, GatewayMode::echo);

  inject_clock(1000.0 + c.idle_seconds);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(get_dc2(), c.hit);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, HAND_OUT_PING_LIMIT + 500ms);
  EXPECT_EQ(gateway.session(0).pings, c.pings);
  if (!c.hit) {
    EXPECT_TRUE(gateway.wait_for_end(0)) << "the silent connection is closed";
  }
}

INSTANTIATE_TEST_SUITE_P(Ages, PoolHandOutTest,
                         ::testing::Values(HandOutCase{"fresh", 1.0, GatewayMode::echo, true, 0},
                                           HandOutCase{"just_within_the_age", 5.0, GatewayMode::echo, true, 0},
                                           HandOutCase{"stale_answering", 5.5, GatewayMode::echo, true, 1},
                                           HandOutCase{"stale_silent", 60.0, GatewayMode::silent, false, 1}),
                         [](const auto& test) { return std::string(test.param.name); });

// Every ws_keepalive_interval each idle connection gets a ping; one that answers stays pooled.
TEST_F(PoolTest, IdleConnectionsArePingedAtTheIntervalAndStayWhileTheyAnswer) {
  FakeGateway gateway;
  settings_.pool_size = 2;
  settings_.ws_keepalive_interval = 1;
  start(false);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 2 ready"));
  const auto filled = std::chrono::steady_clock::now();
  auto pinged = [&](size_t n) {
    return eventually([&] { return gateway.session(0).pings >= n && gateway.session(1).pings >= n; }, DEFAULT_WAIT,
                      "keepalive pings");
  };
  ASSERT_TRUE(pinged(3));
  const auto waited = std::chrono::steady_clock::now() - filled;
  EXPECT_GE(waited, 2s) << "one ping per interval, not more";
  for (size_t id : {0, 1}) {
    auto s = gateway.session(id);
    EXPECT_LE(s.pings, 4u);
    EXPECT_FALSE(s.ended);
    EXPECT_EQ(s.pongs, 0u);
  }
  EXPECT_EQ(gateway.connection_count(), 2u) << "answered pings replace nothing";
  EXPECT_TRUE(get_dc2());
}

// A gateway that goes silent (its path died after the upgrade) leaves a connection that can
// never serve: the keepalive ping goes unanswered, and the connection is closed and replaced.
TEST_F(PoolTest, SilentConnectionIsDroppedAfterAnUnansweredPingAndReplaced) {
  FakeGateway gateway;
  gateway.set_mode(KWS2, GatewayMode::silent);
  settings_.pool_size = 1;
  settings_.ws_keepalive_interval = 1;
  start(false);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 1 ready"));
  gateway.set_mode(KWS2, GatewayMode::echo);

  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(KEEPALIVE_PONG_LIMIT + 3s);
  ASSERT_TRUE(gateway.wait_for_end(0, limit)) << "the unanswered connection is closed";
  EXPECT_GE(gateway.session(0).pings, 1u);
  ASSERT_TRUE(gateway.wait_for_requests(2)) << "and replaced";
  ASSERT_TRUE(eventually(
      [&] { return server_->call([this] {
              return server_->context().ws_pool.idle_count({2, false});
            }) == 1; },
      DEFAULT_WAIT, "a pooled replacement"));
  auto client = connect(2, false);
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 -> pool hit via 149.154.167.220"));
  EXPECT_TRUE(client.echoes(100, 1));
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  EXPECT_EQ(gateway.relay_sessions()[0].id, 1u) << "the session runs on the replacement";
  client.close();
}

// After a change of network the pooled connections' packets vanish without a reset. A session
// that asks the pool then waits for one unanswered ping at most, not one per connection, gets no
// old connection, and the refill's connections on the new network serve the next one.
TEST_F(PoolTest, AfterANetworkChangeNoOldConnectionIsHandedOut) {
  FakeGateway gateway;
  settings_.pool_size = 3;
  start(false);
  inject_clock(1000.0);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 3 ready"));

  change_network();
  // The world is shared with the tests after this one: it moves back whatever happens here.
  struct Back {
    ~Back() {
      try {
        change_network();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the network did not change back: " << e.what();
      }
    }
  } back;
  inject_clock(1010.0);
  const size_t mark = log_.mark();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(get_dc2());
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, HAND_OUT_PING_LIMIT);
  EXPECT_LT(waited, 2 * HAND_OUT_PING_LIMIT) << "the other old connections are not waited for one by one";
  EXPECT_FALSE(log_.find("WS pool hit", mark));
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 3 ready", mark));

  auto client = connect(2, false);
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 -> pool hit via 149.154.167.220", mark));
  EXPECT_TRUE(client.echoes(100, 1));
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  EXPECT_GE(gateway.relay_sessions()[0].id, 3u) << "the session runs on a connection of the new network";
  client.close();
}

// A gateway that restarts ends its connections: the pool's next pings find them gone, and the
// pool fills itself again from the new gateway before any session asks.
TEST_F(PoolTest, AfterTheGatewayRestartsThePoolRefillsItselfAndServesFromTheNewOne) {
  auto gateway = std::make_unique<FakeGateway>();
  settings_.pool_size = 2;
  settings_.ws_keepalive_interval = 1;
  start(false);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 2 ready"));
  gateway.reset();
  FakeGateway restarted;
  ASSERT_TRUE(restarted.wait_for_requests(2)) << "the keepalive replaces both";
  auto client = connect(2, false);
  ASSERT_TRUE(log_.wait_for_line(info, client.tag() + "DC2 -> pool hit via 149.154.167.220"));
  EXPECT_TRUE(client.echoes(100, 1));
  EXPECT_TRUE(restarted.wait_for_sessions(1));
  client.close();
}

// The warm-up spaces its connects to one address over a few seconds instead of opening them
// all at once.
TEST_F(PoolTest, WarmupSpreadsItsConnectsToAnAddressOverAFewSeconds) {
  FakeGateway gateway;
  settings_.pool_size = 4;
  const auto started = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(gateway.wait_for_connections(16, 10s));
  std::vector<std::chrono::steady_clock::time_point> accepted;
  for (const auto& s : gateway.sessions()) accepted.push_back(s.accepted_at);
  std::sort(accepted.begin(), accepted.end());
  EXPECT_GE(accepted.back() - accepted.front(), WARMUP_SPREAD - 1s);
  EXPECT_LE(accepted.back() - started, WARMUP_SPREAD + 2s);
  std::vector<std::chrono::steady_clock::duration> gaps;
  for (size_t i = 1; i < accepted.size(); ++i) gaps.push_back(accepted[i] - accepted[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  EXPECT_GE(gaps[gaps.size() / 2], 100ms) << "most connects wait their turn";
}

// A refill that a session's miss starts does not queue behind the warm-up's connects to the same
// address: its first connection opens at once.
TEST_F(PoolTest, AMissDuringTheWarmupConnectsAtOnce) {
  FakeGateway gateway;
  settings_.pool_size = 4;
  start();
  ASSERT_TRUE(gateway.wait_for_connections(2));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->await([this]() -> asio::awaitable<bool> {
    co_return co_await server_->context().ws_pool.get(5, false, GATEWAY_ADDRESS, ws_domains(5, false)) != nullptr;
  }));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& s : gateway.sessions())
          if (s.host == "kws5.web.telegram.org") return true;
        return false;
      },
      DEFAULT_WAIT, "a connection for DC 5"));
  for (const auto& s : gateway.sessions()) {
    if (s.host != "kws5.web.telegram.org") continue;
    EXPECT_LT(s.accepted_at - asked, DIAL_SPACING) << "the first connect of the miss's refill";
    EXPECT_LT(s.id, 15u) << "made while the warm-up still spaced its connects";
    break;
  }
}

TEST_F(PoolTest, AKeyHasOneRefillAtATime) {
  FakeGateway gateway;
  gateway.set_mode(KWS2, GatewayMode::hang);
  settings_.pool_size = 2;
  start(false);
  EXPECT_FALSE(get_dc2());
  ASSERT_TRUE(gateway.wait_for_requests(2)) << "the missing connections are opened";
  EXPECT_FALSE(get_dc2());
  EXPECT_FALSE(get_dc2());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gateway.connection_count(), 2u) << "a get during a refill starts no second one";
  EXPECT_EQ(counters().pool_misses - start_.pool_misses, 3u);
  // The hanging refill is cancelled when the server stops.
}

TEST_F(PoolTest, FailedRefillsAreCountedAndWarnedAtMostOnceAMinutePerKey) {
  FakeGateway gateway;
  gateway.set_mode(KWS2, GatewayMode::forbidden);
  gateway.set_mode(KWS2_1, GatewayMode::forbidden);
  settings_.pool_size = 1;
  start(false);
  const uint64_t failures_before = server_->call([this] { return server_->context().ws_pool.refill_failures(); });
  auto failures = [&] {
    return server_->call([this] { return server_->context().ws_pool.refill_failures(); }) - failures_before;
  };
  const std::string dc2_failed = "WS pool refill DC2 failed: corvane::WsHandshakeError: HTTP 403";

  // Each step: the clock, a get that misses and refills, and what the refill logs for its failure.
  struct Step {
    double at;
    bool media;
    const char* warning;  // the whole tail of the warning; nothing when it must be held back
  };
  const Step steps[] = {
      {1000.0, false, ": HTTP/1.1 403 Forbidden"},
      {1030.0, false, nullptr},
      {1059.9, false, nullptr},
      {1030.0, true, ": HTTP/1.1 403 Forbidden"},  // another key has a warning of its own
      {1060.0, false, ": HTTP/1.1 403 Forbidden (2 more since the last warning)"},
      {1061.0, false, nullptr},
  };
  uint64_t expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.at) + (step.media ? " media" : ""));
    inject_clock(step.at);
    const size_t mark = log_.mark();
    EXPECT_TRUE(server_->await([&]() -> asio::awaitable<bool> {
      co_return !co_await server_->context().ws_pool.get(2, step.media, GATEWAY_ADDRESS, ws_domains(2, step.media));
    }));
    ASSERT_TRUE(log_.wait_for_line(
        debug, step.media ? "WS pool refilled DC2m: 0 ready" : "WS pool refilled DC2: 0 ready", mark));
    EXPECT_EQ(failures(), ++expected);
    auto warning = log_.find("WS pool refill DC2", mark);
    if (!step.warning) {
      EXPECT_FALSE(warning) << warning->text;
      continue;
    }
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, warn);
    EXPECT_EQ(
        warning->text,
        (step.media ? "WS pool refill DC2m failed: corvane::WsHandshakeError: HTTP 403" : dc2_failed) + step.warning);
  }
}

TEST_F(PoolTest, RefillSkipsARedirectingNameAndFrontsOnlyDuringTheFrontingPeriod) {
  FakeGateway gateway;
  gateway.set_mode(KWS2, GatewayMode::redirect);
  settings_.pool_size = 1;
  start(false);

  auto refill_once = [&](size_t connections) {
    size_t mark = log_.mark();
    get_dc2();
    EXPECT_TRUE(log_.wait_for_line(debug, "WS pool refilled DC2: 1 ready", mark));
    ASSERT_TRUE(gateway.wait_for_requests(connections));
  };

  refill_once(2);
  EXPECT_EQ(gateway.session(0).host, KWS2);
  EXPECT_EQ(gateway.session(1).host, KWS2_1);
  EXPECT_EQ(gateway.session(1).sni, KWS2_1);

  server_->call([this] { server_->context().routing.on_fronting_success(); });
  refill_once(4);
  for (size_t id : {2, 3}) EXPECT_EQ(gateway.session(id).sni, FRONTING_SNI) << "connection " << id;
  EXPECT_EQ(gateway.session(3).host, KWS2_1);

  // A failed fronted connect ends the fronting period of the refills as well.
  server_->call([this] { server_->context().routing.on_fronting_failure(); });
  refill_once(6);
  EXPECT_EQ(gateway.session(5).sni, KWS2_1);
}

TEST_F(PoolTest, WorkerPoolWarmsDcsWithoutGatewayAndServesTheirFallback) {
  FakeGateway worker(WORKER_ADDRESS);
  worker.set_default_mode(GatewayMode::worker);
  worker.refuse_worker_dc(3);
  settings_.pool_size = 1;
  settings_.cfproxy_worker_domains = {WORKER_A};
  start();
  EXPECT_TRUE(log_.wait_for_line(info, "CF worker pool warmup started for 4 DC(s)"));
  ASSERT_TRUE(worker.wait_for_requests(4));
  std::set<std::string> targets;
  for (const auto& s : worker.sessions()) {
    targets.insert(s.target);
    EXPECT_EQ(s.host, WORKER_A);
    EXPECT_EQ(s.sni, WORKER_A);
    EXPECT_TRUE(s.violations.empty()) << s.violations.front();
  }
  EXPECT_EQ(targets, (std::set<std::string>{"/apiws?dst=149.154.175.50&dc=1", "/apiws?dst=149.154.175.100&dc=3",
                                            "/apiws?dst=149.154.171.5&dc=5", "/apiws?dst=91.105.192.100&dc=203"}));
  ASSERT_TRUE(log_.wait_for_line(debug, "CF worker pool refilled DC1: 1 ready"));
  EXPECT_TRUE(log_.wait_for_line(
      warn, "CF worker pool refill DC3 via worker-a.corvane.test failed: corvane::WsHandshakeError: HTTP 403"));
  EXPECT_EQ(server_->call([this] { return server_->context().cf_worker_pool.refill_failures(); }), 1u);

  auto client = connect(1, true);
  EXPECT_TRUE(log_.wait_for_line(info, client.tag() + "DC1 media -> CF worker pool hit for 149.154.175.50"));
  ASSERT_TRUE(worker.wait_for_sessions(1));
  EXPECT_TRUE(client.echoes(400, 2));
  auto relayed = worker.relay_sessions()[0];
  EXPECT_EQ(relayed.dc_index, -1);
  EXPECT_TRUE(relayed.violations.empty()) << relayed.violations.front();
  EXPECT_FALSE(log_.find(client.tag() + "DC1 media -> trying CF worker"));
  auto now = counters();
  EXPECT_EQ(now.cf_pool_hits - start_.cf_pool_hits, 1u);
  EXPECT_EQ(now.connections_cfproxy - start_.connections_cfproxy, 1u);
  client.close();
}

}  // namespace
}  // namespace corvane::testing
