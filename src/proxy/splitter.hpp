// Cuts the re-enciphered upward stream into whole MTProto transport packets, so that each
// WebSocket message towards Telegram carries exactly one packet.
#pragma once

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

  /// Takes the next enciphered chunk; returns the complete packets now held (possibly none).
  /// The views stay valid until the next call to split or flush; once disabled, the one
  /// piece is `chunk` itself.
  const std::vector<ByteView>& split(ByteView chunk);
  /// Everything still held, as at most one piece, and empties the splitter.
  std::optional<Bytes> flush();

  bool disabled() const { return disabled_; }

 private:
  static constexpr size_t WAIT = SIZE_MAX;
  size_t next_packet_len(size_t offset, size_t avail) const;
  size_t next_abridged_len(size_t offset, size_t avail) const;
  size_t next_intermediate_len(size_t offset, size_t avail) const;

  CtrStream dec_;
  uint32_t proto_;
  Bytes cipher_buf_;
  Bytes plain_buf_;
  size_t consumed_ = 0;  // prefix of the buffers already handed out, dropped at the next call
  bool disabled_ = false;
  std::vector<ByteView> pieces_;
};

}  // namespace corvane
