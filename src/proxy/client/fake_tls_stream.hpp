// The client side of a fake-TLS session: the connection's bytes inside TLS records.
#pragma once

#include "client/client_stream.hpp"
#include "protocol/fake_tls.hpp"

namespace corvane {

/// A ClientStream over a connection whose client speaks in TLS application-data records after a
/// fake-TLS handshake. Reads hand out payload as it arrives (several records' worth at once, or
/// part of one) and skip CCS and empty records; an alert or any other record type
/// ends the stream. Writes go out as application-data records of at most TLS_APPDATA_MAX bytes.
///
/// How the stream ends, as the intake, the drain and the relays see it:
/// - any record other than application data or CCS, or the connection ending
///   inside a record body: a read returns 0;
/// - the connection ending before a complete record header (also exactly between records):
///   IncompleteReadError(header bytes seen, 5);
/// - the connection ending inside a skipped record: IncompleteReadError(its bytes seen, its length).
///
/// Holds no buffer of its own beyond a partial header: records are decoded in the caller's
/// buffer. `connection` is owned by the client task and must outlive the stream. One reader and
/// one writer task may use it at the same time; loop thread only.
class FakeTlsStream final : public ClientStream {
 public:
  explicit FakeTlsStream(ClientStream& connection) : connection_(connection) {}

  std::optional<size_t> read_now(std::span<uint8_t> out) override;
  asio::awaitable<void> wait_readable() override;
  asio::awaitable<void> write(ByteView data) override;
  void close() override { connection_.close(); }
  tcp::socket& socket() override { return connection_.socket(); }

 private:
  // Records framed per system call: 128 KiB of payload, enough to keep a socket buffer full.
  static constexpr size_t RECORDS_PER_WRITE = 8;

  ClientStream& connection_;
  TlsRecordDecoder decoder_;
  bool cut_off_ = false;  // the connection ended inside a record body: the stream is over
  std::array<std::array<uint8_t, TLS_HEADER_LEN>, RECORDS_PER_WRITE> write_headers_{};
};

}  // namespace corvane
