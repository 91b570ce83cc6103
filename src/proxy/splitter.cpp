#include "proxy/splitter.hpp"

#include <stdexcept>

#include "proxy/transport.hpp"

namespace corvane {

namespace {
CtrStream relay_keystream_after_init(ByteView relay_init) {
  if (relay_init.size() != HANDSHAKE_LEN) throw std::invalid_argument("relay init must be 64 bytes");
  CtrStream stream(relay_init.subspan(SKIP_LEN, PREKEY_LEN), relay_init.subspan(SKIP_LEN + PREKEY_LEN, IV_LEN));
  std::array<uint8_t, HANDSHAKE_LEN> scratch{};
  stream.update(ZERO_64, scratch);
  return stream;
}
}  // namespace

MsgSplitter::MsgSplitter(ByteView relay_init, uint32_t proto)
    : dec_(relay_keystream_after_init(relay_init)), proto_(proto) {}

const std::vector<ByteView>& MsgSplitter::split(ByteView chunk) {
  pieces_.clear();
  if (consumed_ > 0) {
    cipher_buf_.erase(cipher_buf_.begin(), cipher_buf_.begin() + static_cast<ptrdiff_t>(consumed_));
    plain_buf_.erase(plain_buf_.begin(), plain_buf_.begin() + static_cast<ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  if (chunk.empty()) return pieces_;
  if (disabled_) {
    pieces_.push_back(chunk);
    return pieces_;
  }

  cipher_buf_.insert(cipher_buf_.end(), chunk.begin(), chunk.end());
  size_t old = plain_buf_.size();
  plain_buf_.resize(old + chunk.size());
  dec_.update(chunk, std::span(plain_buf_).subspan(old));

  size_t offset = 0;
  const size_t total = cipher_buf_.size();
  while (offset < total) {
    size_t len = next_packet_len(offset, total - offset);
    if (len == WAIT) break;
    if (len == 0) {
      len = total - offset;
      disabled_ = true;
    }
    pieces_.emplace_back(cipher_buf_.data() + offset, len);
    offset += len;
  }
  consumed_ = offset;
  return pieces_;
}

std::optional<Bytes> MsgSplitter::flush() {
  pieces_.clear();
  if (cipher_buf_.size() == consumed_) {
    cipher_buf_.clear();
    plain_buf_.clear();
    consumed_ = 0;
    return std::nullopt;
  }
  Bytes rest(cipher_buf_.begin() + static_cast<ptrdiff_t>(consumed_), cipher_buf_.end());
  cipher_buf_.clear();
  plain_buf_.clear();
  consumed_ = 0;
  return rest;
}

size_t MsgSplitter::next_packet_len(size_t offset, size_t avail) const {
  if (avail == 0) return WAIT;
  if (proto_ == PROTO_ABRIDGED_INT) return next_abridged_len(offset, avail);
  if (proto_ == PROTO_INTERMEDIATE_INT || proto_ == PROTO_PADDED_INTERMEDIATE_INT)
    return next_intermediate_len(offset, avail);
  return 0;
}

size_t MsgSplitter::next_abridged_len(size_t offset, size_t avail) const {
  const uint8_t* p = plain_buf_.data() + offset;
  size_t header, payload;
  if (p[0] == 0x7F || p[0] == 0xFF) {
    if (avail < 4) return WAIT;
    payload = (size_t{p[1]} | size_t{p[2]} << 8 | size_t{p[3]} << 16) * 4;
    header = 4;
  } else {
    payload = size_t{p[0] & 0x7Fu} * 4;
    header = 1;
  }
  // Zero cannot be a packet; a packet beyond the bound is passed through instead of being held.
  if (payload == 0 || header + payload > MAX_HELD) return 0;
  return avail < header + payload ? WAIT : header + payload;
}

size_t MsgSplitter::next_intermediate_len(size_t offset, size_t avail) const {
  if (avail < 4) return WAIT;
  const uint8_t* p = plain_buf_.data() + offset;
  size_t payload = (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24) & 0x7FFFFFFFu;
  if (payload == 0 || 4 + payload > MAX_HELD) return 0;
  return avail < 4 + payload ? WAIT : 4 + payload;
}

}  // namespace corvane
