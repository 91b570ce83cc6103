// The write side of a TLS connection: both record layers append their records here, and the
// connection sends all of them with one system call instead of one per 16 KiB record.
#pragma once

#include <optional>

#include "base/buffer_pool.hpp"
#include "base/net.hpp"
#include "protocol/aes.hpp"

namespace corvane {

/// TLS records made and not yet sent. Holds a pooled buffer only while something is waiting to
/// go out. Used from the connection's loop only.
class RecordOutput {
 public:
  void append(ByteView data);
  /// Makes room for `n` more bytes at the end and returns where they start.
  uint8_t* extend(size_t n);
  bool empty() const { return begin_ == end_; }

  /// Sends everything waiting through `socket`. Only one flush runs at a time; records appended
  /// meanwhile (a read can make some) are sent by the flush already running. The buffer is
  /// released when it ends, sent or failed.
  asio::awaitable<void> flush(tcp::socket& socket);
  /// Drops what waits, unless a flush is sending it (that flush drops it when it ends).
  void discard();

 private:
  std::optional<PooledBuffer> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool flushing_ = false;
};

}  // namespace corvane
