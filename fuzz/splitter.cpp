// Drives the transport splitter with a plaintext stream of the fuzzer's choosing. Input layout:
// byte 0 picks the transport (0 abridged, 1 intermediate, 2 padded intermediate, anything else
// is taken as an unknown protocol value), byte 1 is the count N of the chunk-size bytes that
// follow, then N chunk sizes (used in turn, 0 being an empty chunk), then the plaintext. The
// plaintext is enciphered with the relay keystream, as tg_enc would, before the splitter sees it.
#include "protocol/splitter.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "protocol/transport.hpp"

namespace {

using namespace corvane;

void check(bool ok) {
  if (!ok) std::abort();
}

Bytes fixed_relay_init() {
  Bytes init(HANDSHAKE_LEN);
  for (size_t i = 0; i < init.size(); ++i) init[i] = static_cast<uint8_t>(0x5A ^ (i * 13));
  return init;
}

Bytes encipher(const Bytes& init, ByteView plain) {
  CtrStream stream(ByteView(init).subspan(SKIP_LEN, PREKEY_LEN), ByteView(init).subspan(SKIP_LEN + PREKEY_LEN, IV_LEN));
  std::array<uint8_t, HANDSHAKE_LEN> skipped{};
  stream.update(ZERO_64, skipped);
  return stream.update(plain);
}

struct Run {
  std::vector<Bytes> pieces;
  bool disabled = false;
};

// Feeds `cipher` in chunks of `chunk_sizes` (in turn; all zero or none: one chunk). With `plain`,
// the relay's way: the plaintext scanned, then the enciphered chunk cut from a pooled buffer of
// its own, which the splitter may keep; a buffer it does not keep goes back to the pool and
// carries the next chunk, so a piece still viewing it comes out wrong. Without, through split.
Run run(const Bytes& init, uint32_t proto, ByteView cipher, ByteView chunk_sizes, std::optional<ByteView> plain = {}) {
  Run r;
  MsgSplitter splitter(init, proto);
  size_t cycle = 0;
  for (uint8_t s : chunk_sizes) cycle += s;
  size_t off = 0, turn = 0;
  while (off < cipher.size()) {
    size_t n =
        cycle == 0 ? cipher.size() : std::min<size_t>(chunk_sizes[turn++ % chunk_sizes.size()], cipher.size() - off);
    PooledBuffer buffer;
    if (plain) {
      splitter.scan(plain->subspan(off, n));
      buffer.bytes().assign(cipher.begin() + static_cast<ptrdiff_t>(off),
                            cipher.begin() + static_cast<ptrdiff_t>(off + n));
    }
    for (const auto& piece : plain ? splitter.cut(buffer.bytes(), &buffer) : splitter.split(cipher.subspan(off, n))) {
      auto& joined = r.pieces.emplace_back(piece.head.begin(), piece.head.end());
      joined.insert(joined.end(), piece.body.begin(), piece.body.end());
    }
    splitter.release_pieces();
    off += n;
  }
  r.disabled = splitter.disabled();
  if (auto rest = splitter.flush()) r.pieces.push_back(std::move(*rest));
  check(!splitter.flush());
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const Bytes init = fixed_relay_init();
  static constexpr uint32_t KNOWN[] = {PROTO_ABRIDGED_INT, PROTO_INTERMEDIATE_INT, PROTO_PADDED_INTERMEDIATE_INT};
  uint32_t proto = data[0] < 3 ? KNOWN[data[0]] : data[0];
  size_t n_sizes = std::min<size_t>(data[1], size - 2);
  ByteView chunk_sizes(data + 2, n_sizes);
  ByteView plain(data + 2 + n_sizes, size - 2 - n_sizes);
  Bytes cipher = encipher(init, plain);

  Run chunked = run(init, proto, cipher, chunk_sizes);
  Run whole = run(init, proto, cipher, {});
  Run two_step = run(init, proto, cipher, chunk_sizes, plain);
  check(two_step.pieces == chunked.pieces && two_step.disabled == chunked.disabled);

  Bytes joined;
  for (const auto& p : chunked.pieces) {
    check(!p.empty());
    joined.insert(joined.end(), p.begin(), p.end());
  }
  check(joined == cipher);

  // Where the stream is cut does not depend on how it arrives, up to the point where it stops
  // being parsed; past that point the chunking shows through.
  check(chunked.disabled == whole.disabled);
  if (!whole.disabled) {
    check(chunked.pieces == whole.pieces);
  } else {
    check(chunked.pieces.size() >= whole.pieces.size() - 1);
    check(std::equal(whole.pieces.begin(), whole.pieces.end() - 1, chunked.pieces.begin()));
  }
  return 0;
}
