// A TLS client connection driven by OpenSSL directly on a non-blocking socket: the handshake,
// and the records for as long as they are not taken over (see hand_over). OpenSSL reads
// straight from the socket and writes only to the connection's RecordOutput, and it releases
// its record buffers while the connection is idle (SSL_MODE_RELEASE_BUFFERS).
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/net.hpp"
#include "upstream/record_output.hpp"
#include "upstream/ssl_handles.hpp"
#include "upstream/tls13_record_layer.hpp"

namespace corvane {

/// One connection's OpenSSL side. Its calls never block: each says what the socket must wait
/// for before it is called again. Failures are thrown (TlsError, or std::system_error for the
/// socket's own), straight from the OpenSSL call that met them.
class OpensslRecordLayer {
 public:
  /// What a call needs next: `done` (the handshake finished, or data was read), the end of the
  /// stream, or the socket to become readable or writable.
  enum class Step { done, ended, wait_read, wait_write };
  struct Read {
    Step step;
    size_t bytes = 0;
  };

  /// A connection that sends `server_name` as SNI and accepts only a certificate for it. Throws
  /// TlsError when the name cannot be both sent and checked: without SNI the server may present
  /// another certificate, and without the host check any certificate of a trusted chain would
  /// pass.
  explicit OpensslRecordLayer(const std::string& server_name);
  OpensslRecordLayer(OpensslRecordLayer&&) noexcept;
  OpensslRecordLayer& operator=(OpensslRecordLayer&&) = delete;
  ~OpensslRecordLayer();

  /// Reads from `socket` from now on and writes to `output`, and offers a ticket kept from an
  /// earlier connection to the same server name at the same address.
  void attach(tcp::socket& socket, RecordOutput& output);
  /// Writes to `output` from now on (the connection that holds it moved).
  void rebind(RecordOutput& output);

  Step handshake();
  /// True when the handshake resumed an earlier session from a ticket.
  bool resumed() const;
  Read read(std::span<uint8_t> out);
  /// Takes in what the socket has without handing any data out: `done` when data waits.
  Step peek();
  /// Makes all of `data` into records on the output at once.
  void write(ByteView data, RecordOutput& output);
  bool has_pending() const;
  /// False once moved from.
  bool usable() const { return ssl_ != nullptr; }

  /// Our own record layer for the rest of the stream, made once the server's first data has
  /// been read (its tickets, sent after the handshake, came before it) and OpenSSL holds no
  /// received bytes, so the rest of the stream is still on the socket. Nothing while that moment
  /// has not come, and nothing for good once it has passed for a connection that is not TLS
  /// 1.3, has an AEAD suite our layer does not have, or changed keys meanwhile: OpenSSL keeps
  /// those.
  std::unique_ptr<Tls13RecordLayer> hand_over();

 private:
  // The SSL object also owns what taking the records over needs from the handshake, until then.
  SslHandle ssl_;
};

}  // namespace corvane
