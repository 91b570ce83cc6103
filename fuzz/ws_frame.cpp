// Reads the input as the byte stream of a gateway: frame after frame, each header parsed, each
// payload taken only within the input and within MAX_MESSAGE_PAYLOAD, unmasked, and re-framed to
// check that writing and reading agree.
#include "protocol/ws_frame.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace {

using namespace corvane;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_header(const ws::FrameHeader& h, ByteView buf) {
  check(h.header_len <= buf.size());
  check(h.opcode == (buf[0] & 0x0F));
  check(h.masked == ((buf[1] & 0x80) != 0));
  size_t length_bytes = h.header_len - 2 - (h.masked ? 4 : 0);
  check(length_bytes == 0 || length_bytes == 2 || length_bytes == 8);
  if (length_bytes == 0) check(h.payload_len == (buf[1] & 0x7Fu) && h.payload_len < 126);
  // Any prefix shorter than the header must ask for more.
  check(!ws::parse_frame_header(buf.first(h.header_len - 1)));
}

// What this client writes must read back as the same frame.
void check_round_trip(uint8_t opcode, ByteView payload, const ws::MaskKey& key) {
  Bytes frame;
  ws::append_frame(frame, opcode, payload, key);
  auto h = ws::parse_frame_header(frame);
  check(h && h->masked && h->opcode == opcode && h->key == key && h->payload_len == payload.size());
  check(h->header_len == ws::masked_header_size(payload.size()));
  check(frame.size() == h->header_len + payload.size());
  std::span<uint8_t> body(frame.data() + h->header_len, payload.size());
  ws::xor_mask(body, key);
  check(std::equal(body.begin(), body.end(), payload.begin(), payload.end()));
}

void check_text(ByteView payload) {
  std::string text = unicode::decode_utf8_lossy(payload);
  // The output is valid UTF-8, so decoding it again changes nothing.
  check(unicode::decode_utf8_lossy(text) == text);
  ws::CloseInfo info = ws::parse_close(payload);
  check(info.code.has_value() == (payload.size() >= 2));
  std::string q = logging::quoted(info.reason);
  check(q.size() >= 2 && q.front() == '\'' && q.back() == '\'');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView rest(data, size);
  while (auto h = ws::parse_frame_header(rest)) {
    check_header(*h, rest);
    rest = rest.subspan(h->header_len);
    if (h->payload_len > ws::MAX_MESSAGE_PAYLOAD || h->payload_len > rest.size()) break;
    Bytes payload(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(h->payload_len));
    rest = rest.subspan(payload.size());
    if (h->masked) {
      // Unmasking in two steps at an arbitrary split must match one pass.
      Bytes whole = payload;
      ws::xor_mask(whole, h->key);
      size_t cut = payload.size() / 3;
      ws::xor_mask(std::span(payload).first(cut), h->key);
      ws::xor_mask(std::span(payload).subspan(cut), h->key, cut);
      check(payload == whole);
    }
    check_round_trip(h->opcode, payload, h->key);
    check_text(payload);
  }
  return 0;
}
