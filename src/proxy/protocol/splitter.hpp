// Cuts the re-enciphered upward stream into whole MTProto transport packets, so that each
// WebSocket message towards Telegram carries exactly one packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/buffer_pool.hpp"
#include "protocol/aes.hpp"
#include "protocol/ws_frame.hpp"

namespace corvane {

/// What the splitters of one run hold together, and how much they may. A splitter that would
/// take the total past the cap passes its stream through instead, as it does for a packet over
/// its own bound: a client with the secret can make every session of it hold a packet, and the
/// sessions it can open are many.
///
/// The cap, 64 MiB: Telegram's apps upload in parts of at most 512 KiB, a few at a time per
/// account, so even dozens of devices sending files at once hold well under it; and beyond it a
/// session loses nothing but the cutting, while the proxy's memory stays bounded.
///
/// @par Thread safety
/// The run's event-loop thread only, as its splitters.
class SplitterBudget {
 public:
  static constexpr size_t DEFAULT_CAP = size_t{64} << 20;
  explicit SplitterBudget(size_t cap = DEFAULT_CAP) : cap_(cap) {}
  SplitterBudget(const SplitterBudget&) = delete;
  SplitterBudget& operator=(const SplitterBudget&) = delete;

  /// Bytes allocated by the run's splitters for the packets they hold.
  size_t held() const { return held_; }
  size_t cap() const { return cap_; }
  void set_cap(size_t cap) { cap_ = cap; }

 private:
  friend class MsgSplitter;
  size_t cap_;
  size_t held_ = 0;
};

/// Follows the stream that tg_enc produces with its own copy of that keystream, reads packet
/// lengths from the plaintext and hands back pieces of the enciphered bytes. Whatever the
/// chunking, the pieces are the same and their concatenation is exactly the input.
///
/// When the stream cannot be parsed (a zero length, an unknown transport), a packet larger
/// than MAX_HELD is declared or the run's budget has no room for the packet, the splitter turns
/// into a pass-through for good: nothing is lost, it only stops cutting. One splitter per
/// session, loop thread only.
class MsgSplitter {
 public:
  // The largest packet a client sends is a 512 KiB file part plus its headers; holding more
  // than this per session would let one client make the proxy buffer without limit.
  static constexpr size_t MAX_HELD = 1 << 20;

  /// A packet waiting for its next chunk sits in a read buffer at least this large: what holding
  /// one costs at the least, whatever its length.
  static constexpr size_t MIN_HOLD_COST = 64 * 1024;

  /// Throws std::invalid_argument when `relay_init` is not 64 bytes. What it holds is counted
  /// in `budget` when given, which must outlive it.
  MsgSplitter(ByteView relay_init, uint32_t proto, SplitterBudget* budget = nullptr);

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
  // This splitter's share of the budget's total.
  struct Charge {
    SplitterBudget* budget = nullptr;
    size_t bytes = 0;
    explicit Charge(SplitterBudget* to) : budget(to) {}
    Charge(Charge&& other) noexcept : budget(other.budget), bytes(std::exchange(other.bytes, 0)) {}
    Charge& operator=(Charge&& other) noexcept;
    ~Charge() { set(0); }
    void set(size_t now_held);
  };
  /// Whether the budget has room for a packet of `len` bytes more than this splitter holds now.
  bool room_to_hold(size_t len) const;
  /// Charges what the buffers held now take.
  void recharge();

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
  size_t held_total_ = 0;                        // its declared length, 0 until its header is whole
  std::array<uint8_t, MAX_HEADER> held_head_{};  // its first deciphered bytes

  // Enciphered bytes in a buffer borrowed from the pool only while there are some: a session
  // that has carried large packets and then idles keeps no buffer of its own.
  struct Held {
    std::optional<PooledBuffer> buffer;
    size_t size = 0;
    // Room for `total` bytes is made at once: a held packet is no larger than it declared.
    void append(ByteView data, size_t total);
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
  Charge charge_;
};

}  // namespace corvane
