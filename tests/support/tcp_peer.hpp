// Plain blocking TCP ends for tests that play a client or hold a port.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane::testing {

/// A loopback port that was free a moment ago: bound to 127.0.0.1:0 and released. Nothing else
/// in the test's private namespace competes for it.
int free_tcp_port();

/// A socket bound to 127.0.0.1:`port` and listening, so that nobody else can bind the port.
/// Throws std::system_error when the port is taken.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int fd_;
};

/// A connected client socket with reads that wait a bounded time. Not thread-safe.
class TcpPeer {
 public:
  enum class ReadOutcome { data, closed, timed_out, error };
  struct Read {
    ReadOutcome outcome;
    std::vector<uint8_t> bytes;  // what arrived, for `data`
  };

  /// Connects to 127.0.0.1:`port`; throws std::system_error when refused.
  explicit TcpPeer(int port);
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  /// Writes all of `bytes`; false when the connection refuses them.
  bool send(std::span<const uint8_t> bytes);
  /// Writes `bytes` for as long as room keeps coming: stops once none came for `patience` (the
  /// other end stopped reading), when all went, or at an error. Returns how many went.
  size_t send_until_stuck(std::span<const uint8_t> bytes, std::chrono::milliseconds patience);
  /// Returns what one read brings within `timeout`: some bytes, the peer's close, or nothing.
  Read read_some(std::chrono::milliseconds timeout);
  /// Reads and drops bytes until the peer closes; false when it has not closed within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);
  /// Ends the sending side only: the other end reads end of stream, and what it still sends
  /// arrives here instead of meeting a reset.
  void shutdown_send();
  void close();
  /// Closes with a reset rather than a FIN, as a client that crashed or lost its network does
  /// once its system notices.
  void reset();

  int local_port() const;
  /// "127.0.0.1:port", the proxy's session label for this client.
  std::string label() const;

 private:
  int fd_;
};

}  // namespace corvane::testing
