// The fake gateway is the reference every WebSocket and fallback test relies on, so it is checked
// here against a client written apart from it: the relay init and framing on this side are coded
// again, and the handshake answer is checked against RFC 6455's own example.
#include "support/fake_gateway.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <future>
#include <stdexcept>

namespace corvane::testing {
namespace {

using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

constexpr const char* DC2_ADDRESS = "149.154.167.51";
// RFC 6455 section 1.3: this key must be answered with this accept value.
constexpr const char* RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* RFC_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

class TestKeystream {
 public:
  TestKeystream(const uint8_t* key, const uint8_t* iv) : ctx_(EVP_CIPHER_CTX_new()) {
    if (EVP_EncryptInit_ex(ctx_, EVP_aes_256_ctr(), nullptr, key, iv) != 1) throw std::runtime_error("AES init");
  }
  ~TestKeystream() { EVP_CIPHER_CTX_free(ctx_); }
  TestKeystream(const TestKeystream&) = delete;
  TestKeystream& operator=(const TestKeystream&) = delete;

  Bytes operator()(Bytes data) {
    int n = 0;
    if (!data.empty() && EVP_EncryptUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size())) != 1)
      throw std::runtime_error("AES update");
    return data;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// What the proxy sends a DC first: random key material used as it is, the tail enciphered.
struct RelayEnd {
  RelayEnd(int dc_index, uint8_t tag_byte) {
    RAND_bytes(init.data(), static_cast<int>(init.size()));
    send = std::make_unique<TestKeystream>(init.data() + 8, init.data() + 40);
    Bytes plain = init;
    std::fill(plain.begin() + 56, plain.begin() + 60, tag_byte);
    plain[60] = static_cast<uint8_t>(dc_index & 0xFF);
    plain[61] = static_cast<uint8_t>((dc_index >> 8) & 0xFF);
    Bytes cipher = (*send)(plain);
    std::copy(cipher.begin() + 56, cipher.end(), init.begin() + 56);
    Bytes rev(init.rbegin() + 8, init.rend() - 8);
    receive = std::make_unique<TestKeystream>(rev.data(), rev.data() + 32);
  }

  Bytes init = Bytes(64);
  std::unique_ptr<TestKeystream> send;
  std::unique_ptr<TestKeystream> receive;
};

uint8_t tag_byte(Transport transport) {
  switch (transport) {
    case Transport::abridged:
      return 0xEF;
    case Transport::intermediate:
      return 0xEE;
    case Transport::padded_intermediate:
      return 0xDD;
  }
  return 0;
}

// The framing of the independent obfuscated test client; its secret plays no part in framing.
Bytes framed(Transport transport, size_t size) {
  Bytes packet(size);
  for (size_t i = 0; i < size; ++i) packet[i] = static_cast<uint8_t>(i * 7 + size);
  return ObfuscatedClient(std::array<uint8_t, 16>{}, 2, false, transport).frame(packet);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Frame {
  uint8_t opcode = 0;
  Bytes payload;
};

// A minimal masking WebSocket client over TLS that verifies the gateway against the test CA.
class WsTestClient {
 public:
  explicit WsTestClient(asio::io_context& io) : tls_(asio::ssl::context::tls_client), stream_(io, tls_) {
    tls_.set_default_verify_paths();
    stream_.set_verify_mode(asio::ssl::verify_peer);
  }

  // Returns the answer's head (status line and headers).
  asio::awaitable<std::string> upgrade(std::string sni, std::string host, std::string target) {
    stream_.set_verify_callback(asio::ssl::host_name_verification(host));
    SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(sni.c_str()));
    co_await stream_.next_layer().async_connect({asio::ip::make_address(GATEWAY_ADDRESS), 443}, asio::use_awaitable);
    stream_.next_layer().set_option(tcp::no_delay(true));
    co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + RFC_KEY +
                          "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
    co_await asio::async_write(stream_, asio::buffer(request), asio::use_awaitable);
    size_t n = co_await asio::async_read_until(stream_, asio::dynamic_buffer(in_), "\r\n\r\n", asio::use_awaitable);
    std::string head = in_.substr(0, n);
    in_.erase(0, n);
    co_return head;
  }

  asio::awaitable<void> send(Bytes payload, uint8_t opcode = 0x2) {
    Bytes frame;
    frame.reserve(14 + payload.size());
    frame.push_back(static_cast<uint8_t>(0x80 | opcode));
    if (payload.size() < 126) {
      frame.push_back(static_cast<uint8_t>(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
      frame.push_back(0xFE);
      frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
      frame.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    } else {
      frame.push_back(0xFF);
      for (int shift = 56; shift >= 0; shift -= 8)
        frame.push_back(static_cast<uint8_t>(uint64_t{payload.size()} >> shift));
    }
    std::array<uint8_t, 4> mask{};
    RAND_bytes(mask.data(), 4);
    for (uint8_t m : mask) frame.push_back(m);
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i % 4]);
    co_await asio::async_write(stream_, asio::buffer(frame), asio::use_awaitable);
  }

  asio::awaitable<Frame> receive() {
    co_await need(2);
    Frame frame{static_cast<uint8_t>(in_[0] & 0x0F), {}};
    size_t len = static_cast<uint8_t>(in_[1]) & 0x7F;
    size_t header = 2;
    if (len >= 126) {
      header = len == 126 ? 4 : 10;
      co_await need(header);
      len = 0;
      for (size_t i = 2; i < header; ++i) len = len << 8 | static_cast<uint8_t>(in_[i]);
    }
    co_await need(header + len);
    frame.payload.assign(in_.begin() + static_cast<long>(header), in_.begin() + static_cast<long>(header + len));
    in_.erase(0, header + len);
    co_return frame;
  }

 private:
  asio::awaitable<void> need(size_t n) {
    if (in_.size() < n) {
      co_await asio::async_read(stream_, asio::dynamic_buffer(in_), asio::transfer_at_least(n - in_.size()),
                                asio::use_awaitable);
    }
  }

  asio::ssl::context tls_;
  asio::ssl::stream<tcp::socket> stream_;
  std::string in_;
};

// Runs a client coroutine to its end; a hung exchange fails the test instead of blocking it.
template <typename T>
T run_client(asio::io_context& io, asio::awaitable<T> body) {
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(DEFAULT_WAIT);
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("client exchange did not finish in time");
  return result.get();
}

TEST(FakeGatewayTest, EchoesEachTransportPacketByPacket) {
  FakeGateway gateway;
  // 508 bytes is the first abridged size with the long header; 70000 needs a 64-bit frame length.
  const std::vector<size_t> sizes{4, 508, 70000};
  size_t id = 0;
  for (Transport transport : {Transport::abridged, Transport::intermediate, Transport::padded_intermediate}) {
    SCOPED_TRACE(static_cast<int>(transport));
    asio::io_context io;
    WsTestClient client(io);
    RelayEnd relay(-2, tag_byte(transport));
    std::vector<Bytes> packets;
    for (size_t size : sizes) packets.push_back(framed(transport, size));

    auto [head, echoes] = run_client(io, [&]() -> asio::awaitable<std::pair<std::string, std::vector<Bytes>>> {
      std::string answer = co_await client.upgrade("kws2.web.telegram.org", "kws2.web.telegram.org", "/apiws");
      co_await client.send(relay.init);
      std::vector<Bytes> back;
      for (const auto& packet : packets) {
        co_await client.send((*relay.send)(packet));
        Frame frame = co_await client.receive();
        back.push_back((*relay.receive)(frame.payload));
      }
      co_return std::pair{answer, back};
    }());

    EXPECT_EQ(head.rfind("HTTP/1.1 101 ", 0), 0u) << head;
    EXPECT_NE(head.find(std::string("Sec-WebSocket-Accept: ") + RFC_ACCEPT + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(echoes, packets);
    ASSERT_TRUE(gateway.wait_for_packets(id, packets.size()));
    auto s = gateway.session(id);
    EXPECT_EQ(s.sni, "kws2.web.telegram.org");
    EXPECT_EQ(s.host, "kws2.web.telegram.org");
    EXPECT_EQ(s.path, "/apiws");
    EXPECT_EQ(s.dc_index, -2);
    EXPECT_EQ(s.transport, transport);
    EXPECT_EQ(s.messages, packets.size());
    EXPECT_TRUE(s.violations.empty()) << ::testing::PrintToString(s.violations);
    EXPECT_EQ(s.received, concat({packets[0], packets[1], packets[2]}));
    ++id;
  }
}

TEST(FakeGatewayTest, CountsMessagesThatAreNotExactlyOnePacket) {
  FakeGateway gateway;
  asio::io_context io;
  WsTestClient client(io);
  RelayEnd relay(4, tag_byte(Transport::intermediate));
  Bytes p1 = framed(Transport::intermediate, 8);
  Bytes p2 = framed(Transport::intermediate, 12);
  Bytes p3 = framed(Transport::intermediate, 40);
  Bytes half(p3.begin(), p3.begin() + 6);
  Bytes rest(p3.begin() + 6, p3.end());

  auto echoes = run_client(io, [&]() -> asio::awaitable<std::vector<Bytes>> {
    co_await client.upgrade("kws4.web.telegram.org", "kws4.web.telegram.org", "/apiws");
    co_await client.send(relay.init);
    const std::vector<Bytes> messages{concat({p1, p2}), half, rest};
    for (const auto& message : messages) co_await client.send((*relay.send)(message));
    std::vector<Bytes> back;
    for (int i = 0; i < 3; ++i) back.push_back((*relay.receive)((co_await client.receive()).payload));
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
    WsTestClient client(io);
    auto head = run_client(io, client.upgrade("front.example", c.host, "/apiws?dst=149.154.167.51&dc=2"));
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
  for (const auto& target : refused) {
    {
      asio::io_context io;
      WsTestClient client(io);
      auto head = run_client(io, client.upgrade(HOST, HOST, target));
      EXPECT_EQ(head.rfind("HTTP/1.1 400 ", 0), 0u) << target << ": " << head;
    }
    // The gateway ends the connection once the client has closed its side.
    ASSERT_TRUE(gateway.wait_for_end(id));
    EXPECT_EQ(gateway.session(id++).violations.size(), 1u) << target;
  }

  // An accepted query: the relay init must then be for the DC it named (media or not).
  for (int dc_index : {-2, 4}) {
    asio::io_context io;
    WsTestClient client(io);
    RelayEnd relay(dc_index, tag_byte(Transport::intermediate));
    const Bytes packet = framed(Transport::intermediate, 8);
    auto [head, echo] = run_client(io, [&]() -> asio::awaitable<std::pair<std::string, Bytes>> {
      std::string answer = co_await client.upgrade(HOST, HOST, "/apiws?dst=149.154.167.51&dc=2");
      co_await client.send(relay.init);
      co_await client.send((*relay.send)(packet));
      Frame frame = co_await client.receive();
      co_return std::pair{answer, (*relay.receive)(frame.payload)};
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
  RelayEnd relay(1, tag_byte(Transport::abridged));
  Frame frame;
  {
    asio::io_context io;
    WsTestClient client(io);
    frame = run_client(io, [&]() -> asio::awaitable<Frame> {
      co_await client.upgrade("kws1.web.telegram.org", "kws1.web.telegram.org", "/apiws");
      co_await client.send(relay.init);
      Frame close = co_await client.receive();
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
  RelayEnd relay(2, tag_byte(Transport::abridged));
  Bytes p1 = framed(Transport::abridged, 16);
  Bytes p2 = framed(Transport::abridged, 1024);
  Bytes stream = concat({relay.init, (*relay.send)(concat({p1, p2}))});

  auto echoed = run_client(io, [&]() -> asio::awaitable<Bytes> {
    co_await socket.async_connect({asio::ip::make_address(DC2_ADDRESS), 443}, asio::use_awaitable);
    // Chunk edges that fall inside the init and inside both packets.
    const std::vector<std::pair<size_t, size_t>> chunks{{0, 30}, {30, 70}, {70, 300}, {300, stream.size()}};
    for (auto [from, to] : chunks) {
      co_await asio::async_write(socket, asio::buffer(stream.data() + from, to - from), asio::use_awaitable);
    }
    Bytes back(p1.size() + p2.size());
    co_await asio::async_read(socket, asio::buffer(back), asio::use_awaitable);
    co_return back;
  }());

  EXPECT_EQ((*relay.receive)(echoed), concat({p1, p2}));
  ASSERT_TRUE(dc->wait_for_packets(0, 2));
  auto s = dc->session(0);
  EXPECT_EQ(s.dc_index, 2);
  EXPECT_EQ(s.transport, Transport::abridged);
  EXPECT_EQ(s.received, concat({p1, p2}));
}

}  // namespace
}  // namespace corvane::testing
