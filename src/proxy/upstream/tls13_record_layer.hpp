// The records of a TLS 1.3 connection once OpenSSL's handshake is over: sealed and opened here
// with the connection's traffic keys, straight between the socket, the caller's buffers and the
// cipher, without OpenSSL's copies and per-record work. An idle connection holds two cipher
// contexts instead of a whole SSL object.
#pragma once

#include <optional>
#include <span>

#include "base/buffer_pool.hpp"
#include "base/net.hpp"
#include "protocol/tls13_records.hpp"
#include "upstream/record_output.hpp"

namespace corvane {

/// One connection's record layer. It borrows the connection's socket and output for each call
/// rather than holding them, so the connection may move. Reads and writes may run at the same
/// time from two tasks of one loop (one reader, one writer).
class Tls13RecordLayer {
 public:
  Tls13RecordLayer(tls13::TrafficKeys read, tls13::TrafficKeys write);

  /// Reads what is available, up to `out.size()` (not empty) bytes; 0 at the end of the stream.
  /// A read that has to wait sleeps until the fewest bytes that can carry `wanted` have arrived:
  /// the socket's receive low-water mark is raised for the wait, and lowered again for the next
  /// wait that needs less.
  asio::awaitable<size_t> read_some(tcp::socket& socket, RecordOutput& output, std::span<uint8_t> out, size_t wanted);
  /// Seals `data` as application data onto `output`.
  void write(ByteView data, RecordOutput& output) { seal(tls13::CONTENT_APPLICATION_DATA, data, output); }
  /// True when opened data or a whole record waits in the received bytes.
  bool has_pending() const;
  /// Waits until data waits, or the stream ended or failed; records without data are taken in.
  asio::awaitable<void> wait_readable(tcp::socket& socket);
  /// Lets go of the received bytes (the socket was closed).
  void drop_received();

 private:
  /// Reads what the socket has into the received records; false when it has nothing now.
  bool receive(tcp::socket& socket);
  /// Opens the received records into `out` while they fit; returns the data bytes placed there.
  size_t open_received(std::span<uint8_t> out, RecordOutput& output);
  /// Seals `data` as records of inner type `type` onto `output`.
  void seal(uint8_t type, ByteView data, RecordOutput& output);
  /// Sets the socket's SO_RCVLOWAT to `bytes`, at least 1, when it differs from the one set last.
  void set_receive_low_water(tcp::socket& socket, size_t bytes);
  ByteView unopened() const { return {in_->bytes().data() + begin_, end_ - begin_}; }
  void release_if_empty();

  tls13::TrafficKeys read_;
  tls13::TrafficKeys write_;
  tls13::PostHandshake post_handshake_;
  // Received bytes: [begin_, end_) not yet opened; [plain_begin_, plain_end_), before begin_,
  // opened data that did not fit the caller's buffer. Borrowed only while something is in it.
  std::optional<PooledBuffer> in_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t plain_begin_ = 0;
  size_t plain_end_ = 0;
  int receive_low_water_ = 1;  // the socket's SO_RCVLOWAT, as last set
  bool ended_ = false;         // close_notify or the end of the TCP stream
};

}  // namespace corvane
