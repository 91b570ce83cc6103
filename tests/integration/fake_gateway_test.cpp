// The fake gateway is the reference every WebSocket and fallback test relies on, so it is checked
// here against clients written apart from it: the relay init comes from the test client
// (ObfuscatedClient::relay), the framing from the WebSocket test client, and the handshake answer
// is checked against RFC 6455's own example.
#include "support/fake_gateway.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "support/bytes.hpp"
#include "support/test_world.hpp"
#include "support/ws_client.hpp"

namespace corvane::testing {
namespace {

using testing::concat;

using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// RFC 6455 section 1.3: the test client's key must be answered with this accept value.
constexpr const char* RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

Bytes init_of(const ObfuscatedClient& relay) {
  return Bytes(relay.init().begin(), relay.init().end());
}

// The framing of the independent obfuscated test client; its secret plays no part in framing.
Bytes framed(Transport transport, size_t size) {
  // Byte i holds i * 7 + size modulo 256, so a size of 8 gives 8, 15, 22 and so on. The pattern
  // repeats only after 256 bytes, so a shorter shift in an echo shows up. The result is framed but
  // not encrypted: callers pass it through relay.encrypt and later compare it with decrypted
  // echoes.
  Bytes packet(size);
  for (size_t i = 0; i < size; ++i) packet[i] = static_cast<uint8_t>(i * 7 + size);
  return ObfuscatedClient(std::array<uint8_t, 16>{}, 2, false, transport).frame(packet);
}

// A frame as received, kept beyond the next receive.
struct Frame {
  uint8_t opcode = 0;
  Bytes payload;
};

asio::awaitable<Frame> receive(WsClient& client) {
  auto frame = co_await client.receive();
  co_return Frame{frame.opcode, Bytes(frame.payload.begin(), frame.payload.end())};
}

// The strings are taken by value so that the coroutine frame owns them: an awaitable does not
// start until it is awaited or spawned. The connection goes to GATEWAY_ADDRESS whatever the names
// are, so a test may send a server name that differs from the host.
asio::awaitable<std::string> upgrade(WsClient& client, std::string sni, std::string host, std::string target) {
  co_return co_await client.upgrade(GATEWAY_ADDRESS, sni, host, target);
}

// Runs a client coroutine to its end; a hung exchange fails the test instead of blocking it.
template <typename T>
T run_client(asio::io_context& io, asio::awaitable<T> body) {
  // Spawning only queues the body; it runs on this thread inside run_for. An exception thrown in
  // the body is stored in the future and thrown again by get(), so it fails the test that called.
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  // Returns once the context has no work left or the wait is over. After a timeout nothing runs
  // the context any more, so calling get() without the readiness check below would block forever.
  io.run_for(DEFAULT_WAIT);
  // The outcome of a body that ended may still be on its way to the future from another thread.
  if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
    throw std::runtime_error("client exchange did not finish in time");
  return result.get();
}

TEST(FakeGatewayTest, EchoesEachTransportPacketByPacket) {
  FakeGateway gateway;
  // 508 bytes is the first abridged size with the long header; 70000 needs a 64-bit frame length.
  const std::vector<size_t> sizes{4, 508, 70000};
  // Sessions are numbered from 0 in the order of connection, and one gateway serves all three
  // transports, so id moves on once per round.
  size_t id = 0;
  for (Transport transport : {Transport::abridged, Transport::intermediate, Transport::padded_intermediate}) {
    SCOPED_TRACE(static_cast<int>(transport));
    asio::io_context io;
    WsClient client(io);
    auto relay = ObfuscatedClient::relay(2, true, transport);
    std::vector<Bytes> packets;
    // The sizes are multiples of 4 because abridged framing counts its length in 4-byte words: 4
    // gives 1, 508 gives 127 and 70000 gives 17500.
    for (size_t size : sizes) packets.push_back(framed(transport, size));

    // The lambda is called in place and its coroutine reaches the captures through the closure
    // object, which lives until the end of this full expression. That is enough because run_client
    // drives the body before it returns; storing the awaitable and running it later would leave
    // the captures dangling.
    auto [head, echoes] = run_client(io, [&]() -> asio::awaitable<std::pair<std::string, std::vector<Bytes>>> {
      std::string answer = co_await upgrade(client, "kws2.web.telegram.org", "kws2.web.telegram.org", "/apiws");
      // The init goes first and as it is, in a message of its own, because the other side takes
      // the stream keys from it. Everything after it passes through relay.encrypt.
      co_await client.send(relay.init());
      std::vector<Bytes> back;
      for (const auto& packet : packets) {
        // Encryption and decryption each run as one continuous stream over the session, so every
        // packet must pass through exactly once and in wire order.
        co_await client.send(relay.encrypt(packet));
        Frame frame = co_await receive(client);
        back.push_back(relay.decrypt(frame.payload));
      }
      co_return std::pair{answer, back};
    }());

    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_NE(head.find(std::string("Sec-WebSocket-Accept: ") + RFC_ACCEPT + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(echoes, packets);
    // An echo can reach the client before the gateway's record is looked at, so the test waits for
    // the packet count and only then takes the session. The same order is kept in the tests below.
    ASSERT_TRUE(gateway.wait_for_packets(id, packets.size()));
    auto s = gateway.session(id);
    EXPECT_EQ(s.sni, "kws2.web.telegram.org");
    EXPECT_EQ(s.host, "kws2.web.telegram.org");
    EXPECT_EQ(s.path, "/apiws");
    // The sign carries the media flag: relay(2, true, ...) is recorded as -2, and a DC without the
    // flag stays positive.
    EXPECT_EQ(s.dc_index, -2);
    EXPECT_EQ(s.transport, transport);
    // The init's message is not counted: four messages were sent and three are expected here.
    EXPECT_EQ(s.messages, packets.size());
    EXPECT_TRUE(s.violations.empty()) << ::testing::PrintToString(s.violations);
    EXPECT_EQ(s.received, concat({packets[0], packets[1], packets[2]}));
    ++id;
  }
}

TEST(FakeGatewayTest, CountsMessagesThatAreNotExactlyOnePacket) {
  FakeGateway gateway;
  asio::io_context io;
  WsClient client(io);
  auto relay = ObfuscatedClient::relay(4, false, Transport::intermediate);
  Bytes p1 = framed(Transport::intermediate, 8);
  Bytes p2 = framed(Transport::intermediate, 12);
  Bytes p3 = framed(Transport::intermediate, 40);
  // An intermediate frame is a 4-byte length and the body, so p3 has 44 bytes. The cut at 6 leaves
  // the whole length and 2 body bytes in the first part and 38 bytes in the second.
  Bytes half(p3.begin(), p3.begin() + 6);
  Bytes rest(p3.begin() + 6, p3.end());

  auto echoes = run_client(io, [&]() -> asio::awaitable<std::vector<Bytes>> {
    co_await upgrade(client, "kws4.web.telegram.org", "kws4.web.telegram.org", "/apiws");
    co_await client.send(relay.init());
    const std::vector<Bytes> messages{concat({p1, p2}), half, rest};
    for (const auto& message : messages) co_await client.send(relay.encrypt(message));
    std::vector<Bytes> back;
    // Three echoes come for three messages, though not one for one: the first message yields p1
    // and p2, and p3 comes back once its second part has arrived.
    for (int i = 0; i < 3; ++i) back.push_back(relay.decrypt((co_await receive(client)).payload));
    co_return back;
  }());

  EXPECT_EQ(echoes, (std::vector<Bytes>{p1, p2, p3}));
  ASSERT_TRUE(gateway.wait_for_packets(0, 3));
  auto s = gateway.session(0);
  EXPECT_EQ(s.messages, 3u);
  EXPECT_EQ(s.violations.size(), 3u) << ::testing::PrintToString(s.violations);
}

TEST(FakeGatewayTest, AnswersByHostAndRecordsTargetAndServerName) {
  FakeGateway gateway;
  gateway.set_mode("kws1.web.telegram.org", GatewayMode::redirect);
  gateway.set_mode("kws3.web.telegram.org", GatewayMode::forbidden);
  struct Case {
    std::string host;
    std::string status_line;
  };
  const std::vector<Case> cases{{"kws1.web.telegram.org", "HTTP/1.1 302 Found\r\n"},
                                {"kws3.web.telegram.org", "HTTP/1.1 403 Forbidden\r\n"}};
  for (const auto& c : cases) {
    asio::io_context io;
    WsClient client(io);
    // Both cases send the same server name, so the differing answers can come only from the host.
    // A refused upgrade still returns the response head instead of throwing.
    auto head = run_client(io, upgrade(client, "front.example", c.host, "/apiws?dst=149.154.167.51&dc=2"));
    EXPECT_EQ(head.rfind(c.status_line, 0), 0u) << head;
    if (c.host == cases[0].host) {
      EXPECT_NE(head.find("Location: https://example.invalid/\r\n"), std::string::npos) << head;
    }
  }
  ASSERT_TRUE(gateway.wait_for_requests(2));
  auto s = gateway.session(0);
  EXPECT_EQ(s.sni, "front.example");
  EXPECT_EQ(s.host, "kws1.web.telegram.org");
  EXPECT_EQ(s.target, "/apiws?dst=149.154.167.51&dc=2");
  EXPECT_EQ(s.path, "/apiws");
  EXPECT_EQ(s.query, "dst=149.154.167.51&dc=2");
  EXPECT_EQ(s.headers["sec-websocket-protocol"], "binary");
  EXPECT_EQ(s.mode, GatewayMode::redirect);
}

TEST(FakeGatewayTest, WorkerModeChecksTheForwardingQueryAndTheRelayInitsDc) {
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::worker);
  constexpr const char* HOST = "kws2.web.telegram.org";
  const std::vector<std::string> refused{"/apiws", "/apiws?dc=2&dst=149.154.167.51", "/apiws?dst=149.154.167.51&dc=4",
                                         "/apiws?dst=149.154.167.51&dc=2x", "/apiws?dst=149.154.167.51&dc="};
  size_t id = 0;
  // Each target breaks one thing: no query at all, dc before dst, a DC number that does not belong
  // to the address, a trailing letter after the number, and an empty number.
  for (const auto& target : refused) {
    {
      // The block ends the client's life, and with it the connection, before wait_for_end is
      // called; with the client still alive that wait would have nothing to see.
      asio::io_context io;
      WsClient client(io);
      auto head = run_client(io, upgrade(client, HOST, HOST, target));
      EXPECT_EQ(head.rfind("HTTP/1.1 400 ", 0), 0u) << target << ": " << head;
    }
    // The gateway ends the connection once the client has closed its side.
    ASSERT_TRUE(gateway.wait_for_end(id));
    EXPECT_EQ(gateway.session(id++).violations.size(), 1u) << target;
  }

  // An accepted query: the relay init must then be for the DC it named (media or not).
  for (int dc_index : {-2, 4}) {
    asio::io_context io;
    WsClient client(io);
    auto relay = ObfuscatedClient::relay(std::abs(dc_index), dc_index < 0, Transport::intermediate);
    const Bytes packet = framed(Transport::intermediate, 8);
    auto [head, echo] = run_client(io, [&]() -> asio::awaitable<std::pair<std::string, Bytes>> {
      std::string answer = co_await upgrade(client, HOST, HOST, "/apiws?dst=149.154.167.51&dc=2");
      co_await client.send(relay.init());
      co_await client.send(relay.encrypt(packet));
      Frame frame = co_await receive(client);
      co_return std::pair{answer, relay.decrypt(frame.payload)};
    }());
    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_EQ(echo, packet);
    ASSERT_TRUE(gateway.wait_for_packets(id, 1));
    EXPECT_EQ(gateway.session(id++).violations.size(), dc_index == -2 ? 0u : 1u) << "DC index " << dc_index;
  }
}

TEST(FakeGatewayTest, CloseFrameModeSaysByeAfterTheRelayInit) {
  FakeGateway gateway;
  gateway.set_default_mode(GatewayMode::close_frame);
  auto relay = ObfuscatedClient::relay(1, false, Transport::abridged);
  Frame frame;
  {
    asio::io_context io;
    WsClient client(io);
    frame = run_client(io, [&]() -> asio::awaitable<Frame> {
      co_await upgrade(client, "kws1.web.telegram.org", "kws1.web.telegram.org", "/apiws");
      co_await client.send(relay.init());
      Frame close = co_await receive(client);
      // 0x03E8 is 1000, the normal closure code, in network byte order. The answer leaves out the
      // reason, so the recorded close payload of 2 bytes cannot be mistaken for the gateway's own
      // 5 bytes.
      const Bytes close_answer{0x03, 0xE8};
      co_await client.send(close_answer, 0x8);
      co_return close;
    }());
  }

  EXPECT_EQ(frame.opcode, 0x8);
  EXPECT_EQ(frame.payload, (Bytes{0x03, 0xE8, 'b', 'y', 'e'}));
  ASSERT_TRUE(gateway.wait_for_end(0));
  EXPECT_EQ(gateway.session(0).close_payload, (Bytes{0x03, 0xE8}));
}

TEST(FakeGatewayTest, TcpModeEchoesTheStreamPacketByPacket) {
  auto dc = FakeGateway::tcp(DC2_ADDRESS);
  asio::io_context io;
  tcp::socket socket(io);
  auto relay = ObfuscatedClient::relay(2, false, Transport::abridged);
  Bytes p1 = framed(Transport::abridged, 16);
  Bytes p2 = framed(Transport::abridged, 1024);
  // The stream has 1109 bytes: the init fills 0 to 63, p1 with its 1-byte header 64 to 80, and p2
  // with its 4-byte header 81 to 1108. The chunk edges 30, 70 and 300 below depend on this layout.
  Bytes stream = concat({init_of(relay), relay.encrypt(concat({p1, p2}))});

  auto echoed = run_client(io, [&]() -> asio::awaitable<Bytes> {
    co_await socket.async_connect({asio::ip::make_address(DC2_ADDRESS), 443}, asio::use_awaitable);
    // Chunk edges that fall inside the init and inside both packets.
    const std::vector<std::pair<size_t, size_t>> chunks{{0, 30}, {30, 70}, {70, 300}, {300, stream.size()}};
    for (auto [from, to] : chunks) {
      co_await asio::async_write(socket, asio::buffer(stream.data() + from, to - from), asio::use_awaitable);
    }
    Bytes back(p1.size() + p2.size());
    // async_read completes only when the buffer is full, so the echo may arrive in pieces of any
    // size; it carries the two frames without an init, 17 + 1028 bytes.
    co_await asio::async_read(socket, asio::buffer(back), asio::use_awaitable);
    co_return back;
  }());

  EXPECT_EQ(relay.decrypt(echoed), concat({p1, p2}));
  ASSERT_TRUE(dc->wait_for_packets(0, 2));
  auto s = dc->session(0);
  EXPECT_EQ(s.dc_index, 2);
  EXPECT_EQ(s.transport, Transport::abridged);
  EXPECT_EQ(s.received, concat({p1, p2}));
}

}  // namespace
}  // namespace corvane::testing
