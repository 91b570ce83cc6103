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

namespace {

// Every chunk is deciphered here to find packet boundaries; one scratch area per thread, since
// a split runs to completion without waiting, instead of one per session.
std::span<uint8_t> plain_scratch(size_t size) {
  thread_local Bytes scratch;
  if (scratch.size() < size) scratch.resize(size);
  return {scratch.data(), size};
}

// A buffer that once held a huge packet is not kept at that size by an idle session.
constexpr size_t KEPT_CAPACITY = 64 * 1024;

void release(Bytes& buffer) {
  if (buffer.capacity() > KEPT_CAPACITY)
    Bytes().swap(buffer);
  else
    buffer.clear();
}

}  // namespace

const std::vector<ByteView>& MsgSplitter::split(ByteView chunk) {
  pieces_.clear();
  release(handed_out_);
  if (chunk.empty()) return pieces_;
  if (disabled_) {
    pieces_.push_back(chunk);
    return pieces_;
  }

  auto plain = plain_scratch(chunk.size());
  dec_.update(chunk, plain);

  size_t pos = held_.empty() ? 0 : complete_held(chunk, plain);
  while (pos < chunk.size() && !disabled_) {
    size_t len = packet_len(ByteView(plain).subspan(pos));
    if (len == WAIT || (len != 0 && len > chunk.size() - pos)) {
      hold(chunk.subspan(pos), ByteView(plain).subspan(pos));
      break;
    }
    if (len == 0) {
      disabled_ = true;
      len = chunk.size() - pos;
    }
    pieces_.push_back(chunk.subspan(pos, len));
    pos += len;
  }
  return pieces_;
}

size_t MsgSplitter::complete_held(ByteView chunk, ByteView plain) {
  // The header may itself straddle: join what is held of it with the chunk's first bytes.
  std::array<uint8_t, MAX_HEADER> head = held_head_;
  const size_t known = std::min(held_.size(), MAX_HEADER);
  const size_t extra = std::min(MAX_HEADER - known, plain.size());
  std::copy_n(plain.begin(), extra, head.begin() + static_cast<ptrdiff_t>(known));
  size_t len = packet_len(ByteView(head.data(), known + extra));

  size_t take;
  if (len == WAIT) {
    take = chunk.size();
  } else if (len == 0) {
    disabled_ = true;
    take = chunk.size();
  } else {
    take = std::min(len - held_.size(), chunk.size());
  }
  hold(chunk.first(take), plain.first(take));
  if (disabled_ || held_.size() == len) {
    handed_out_.swap(held_);
    held_.clear();
    pieces_.emplace_back(handed_out_);
  }
  return take;
}

void MsgSplitter::hold(ByteView cipher, ByteView plain) {
  for (size_t i = held_.size(), j = 0; i < MAX_HEADER && j < plain.size(); ++i, ++j) held_head_[i] = plain[j];
  held_.insert(held_.end(), cipher.begin(), cipher.end());
}

std::optional<Bytes> MsgSplitter::flush() {
  pieces_.clear();
  release(handed_out_);
  if (held_.empty()) return std::nullopt;
  Bytes rest;
  rest.swap(held_);
  return rest;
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
