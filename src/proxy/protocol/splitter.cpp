#include "protocol/splitter.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "protocol/transport.hpp"

namespace corvane {

MsgSplitter::MsgSplitter(ByteView relay_init, uint32_t proto) : proto_(proto) {
  if (relay_init.size() != HANDSHAKE_LEN) throw std::invalid_argument("relay init must be 64 bytes");
  std::copy_n(relay_init.begin() + SKIP_LEN, key_iv_.size(), key_iv_.begin());
}

namespace {

// Every chunk split() sees is deciphered here to find packet boundaries; one scratch area per
// thread, since a split runs to completion without waiting, instead of one per session.
std::span<uint8_t> plain_scratch(size_t size) {
  thread_local Bytes scratch;
  if (scratch.size() < size) scratch.resize(size);
  return {scratch.data(), size};
}

}  // namespace

const std::vector<ws::Payload>& MsgSplitter::split(ByteView chunk) {
  if (!dec_) {
    // The keystream tg_enc uses, past the 64 bytes of the relay init itself.
    ByteView key_iv(key_iv_);
    dec_.emplace(key_iv.first(PREKEY_LEN), key_iv.subspan(PREKEY_LEN, IV_LEN));
    std::array<uint8_t, HANDSHAKE_LEN> skipped{};
    dec_->update(ZERO_64, skipped);
  }
  auto plain = plain_scratch(chunk.size());
  if (!disabled_) dec_->update(chunk, plain);
  scan(plain);
  return cut(chunk);
}

void MsgSplitter::note_head(ByteView plain) {
  for (size_t i = held_len_, j = 0; i < MAX_HEADER && j < plain.size(); ++i, ++j) held_head_[i] = plain[j];
}

void MsgSplitter::scan(ByteView plain) {
  pass_through_ = disabled_;
  held_take_ = 0;
  held_completes_ = false;
  cuts_.clear();
  tail_ = 0;
  if (disabled_ || plain.empty()) return;

  size_t pos = 0;
  if (held_len_ > 0) {
    // The header may itself straddle: join what is held of it with the chunk's first bytes.
    std::array<uint8_t, MAX_HEADER> head = held_head_;
    const size_t known = std::min(held_len_, MAX_HEADER);
    const size_t extra = std::min(MAX_HEADER - known, plain.size());
    std::copy_n(plain.begin(), extra, head.begin() + static_cast<ptrdiff_t>(known));
    const size_t len = packet_len(ByteView(head.data(), known + extra));
    if (len == 0) disabled_ = true;
    held_take_ = (len == WAIT || len == 0) ? plain.size() : std::min(len - held_len_, plain.size());
    note_head(plain.first(held_take_));
    held_len_ += held_take_;
    if (disabled_ || held_len_ == len) {
      held_completes_ = true;
      held_len_ = 0;
    }
    pos = held_take_;
  }
  while (pos < plain.size() && !disabled_) {
    size_t len = packet_len(plain.subspan(pos));
    if (len == WAIT || (len != 0 && len > plain.size() - pos)) {
      tail_ = plain.size() - pos;
      note_head(plain.subspan(pos));
      held_len_ = tail_;
      break;
    }
    if (len == 0) {
      disabled_ = true;
      len = plain.size() - pos;
    }
    cuts_.push_back(len);
    pos += len;
  }
}

void MsgSplitter::Held::append(ByteView data) {
  if (data.empty()) return;
  if (!buffer) buffer.emplace();
  auto& bytes = buffer->bytes();
  if (bytes.size() < size + data.size()) bytes.resize(size + data.size());
  std::memcpy(bytes.data() + size, data.data(), data.size());
  size += data.size();
}

const std::vector<ws::Payload>& MsgSplitter::cut(ByteView cipher, PooledBuffer* buffer) {
  release_pieces();
  if (cipher.empty()) return pieces_;
  if (pass_through_) {
    pieces_.push_back({{}, cipher});
    return pieces_;
  }
  if (kept_.buffer && held_completes_) {
    pieces_.push_back({kept_.bytes, cipher.first(held_take_)});
    handed_out_ = std::move(kept_.buffer);
    kept_ = Kept{};
  } else {
    if (kept_.buffer) {
      // Three chunks or more: join the packet's bytes after all.
      held_.append(kept_.bytes);
      kept_ = Kept{};
    }
    held_.append(cipher.first(held_take_));
    if (held_completes_) {
      pieces_.push_back({{}, held_.view()});
      handed_out_ = std::move(held_.buffer);
      held_.release();
    }
  }
  size_t pos = held_take_;
  for (size_t len : cuts_) {
    pieces_.push_back({{}, cipher.subspan(pos, len)});
    pos += len;
  }
  if (tail_ > 0 && buffer && held_.size == 0) {
    kept_ = Kept{std::move(*buffer), cipher.last(tail_)};
  } else {
    held_.append(cipher.last(tail_));
  }
  return pieces_;
}

void MsgSplitter::release_pieces() {
  pieces_.clear();
  handed_out_.reset();
}

std::optional<Bytes> MsgSplitter::flush() {
  release_pieces();
  held_len_ = 0;
  if (kept_.buffer) {
    Bytes out(kept_.bytes.begin(), kept_.bytes.end());
    kept_ = Kept{};
    return out;
  }
  if (held_.size == 0) return std::nullopt;
  ByteView rest = held_.view();
  Bytes out(rest.begin(), rest.end());
  held_.release();
  return out;
}

size_t MsgSplitter::packet_len(ByteView p) const {
  if (p.empty()) return WAIT;
  size_t header, payload;
  if (proto_ == PROTO_ABRIDGED_INT) {
    if (p[0] == 0x7F || p[0] == 0xFF) {
      if (p.size() < 4) return WAIT;
      payload = (size_t{p[1]} | size_t{p[2]} << 8 | size_t{p[3]} << 16) * 4;
      header = 4;
    } else {
      payload = size_t{p[0] & 0x7Fu} * 4;
      header = 1;
    }
  } else if (proto_ == PROTO_INTERMEDIATE_INT || proto_ == PROTO_PADDED_INTERMEDIATE_INT) {
    if (p.size() < 4) return WAIT;
    payload = (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24) & 0x7FFFFFFFu;
    header = 4;
  } else {
    return 0;
  }
  // Zero cannot be a packet; a packet beyond the bound is passed through instead of being held.
  if (payload == 0 || header + payload > MAX_HELD) return 0;
  return header + payload;
}

}  // namespace corvane
