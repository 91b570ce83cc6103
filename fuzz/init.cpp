// Feeds try_handshake with arbitrary inits and secrets. Input layout: bytes 0..63 are the init,
// 64..79 the secret, the rest is traffic run through the session streams when the init passes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/handshake.hpp"

namespace {

constexpr size_t SECRET_LEN = 16;

// The fuzzer must not read the system's random source, or a crash could not be replayed.
void fixed_random(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x31 + i * 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane;
  ByteView input(data, size);
  if (size < HANDSHAKE_LEN + SECRET_LEN) {
    // Anything shorter than an init must be refused without reading past it.
    if (size != HANDSHAKE_LEN && try_handshake(input, input.first(size / 2))) std::abort();
    return 0;
  }
  ByteView init = input.first(HANDSHAKE_LEN);
  ByteView secret = input.subspan(HANDSHAKE_LEN, SECRET_LEN);
  auto hello = try_handshake(init, secret);
  if (!hello) return 0;

  if (hello->dc < 0 || hello->dc > 32768) std::abort();
  if (!std::equal(hello->prekey_iv.begin(), hello->prekey_iv.end(), init.begin() + SKIP_LEN)) std::abort();
  if (hello->tag != PROTO_TAG_ABRIDGED && hello->tag != PROTO_TAG_INTERMEDIATE && hello->tag != PROTO_TAG_SECURE)
    std::abort();

  auto dc_idx = static_cast<int16_t>(hello->is_media ? -hello->dc : hello->dc);
  Init relay = generate_relay_init(hello->tag, dc_idx, fixed_random);
  CryptoCtx ctx = build_crypto_ctx(hello->prekey_iv, secret, relay);
  ByteView traffic = input.subspan(HANDSHAKE_LEN + SECRET_LEN);
  Bytes up = ctx.tg_enc.update(ctx.clt_dec.update(traffic));
  Bytes down = ctx.clt_enc.update(ctx.tg_dec.update(traffic));
  if (up.size() != traffic.size() || down.size() != traffic.size()) std::abort();
  return 0;
}
