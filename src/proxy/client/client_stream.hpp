// The client side of a session as the relays see it: a byte stream over the accepted
// connection (plain, or wrapped in fake-TLS records).
#pragma once

#include <cstdint>

#include "base/net.hpp"
#include "base/readiness.hpp"
#include "protocol/aes.hpp"

namespace corvane {

/// A client byte stream. One reader task and one writer task may use it at the same time.
/// Loop thread only.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  /// Reads what is available, up to `out.size()` bytes; 0 means the client ended the stream.
  virtual asio::awaitable<size_t> read_some(std::span<uint8_t> out) = 0;
  /// Returns once a read would not block (data or end of stream), holding no buffer meanwhile.
  virtual asio::awaitable<void> wait_readable() = 0;
  /// True when the last read took from the connection all the buffer could hold, so more is
  /// almost surely waiting: the next read may skip `wait_readable`. A fake-TLS read hands out
  /// less than it took (the record headers), so the caller cannot tell from the count.
  virtual bool last_read_full() const = 0;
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
  asio::awaitable<size_t> read_some(std::span<uint8_t> out) override;
  asio::awaitable<void> wait_readable() override;
  bool last_read_full() const override { return last_read_full_; }
  /// Puts bytes read too far (past a header line) back in front of the stream.
  void unread(ByteView bytes) { pending_.insert(pending_.begin(), bytes.begin(), bytes.end()); }
  asio::awaitable<void> write(ByteView data) override;
  void close() override;
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
  Bytes pending_;
  bool last_read_full_ = false;
};

/// Reads and drops what the client sends until it ends the stream, the connection fails, or
/// `at_most` bytes were dropped. Only a cancellation is raised.
asio::awaitable<void> discard_input(ClientStream& stream, size_t at_most = SIZE_MAX);

/// Reads exactly `out.size()` bytes within `limit`. Returns the number read: less only when the
/// stream ended first. Throws TimeoutError when the limit runs out.
asio::awaitable<size_t> read_exactly_within(ClientStream& stream, std::span<uint8_t> out,
                                            std::chrono::steady_clock::duration limit);

}  // namespace corvane
