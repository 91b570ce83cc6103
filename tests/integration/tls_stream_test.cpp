// The proxy's TLS client against the fake gateway: server names that cannot be both sent and
// checked, session resumption, and writes to a peer that has reset the connection.
#include "upstream/tls_stream.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "protocol/handshake.hpp"
#include "protocol/ws_frame.hpp"
#include "support/fake_gateway.hpp"
#include "upstream/raw_websocket.hpp"

namespace corvane::testing {
namespace {

constexpr const char* KWS2 = "kws2.web.telegram.org";

// Runs `body` on a loop of its own until it ends; a hung exchange fails instead of blocking.
template <typename T>
T run(asio::awaitable<T> body) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  io.run_for(DEFAULT_WAIT);
  // The outcome of a body that ended may still be on its way to the future from another thread.
  if (result.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
    throw std::runtime_error("the exchange did not finish in time");
  return result.get();
}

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

}  // namespace
}  // namespace corvane::testing
