// A Telegram-like client session through an in-process proxy, for tests that check where the
// proxy carried it: it opens the connection, sends its obfuscated init at once, and checks echoes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "support/obfuscated_client.hpp"
#include "support/tcp_peer.hpp"

namespace corvane::testing {

/// One client session on a real socket to 127.0.0.1:`port`. Not thread-safe.
class ProxyClient {
 public:
  ProxyClient(int port, std::span<const uint8_t> secret, int dc, bool media,
              Transport transport = Transport::intermediate);

  /// "[127.0.0.1:port] ", how the proxy's log lines of this session start.
  std::string tag() const { return "[" + label_ + "] "; }
  bool init_sent() const { return init_sent_; }

  /// Sends one framed packet of `size` random bytes and reads until its echo has come back whole
  /// and equal.
  ::testing::AssertionResult echoes(size_t size, uint32_t seed);
  /// The proxy closed the connection without sending anything.
  bool closed_without_answer();
  void close() { peer_.close(); }

 private:
  ObfuscatedClient obfuscation_;
  TcpPeer peer_;
  std::string label_;
  bool init_sent_ = false;
};

}  // namespace corvane::testing
