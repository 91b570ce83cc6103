// The WebSocket client's own pings and its liveness check against the fake gateway: pings that
// cross data, pongs counted where recv skips them, and an idle connection found alive or dead.
#include "upstream/raw_websocket.hpp"

#include <gtest/gtest.h>

#include <future>

#include "protocol/transport.hpp"
#include "support/fake_gateway.hpp"
#include "support/obfuscated_client.hpp"
#include "support/run_on_own_loop.hpp"
#include "support/test_world.hpp"

namespace corvane::testing {
namespace {

asio::awaitable<std::unique_ptr<RawWebSocket>> open_ws() {
  co_return co_await RawWebSocket::connect(GATEWAY_ADDRESS, KWS2, 5s, 256 * 1024);
}

struct PingOutcome {
  uint64_t pongs_before_echo = 0;
  bool echo_matches = false;
  bool send_after_close_throws = false;
};

// Two pings, then the relay init and one packet: the pongs come back ahead of the echo, and recv
// hands out the echo having counted them.
asio::awaitable<PingOutcome> ping_then_echo() {
  PingOutcome out;
  auto ws = co_await open_ws();
  auto client = ObfuscatedClient::relay(2, false, Transport::intermediate);
  co_await ws->send_ping();
  co_await ws->send_ping();
  co_await ws->send(ByteView(client.init()));
  const std::vector<uint8_t> packet(40, 0x5a);
  auto wire = client.encrypt(client.frame(packet));
  co_await ws->send(ByteView(wire));
  auto echo = co_await ws->recv();
  out.pongs_before_echo = ws->pongs_received();
  if (echo) out.echo_matches = client.decrypt(*echo) == client.frame(packet);
  co_await ws->close();
  try {
    co_await ws->send_ping();
  } catch (const std::system_error& e) {
    out.send_after_close_throws = e.code() == asio::error::not_connected;
  }
  co_return out;
}

TEST(RawWebSocketTest, PingsAreMaskedAnsweredAndCountedWhileDataFlows) {
  FakeGateway gateway;
  auto out = run(ping_then_echo());
  EXPECT_EQ(out.pongs_before_echo, 2u);
  EXPECT_TRUE(out.echo_matches);
  EXPECT_TRUE(out.send_after_close_throws) << "a closed WebSocket sends no ping";
  ASSERT_TRUE(gateway.wait_for_end(0));
  auto s = gateway.session(0);
  EXPECT_EQ(s.pings, 2u);
  EXPECT_EQ(s.packets, 1u);
  EXPECT_TRUE(s.violations.empty()) << s.violations.front();
}

struct CheckOutcome {
  bool alive = false;
  bool relays_after = false;  // the connection then carried a relay init and an echo
  uint64_t pongs = 0;
};

asio::awaitable<CheckOutcome> check_then_relay() {
  CheckOutcome out;
  auto ws = co_await open_ws();
  out.alive = co_await ws->check_alive(500ms);
  out.pongs = ws->pongs_received();
  if (out.alive) {
    auto client = ObfuscatedClient::relay(2, false, Transport::intermediate);
    co_await ws->send(ByteView(client.init()));
    const std::vector<uint8_t> packet(8, 0x33);
    auto wire = client.encrypt(client.frame(packet));
    co_await ws->send(ByteView(wire));
    auto echo = co_await ws->recv();
    out.relays_after = echo && client.decrypt(*echo) == client.frame(packet);
  }
  co_await ws->close();
  co_return out;
}

struct CheckCase {
  const char* name;
  GatewayMode mode;
  bool alive;
};

class CheckAliveTest : public ::testing::TestWithParam<CheckCase> {};

// An idle connection's check: a pong proves it, whatever pings the peer sends first; a peer
// that went silent or already said goodbye fails it, within the limit.
TEST_P(CheckAliveTest, PongProvesAnIdleConnectionAndAnythingElseFailsIt) {
  const auto& c = GetParam();
  FakeGateway gateway;
  gateway.set_default_mode(c.mode);
  const auto started = std::chrono::steady_clock::now();
  auto out = run(check_then_relay());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "the check keeps to its limit";
  EXPECT_EQ(out.alive, c.alive);
  EXPECT_EQ(out.pongs, c.alive ? 1u : 0u);
  EXPECT_EQ(out.relays_after, c.alive) << "a passed check leaves the stream whole";
  ASSERT_TRUE(gateway.wait_for_end(0));
  auto s = gateway.session(0);
  EXPECT_EQ(s.pings, 1u);
  EXPECT_TRUE(s.violations.empty()) << s.violations.front();
  if (c.mode == GatewayMode::ping_early) {
    EXPECT_EQ(s.pongs, 1u) << "the peer's ping is answered";
  }
  if (c.mode == GatewayMode::close_early) {
    ASSERT_TRUE(s.close_payload);
    EXPECT_EQ(*s.close_payload, (std::vector<uint8_t>{0x03, 0xE8})) << "the close frame is answered with its code";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CheckAliveTest,
                         ::testing::Values(CheckCase{"answering", GatewayMode::echo, true},
                                           CheckCase{"pinging_first", GatewayMode::ping_early, true},
                                           CheckCase{"silent", GatewayMode::silent, false},
                                           CheckCase{"closed_first", GatewayMode::close_early, false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace corvane::testing
