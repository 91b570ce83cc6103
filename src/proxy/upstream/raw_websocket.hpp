// The client side of a TLS WebSocket to a Telegram gateway, a Cloudflare Worker or a
// Cloudflare-proxied domain: binary messages only, no extensions; a fragmented message is handed
// on fragment by fragment.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer_pool.hpp"
#include "protocol/ws_frame.hpp"
#include "upstream/tls_stream.hpp"

namespace corvane {

/// The upgrade was answered with anything but 101. Message: "HTTP <code>: <status line>", the
/// status line escaped and cut short (it is the peer's text, bound for the log); the accessors
/// give the answer as received.
class WsHandshakeError : public std::runtime_error {
 public:
  explicit WsHandshakeError(ws::UpgradeAnswer answer);
  int status_code() const { return answer_.status_code; }
  const std::string& status_line() const { return answer_.status_line; }
  const std::map<std::string, std::string>& headers() const { return answer_.headers; }
  const std::optional<std::string>& location() const { return answer_.location; }
  bool is_redirect() const;

 private:
  ws::UpgradeAnswer answer_;
};

/// A peer broke the WebSocket protocol in a way that leaves the stream unreadable (a
/// continuation with no message open, a new message while a fragmented one is still open).
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A peer broke a bound that keeps the proxy's memory in check (message or answer head too big).
class ProtocolLimitError : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

/// An open WebSocket. Exists only after a successful upgrade. One task may `recv` while another
/// sends: frames are written whole under a write gate, so they never interleave. Loop thread only.
class RawWebSocket {
 public:
  /// Opens TCP + TLS to `host`:443 with server name `sni` (default `domain`), verified against
  /// that name, then upgrades with Host `domain` and `path`. The socket gets
  /// set_upstream_sock_opts with `buffer_size`. Throws WsHandshakeError for a non-101 answer,
  /// TimeoutError when the whole connect, answer included, takes longer than `timeout` (the TLS
  /// set-up at most 10 s), ProtocolLimitError for an answer head over 64 KiB, and the
  /// connection's own errors otherwise.
  static asio::awaitable<std::unique_ptr<RawWebSocket>> connect(const std::string& host, const std::string& domain,
                                                                std::chrono::steady_clock::duration timeout,
                                                                int buffer_size, const std::string& path = "/apiws",
                                                                const std::optional<std::string>& sni = std::nullopt);

  explicit RawWebSocket(TlsStream tls) : tls_(std::move(tls)) {}

  /// One masked binary frame. Throws std::system_error(not_connected, "WebSocket closed") once
  /// closed.
  asio::awaitable<void> send(ByteView data);
  /// One frame per part, all written before one drain.
  asio::awaitable<void> send_batch(std::span<const ws::Payload> parts);
  /// The payload of the next text or binary frame, valid until the next recv; nothing when a
  /// close frame arrived or the WebSocket was already closed. A fragmented message comes out
  /// one fragment per call, in order. Pings are answered (also between fragments), pongs and
  /// reserved opcodes skipped. Throws IncompleteReadError when the connection ends inside or
  /// before a frame, ProtocolLimitError for a message over 16 MiB, ProtocolError for fragments
  /// out of order.
  asio::awaitable<std::optional<ByteView>> recv();
  /// As recv, but also returns nothing, the WebSocket still open (`closed()` false), once the
  /// control frames that arrived are dealt with and no byte is left: the caller then waits in
  /// `wait_readable`, in its own frame, instead of in recv's larger one. A quiet relay that was
  /// pinged waits like this after each pong.
  asio::awaitable<std::optional<ByteView>> recv_available();
  /// Returns once `recv` has something to work on (received bytes, or the end of the
  /// connection), holding no buffer meanwhile. Ends the validity of the last payload: an idle
  /// relay waits here rather than inside `recv`, whose frame is larger.
  asio::awaitable<void> wait_readable();
  /// One masked ping frame with an empty payload, written whole under the write gate like any
  /// other frame, so it may go out while another task sends data. The pong comes back through
  /// `recv`, which skips it and counts it in `pongs_received`. Throws as `send` once closed.
  asio::awaitable<void> send_ping();
  /// Sends a close frame (once) and releases the connection. Never throws.
  asio::awaitable<void> close();

  bool closed() const { return closed_; }
  /// Pongs read so far (by `recv`): a task that sent a ping sees the peer answer when this grows,
  /// while the task that reads goes on handing out data.
  uint64_t pongs_received() const { return pongs_received_; }
  /// The underlying connection is gone (closed locally).
  bool is_closing() const { return !tls_.is_open(); }
  /// What an idle WebSocket that nobody reads (a pooled one) looks like from outside, without
  /// reading anything.
  enum class IdleState {
    quiet,    // open, and nothing has arrived
    pending,  // bytes wait: a ping, a close frame, a TLS record; only reading them tells
    gone,     // closed here, or the peer ended or reset the connection
  };
  IdleState idle_state();
  /// Whether the peer of an idle WebSocket that nobody else reads still answers: sends a ping
  /// and reads until a pong comes back (true). A close frame (answered), the end of the
  /// connection, an error, a data frame (nothing legitimate arrives before the relay init) or
  /// `limit` running out give false; the WebSocket is then unusable and should be closed.
  /// Pings from the peer meanwhile are answered. A true result leaves nothing consumed that a
  /// later `recv` needs and holds no buffer. Throws only operation_aborted, when the calling
  /// task is cancelled.
  asio::awaitable<bool> check_alive(std::chrono::steady_clock::duration limit);
  tcp::socket& socket() { return tls_.socket(); }

 private:
  friend class WsTestAccess;
  asio::awaitable<void> write_frames(uint8_t opcode, std::span<const ws::Payload> parts);
  /// recv (`until_data`) or recv_available.
  asio::awaitable<std::optional<ByteView>> receive(bool until_data);
  /// check_alive without its limit.
  asio::awaitable<bool> ping_and_await_pong();
  /// Makes at least `n` unread bytes available in rx_; false when the stream ended first.
  asio::awaitable<bool> fill(size_t n);
  /// Drops the payload handed out last, and the buffer once nothing is left in it.
  void release_consumed();
  /// The peer's close frame, seen `where`: marks the connection closed and logs the frame; returns
  /// what the answering close frame echoes, the peer's status code (its first two bytes).
  ByteView take_close(ByteView payload, std::string_view where);
  asio::awaitable<void> lock_writes();
  void unlock_writes();

  TlsStream tls_;
  bool closed_ = false;
  bool released_ = false;
  bool message_open_ = false;   // a fragmented message has begun and its last frame is yet to come
  uint64_t message_bytes_ = 0;  // payload of the open message so far
  uint64_t pongs_received_ = 0;

  // Received bytes not yet consumed: rx_[rx_start_, rx_end_). Borrowed from the pool only while
  // there is something in it.
  std::optional<PooledBuffer> rx_;
  size_t rx_start_ = 0;
  size_t rx_end_ = 0;
  size_t rx_handed_out_ = 0;  // payload returned by the last recv, consumed at the next call

  bool writing_ = false;
  std::vector<asio::steady_timer*> write_waiters_;  // rarely more than one; a deque would allocate up front
};

}  // namespace corvane
