// The proxy's TLS client against the fake gateway: server names that cannot be both sent and
// checked, session resumption, and writes to a peer that has reset the connection; and against a
// scripted OpenSSL server, the records it takes over once data flows and reads that wait for as
// much as their caller wants.
#include "upstream/tls_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include "protocol/handshake.hpp"
#include "protocol/ws_frame.hpp"
#include "support/fake_gateway.hpp"
#include "support/run_on_own_loop.hpp"
#include "support/test_world.hpp"
#include "upstream/raw_websocket.hpp"

namespace corvane::testing {
namespace {

asio::awaitable<void> connect_to_gateway(std::string server_name) {
  co_await TlsStream::connect(GATEWAY_ADDRESS, 443, server_name, 5s);
}

TEST(TlsStreamTest, ServerNameThatCannotBeSentAndCheckedFailsBeforeDialling) {
  FakeGateway gateway;
  // Empty: no SNI could be sent, and the host check would be switched off; over 255 bytes: too
  // long for SNI, while the host check alone would still accept it.
  for (const std::string& name : {std::string(), std::string(252, 'a') + ".test"}) {
    EXPECT_THROW(run(connect_to_gateway(name)), TlsError) << "name of " << name.size() << " bytes";
  }
  EXPECT_EQ(gateway.connection_count(), 0u);
  // The same gateway under a name its certificate carries.
  EXPECT_NO_THROW(run(connect_to_gateway(KWS2)));
}

// Connects under `server_name` and reads the answer to an upgrade request, which takes in the
// tickets the server sent after the handshake. True when the handshake was a resumption.
asio::awaitable<bool> connect_and_upgrade(std::string server_name) {
  TlsStream stream = co_await TlsStream::connect(GATEWAY_ADDRESS, 443, server_name, 5s);
  const std::string request = ws::upgrade_request("/apiws", server_name, ws::new_key());
  co_await stream.write_all(ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  std::array<uint8_t, 4096> answer{};
  if (co_await stream.read_some(answer) == 0) throw std::runtime_error("no answer to the upgrade");
  co_return stream.resumed();
}

TEST(TlsStreamTest, LaterConnectionsResumeButOnlyUnderTheSameNameAndAddress) {
  {
    FakeGateway gateway;
    EXPECT_FALSE(run(connect_and_upgrade(KWS2))) << "the first connection has no ticket to offer";
    EXPECT_TRUE(run(connect_and_upgrade(KWS2)));
    EXPECT_TRUE(run(connect_and_upgrade(KWS2))) << "each resumed connection brings tickets of its own";
    // Another name the certificate carries, at the same address: a full handshake of its own.
    EXPECT_FALSE(run(connect_and_upgrade("kws4.web.telegram.org")));
    // A name the certificate does not carry is checked, never let through on another name's ticket.
    EXPECT_THROW(run(connect_and_upgrade("not-on-the-certificate.test")), TlsError);
  }
  // A gateway started again at the same address declines the old tickets: a full handshake.
  FakeGateway again;
  EXPECT_FALSE(run(connect_and_upgrade(KWS2)));
  EXPECT_TRUE(run(connect_and_upgrade(KWS2)));
}

// What the kernel reads back from the socket of an opened WebSocket, against a plain connection
// to the same gateway; every upstream route (gateway, pool, Worker, domain) opens through here.
struct UpstreamOptions {
  int user_timeout_ms, keepalive, rcvbuf, sndbuf, plain_rcvbuf, plain_sndbuf;
};

int int_option(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(socket.native_handle(), level, name, &value, &size) != 0) return -1;
  return value;
}

asio::awaitable<UpstreamOptions> options_of_websocket(int buffer_size) {
  auto ws = co_await RawWebSocket::connect(GATEWAY_ADDRESS, KWS2, 5s, buffer_size);
  tcp::socket plain(co_await asio::this_coro::executor);
  co_await plain.async_connect(tcp::endpoint(asio::ip::make_address(GATEWAY_ADDRESS), 443), asio::use_awaitable);
  auto& s = ws->socket();
  co_return UpstreamOptions{int_option(s, IPPROTO_TCP, TCP_USER_TIMEOUT), int_option(s, SOL_SOCKET, SO_KEEPALIVE),
                            int_option(s, SOL_SOCKET, SO_RCVBUF),         int_option(s, SOL_SOCKET, SO_SNDBUF),
                            int_option(plain, SOL_SOCKET, SO_RCVBUF),     int_option(plain, SOL_SOCKET, SO_SNDBUF)};
}

TEST(TlsStreamTest, WebSocketSocketEndsDeadPathsAndLeavesBuffersToTheKernelAtTheDefault) {
  FakeGateway gateway;
  const UpstreamOptions at_default = run(options_of_websocket(256 * 1024));
  EXPECT_EQ(at_default.user_timeout_ms, 25000);
  EXPECT_EQ(at_default.keepalive, 1);
  EXPECT_EQ(at_default.rcvbuf, at_default.plain_rcvbuf);
  EXPECT_EQ(at_default.sndbuf, at_default.plain_sndbuf);
  // A size above the default is the user's own choice for a long path, and is set.
  const UpstreamOptions larger = run(options_of_websocket(4096 * 1024));
  EXPECT_NE(larger.rcvbuf, larger.plain_rcvbuf);
  EXPECT_NE(larger.sndbuf, larger.plain_sndbuf);
}

// The gateway resets the connection after one message. The reader meets the reset first, as a
// relay's other direction would; the write after it finds the connection gone (EPIPE). True when
// that write failed with an error (and the process is still here to say so).
asio::awaitable<bool> write_after_reset(const FakeGateway& gateway) {
  auto ws = co_await RawWebSocket::connect(GATEWAY_ADDRESS, KWS2, 5s, 256 * 1024);
  const Init relay_init = generate_relay_init(PROTO_TAG_INTERMEDIATE, 2);
  co_await ws->send(relay_init);
  const Bytes chunk(16 * 1024, 0x5A);
  co_await ws->send(chunk);
  if (!gateway.wait_for_end(0)) co_return false;
  try {
    co_await ws->recv();
  } catch (const std::exception&) {
  }
  try {
    co_await ws->send(chunk);
  } catch (const std::system_error&) {
    co_return true;
  }
  co_return false;
}

TEST(TlsStreamTest, WriteToAResetPeerFailsWithoutRaisingSigpipe) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child with SIGPIPE at its default, as a program that never touched it has it: a signal
  // would end the child, where an error lets it report.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        bool failed_with_an_error = false;
        {
          FakeGateway gateway;
          gateway.set_mode(KWS2, GatewayMode::reset);
          failed_with_an_error = run(write_after_reset(gateway));
        }
        std::exit(failed_with_an_error ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A TLS 1.3 server with the test world's certificate on a port of the loopback, serving one
// connection on a thread of its own: after the handshake it runs `script` on the connection,
// with blocking reads and writes that give up after a few seconds.
class ScriptedTlsServer {
 public:
  using Script = std::function<void(SSL*)>;

  explicit ScriptedTlsServer(Script script) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    const std::string world = std::getenv("CORVANE_TEST_WORLD") ? std::getenv("CORVANE_TEST_WORLD") : "";
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, (world + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, (world + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("scripted server: no certificate (run under scripts/netns-run)");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("scripted server: cannot listen");
    port_ = ntohs(address.sin_port);
    set_timeout(listener_);
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~ScriptedTlsServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

  uint16_t port() const { return port_; }
  /// "done" once the script ran to its end, else what stopped it. Waits for the server's end.
  std::string outcome() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

  static std::string read_line(SSL* ssl) {
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
      if (SSL_read(ssl, &c, 1) != 1) throw std::runtime_error("server read failed after '" + line + "'");
      line += c;
    }
    return line;
  }
  static void write(SSL* ssl, const std::string& text) {
    if (SSL_write(ssl, text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
      throw std::runtime_error("server write failed");
  }

 private:
  static void set_timeout(int fd) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  void serve(const Script& script) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) {
      outcome_ = "no connection";
      return;
    }
    set_timeout(fd);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    try {
      if (SSL_accept(ssl) != 1) throw std::runtime_error("handshake failed");
      script(ssl);
      outcome_ = "done";
    } catch (const std::exception& e) {
      outcome_ = e.what();
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::string outcome_ = "not run";
  std::thread thread_;
};

asio::awaitable<void> write_text(TlsStream& stream, const std::string& text) {
  co_await stream.write_all(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Reads up to a newline a byte at a time, so records are handed out in parts; "" at the end.
asio::awaitable<std::string> read_line(TlsStream& stream) {
  std::string line;
  uint8_t c = 0;
  while (line.empty() || line.back() != '\n') {
    co_await stream.wait_readable();
    if (co_await stream.read_some(std::span(&c, 1)) == 0) co_return line;
    line += static_cast<char>(c);
  }
  co_return line;
}

TEST(TlsStreamTest, RecordsTakenOverFollowPaddingTicketsKeyUpdatesAndClose) {
  ScriptedTlsServer server([](SSL* ssl) {
    ScriptedTlsServer::read_line(ssl);
    ScriptedTlsServer::write(ssl, "ready\n");
    if (ScriptedTlsServer::read_line(ssl) != "one\n") throw std::runtime_error("line one garbled");
    SSL_set_block_padding(ssl, 512);
    ScriptedTlsServer::write(ssl, "padded\n");
    SSL_set_block_padding(ssl, 1);
    if (SSL_new_session_ticket(ssl) != 1 || SSL_do_handshake(ssl) != 1) throw std::runtime_error("no ticket");
    // Both ends change keys: the client answers before its next record, and the line after it
    // reads here only under the client's new keys.
    if (SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) throw std::runtime_error("no key update");
    ScriptedTlsServer::write(ssl, "updated\n" + std::string(40000, 'x') + "\n");
    if (ScriptedTlsServer::read_line(ssl) != "two\n") throw std::runtime_error("line two garbled");
    ScriptedTlsServer::write(ssl, "bye\n");
    SSL_shutdown(ssl);
  });

  auto client = [&]() -> asio::awaitable<std::vector<std::string>> {
    TlsStream stream = co_await TlsStream::connect("127.0.0.1", server.port(), KWS2, 5s);
    std::vector<std::string> seen;
    co_await write_text(stream, "hello\n");
    seen.push_back(co_await read_line(stream));
    co_await write_text(stream, "one\n");
    // The server's first data has come and been read: the records are the stream's own now.
    seen.push_back(stream.seals_records() ? "taken over" : "still OpenSSL's");
    seen.push_back(co_await read_line(stream));
    seen.push_back(co_await read_line(stream));
    seen.push_back(std::to_string((co_await read_line(stream)).size()));
    co_await write_text(stream, "two\n");
    seen.push_back(co_await read_line(stream));
    seen.push_back("[" + co_await read_line(stream) + "]");
    co_return seen;
  };
  EXPECT_EQ(run(client()),
            (std::vector<std::string>{"ready\n", "taken over", "padded\n", "updated\n", "40001", "bye\n", "[]"}));
  EXPECT_EQ(server.outcome(), "done");
}

// A read told how much its caller wants sleeps until that much could be there, however the peer
// spaces its records, rather than waking for each of them; the next wait takes a short line
// again, and a peer that ends the stream wakes a read that still wants more.
TEST(TlsStreamTest, ReadWantingMoreWakesOnceForItYetNotPastTheEnd) {
  constexpr size_t PART = 10000;
  constexpr size_t PARTS = 4;
  ScriptedTlsServer server([](SSL* ssl) {
    ScriptedTlsServer::read_line(ssl);
    ScriptedTlsServer::write(ssl, "ready\n");
    ScriptedTlsServer::read_line(ssl);
    for (size_t i = 0; i < PARTS; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ScriptedTlsServer::write(ssl, std::string(PART, static_cast<char>('a' + i)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ScriptedTlsServer::write(ssl, "short\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ScriptedTlsServer::write(ssl, "cut");
    SSL_shutdown(ssl);
  });

  auto client = [&]() -> asio::awaitable<std::vector<std::string>> {
    TlsStream stream = co_await TlsStream::connect("127.0.0.1", server.port(), KWS2, 5s);
    co_await write_text(stream, "hello\n");
    co_await read_line(stream);
    co_await write_text(stream, "one\n");
    std::vector<std::string> seen;
    // Room for a byte more than wanted, as a WebSocket's read buffer has: a record whose
    // plaintext might not fit is handed out by a read of its own.
    const size_t wanted = PART * PARTS;
    std::vector<uint8_t> frame(wanted + 1);
    size_t got = 0;
    int reads = 0;
    while (got < wanted) {
      const size_t n = co_await stream.read_some(std::span(frame).subspan(got), wanted - got);
      if (n == 0) break;
      got += n;
      ++reads;
    }
    seen.push_back(std::to_string(reads) + " read(s)");
    std::string expected;
    for (size_t i = 0; i < PARTS; ++i) expected += std::string(PART, static_cast<char>('a' + i));
    seen.push_back(std::string(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(got)) == expected ? "intact"
                                                                                                       : "garbled");
    seen.push_back(co_await read_line(stream));
    std::array<uint8_t, 100> rest{};
    size_t n = co_await stream.read_some(rest, rest.size());
    seen.push_back(std::string(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n)));
    n = co_await stream.read_some(rest, rest.size());
    seen.push_back(std::to_string(n));
    co_return seen;
  };
  EXPECT_EQ(run(client()), (std::vector<std::string>{"1 read(s)", "intact", "short\n", "cut", "0"}));
  EXPECT_EQ(server.outcome(), "done");
}

TEST(TlsStreamTest, TakenOverRecordThatFailsItsCheckIsAnErrorNotData) {
  ScriptedTlsServer server([](SSL* ssl) {
    ScriptedTlsServer::read_line(ssl);
    ScriptedTlsServer::write(ssl, "ready\n");
    ScriptedTlsServer::read_line(ssl);
    // The next record is sealed as usual, then one byte of it changes on its way out.
    BIO* sealed = BIO_new(BIO_s_mem());
    const int fd = SSL_get_fd(ssl);
    SSL_set0_wbio(ssl, sealed);
    ScriptedTlsServer::write(ssl, "forged\n");
    std::array<uint8_t, 256> record{};
    const int n = BIO_read(sealed, record.data(), record.size());
    if (n <= 10) throw std::runtime_error("no record");
    record[8] ^= 0x20;
    if (send(fd, record.data(), static_cast<size_t>(n), 0) != n) throw std::runtime_error("send failed");
  });

  auto client = [&]() -> asio::awaitable<std::string> {
    TlsStream stream = co_await TlsStream::connect("127.0.0.1", server.port(), KWS2, 5s);
    co_await write_text(stream, "hello\n");
    co_await read_line(stream);
    co_await write_text(stream, "one\n");
    try {
      co_return "read: " + co_await read_line(stream);
    } catch (const TlsError& e) {
      co_return e.what();
    }
  };
  EXPECT_EQ(run(client()), "TLS read failed: TLS record failed its integrity check");
  EXPECT_EQ(server.outcome(), "done");
}

}  // namespace
}  // namespace corvane::testing
