#include "protocol/splitter.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "protocol/transport.hpp"

namespace corvane {

MsgSplitter::MsgSplitter(ByteView relay_init, uint32_t proto, SplitterBudget* budget) : proto_(proto), charge_(budget) {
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
  // Once disabled, `plain` holds stale bytes, but scan() returns before reading them. The
  // keystream may stop too, as disabled_ is never cleared.
  if (!disabled_) dec_->update(chunk, plain);
  scan(plain);
  return cut(chunk);
}

MsgSplitter::Charge& MsgSplitter::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    set(0);
    budget = other.budget;
    bytes = std::exchange(other.bytes, 0);
  }
  return *this;
}

void MsgSplitter::Charge::set(size_t now_held) {
  if (budget) budget->held_ = budget->held_ - bytes + now_held;
  bytes = now_held;
}

bool MsgSplitter::room_to_hold(size_t len) const {
  const auto* budget = charge_.budget;
  if (!budget) return true;
  // What this splitter holds now is a packet that completes in the chunk being scanned.
  return budget->held_ - charge_.bytes + std::max(len, MIN_HOLD_COST) <= budget->cap_;
}

void MsgSplitter::recharge() {
  if (!charge_.budget) return;
  size_t holding = 0;
  if (held_.buffer) holding += held_.buffer->bytes().capacity();
  if (kept_.buffer) holding += kept_.buffer->bytes().capacity();
  // A packet being held is charged what it was let in for from its first byte on, so that the
  // packets let in after it see the room it will take.
  if (held_len_ > 0) holding = std::max({holding, held_total_, MIN_HOLD_COST});
  charge_.set(holding + (handed_out_ ? handed_out_->bytes().capacity() : 0));
}

// Writes from index held_len_, so it must run before held_len_ is advanced. With 2 bytes held, a
// longer chunk fills indexes 2 and 3.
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
    size_t len = packet_len(ByteView(head.data(), known + extra));
    // Its header is whole only now: the packet was let in at the least cost, and may be larger.
    if (len != WAIT && len != 0 && held_total_ == 0) {
      if (!room_to_hold(len)) len = 0;
      held_total_ = len;
    }
    if (len == 0) disabled_ = true;
    held_take_ = (len == WAIT || len == 0) ? plain.size() : std::min(len - held_len_, plain.size());
    note_head(plain.first(held_take_));
    held_len_ += held_take_;
    if (disabled_ || held_len_ == len) {
      held_completes_ = true;
      held_len_ = 0;
      held_total_ = 0;
    }
    pos = held_take_;
  }
  while (pos < plain.size() && !disabled_) {
    size_t len = packet_len(plain.subspan(pos));
    const bool straddles = len == WAIT || (len != 0 && len > plain.size() - pos);
    if (straddles && !room_to_hold(len == WAIT ? MAX_HEADER : len)) {
      len = 0;
    } else if (straddles) {
      held_total_ = len == WAIT ? 0 : len;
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

void MsgSplitter::Held::append(ByteView data, size_t total) {
  if (data.empty()) return;
  if (!buffer) buffer.emplace();
  auto& bytes = buffer->bytes();
  if (bytes.capacity() < total) bytes.reserve(total);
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
      held_.append(kept_.bytes, held_total_);
      kept_ = Kept{};
    }
    held_.append(cipher.first(held_take_), held_total_);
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
    held_.append(cipher.last(tail_), held_total_);
  }
  recharge();
  return pieces_;
}

void MsgSplitter::release_pieces() {
  pieces_.clear();
  if (handed_out_) {
    handed_out_.reset();
    recharge();
  }
}

std::optional<Bytes> MsgSplitter::flush() {
  release_pieces();
  held_len_ = 0;
  held_total_ = 0;
  std::optional<Bytes> out;
  if (kept_.buffer) {
    out.emplace(kept_.bytes.begin(), kept_.bytes.end());
    kept_ = Kept{};
  } else if (held_.size > 0) {
    ByteView rest = held_.view();
    out.emplace(rest.begin(), rest.end());
    held_.release();
  }
  recharge();
  return out;
}

// Abridged lengths count 4-byte words: 0x0A gives 1 + 40 = 41, and 7F 00 01 00 gives 4 + 1024 =
// 1028. The top bit is masked off as it is not part of the length: intermediate 10 00 00 80 gives
// 4 + 16 = 20.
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
