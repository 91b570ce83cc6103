// Sessions carried end to end through the proxy to the fake gateway: every transport echoed
// byte for byte, one transport packet per WebSocket message, and how a relay ends.
#include <algorithm>
#include <array>
#include <random>
#include <thread>

#include "base/settings.hpp"
#include "base/stats.hpp"
#include "support/eventually.hpp"
#include "support/fake_gateway.hpp"
#include "support/log_capture.hpp"
#include "support/obfuscated_client.hpp"
#include "support/server_thread.hpp"
#include "support/tcp_peer.hpp"
#include "support/test_settings.hpp"
#include "support/test_world.hpp"
#include "upstream/routing_memory.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using ReadOutcome = TcpPeer::ReadOutcome;

// Equal size and seed give equal bytes, so a test can build the same payload again instead of
// keeping it. Each byte is the low byte of one draw.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A Telegram-like client on a real socket to the proxy.
struct Client {
  // Sends the init as soon as the connection is made, since the proxy needs it before it can read
  // anything send_plain() delivers.
  Client(int port, int dc, bool media, Transport transport) : obfuscation(SECRET, dc, media, transport), peer(port) {
    peer.send(obfuscation.init());
  }
  void send_plain(std::span<const uint8_t> plain) { ASSERT_TRUE(peer.send(obfuscation.encrypt(plain))); }
  // Reads until `n` plaintext bytes arrived.
  ::testing::AssertionResult receive(size_t n, std::vector<uint8_t>& plain) {
    // Counts what is already in `plain`, and does not trim: a last read that brings more than `n`
    // bytes leaves the excess in place, so a caller's comparison notices extra data.
    while (plain.size() < n) {
      auto read = peer.read_some(DEFAULT_WAIT);
      // A close, a reset and a read that times out end the wait alike; the message tells how far
      // the echo got.
      if (read.outcome != ReadOutcome::data)
        return ::testing::AssertionFailure() << "echo stopped after " << plain.size() << " of " << n << " bytes";
      // Reads end at arbitrary points, not at packet borders, so the chunks are decrypted in the
      // order they arrive.
      auto clear = obfuscation.decrypt(read.bytes);
      plain.insert(plain.end(), clear.begin(), clear.end());
    }
    return ::testing::AssertionSuccess();
  }
  // Sends one packet of `size` random bytes and checks that it comes back unchanged.
  ::testing::AssertionResult echoes(size_t size, uint32_t seed) {
    // The whole frame is kept for the comparison, so the transport's own header bytes must come
    // back as well as the payload.
    auto frame = obfuscation.frame(random_bytes(size, seed));
    if (!peer.send(obfuscation.encrypt(frame))) return ::testing::AssertionFailure() << "the proxy refused the packet";
    std::vector<uint8_t> echoed;
    if (auto received = receive(frame.size(), echoed); !received) return received;
    if (echoed != frame) return ::testing::AssertionFailure() << "the echo differs from what was sent";
    return ::testing::AssertionSuccess();
  }
  ObfuscatedClient obfuscation;
  TcpPeer peer;
};

class RelayTest : public ::testing::Test {
 protected:
  ProxySettings settings_ = test_settings(SECRET_HEX);

  void start(ServerTiming timing = {}) {
    server_ = std::make_unique<ServerThread>(settings_, timing);
    ASSERT_TRUE(log_.wait_for_line("  Connect:"));
  }

  LogCapture log_;
  // Declared last and therefore destroyed first: the server ends while the log capture and the
  // configuration it uses still exist.
  std::unique_ptr<ServerThread> server_;
};

struct EchoCase {
  Transport transport;
  bool media;
};

class RelayEchoTest : public RelayTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(RelayEchoTest, PacketsComeBackByteExactOneMessageEach) {
  FakeGateway gateway;
  start();
  const auto [transport, media] = GetParam();
  const int64_t active_before = server_->stats().connections_active;
  Client client(settings_.port, 2, media, transport);

  // Sizes cover the short and long abridged headers and frames with 16- and 64-bit lengths.
  const std::vector<size_t> sizes = {4, 124, 508, 4096, 70000, 200000};
  std::vector<uint8_t> expected;
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto frame = client.obfuscation.frame(random_bytes(sizes[i], static_cast<uint32_t>(i)));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Several packets in one write, then the rest cut at awkward places.
  const size_t first_three = client.obfuscation.frame(random_bytes(4, 0)).size() +
                             client.obfuscation.frame(random_bytes(124, 1)).size() +
                             client.obfuscation.frame(random_bytes(508, 2)).size();
  size_t pos = 0;
  for (size_t cut : {first_three + 3, first_three + 1000, stream.size() - 7, stream.size()}) {
    client.send_plain(std::span(stream).subspan(pos, cut - pos));
    pos = cut;
  }

  ASSERT_TRUE(gateway.wait_for_packets(0, sizes.size()));
  std::vector<uint8_t> echoed;
  ASSERT_TRUE(client.receive(stream.size(), echoed));
  EXPECT_EQ(echoed.size(), stream.size());
  EXPECT_TRUE(echoed == stream) << "the echo differs from what was sent";

  auto session = gateway.session(0);
  EXPECT_TRUE(session.violations.empty()) << session.violations.front();
  EXPECT_EQ(session.messages, sizes.size());
  EXPECT_EQ(session.dc_index, media ? -2 : 2);
  EXPECT_EQ(session.received.size(), stream.size());
  auto diff = std::mismatch(session.received.begin(), session.received.end(), stream.begin(), stream.end());
  EXPECT_TRUE(diff.first == session.received.end())
      << "first difference at " << (diff.first - session.received.begin());
  EXPECT_EQ(session.host, media ? "kws2-1.web.telegram.org" : "kws2.web.telegram.org");

  client.peer.close();
  ASSERT_TRUE(log_.wait_for_line("WS session closed (normal)"));
  for (int i = 0; i < 500 && server_->stats().connections_active != active_before; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->stats().connections_active, active_before);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayEchoTest,
                         ::testing::Values(EchoCase{Transport::abridged, false},
                                           EchoCase{Transport::intermediate, true},
                                           EchoCase{Transport::padded_intermediate, false},
                                           EchoCase{Transport::padded_intermediate, true}));

// Each cut is a fraction of the message at which the gateway splits it, so n cuts give n + 1
// frames. A cut at 0.0 or 1.0 makes an empty frame at that end.
struct FragmentCase {
  const char* name;
  std::vector<double> cuts;
  bool ping_between;
};

// googletest picks this up when it prints a parameter, so a failing case shows its name instead of
// raw bytes.
void PrintTo(const FragmentCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayFragmentTest : public RelayTest, public ::testing::WithParamInterface<FragmentCase> {};

// A gateway may send one message as several frames, with pings between them: every fragment's
// bytes reach the client in order, and each ping is answered.
TEST_P(RelayFragmentTest, FragmentedMessagesArriveWhole) {
  const auto& c = GetParam();
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::fragment);
  gateway.set_fragmenting({c.cuts, c.ping_between});
  start();
  Client client(settings_.port, 2, false, Transport::abridged);
  const std::vector<size_t> sizes = {4, 508, 70000};
  for (size_t i = 0; i < sizes.size(); ++i) ASSERT_TRUE(client.echoes(sizes[i], static_cast<uint32_t>(i))) << sizes[i];

  client.peer.close();
  ASSERT_TRUE(log_.wait_for_line("DC2 WS session closed (normal)"));
  ASSERT_TRUE(gateway.wait_for_end(0));
  auto session = gateway.session(0);
  EXPECT_TRUE(session.violations.empty()) << session.violations.front();
  EXPECT_EQ(session.pongs, c.ping_between ? sizes.size() * c.cuts.size() : 0u);
}

// The last argument turns the case name into part of the test name, so names must be unique and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SplitPoints, RelayFragmentTest,
                         ::testing::Values(FragmentCase{"halves", {0.5}, false},
                                           FragmentCase{"halves_ping_between", {0.5}, true},
                                           FragmentCase{"empty_first", {0.0}, false},
                                           FragmentCase{"empty_last", {1.0}, true},
                                           FragmentCase{"first_byte_alone", {0.001}, false},
                                           FragmentCase{"three_pieces_pings_between", {0.1, 0.9}, true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Fragments out of order leave the stream unreadable: the session ends as a protocol error.
TEST_F(RelayTest, FragmentsOutOfOrderEndTheSession) {
  using Fault = Fragmenting::Fault;
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::fragment);
  start();
  for (auto [fault, reason] :
       {std::pair{Fault::continuation_first, "continuation frame with no message open"},
        std::pair{Fault::new_message_inside, "new data frame while a fragmented message is open"}}) {
    gateway.set_fragmenting({{0.5}, false, fault});
    Client client(settings_.port, 2, false, Transport::intermediate);
    client.send_plain(client.obfuscation.frame(random_bytes(64, 5)));
    EXPECT_TRUE(log_.wait_for_line(std::string("DC2 WS session closed (upstream: protocol_error: ") + reason + ")"));
    EXPECT_TRUE(client.peer.wait_closed(DEFAULT_WAIT));
  }
}

TEST_F(RelayTest, GatewayCloseFrameEndsTheSessionAndClosesTheClient) {
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::close_frame);
  start();
  Client client(settings_.port, 4, false, Transport::intermediate);
  ASSERT_TRUE(log_.wait_for_line(spdlog::level::info, "DC4 WS session closed (upstream: ws_close)"));
  EXPECT_TRUE(log_.find("WS OP_CLOSE from upstream: code=1000 reason='bye (normal)'"));
  EXPECT_TRUE(client.peer.wait_closed(DEFAULT_WAIT));
  ASSERT_TRUE(gateway.wait_for_end(0));
  ASSERT_TRUE(gateway.session(0).close_payload.has_value());
  EXPECT_EQ(*gateway.session(0).close_payload, (std::vector<uint8_t>{0x03, 0xE8}));
}

TEST_F(RelayTest, StoppingTheServerEndsARelayingSessionOnBothSides) {
  FakeGateway gateway;
  start();
  Client client(settings_.port, 2, false, Transport::intermediate);
  ASSERT_TRUE(client.echoes(300, 9));

  server_->request_stop();
  ASSERT_TRUE(server_->wait_finished());
  EXPECT_EQ(server_->run_end().client_tasks_left, 0u);
  EXPECT_TRUE(log_.find("DC2 WS session closed (normal)"));
  EXPECT_TRUE(log_.find("[" + client.peer.label() + "] cancelled"));
  EXPECT_TRUE(client.peer.wait_closed(DEFAULT_WAIT));
  EXPECT_TRUE(gateway.wait_for_end(0));
}

TEST_F(RelayTest, GatewayDroppingTcpIsReportedAsAReset) {
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::drop);
  start();
  Client client(settings_.port, 2, true, Transport::abridged);
  ASSERT_TRUE(log_.wait_for_line("DC2m WS session closed (upstream: tcp_reset)"));
  EXPECT_TRUE(client.peer.wait_closed(DEFAULT_WAIT));
}

TEST_F(RelayTest, GatewayResetMidStreamEndsOnlyThatSession) {
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::reset);
  start();
  Client client(settings_.port, 2, false, Transport::intermediate);
  client.send_plain(client.obfuscation.frame(random_bytes(64, 5)));
  ASSERT_TRUE(log_.wait_for_line("DC2 WS session closed (upstream: connection_reset)"));
  EXPECT_TRUE(client.peer.wait_closed(DEFAULT_WAIT));

  // The proxy goes on serving: the next session echoes.
  gateway.set_default_mode(GatewayMode::echo);
  Client next(settings_.port, 2, false, Transport::intermediate);
  EXPECT_TRUE(next.echoes(64, 6));
}

TEST_F(RelayTest, GatewayAnsweringGarbageIsAFailedAttemptNotACrash) {
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::garbage);
  start();
  Client client(settings_.port, 2, false, Transport::intermediate);
  // The answer is the peer's text: it reaches the log escaped.
  ASSERT_TRUE(
      log_.wait_for_line(spdlog::level::warn, "DC2 WS handshake: \\x7f\\x00\\xef\\xbf\\xbd\\x01not an http answer"));
  ASSERT_TRUE(log_.wait_for_line("DC2 WS cooldown for 60s"));
  ASSERT_TRUE(log_.wait_for_line("TCP fallback to 149.154.167.51:443 failed"));
  EXPECT_TRUE(client.peer.wait_closed(DEFAULT_WAIT));
  EXPECT_EQ(server_->call([this] { return server_->context().routing.dc_cooldowns().count("2"); }), 1u);
}

// Pings after `interval` seconds of quiet, and an end `answer_limit` after an unanswered one.
ServerTiming keepalive_every(ProxySettings& settings, int interval, std::chrono::milliseconds answer_limit) {
  settings.ws_keepalive_interval = interval;
  ServerTiming timing;
  timing.session.keepalive_answer_limit = answer_limit;
  return timing;
}

// A gateway whose path died after the upgrade sends nothing and answers no ping: the session is
// ended once the ping went unanswered, and the client, closed, can reconnect elsewhere.
TEST_F(RelayTest, AQuietUpstreamThatAnswersNoPingEndsTheSession) {
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::stall);
  start(keepalive_every(settings_, 1, 300ms));
  Client client(settings_.port, 2, false, Transport::intermediate);
  ASSERT_TRUE(gateway.wait_for_sessions(1));
  ASSERT_TRUE(log_.wait_for_line(spdlog::level::info, "DC2 WS session closed (upstream: keepalive_timeout)"));
  EXPECT_TRUE(client.peer.wait_closed(DEFAULT_WAIT));
}

// Pings go to quiet sessions only and their pongs count as the upstream's answer: a session left
// idle for many intervals, and one that keeps carrying traffic, both stay usable.
TEST_F(RelayTest, SessionsWhoseUpstreamAnswersAreNotPingedToDeath) {
  FakeGateway gateway;
  start(keepalive_every(settings_, 1, 300ms));
  Client idle(settings_.port, 2, false, Transport::intermediate);
  Client busy(settings_.port, 4, true, Transport::abridged);
  ASSERT_TRUE(idle.echoes(100, 1));
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (uint32_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
    ASSERT_TRUE(busy.echoes(64, i));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(idle.echoes(100, 2));
  EXPECT_TRUE(busy.echoes(100, 3));
  EXPECT_FALSE(log_.find("WS session closed"));
}

struct BlockedUploadCase {
  const char* name;
  int dc;
  bool tcp_route;
};

void PrintTo(const BlockedUploadCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayBlockedUploadTest : public RelayTest, public ::testing::WithParamInterface<BlockedUploadCase> {};

// The upstream takes nothing more (its window is full, or the path died), so the up direction
// waits in its send and reads nothing from the client: a client that resets meanwhile still ends
// the session, long before the upstream would move or the kernel give up on it.
TEST_P(RelayBlockedUploadTest, AClientResetEndsTheSessionWhileTheUploadWaits) {
  const auto& c = GetParam();
  std::unique_ptr<FakeGateway> gateway =
      c.tcp_route ? FakeGateway::tcp("149.154.175.50") : std::make_unique<FakeGateway>();
  gateway->set_default_mode(GatewayMode::stall);
  gateway->set_record_plaintext(false);
  // Pings would end the WebSocket session on their own: keep them out of the way.
  start(keepalive_every(settings_, WS_KEEPALIVE_MAX, 10s));
  const int64_t active_before = server_->stats().connections_active;

  Client client(settings_.port, c.dc, false, Transport::intermediate);
  ASSERT_TRUE(gateway->wait_for_sessions(1));
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; stream.size() < 64u * 1024 * 1024; ++i) {
    auto frame = client.obfuscation.frame(random_bytes(512 * 1024, i));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  client.obfuscation.encrypt_in_place(stream);
  const size_t sent = client.peer.send_until_stuck(stream, 1000ms);
  ASSERT_LT(sent, stream.size()) << "the stalled upstream should have stopped the upload";
  ASSERT_EQ(server_->stats().connections_active, active_before + 1);

  client.peer.reset();
  EXPECT_TRUE(
      eventually([&] { return server_->stats().connections_active == active_before; }, 10s, "the session's end"));
  if (!c.tcp_route) {
    EXPECT_TRUE(log_.find("DC2 WS session closed (client: connection_reset)"));
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, RelayBlockedUploadTest,
                         ::testing::Values(BlockedUploadCase{"websocket", 2, false}, BlockedUploadCase{"tcp", 1, true}),
                         [](const auto& p) { return std::string(p.param.name); });

struct FailAtCase {
  const char* name;
  FailAt::How how;
  bool pooled;
};

void PrintTo(const FailAtCase& c, std::ostream* os) {
  *os << c.name;
}

class RelayFailAtTest : public RelayTest, public ::testing::WithParamInterface<FailAtCase> {};

// The gateway breaks its side of every connection at one step, each step in turn, from the TLS
// handshake through the upgrade, the relay init and the first echo, until the session gets past
// every step it takes. A connection broken before its upgrade is answered leaves the session to
// the DC's TCP address; one broken after it ends the session with its closing line (a pooled one
// after the start over on a fresh connection, broken likewise) and lets the client go. No step
// leaves a session hanging or counted, or logs an error.
TEST_P(RelayFailAtTest, EveryStepOfTheUpgradeAndTheRelayInitEndsOrFallsBackCleanly) {
  const auto& c = GetParam();
  settings_.pool_size = c.pooled ? 1 : 0;
  const std::string fallback = std::string("DC2 -> TCP fallback to ") + DC2_ADDRESS + ":443";
  size_t before_upgrade = 0, after_upgrade = 0;  // steps whose failure came before or after a 101
  for (size_t step = 1;; ++step) {
    SCOPED_TRACE("the gateway fails at step " + std::to_string(step));
    ASSERT_LE(step, 20u) << "the session never got past the failing step";
    // A fresh world each time: what one failure teaches the routing memory would steer the next
    // session away from the gateway.
    server_.reset();
    auto dc2 = FakeGateway::tcp(DC2_ADDRESS);
    FakeGateway gateway;
    gateway.set_fail_at({step, c.how});
    const size_t mark = log_.mark();
    server_ = std::make_unique<ServerThread>(settings_);
    ASSERT_TRUE(log_.wait_for_line("  Connect:", mark));
    if (c.pooled) {
      ASSERT_TRUE(log_.wait_for_line("WS pool refilled DC2: ", mark));
    }

    Client client(settings_.port, 2, false, Transport::intermediate);
    const std::string tag = "[" + client.peer.label() + "] ";
    const bool echoed = client.echoes(64, static_cast<uint32_t>(step));
    if (!echoed) {
      EXPECT_TRUE(client.peer.wait_closed(DEFAULT_WAIT)) << "no echo, yet the client is kept";
    }
    client.peer.close();
    EXPECT_TRUE(eventually([&] { return server_->stats().connections_active == 0; }, DEFAULT_WAIT, "no session"));
    EXPECT_EQ(server_->client_task_count(), 0u);

    // Looked at once the session is over: a step may come after the echo, in the close.
    const auto connections = gateway.sessions();
    auto any = [&](auto condition) { return std::any_of(connections.begin(), connections.end(), condition); };
    const bool failed = any([](const GatewaySession& s) { return s.failed_at != 0; });
    if (any([](const GatewaySession& s) { return s.failed_at != 0 && s.upgraded; })) {
      ++after_upgrade;
      // The relay's closing line, or, when sending the relay init failed, the session's own.
      EXPECT_TRUE(log_.find(tag + "DC2 WS session closed (", mark) || log_.find(tag + "connection reset", mark));
    } else if (failed) {
      ++before_upgrade;
      EXPECT_TRUE(echoed) << "the TCP fallback should carry the session";
      EXPECT_TRUE(log_.find(tag + fallback, mark));
      EXPECT_TRUE(log_.find(tag + "DC2 fallback closed", mark));
    } else {
      EXPECT_TRUE(echoed);
      EXPECT_TRUE(log_.find(tag + "DC2 WS session closed (normal)", mark));
    }
    const auto lines = log_.lines();
    for (size_t i = mark; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].level, spdlog::level::err) << lines[i].text;
    }
    if (!failed || ::testing::Test::HasFailure()) break;
  }
  // The TLS handshake, the request, the answer; then at least the relay init's read and the echo.
  EXPECT_EQ(before_upgrade, 3u);
  EXPECT_GE(after_upgrade, 2u);
}

INSTANTIATE_TEST_SUITE_P(Failures, RelayFailAtTest,
                         ::testing::Values(FailAtCase{"reset", FailAt::How::reset, false},
                                           FailAtCase{"close", FailAt::How::close, false},
                                           FailAtCase{"reset_pooled", FailAt::How::reset, true},
                                           FailAtCase{"close_pooled", FailAt::How::close, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(RelayTest, ClientLeavingMidPacketFlushesTheRemainderAsOneMessage) {
  FakeGateway gateway;
  start();
  Client client(settings_.port, 2, false, Transport::intermediate);
  auto whole = client.obfuscation.frame(random_bytes(40, 7));
  auto partial = client.obfuscation.frame(random_bytes(400, 8));
  partial.resize(150);
  std::vector<uint8_t> sent = whole;
  sent.insert(sent.end(), partial.begin(), partial.end());
  client.send_plain(sent);
  ASSERT_TRUE(gateway.wait_for_packets(0, 1));
  // Read the echo first: closing with unread bytes would reset the connection instead.
  std::vector<uint8_t> echoed;
  ASSERT_TRUE(client.receive(whole.size(), echoed));
  client.peer.close();

  ASSERT_TRUE(log_.wait_for_line("DC2 WS session closed (normal): ^194.0B (1 pkts)"));
  ASSERT_TRUE(gateway.wait_for_bytes(0, sent.size()));
  auto session = gateway.session(0);
  EXPECT_EQ(session.messages, 2u) << "the remainder must travel as one message";
  EXPECT_TRUE(session.received == sent);
}

// Many sessions start an upload part at once: the run's splitters hold no more than its cap
// together, the sessions beyond it pass their streams through, and every byte comes back.
TEST_F(RelayTest, ManySessionsHoldingPacketsStayWithinTheSplitterCap) {
  FakeGateway gateway;
  start();
  constexpr size_t CAP = 1 << 20;
  constexpr size_t SESSIONS = 20;
  constexpr size_t PAYLOAD = 256 << 10;
  server_->call([this] { server_->context().splitter_budget.set_cap(CAP); });
  auto held = [this] { return server_->call([this] { return server_->context().splitter_budget.held(); }); };
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < SESSIONS; ++i) {
    clients.push_back(std::make_unique<Client>(settings_.port, 2, false, Transport::intermediate));
    frames.push_back(clients.back()->obfuscation.frame(random_bytes(PAYLOAD, static_cast<uint32_t>(i))));
  }
  ASSERT_TRUE(gateway.wait_for_sessions(SESSIONS));
  for (size_t i = 0; i < SESSIONS; ++i) clients[i]->send_plain(std::span(frames[i]).first(PAYLOAD / 2));

  const size_t holding = CAP / (PAYLOAD + 4);
  auto passed_on = [&] {
    size_t n = 0;
    for (const auto& session : gateway.relay_sessions()) n += session.received.size() >= PAYLOAD / 2;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return passed_on() == SESSIONS - holding; }, DEFAULT_WAIT, "the others passed on"));
  EXPECT_LE(held(), CAP);
  EXPECT_GE(held(), holding * PAYLOAD);

  for (size_t i = 0; i < SESSIONS; ++i) {
    clients[i]->send_plain(std::span(frames[i]).subspan(PAYLOAD / 2));
    std::vector<uint8_t> echoed;
    ASSERT_TRUE(clients[i]->receive(frames[i].size(), echoed)) << "session " << i;
    EXPECT_TRUE(echoed == frames[i]) << "session " << i;
  }
  size_t whole = 0;
  for (const auto& session : gateway.relay_sessions()) whole += session.messages == 1;
  EXPECT_EQ(whole, holding) << "the packets held went up whole, one message each";
  EXPECT_TRUE(eventually([&] { return held() == 0; }, DEFAULT_WAIT, "the splitters' shares back"));
}

TEST_F(RelayTest, DcWithoutGatewayGoesOverTcpToItsDefaultAddress) {
  auto dc = FakeGateway::tcp("149.154.175.50");
  start();
  Client client(settings_.port, 1, false, Transport::padded_intermediate);
  EXPECT_TRUE(client.echoes(1000, 3));
  EXPECT_TRUE(log_.find("DC1 not in config -> fallback"));
  EXPECT_TRUE(log_.find("DC1 -> TCP fallback to 149.154.175.50:443"));
  EXPECT_EQ(server_->stats().connections_tcp_fallback > 0, true);
}

// A balancer's header line (or what a client writes in its place), then a DC2 client's init.
std::vector<uint8_t> line_then_init(std::string_view line) {
  // This object lives just long enough to produce an init, and its keys are gone afterwards. The
  // tests that use these bytes can therefore follow a session as far as the handshake but cannot
  // exchange packets.
  ObfuscatedClient obfuscation(SECRET, 2, false, Transport::intermediate);
  std::vector<uint8_t> bytes(line.begin(), line.end());
  bytes.insert(bytes.end(), obfuscation.init().begin(), obfuscation.init().end());
  return bytes;
}

TEST_F(RelayTest, ProxyProtocolLineSetsTheSessionLabel) {
  settings_.proxy_protocol = true;
  FakeGateway gateway;
  start();
  TcpPeer peer(settings_.port);
  ASSERT_TRUE(peer.send(line_then_init("PROXY TCP4 203.0.113.7 127.0.0.1 999 1443\r\n")));
  ASSERT_TRUE(log_.wait_for_line("[203.0.113.7:999] PROXY protocol: PROXY TCP4 203.0.113.7 127.0.0.1 999 1443"));
  ASSERT_TRUE(log_.wait_for_line("[203.0.113.7:999] handshake ok: DC2 proto=0xEEEEEEEE"));
}

TEST_F(RelayTest, MissingProxyLineConsumesTheClientsBytesUpToTheFirstLineFeed) {
  settings_.proxy_protocol = true;
  start();
  TcpPeer peer(settings_.port);
  std::string text = "GET / HTTP/1.1\r\n";
  ASSERT_TRUE(peer.send(std::vector<uint8_t>(text.begin(), text.end())));
  ASSERT_TRUE(log_.wait_for_line("expected PROXY header, got: 'GET / HTTP/1.1'"));
}

// A client may write anything in place of the header: none of it reaches the log as it came, and
// the session goes on under the peer's own label.
TEST_F(RelayTest, HostileProxyLineIsLoggedEscapedUnderThePeersLabel) {
  settings_.proxy_protocol = true;
  FakeGateway gateway;
  start();
  TcpPeer peer(settings_.port);
  ASSERT_TRUE(peer.send(line_then_init("PROXY TCP4 \x1b[31mEVIL\x1b[0m\x07 5.6.7.8 X\b\b\bINJECT 443\r\n")));
  const std::string label = "[" + peer.label() + "] ";
  ASSERT_TRUE(log_.wait_for_line(label + "expected PROXY header, got: 'PROXY TCP4 \\x1b[31mEVIL\\x1b[0m\\x07 "
                                         "5.6.7.8 X\\x08\\x08\\x08INJECT 443'"));
  ASSERT_TRUE(log_.wait_for_line(label + "handshake ok: DC2 proto=0xEEEEEEEE"));
  for (const auto& line : log_.lines())
    EXPECT_EQ(line.text.find_first_of("\x1b\x07\b"), std::string::npos) << line.text;
}

// The protocol's lines end within 107 bytes; the proxy reads no further and lets the client go.
TEST_F(RelayTest, OverlongProxyLineEndsTheConnection) {
  settings_.proxy_protocol = true;
  start();
  TcpPeer peer(settings_.port);
  std::string text = "PROXY TCP4 " + std::string(60 * 1024, '7') + " 5.6.7.8 80 443\r\n";
  peer.send(std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_TRUE(peer.wait_closed(DEFAULT_WAIT));
  ASSERT_TRUE(
      log_.wait_for_line(spdlog::level::debug, "[" + peer.label() + "] PROXY header line longer than 107 bytes"));
  EXPECT_FALSE(log_.find("unexpected"));
  EXPECT_FALSE(log_.find("777777777777"));
}

}  // namespace
}  // namespace corvane::testing
