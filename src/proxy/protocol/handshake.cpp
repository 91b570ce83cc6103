#include "protocol/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace corvane {

namespace {

// Hashes `a` followed directly by `b`, so the argument order matters. The handle frees the context
// on the throwing path too.
std::array<uint8_t, KEY_LEN> sha256(ByteView a, ByteView b) {
  std::array<uint8_t, KEY_LEN> out{};
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  const bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md.get(), a.data(), a.size()) == 1 &&
                  EVP_DigestUpdate(md.get(), b.data(), b.size()) == 1 &&
                  EVP_DigestFinal_ex(md.get(), out.data(), &len) == 1;
  if (!ok) throw std::runtime_error("SHA-256 failed");
  return out;
}

// Key material of the reverse direction: bytes 8..55 of an init, in reversed order.
std::array<uint8_t, PREKEY_LEN + IV_LEN> reversed(ByteView prekey_iv) {
  std::array<uint8_t, PREKEY_LEN + IV_LEN> out{};
  std::reverse_copy(prekey_iv.begin(), prekey_iv.end(), out.begin());
  return out;
}

void advance_past_init(CtrStream& stream) {
  std::array<uint8_t, HANDSHAKE_LEN> scratch{};
  stream.update(ZERO_64, scratch);
}

bool is_reserved(const Init& init) {
  if (std::find(RESERVED_FIRST_BYTES.begin(), RESERVED_FIRST_BYTES.end(), init[0]) != RESERVED_FIRST_BYTES.end())
    return true;
  for (const auto& start : RESERVED_STARTS) {
    if (std::equal(start.begin(), start.end(), init.begin())) return true;
  }
  return std::equal(RESERVED_CONTINUE.begin(), RESERVED_CONTINUE.end(), init.begin() + 4);
}

}  // namespace

void secure_random(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    throw std::runtime_error("secure random source failed");
}

std::optional<DecodedInit> try_handshake(ByteView init, ByteView secret) {
  if (init.size() != HANDSHAKE_LEN) return std::nullopt;
  auto key = sha256(init.subspan(SKIP_LEN, PREKEY_LEN), secret);
  CtrStream stream(key, init.subspan(SKIP_LEN + PREKEY_LEN, IV_LEN));
  Init plain{};
  // The whole init is decrypted although only its tail is read, because the tail's keystream bytes
  // are reached only by using up those before them.
  stream.update(init, plain);

  DecodedInit decoded;
  std::copy_n(plain.begin() + PROTO_TAG_POS, 4, decoded.tag.begin());
  if (decoded.tag != PROTO_TAG_ABRIDGED && decoded.tag != PROTO_TAG_INTERMEDIATE && decoded.tag != PROTO_TAG_SECURE)
    return std::nullopt;
  // Little-endian and signed: bytes 0xFE 0xFF are -2, meaning DC 2 on a media connection. Widening
  // to int before abs keeps -32768 from overflowing.
  auto dc_idx = static_cast<int16_t>(plain[DC_IDX_POS] | plain[DC_IDX_POS + 1] << 8);
  decoded.dc = std::abs(static_cast<int>(dc_idx));
  decoded.is_media = dc_idx < 0;
  // Copied from `init`, not `plain`: the key bytes travel unencrypted.
  std::copy_n(init.begin() + SKIP_LEN, decoded.prekey_iv.size(), decoded.prekey_iv.begin());
  return decoded;
}

Init generate_relay_init(const ProtoTag& tag, int16_t dc_idx, const RandomFill& random) {
  Init init{};
  do {
    random(init);
  } while (is_reserved(init));

  std::array<uint8_t, 8> tail{};
  std::copy(tag.begin(), tag.end(), tail.begin());
  auto idx = static_cast<uint16_t>(dc_idx);
  // The same byte order that `try_handshake` reads: -2 is stored as 0xFE 0xFF.
  tail[4] = static_cast<uint8_t>(idx & 0xFF);
  tail[5] = static_cast<uint8_t>(idx >> 8);
  random(std::span(tail).subspan(6, 2));

  CtrStream stream(ByteView(init).subspan(SKIP_LEN, PREKEY_LEN), ByteView(init).subspan(SKIP_LEN + PREKEY_LEN, IV_LEN));
  Init keystream{};
  // Encrypting zeros yields the bare keystream. Only the tail is XORed with it, at its own
  // offsets, so the key and counter bytes before it stay readable to the receiver.
  stream.update(ZERO_64, keystream);
  for (size_t i = 0; i < tail.size(); ++i) init[PROTO_TAG_POS + i] = tail[i] ^ keystream[PROTO_TAG_POS + i];
  return init;
}

CryptoCtx build_crypto_ctx(ByteView client_prekey_iv, ByteView secret, ByteView relay_init) {
  if (client_prekey_iv.size() != PREKEY_LEN + IV_LEN || relay_init.size() != HANDSHAKE_LEN)
    throw std::invalid_argument("build_crypto_ctx: wrong key material length");
  auto client_rev = reversed(client_prekey_iv);
  ByteView client_rev_view(client_rev);
  auto relay = relay_side_streams(relay_init);

  CryptoCtx ctx{
      CtrStream(sha256(client_prekey_iv.first(PREKEY_LEN), secret), client_prekey_iv.subspan(PREKEY_LEN)),
      CtrStream(sha256(client_rev_view.first(PREKEY_LEN), secret), client_rev_view.subspan(PREKEY_LEN)),
      relay.tg_enc,
      relay.tg_dec,
  };
  advance_past_init(ctx.clt_dec);
  return ctx;
}

RelayStreams relay_side_streams(ByteView relay_init) {
  if (relay_init.size() != HANDSHAKE_LEN) throw std::invalid_argument("relay_side_streams: wrong relay init length");
  auto relay = relay_init.subspan(SKIP_LEN, PREKEY_LEN + IV_LEN);
  auto relay_rev = reversed(relay);
  ByteView relay_rev_view(relay_rev);
  RelayStreams streams{CtrStream(relay.first(PREKEY_LEN), relay.subspan(PREKEY_LEN)),
                       CtrStream(relay_rev_view.first(PREKEY_LEN), relay_rev_view.subspan(PREKEY_LEN))};
  advance_past_init(streams.tg_enc);
  return streams;
}

}  // namespace corvane
