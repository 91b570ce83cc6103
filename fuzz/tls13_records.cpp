// Drives the TLS 1.3 record rules with bytes of the fuzzer's choosing, four ways: as the received
// stream's front (record_length), as the inner plaintext of a record sealed and opened again
// (content type and padding), as post-handshake messages cut into records at the sizes in
// byte 0, and as the data and padding sizes of records in flight, part of the first one received,
// for which wire_bytes_wanted must never ask for more than the data needs. Only RecordError may
// come out, and an opened record must say what the plaintext says.
#include "protocol/tls13_records.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace corvane::tls13;

void check(bool ok) {
  if (!ok) std::abort();
}

TrafficKeys keys(bool sealing) {
  auto made = TrafficKeys::make(0x1301, Bytes(32, 0x11), 0, sealing);
  check(made.has_value());
  return std::move(*made);
}

void front_of_stream(ByteView data) {
  try {
    if (auto length = record_length(data)) check(*length <= data.size() && *length <= MAX_RECORD);
  } catch (const RecordError&) {
  }
}

void sealed_and_opened(ByteView inner) {
  inner = inner.first(std::min(inner.size(), MAX_PLAINTEXT + 256 - 1));
  static TrafficKeys sender = keys(true);
  static TrafficKeys receiver = keys(false);
  Bytes record(HEADER_SIZE + inner.size() + 1 + TAG_SIZE);
  sender.seal(0, inner, record.data());  // type 0: `inner` supplies the type and padding itself
  check(record_length(record) == record.size());
  size_t end = inner.size();
  while (end > 0 && inner[end - 1] == 0) --end;
  try {
    const Opened opened = receiver.open(record, record.data() + HEADER_SIZE);
    check(end > 0 && end - 1 <= MAX_PLAINTEXT && opened.type == inner[end - 1] && opened.length == end - 1);
    check(std::equal(inner.begin(), inner.begin() + static_cast<long>(opened.length), record.begin() + HEADER_SIZE));
  } catch (const RecordError&) {
    check(end == 0 || end - 1 > MAX_PLAINTEXT);
  }
}

void post_handshake(ByteView data, size_t cut) {
  PostHandshake post;
  try {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), cut);
      post.take(data.first(n));
      data = data.subspan(n);
    }
  } catch (const RecordError&) {
  }
}

// Records of the data and padding sizes in `sizes` (three bytes each) follow each other, and the
// first `cut` bytes of the first have arrived: the data of the first k records is complete only
// at the end of the k-th, and the bound may not pass it.
void wire_bound(ByteView sizes, size_t cut) {
  Bytes stream;
  size_t data = 0;
  for (size_t i = 0; i + 3 <= sizes.size() && i < 3 * 12; i += 3) {
    const size_t n = (size_t{sizes[i]} << 8 | sizes[i + 1]) % (MAX_PLAINTEXT + 1);
    const size_t body = n + 1 + std::min<size_t>(sizes[i + 2], MAX_CIPHERTEXT - TAG_SIZE - 1 - n) + TAG_SIZE;
    const size_t begin = stream.size();
    stream.resize(begin + HEADER_SIZE + body);
    stream[begin] = CONTENT_APPLICATION_DATA;
    stream[begin + 1] = stream[begin + 2] = 3;
    stream[begin + 3] = static_cast<uint8_t>(body >> 8);
    stream[begin + 4] = static_cast<uint8_t>(body);
    if (begin == 0) cut %= stream.size();
    data += n;
    if (n > 0) check(wire_bytes_wanted(data, ByteView(stream).first(cut)) <= stream.size() - cut);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  front_of_stream(rest);
  sealed_and_opened(rest);
  post_handshake(rest, size_t{data[0]} + 1);
  wire_bound(rest, data[0] * size_t{97});
  return 0;
}
