// A WebSocket client over TLS for the test world's gateways, written apart from both the proxy and
// the fake gateway: tests check the gateway with it, and benchmarks speak to the gateway
// directly through it.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane::testing {

/// One client connection. Verifies the server's certificate against the test world's CA
/// (SSL_CERT_FILE) and its name against the Host; masks every frame it sends; hands out frames
/// whole. One task at a time; the io_context must outlive it.
class WsClient {
 public:
  static constexpr uint8_t OP_BINARY = 0x2;
  static constexpr uint8_t OP_CLOSE = 0x8;

  struct Frame {
    uint8_t opcode = 0;
    bool fin = true;
    std::span<uint8_t> payload;  // unmasked; valid until the next receive
  };

  explicit WsClient(asio::io_context& io);

  /// TLS to `address`:443 with server name `sni`, then the upgrade request for `target` with
  /// Host `host` (the certificate must carry `host`). Returns the answer's head: the status line
  /// and headers with their line ends, up to and including the empty line. Throws
  /// std::system_error for connection and TLS failures.
  asio::awaitable<std::string> upgrade(const std::string& address, const std::string& sni, const std::string& host,
                                       const std::string& target);

  /// One masked frame with FIN set.
  asio::awaitable<void> send(std::span<const uint8_t> payload, uint8_t opcode = OP_BINARY);
  /// The next frame, whatever its opcode. Throws at the end of the stream.
  asio::awaitable<Frame> receive();

  /// The negotiated TLS cipher suite.
  std::string cipher_name();

 private:
  // Makes `n` unread bytes available at in_[begin_].
  asio::awaitable<void> need(size_t n);

  asio::ssl::context tls_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t handed_out_ = 0;  // the last frame, consumed at the next receive
};

}  // namespace corvane::testing
