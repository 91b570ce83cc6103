// A TLS client connection that drives OpenSSL directly on a non-blocking socket, with Asio only
// for readiness waits. Compared with asio::ssl::stream this keeps no buffers of its own and lets
// OpenSSL release its record buffers while the connection is idle (SSL_MODE_RELEASE_BUFFERS),
// which is what makes thousands of idle upstream connections cheap.
//
// Once a TLS 1.3 connection carries data, the stream takes its records over from OpenSSL: it
// seals and opens them itself with the connection's traffic keys (see hand_over_records) and
// frees the SSL object. Records then go straight between the socket, the caller's buffers and
// the cipher, without OpenSSL's copies and per-record work, and an idle connection holds two
// cipher contexts instead of a whole SSL object.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/buffer_pool.hpp"
#include "base/net.hpp"
#include "base/readiness.hpp"
#include "protocol/aes.hpp"

namespace corvane {

/// The TLS layer failed (handshake, certificate, record). Carries OpenSSL's reason text.
class TlsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Frees an SSL object (and the BIOs it was given).
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslHandle = std::unique_ptr<SSL, SslFree>;

/// One TLS connection. Reads and writes may run at the same time from two tasks of the same
/// loop (one reader, one writer); two concurrent writers must be serialised by the caller.
class TlsStream {
 public:
  /// Connects to `host` (address or name) at `port`, sends `server_name` as SNI and verifies the
  /// certificate chain against the system's trusted roots and its names against `server_name`.
  /// Throws TimeoutError when it takes longer than `timeout`, std::system_error for connection
  /// errors, TlsError for TLS failures; TlsError before dialling when `server_name` cannot be
  /// both sent and checked (empty, or longer than the 255 bytes SNI allows).
  ///
  /// Every byte OpenSSL produces leaves through send(2) with MSG_NOSIGNAL: a write to a peer
  /// that has reset the connection fails with an error and never raises SIGPIPE, whatever the
  /// process's disposition for it.
  static asio::awaitable<TlsStream> connect(const std::string& host, uint16_t port, const std::string& server_name,
                                            std::chrono::steady_clock::duration timeout);

  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&&) = delete;
  TlsStream(const TlsStream&) = delete;
  ~TlsStream();

  /// Reads what is available, up to `out.size()` bytes; 0 means the peer ended the connection
  /// (or `out` is empty).
  ///
  /// `wanted` is how many bytes the caller needs before it can go on (the rest of a WebSocket
  /// frame, say). Once the records are the stream's own, a read that has to wait then sleeps
  /// until the fewest bytes that can carry them have arrived, rather than waking for each record
  /// in flight: the socket's receive low-water mark is raised for the wait, and lowered again for
  /// the next wait that needs less. The end of the stream or an error wakes it whatever the mark.
  asio::awaitable<size_t> read_some(std::span<uint8_t> out, size_t wanted = 1);
  /// Writes all of `data`; returns when OpenSSL has handed it to the kernel.
  asio::awaitable<void> write_all(ByteView data);
  /// True when decrypted bytes are waiting inside OpenSSL, so a read would not block.
  bool has_pending() const;
  /// Waits until a read would not block: application data arrived, or the stream ended or
  /// failed. Records that carry no data (session tickets, key updates) are taken in meanwhile,
  /// and no buffer of the caller's is held while waiting.
  asio::awaitable<void> wait_readable();

  /// True when the handshake resumed an earlier session from a ticket instead of a full
  /// handshake. Tickets come from verified connections to the same server name at the same
  /// address, and are offered only there.
  bool resumed() const { return resumed_; }
  /// True once the stream seals and opens its records itself rather than through OpenSSL.
  bool seals_records() const { return records_ != nullptr; }

  /// Closes the socket without a TLS close_notify (the WebSocket close frame already said
  /// goodbye). Safe to call twice.
  void close();
  bool is_open() const { return socket_.is_open(); }
  tcp::socket& socket() { return socket_; }

  /// TLS records produced by OpenSSL and not yet sent. Holds a pooled buffer only while
  /// something is waiting to go out.
  struct Output {
    std::optional<PooledBuffer> buffer;
    size_t begin = 0;
    size_t end = 0;

    void append(ByteView data);
    /// Makes room for `n` more bytes at the end and returns where they start.
    uint8_t* extend(size_t n);
    bool empty() const { return begin == end; }
  };

  /// What the handshake leaves for taking the records over (defined with the implementation).
  struct Handover;
  /// The records' keys and received bytes once taken over.
  struct Records;

 private:
  TlsStream(tcp::socket socket, SslHandle ssl);
  asio::awaitable<void> handshake();
  asio::awaitable<void> wait_for(int ssl_error);
  /// Sends everything in `out_`. Only one flush runs at a time; records that OpenSSL appends
  /// meanwhile (a read can produce some) are sent by the flush already running.
  asio::awaitable<void> flush();

  /// Takes the records over from OpenSSL when the moment has come; see the implementation.
  void hand_over_records();
  /// Reads what the socket has into the received records; false when it has nothing now.
  bool receive();
  /// Sets the socket's receive low-water mark (SO_RCVLOWAT) to `bytes`, at least 1, when it
  /// differs from the one set last.
  void set_receive_low_water(size_t bytes);
  /// Opens the received records into `out` while they fit; returns the data bytes placed there.
  size_t open_received(std::span<uint8_t> out);
  /// Seals `data` as records of inner type `type` onto the output.
  void seal(uint8_t type, ByteView data);
  /// True when opened data or a whole record waits in the received bytes.
  bool record_waiting() const;

  tcp::socket socket_;
  // Before ssl_: the output BIO points at it, so it must outlive the SSL object.
  Output out_;
  // Before ssl_: OpenSSL's callbacks point at it until the records are taken over.
  std::unique_ptr<Handover> handover_;
  SslHandle ssl_;
  std::unique_ptr<Records> records_;
  bool flushing_ = false;
  bool resumed_ = false;
  int receive_low_water_ = 1;  // the socket's SO_RCVLOWAT, as last set
};

}  // namespace corvane
