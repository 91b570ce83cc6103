// The 64-byte obfuscated init: validating the client's, making our own towards Telegram, and the
// four keystreams of a session.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "protocol/aes.hpp"
#include "protocol/transport.hpp"

namespace corvane {

using Init = std::array<uint8_t, HANDSHAKE_LEN>;

/// What a valid client init tells: the DC, whether it is a media connection, the transport tag,
/// and the init's bytes 8..55 (key material and counter block) as sent.
struct DecodedInit {
  int dc = 0;
  bool is_media = false;
  ProtoTag tag{};
  std::array<uint8_t, PREKEY_LEN + IV_LEN> prekey_iv{};
};

/// Decrypts `init` with the key derived from `secret` and checks the transport tag. Returns
/// nothing for anything that is not an obfuscated client with this secret. Any DC number,
/// including 0, passes: the init carries no other redundancy to check.
std::optional<DecodedInit> try_handshake(ByteView init, ByteView secret);

/// Fills a buffer with random bytes; the default is the system's secure random source.
using RandomFill = std::function<void(std::span<uint8_t>)>;
void secure_random(std::span<uint8_t> out);

/// A fresh init for the connection towards Telegram: random, not starting like any reserved
/// pattern, with `tag` and `dc_idx` (negative for media) encrypted into bytes 56..63.
Init generate_relay_init(const ProtoTag& tag, int16_t dc_idx, const RandomFill& random = secure_random);

/// The ciphers of one session. Bytes from the client go through clt_dec then tg_enc; bytes from
/// Telegram go through tg_dec then clt_enc. Each stream sees every byte of its direction once.
struct CryptoCtx {
  CtrStream clt_dec;
  CtrStream clt_enc;
  CtrStream tg_enc;
  CtrStream tg_dec;
};

/// Builds the four streams; clt_dec and tg_enc are advanced past the 64 init bytes.
CryptoCtx build_crypto_ctx(ByteView client_prekey_iv, ByteView secret, ByteView relay_init);

/// The relay-side pair alone, tg_enc and tg_dec as build_crypto_ctx makes them (tg_enc advanced
/// past the init): for sending the same relay init again on another connection, whose streams
/// start afresh while the client's go on.
struct RelayStreams {
  CtrStream tg_enc;
  CtrStream tg_dec;
};
RelayStreams relay_side_streams(ByteView relay_init);

}  // namespace corvane
