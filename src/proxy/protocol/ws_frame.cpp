/*
 * Encodes and decodes WebSocket frames and the HTTP upgrade exchange on bytes the caller supplies.
 * Outgoing frames go through write_frame, which lays down the header and then masks both payload
 * pieces in the same pass that copies them; append_frame only makes room and hands over to it.
 * Incoming bytes go through parse_frame_header, which reports the key and the lengths and leaves
 * waiting for the payload and unmasking it to the caller. The upgrade helpers build the request
 * text and turn the answer's lines into a status, headers and a redirect target.
 */
#include "protocol/ws_frame.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/text.hpp"
#include "base/unicode_text.hpp"
#include "protocol/handshake.hpp"

namespace corvane::ws {

// Two fixed bytes and the four-byte key make 6; an extended length adds 2 or 8. The limits must
// match the branches in write_frame, because append_frame sizes its buffer from this result: 125
// gives 6, 126 gives 8, 65536 gives 14.
size_t masked_header_size(uint64_t payload_len) {
  if (payload_len < 126) return 6;
  if (payload_len <= 0xFFFF) return 8;
  return 14;
}

namespace {

// Copies `in` to `out` XOR-ed with `key` as if it started `offset` bytes into a masked payload:
// the payload is touched once on its way out. `out` may be `in` itself.
[[gnu::always_inline]] inline uint8_t* mask_blocks(uint8_t* out, ByteView in, const MaskKey& key, size_t offset) {
  // A block of the key repeated (it repeats every four bytes), XOR-ed onto a block at a time.
  using Block = uint8_t __attribute__((vector_size(32)));
  Block pattern;
  // Rotating the key by the offset lets a payload be masked in pieces: with offset 5, byte 0 takes
  // key[1], just as byte 5 of the whole would.
  for (size_t i = 0; i < sizeof pattern; ++i) pattern[i] = key[(i + offset) % 4];
  const uint8_t* src = in.data();
  const size_t len = in.size();
  size_t i = 0;
  for (; i + sizeof(Block) <= len; i += sizeof(Block)) {
    Block block;
    // memcpy allows unaligned addresses, and loading the whole block before storing it keeps
    // masking in place correct.
    std::memcpy(&block, src + i, sizeof block);
    block ^= pattern;
    std::memcpy(out + i, &block, sizeof block);
  }
  // Fewer than 32 bytes remain. i is a multiple of 32 at this point, so pattern[i % 4] is still in
  // step with the key.
  for (; i < len; ++i) out[i] = src[i] ^ pattern[i % 4];
  return out + len;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same loop built for AVX2 (x86-64 machines of the last decade): 32 bytes per instruction
// instead of 16. Chosen by a check at the first call rather than an ifunc, whose resolver runs
// before a sanitizer's runtime is up.
[[gnu::target("avx2")]] uint8_t* mask_blocks_avx2(uint8_t* out, ByteView in, const MaskKey& key, size_t offset) {
  return mask_blocks(out, in, key, offset);
}
#endif

uint8_t* copy_masked(uint8_t* out, ByteView in, const MaskKey& key, size_t offset) {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return mask_blocks_avx2(out, in, key, offset);
#endif
  return mask_blocks(out, in, key, offset);
}

}  // namespace

void xor_mask(std::span<uint8_t> data, const MaskKey& key, size_t offset) {
  copy_masked(data.data(), data, key, offset);
}

uint8_t* write_frame(uint8_t* out, uint8_t opcode, const Payload& payload, const MaskKey& key) {
  const uint64_t len = payload.size();
  uint8_t* p = out;
  *p++ = static_cast<uint8_t>(0x80 | (opcode & 0x0F));
  if (len < 126) {
    *p++ = static_cast<uint8_t>(0x80 | len);
  } else if (len <= 0xFFFF) {
    *p++ = 0x80 | 126;
    *p++ = static_cast<uint8_t>(len >> 8);
    *p++ = static_cast<uint8_t>(len);
  } else {
    *p++ = 0x80 | 127;
    // Most significant byte first: a length of 65536 ends in the bytes 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<uint8_t>(len >> shift);
  }
  std::memcpy(p, key.data(), 4);
  p += 4;
  p = copy_masked(p, payload.head, key, 0);
  // The mask carries on where the head stopped: after a 3-byte head, the body's first byte takes
  // key[3].
  return copy_masked(p, payload.body, key, payload.head.size());
}

void append_frame(Bytes& out, uint8_t opcode, ByteView payload, const MaskKey& key) {
  const size_t start = out.size();
  // Growing may move the storage, so the frame's place is kept as an index and `payload` must not
  // be a view into `out`.
  out.resize(start + masked_header_size(payload.size()) + payload.size());
  write_frame(out.data() + start, opcode, Payload{{}, payload}, key);
}

std::optional<FrameHeader> parse_frame_header(ByteView buf) {
  if (buf.size() < 2) return std::nullopt;
  FrameHeader h;
  h.fin = (buf[0] & 0x80) != 0;
  h.opcode = buf[0] & 0x0F;
  h.masked = (buf[1] & 0x80) != 0;
  uint64_t len = buf[1] & 0x7F;
  size_t pos = 2;
  if (len == 126) {
    if (buf.size() < 4) return std::nullopt;
    // Bytes 0x01 0x00 give 256.
    len = uint64_t{buf[2]} << 8 | buf[3];
    pos = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return std::nullopt;
    len = 0;
    for (size_t i = 2; i < 10; ++i) len = len << 8 | buf[i];
    pos = 10;
  }
  if (h.masked) {
    if (buf.size() < pos + 4) return std::nullopt;
    std::copy_n(buf.begin() + static_cast<ptrdiff_t>(pos), 4, h.key.begin());
    pos += 4;
  }
  // This is the length the peer announced; `buf` may hold less of the payload, or none.
  h.payload_len = len;
  h.header_len = pos;
  return h;
}

std::string_view close_code_name(uint16_t code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going_away";
    case 1002:
      return "protocol_error";
    case 1003:
      return "unsupported_data";
    case 1006:
      return "abnormal";
    case 1007:
      return "bad_data";
    case 1008:
      return "policy_violation";
    case 1009:
      return "too_big";
    case 1010:
      return "missing_extension";
    case 1011:
      return "internal_error";
    default:
      return {};
  }
}

CloseInfo parse_close(ByteView payload) {
  CloseInfo info;
  // The code stays absent and a lone byte is dropped.
  if (payload.size() < 2) return info;
  uint16_t code = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
  info.code = code;
  info.reason = unicode::decode_utf8_lossy(payload.subspan(2));
  // A payload of just 0x03 0xE8 gives code 1000 and the reason " (normal)".
  if (auto name = close_code_name(code); !name.empty()) info.reason += fmt::format(" ({})", name);
  return info;
}

std::string new_key() {
  uint8_t raw[16];
  secure_random(raw);
  // 16 bytes encode to 24 characters, and EVP_EncodeBlock adds a terminating NUL that the returned
  // string leaves out.
  char encoded[25];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), raw, sizeof raw);
  return std::string(encoded, 24);
}

std::string upgrade_request(const std::string& path, const std::string& host, const std::string& key) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
}

UpgradeAnswer parse_upgrade_answer(const std::vector<std::string>& lines) {
  UpgradeAnswer answer;
  if (lines.empty()) {
    answer.status_line = "empty response";
    return answer;
  }
  answer.status_line = std::string(trim(lines[0]));
  // The status is the second space-separated field; anything unreadable counts as 0.
  const std::string& first = answer.status_line;
  auto sp = first.find(' ');
  if (sp != std::string::npos) {
    auto end = first.find(' ', sp + 1);
    // For "HTTP/1.1 302 Found", sp is 8 and end is 12, so three characters are taken.
    std::string field = first.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
    // Nine digits always fit an int, so std::stoi cannot throw out_of_range.
    if (!field.empty() && field.size() <= 9 &&
        std::all_of(field.begin(), field.end(), [](unsigned char c) { return std::isdigit(c); }))
      answer.status_code = std::stoi(field);
  }
  if (answer.status_code == 101) return answer;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = ascii_lower(trim(std::string_view(lines[i]).substr(0, colon)));
    // Only the first colon splits the line, so a URL value keeps its own; a repeated name
    // overwrites the earlier value.
    answer.headers[name] = std::string(trim(std::string_view(lines[i]).substr(colon + 1)));
  }
  if (auto it = answer.headers.find("location"); it != answer.headers.end()) answer.location = it->second;
  return answer;
}

bool is_redirect_status(long status) {
  switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return true;
    default:
      return false;
  }
}

}  // namespace corvane::ws
