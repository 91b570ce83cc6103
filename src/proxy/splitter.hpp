// Cuts the re-enciphered upward stream into whole MTProto transport packets, so that each
// WebSocket message towards Telegram carries exactly one packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "proxy/aes.hpp"

namespace corvane {

/// Follows the stream that tg_enc produces with its own copy of that keystream, reads packet
/// lengths from the plaintext and hands back pieces of the enciphered bytes. Whatever the
/// chunking, the pieces are the same and their concatenation is exactly the input.
///
/// When the stream cannot be parsed (a zero length, an unknown transport) or a packet larger
/// than MAX_HELD is declared, the splitter turns into a pass-through for good: nothing is lost,
/// it only stops cutting. One splitter per session, loop thread only.
class MsgSplitter {
 public:
  // The largest packet a client sends is a 512 KiB file part plus its headers; holding more
  // than this per session would let one client make the proxy buffer without limit.
  static constexpr size_t MAX_HELD = 1 << 20;

  /// Throws std::invalid_argument when `relay_init` is not 64 bytes.
  MsgSplitter(ByteView relay_init, uint32_t proto);

  /// Takes the next enciphered chunk; returns the complete packets now known (possibly none).
  /// Whole packets inside `chunk` are handed out as views into it, so the caller keeps the
  /// chunk's memory alive while it uses them; only a packet that straddles chunks is copied.
  /// The views stay valid until the next call to split or flush. Once disabled, the one piece
  /// is `chunk` itself.
  const std::vector<ByteView>& split(ByteView chunk);
  /// Everything still held, as at most one piece, and empties the splitter.
  std::optional<Bytes> flush();

  bool disabled() const { return disabled_; }

 private:
  static constexpr size_t WAIT = SIZE_MAX;
  // The longest packet header of any transport.
  static constexpr size_t MAX_HEADER = 4;
  /// Declared length (header included) of the packet whose deciphered bytes start `plain`:
  /// WAIT while its header is incomplete, 0 when the stream cannot be cut.
  size_t packet_len(ByteView plain) const;
  /// Continues the straddling packet held from earlier chunks with the start of `chunk`;
  /// returns how many bytes of `chunk` it took.
  size_t complete_held(ByteView chunk, ByteView plain);
  void hold(ByteView cipher, ByteView plain);

  CtrStream dec_;
  uint32_t proto_;
  bool disabled_ = false;
  Bytes held_;                                   // enciphered start of a straddling packet
  std::array<uint8_t, MAX_HEADER> held_head_{};  // its first deciphered bytes
  Bytes handed_out_;                             // a completed held packet, viewed by pieces_
  std::vector<ByteView> pieces_;
};

}  // namespace corvane
