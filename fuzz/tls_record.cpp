// Drives the fake-TLS record decoder with a record stream of the fuzzer's choosing. Input
// layout: byte 0 is the count N of chunk-size bytes that follow, then N chunk sizes (used in
// turn, 0 being an empty chunk), then the stream. The payload must not depend on how the stream
// is cut, and must match a plain reading of the records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/fake_tls.hpp"

namespace {

using namespace corvane;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Run {
  Bytes payload;
  bool ended = false;
  TlsRecordDecoder::Boundary boundary{};
};

Run decode(ByteView stream, ByteView chunk_sizes) {
  Run r;
  TlsRecordDecoder decoder;
  size_t cycle = 0;
  for (uint8_t s : chunk_sizes) cycle += s;
  size_t off = 0, turn = 0;
  while (off < stream.size()) {
    size_t n = cycle == 0 ? stream.size() - off
                          : std::min<size_t>(chunk_sizes[turn++ % chunk_sizes.size()], stream.size() - off);
    Bytes chunk(stream.begin() + off, stream.begin() + off + n);
    size_t got = decoder.decode(chunk);
    check(got <= n);
    r.payload.insert(r.payload.end(), chunk.begin(), chunk.begin() + got);
    off += n;
  }
  r.ended = decoder.ended();
  r.boundary = decoder.boundary();
  check(decoder.header_bytes() < TLS_HEADER_LEN);
  return r;
}

// Record by record, the obvious way.
Bytes reference(ByteView stream) {
  Bytes payload;
  size_t at = 0;
  while (at + TLS_HEADER_LEN <= stream.size()) {
    uint8_t type = stream[at];
    size_t length = size_t{stream[at + 3]} << 8 | stream[at + 4];
    if (type != TLS_RECORD_APPDATA && type != TLS_RECORD_CCS) break;
    size_t body = std::min(length, stream.size() - at - TLS_HEADER_LEN);
    if (type == TLS_RECORD_APPDATA)
      payload.insert(payload.end(), stream.begin() + at + TLS_HEADER_LEN, stream.begin() + at + TLS_HEADER_LEN + body);
    at += TLS_HEADER_LEN + length;
  }
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t n_sizes = std::min<size_t>(data[0], size - 1);
  ByteView chunk_sizes(data + 1, n_sizes);
  ByteView stream(data + 1 + n_sizes, size - 1 - n_sizes);

  Run chunked = decode(stream, chunk_sizes);
  Run whole = decode(stream, {});
  check(chunked.payload == whole.payload);
  check(chunked.ended == whole.ended);
  check(chunked.boundary == whole.boundary);
  check(whole.payload == reference(stream));
  return 0;
}
