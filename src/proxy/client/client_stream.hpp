// The client side of a session as the relays see it: a byte stream over the accepted
// connection (plain, or wrapped in fake-TLS records).
#pragma once

#include <cstdint>
#include <optional>

#include "base/net.hpp"
#include "base/readiness.hpp"
#include "protocol/aes.hpp"

namespace corvane {

/// A client byte stream. One reader task and one writer task may use it at the same time.
/// Loop thread only.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  /// Reads what is there now without waiting, up to `out.size()` bytes: the count, 0 when the
  /// client ended the stream (or `out` is empty), nullopt when nothing is ready yet.
  virtual std::optional<size_t> read_now(std::span<uint8_t> out) = 0;
  /// Returns once a read may find something (data, the end of the stream or an error), holding
  /// no buffer meanwhile. For after a read_now that found nothing: it does not look first.
  virtual asio::awaitable<void> wait_readable() = 0;
  /// Reads what is available, waiting for it when nothing is; 0 means the client ended the
  /// stream. A relay calls read_now and wait_readable itself, so that it holds its buffer only
  /// while it has bytes to move.
  asio::awaitable<size_t> read_some(std::span<uint8_t> out);
  /// Writes all of `data` and returns once the kernel has taken it (back-pressure).
  virtual asio::awaitable<void> write(ByteView data) = 0;
  /// Closes the connection underneath. Safe to call twice.
  virtual void close() = 0;
  virtual tcp::socket& socket() = 0;
};

/// The accepted TCP connection itself.
class TcpClientStream final : public ClientStream {
 public:
  explicit TcpClientStream(tcp::socket socket) : socket_(std::move(socket)) {}
  std::optional<size_t> read_now(std::span<uint8_t> out) override;
  asio::awaitable<void> wait_readable() override;
  /// Puts bytes read too far (past a header line) back in front of the stream.
  void unread(ByteView bytes) { pending_.insert(pending_.begin(), bytes.begin(), bytes.end()); }
  asio::awaitable<void> write(ByteView data) override;
  void close() override;
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
  Bytes pending_;
};

/// Reads and drops what the client sends until it ends the stream, the connection fails, or
/// `at_most` bytes were dropped. Only a cancellation is raised.
asio::awaitable<void> discard_input(ClientStream& stream, size_t at_most = SIZE_MAX);

/// Reads exactly `out.size()` bytes within `limit`. Returns the number read: less only when the
/// stream ended first. Throws TimeoutError when the limit runs out.
asio::awaitable<size_t> read_exactly_within(ClientStream& stream, std::span<uint8_t> out,
                                            std::chrono::steady_clock::duration limit);

}  // namespace corvane
