// WebSocket wire format (RFC 6455 base framing) and the upgrade answer, as pure functions over
// bytes: no sockets here, so they are tested and fuzzed directly.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/aes.hpp"

namespace corvane::ws {

inline constexpr uint8_t OP_CONTINUATION = 0;
inline constexpr uint8_t OP_TEXT = 1;
inline constexpr uint8_t OP_BINARY = 2;
inline constexpr uint8_t OP_CLOSE = 8;
inline constexpr uint8_t OP_PING = 9;
inline constexpr uint8_t OP_PONG = 10;

/// Messages larger than this (one frame, or the fragments of one message together) end the
/// session: a gateway that announces more is broken or hostile, and honouring it would let one
/// peer make the proxy allocate without limit.
inline constexpr uint64_t MAX_MESSAGE_PAYLOAD = 16u << 20;
/// The upgrade answer's head is a few hundred bytes; more than this is not a gateway.
inline constexpr size_t MAX_UPGRADE_HEAD = 64u << 10;

using MaskKey = std::array<uint8_t, 4>;

/// Size of the header of a masked frame with `payload_len` bytes: 6, 8 or 14.
size_t masked_header_size(uint64_t payload_len);

/// A frame's payload in two pieces, `head` then `body`, framed from where they lie: a packet that
/// began in an earlier read is sent without being joined first. `head` is mostly empty.
struct Payload {
  ByteView head;
  ByteView body;
  size_t size() const { return head.size() + body.size(); }
};

/// Appends one masked frame (FIN set) with `opcode`, `payload` XOR-ed with `key`, to `out`.
void append_frame(Bytes& out, uint8_t opcode, ByteView payload, const MaskKey& key);
/// Writes the same frame at `out`, which must have room for masked_header_size + payload bytes;
/// returns the end of what was written.
uint8_t* write_frame(uint8_t* out, uint8_t opcode, const Payload& payload, const MaskKey& key);

/// XORs byte i of `data` with key[(i + offset) % 4].
void xor_mask(std::span<uint8_t> data, const MaskKey& key, size_t offset = 0);

struct FrameHeader {
  bool fin = true;  // the last frame of its message
  uint8_t opcode = 0;
  bool masked = false;
  MaskKey key{};
  uint64_t payload_len = 0;
  size_t header_len = 0;
};

/// Reads a frame header from the start of `buf`; nothing when more bytes are needed.
std::optional<FrameHeader> parse_frame_header(ByteView buf);

/// The debug rendering of a close frame's payload: the code (absent with fewer than 2 bytes)
/// and the reason text, followed by " (name)" for a known code.
struct CloseInfo {
  std::optional<uint16_t> code;
  std::string reason;
};
CloseInfo parse_close(ByteView payload);
/// The name of a close code ("normal" for 1000 ...), empty when unknown.
std::string_view close_code_name(uint16_t code);

/// A fresh Sec-WebSocket-Key: Base64 of 16 random bytes.
std::string new_key();
/// The upgrade request for `path` under `host`, with `key` (24 Base64 characters).
std::string upgrade_request(const std::string& path, const std::string& host, const std::string& key);

/// A parsed answer to the upgrade request. `status_code` is 0 when the answer was empty or the
/// status is not a number.
struct UpgradeAnswer {
  int status_code = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;  // lower-cased names, trimmed values
  std::optional<std::string> location;
};
/// Parses the answer's lines (each already without its line end). No lines: status 0,
/// "empty response". Headers are parsed only for a non-101 status.
UpgradeAnswer parse_upgrade_answer(const std::vector<std::string>& lines);

/// True for the HTTP statuses that send a client to another location: 301, 302, 303, 307 and
/// 308.
bool is_redirect_status(long status);

}  // namespace corvane::ws
