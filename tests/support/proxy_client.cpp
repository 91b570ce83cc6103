#include "support/proxy_client.hpp"

#include <random>

#include "support/log_capture.hpp"

namespace corvane::testing {

ProxyClient::ProxyClient(int port, std::span<const uint8_t> secret, int dc, bool media, Transport transport)
    : obfuscation_(secret, dc, media, transport), peer_(port), label_(peer_.label()) {
  // A failed connection throws from the peer's constructor, but a refused init is only recorded,
  // for the test to ask about.
  init_sent_ = peer_.send(obfuscation_.init());
}

::testing::AssertionResult ProxyClient::echoes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> packet(size);
  for (auto& b : packet) b = static_cast<uint8_t>(rng());
  auto frame = obfuscation_.frame(packet);
  if (!peer_.send(obfuscation_.encrypt(frame))) return ::testing::AssertionFailure() << "the proxy refused the packet";
  std::vector<uint8_t> plain;
  // TCP may return the echo in pieces, so they are decrypted in order of arrival and joined. The
  // wait starts anew with each read: it bounds a pause, not the whole echo.
  while (plain.size() < frame.size()) {
    auto read = peer_.read_some(DEFAULT_WAIT);
    if (read.outcome != TcpPeer::ReadOutcome::data)
      return ::testing::AssertionFailure()
             << "echo stopped after " << plain.size() << " of " << frame.size() << " bytes";
    auto clear = obfuscation_.decrypt(read.bytes);
    plain.insert(plain.end(), clear.begin(), clear.end());
  }
  if (plain != frame) return ::testing::AssertionFailure() << "the echo differs from the packet sent";
  return ::testing::AssertionSuccess();
}

bool ProxyClient::closed_without_answer() {
  // Data, a timeout and a read error all give false.
  return peer_.read_some(DEFAULT_WAIT).outcome == TcpPeer::ReadOutcome::closed;
}

}  // namespace corvane::testing
