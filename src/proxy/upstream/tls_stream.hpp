// A TLS client connection that drives OpenSSL directly on a non-blocking socket, with Asio only
// for readiness waits. Compared with asio::ssl::stream this keeps no buffers of its own and lets
// OpenSSL release its record buffers while the connection is idle (SSL_MODE_RELEASE_BUFFERS),
// which is what makes thousands of idle upstream connections cheap.
//
// Once a TLS 1.3 connection carries data, the stream takes its records over from OpenSSL: the
// record layer changes once, from OpenSSL's (OpensslRecordLayer) to our own
// (Tls13RecordLayer), and the SSL object is freed. Records then go straight between the socket,
// the caller's buffers and the cipher, without OpenSSL's copies and per-record work, and an idle
// connection holds two cipher contexts instead of a whole SSL object.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "base/net.hpp"
#include "upstream/openssl_record_layer.hpp"
#include "upstream/record_output.hpp"
#include "upstream/tls13_record_layer.hpp"
#include "upstream/tls_error.hpp"

namespace corvane {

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
  /// Writes all of `data`; returns when it has been handed to the kernel.
  asio::awaitable<void> write_all(ByteView data);
  /// True when decrypted bytes are waiting, so a read would not block.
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
  bool seals_records() const { return std::holds_alternative<OwnRecords>(layer_); }

  /// Closes the socket without a TLS close_notify (the WebSocket close frame already said
  /// goodbye). Safe to call twice.
  void close();
  bool is_open() const { return socket_.is_open(); }
  tcp::socket& socket() { return socket_; }

 private:
  // Our own layer lives apart, as OpenSSL's SSL object does: the stream stays as small as the
  // frames of the coroutines that hold it need.
  using OwnRecords = std::unique_ptr<Tls13RecordLayer>;

  TlsStream(tcp::socket socket, OpensslRecordLayer openssl);
  /// Our own record layer, or nothing while OpenSSL has the records.
  Tls13RecordLayer* own_records() {
    auto* own = std::get_if<OwnRecords>(&layer_);
    return own ? own->get() : nullptr;
  }
  asio::awaitable<void> handshake();
  /// Moves to our own record layer when OpenSSL's says the moment has come.
  void hand_over_records();
  // The paths of read_some and wait_readable while OpenSSL has the records; each goes on in our
  // own layer when a handover happens while it waits.
  asio::awaitable<size_t> read_through_openssl(std::span<uint8_t> out, size_t wanted);
  asio::awaitable<void> wait_readable_through_openssl();

  tcp::socket socket_;
  // Before layer_: OpenSSL's output BIO points at it, so it must outlive the SSL object.
  RecordOutput out_;
  std::variant<OpensslRecordLayer, OwnRecords> layer_;
  bool resumed_ = false;
};

}  // namespace corvane
