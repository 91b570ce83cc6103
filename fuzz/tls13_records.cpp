// Drives the TLS 1.3 record rules with bytes of the fuzzer's choosing, three ways: as the received
// stream's front (record_length), as the inner plaintext of a record sealed and opened again
// (content type and padding), and as post-handshake messages cut into records at the sizes in
// byte 0. Only RecordError may come out, and an opened record must say what the plaintext says.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView rest(data + 1, size - 1);
  front_of_stream(rest);
  sealed_and_opened(rest);
  post_handshake(rest, size_t{data[0]} + 1);
  return 0;
}
