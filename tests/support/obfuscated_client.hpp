// A Telegram-like client of the MTProto obfuscated transport, written from the public
// description of the scheme and sharing no code with the proxy, so that a mistake in the proxy's
// handshake or ciphers cannot be mirrored here and pass unnoticed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct evp_cipher_ctx_st;

namespace corvane::testing {

enum class Transport { abridged, intermediate, padded_intermediate };

/// An AES-256-CTR keystream over one OpenSSL context: every byte passed through takes the next
/// keystream byte. Not thread-safe.
class Keystream {
 public:
  /// `key` of 32 bytes, `iv` (the initial counter block) of 16; throws std::runtime_error
  /// otherwise.
  Keystream(std::span<const uint8_t> key, std::span<const uint8_t> iv);
  ~Keystream();
  Keystream(const Keystream&) = delete;
  Keystream& operator=(const Keystream&) = delete;

  /// XORs `data` with the keystream in place.
  void apply(std::span<uint8_t> data);
  /// `in` XOR the keystream, as a new buffer.
  std::vector<uint8_t> xor_with(std::span<const uint8_t> in);

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx_;
};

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
  /// The other side of the proxy: the init the proxy sends a DC, whose key material is the key
  /// itself (no secret takes part). For a client that stands in for the proxy at a gateway.
  static ObfuscatedClient relay(int dc, bool media, Transport transport);
  ~ObfuscatedClient();
  ObfuscatedClient(ObfuscatedClient&&) noexcept;
  ObfuscatedClient& operator=(ObfuscatedClient&&) noexcept;

  /// The init to send first.
  const std::array<uint8_t, 64>& init() const;
  /// Enciphers bytes the client sends after the init (continuing one keystream).
  std::vector<uint8_t> encrypt(std::span<const uint8_t> plain);
  /// Deciphers bytes received from the proxy (continuing the other keystream).
  std::vector<uint8_t> decrypt(std::span<const uint8_t> cipher);
  /// The same two, in place: for load clients that move megabytes.
  void encrypt_in_place(std::span<uint8_t> data);
  void decrypt_in_place(std::span<uint8_t> data);
  /// The plaintext transport framing of one packet (length prefix, and random padding for the
  /// padded intermediate transport). `packet` length must be a multiple of 4 for abridged.
  std::vector<uint8_t> frame(std::span<const uint8_t> packet) const;

  Transport transport() const;

 private:
  struct State;
  explicit ObfuscatedClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
