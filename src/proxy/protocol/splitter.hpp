// Cuts the re-enciphered upward stream into whole MTProto transport packets, so that each
// WebSocket message towards Telegram carries exactly one packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/buffer_pool.hpp"
#include "protocol/aes.hpp"
#include "protocol/ws_frame.hpp"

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
  /// The views stay valid until the next call to split, cut or flush. Once disabled, the one
  /// piece is `chunk` itself.
  const std::vector<ws::Payload>& split(ByteView chunk);

  /// The same cut in two steps, for a caller that holds the chunk's plaintext before
  /// enciphering it with the session's own tg_enc: `scan` reads the packet lengths from the
  /// plaintext, and `cut` then takes the enciphered chunk (the same bytes after enciphering)
  /// and returns what split would have. This saves the splitter's own deciphering pass. A
  /// splitter is fed either through split or through scan/cut, never both.
  ///
  /// A caller that reads into pooled buffers passes the one `cipher` lies in as `buffer`: a
  /// packet that begins in it and ends in the next chunk is then not copied. The splitter takes
  /// the buffer over for that (`buffer` is left empty) and hands the packet out in two pieces.
  void scan(ByteView plain);
  const std::vector<ws::Payload>& cut(ByteView cipher, PooledBuffer* buffer = nullptr);

  /// The caller is done with the views of the last cut: a packet completed from held or kept
  /// bytes gives its buffer back now rather than at the next cut, which an idle session may never
  /// make.
  void release_pieces();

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
  /// Remembers the first deciphered bytes of the held packet, which starts `held_len_` bytes
  /// before `plain`.
  void note_head(ByteView plain);

  std::array<uint8_t, 48> key_iv_;  // of the keystream split() deciphers with
  std::optional<CtrStream> dec_;    // made on the first split(): scan/cut never need it
  uint32_t proto_;
  bool disabled_ = false;

  // Where the last scan cut its chunk, for the cut that follows.
  bool pass_through_ = false;    // the chunk goes out whole
  size_t held_take_ = 0;         // bytes that continue the held packet
  bool held_completes_ = false;  // ... and finish it
  std::vector<size_t> cuts_;     // then whole packets, in order
  size_t tail_ = 0;              // then bytes that start a new held packet

  size_t held_len_ = 0;                          // bytes of the straddling packet seen so far
  std::array<uint8_t, MAX_HEADER> held_head_{};  // its first deciphered bytes

  // Enciphered bytes in a buffer borrowed from the pool only while there are some: a session
  // that has carried large packets and then idles keeps no buffer of its own.
  struct Held {
    std::optional<PooledBuffer> buffer;
    size_t size = 0;
    void append(ByteView data);
    ByteView view() const { return buffer ? ByteView(buffer->bytes().data(), size) : ByteView(); }
    void release() { *this = Held{}; }
  };
  Held held_;  // the straddling packet's bytes
  // Or the straddling packet's first bytes where they were read, in the caller's buffer; they
  // are copied to held_ after all if the next chunk does not finish the packet.
  struct Kept {
    std::optional<PooledBuffer> buffer;
    ByteView bytes;
  };
  Kept kept_;
  // The buffer of a completed held or kept packet, viewed by pieces_.
  std::optional<PooledBuffer> handed_out_;
  std::vector<ws::Payload> pieces_;
};

}  // namespace corvane
