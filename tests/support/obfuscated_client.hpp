// A Telegram-like client of the MTProto obfuscated transport, written from the public
// description of the scheme and sharing no code with the proxy, so that a mistake in the proxy's
// handshake or ciphers cannot be mirrored here and pass unnoticed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvane::testing {

enum class Transport { abridged, intermediate, padded_intermediate };

/// One client session's obfuscation state: the 64-byte init it opens with, and its own two
/// keystreams for everything after the init. Not thread-safe.
class ObfuscatedClient {
 public:
  /// `secret` is the 16-byte proxy secret; `dc` the DC number; `media` makes the DC index negative.
  ObfuscatedClient(std::span<const uint8_t> secret, int dc, bool media, Transport transport);
  /// As above, but the init carries `tag` in place of the transport's own tag: for inits that a
  /// proxy must refuse. `frame` still follows `transport`.
  ObfuscatedClient(std::span<const uint8_t> secret, int dc, bool media, Transport transport,
                   const std::array<uint8_t, 4>& tag);
  ~ObfuscatedClient();
  ObfuscatedClient(ObfuscatedClient&&) noexcept;
  ObfuscatedClient& operator=(ObfuscatedClient&&) noexcept;

  /// The init to send first.
  const std::array<uint8_t, 64>& init() const;
  /// Enciphers bytes the client sends after the init (continuing one keystream).
  std::vector<uint8_t> encrypt(std::span<const uint8_t> plain);
  /// Deciphers bytes received from the proxy (continuing the other keystream).
  std::vector<uint8_t> decrypt(std::span<const uint8_t> cipher);
  /// The plaintext transport framing of one packet (length prefix, and random padding for the
  /// padded intermediate transport). `packet` length must be a multiple of 4 for abridged.
  std::vector<uint8_t> frame(std::span<const uint8_t> packet) const;

  Transport transport() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
