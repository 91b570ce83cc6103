/*
 * Speaks the client side of WebSocket over TLS: the upgrade comes first, then frames are sent and
 * received on the same stream. Incoming bytes collect in one buffer whose unread part runs from
 * begin_ to end_, and need() refills it for both the upgrade and the frame reader. Bytes that
 * arrive behind the answer's head therefore stay there for the first receive. Received payloads
 * are views into that buffer, not copies.
 */
#include "support/ws_client.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace corvane::testing {

namespace {

// RFC 6455's sample key (section 1.3): the answer's accept value can be checked against the RFC.
constexpr std::string_view KEY = "dGhlIHNhbXBsZSBub25jZQ==";
// Big enough that a bulk transfer is read in few calls; the buffer grows for larger frames.
constexpr size_t READ_CHUNK = 256 * 1024;

}  // namespace

WsClient::WsClient(asio::io_context& io) : tls_(asio::ssl::context::tls_client), stream_(io, tls_) {
  tls_.set_default_verify_paths();
  stream_.set_verify_mode(asio::ssl::verify_peer);
}

asio::awaitable<std::string> WsClient::upgrade(const std::string& address, const std::string& sni,
                                               const std::string& host, const std::string& target) {
  // The certificate is checked against the host, while sni is only the name announced to the
  // server, so the two may differ. Both must be set before the handshake.
  stream_.set_verify_callback(asio::ssl::host_name_verification(host));
  if (SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(sni.c_str())) != 1)
    throw std::runtime_error("test WebSocket client: cannot send server name " + sni);
  co_await stream_.next_layer().async_connect({asio::ip::make_address(address), 443}, asio::use_awaitable);
  // Turns off Nagle's algorithm, so that small frames are not held back to be merged with later
  // ones.
  stream_.next_layer().set_option(asio::ip::tcp::no_delay(true));
  co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + host +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(KEY) +
      "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
  co_await asio::async_write(stream_, asio::buffer(request), asio::use_awaitable);

  static constexpr std::string_view HEAD_END = "\r\n\r\n";
  for (size_t searched = 0;;) {
    // The iterators are taken afresh in each round because need() may move or reallocate the
    // buffer.
    const auto begin = in_.begin() + static_cast<ptrdiff_t>(begin_);
    const auto end = in_.begin() + static_cast<ptrdiff_t>(end_);
    const auto found = std::search(begin + static_cast<ptrdiff_t>(searched), end, HEAD_END.begin(), HEAD_END.end());
    if (found != end) {
      const size_t length = static_cast<size_t>(found - begin) + HEAD_END.size();
      std::string head(reinterpret_cast<const char*>(in_.data() + begin_), length);
      begin_ += length;
      co_return head;
    }
    // The last three bytes are searched again because the delimiter may straddle two reads: with
    // 100 unread bytes the next search starts at offset 97.
    searched = end_ - begin_ >= HEAD_END.size() ? end_ - begin_ - HEAD_END.size() + 1 : 0;
    // Asking for one byte more than is there forces at least one read.
    co_await need(end_ - begin_ + 1);
  }
}

asio::awaitable<void> WsClient::send(std::span<const uint8_t> payload, uint8_t opcode) {
  out_.clear();
  out_.push_back(static_cast<uint8_t>(0x80 | opcode));
  const uint64_t length = payload.size();
  // The second byte holds the mask bit and a length up to 125. In its place 126 (0xFE with the
  // mask bit) announces two length bytes and 127 (0xFF) eight, high byte first: 300 becomes FE 01
  // 2C.
  if (length < 126) {
    out_.push_back(static_cast<uint8_t>(0x80 | length));
  } else if (length <= 0xFFFF) {
    out_.insert(out_.end(), {0xFE, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
  } else {
    out_.push_back(0xFF);
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(length >> shift));
  }
  std::array<uint8_t, 4> mask{};
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1)
    throw std::runtime_error("test WebSocket client: RAND_bytes failed");
  out_.insert(out_.end(), mask.begin(), mask.end());
  const size_t at = out_.size();
  out_.insert(out_.end(), payload.begin(), payload.end());
  // Eight bytes at a time, so that a benchmark's client is not the slow end of the transfer.
  uint64_t wide = 0;
  // Repeats the mask twice, lowest byte first, which matches memory order on a little-endian
  // machine.
  for (size_t i = 0; i < 8; ++i) wide |= uint64_t{mask[i % 4]} << (8 * i);
  size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, out_.data() + at + i, 8);
    word ^= wide;
    std::memcpy(out_.data() + at + i, &word, 8);
  }
  // The tail starts at a multiple of 8, so the mask stays in step: of 20 bytes, the last four
  // begin again at mask[0].
  for (; i < payload.size(); ++i) out_[at + i] ^= mask[i % 4];
  co_await asio::async_write(stream_, asio::buffer(out_), asio::use_awaitable);
}

asio::awaitable<WsClient::Frame> WsClient::receive() {
  // The previous payload is given up only now, because its span pointed into the buffer that
  // need() may overwrite.
  begin_ += handed_out_;
  handed_out_ = 0;
  co_await need(2);
  Frame frame;
  frame.fin = (in_[begin_] & 0x80) != 0;
  frame.opcode = in_[begin_] & 0x0F;
  const bool masked = (in_[begin_ + 1] & 0x80) != 0;
  uint64_t length = in_[begin_ + 1] & 0x7F;
  size_t header = 2;
  if (length >= 126) {
    // The full header is 4 bytes with a two-byte length and 10 with an eight-byte one, before any
    // mask key.
    header = length == 126 ? 4 : 10;
    co_await need(header);
    length = 0;
    for (size_t i = 2; i < header; ++i) length = length << 8 | in_[begin_ + i];
  }
  const size_t key_at = header;
  if (masked) header += 4;
  // The whole frame must be in place before the span is taken, since a later refill could move the
  // buffer under it.
  co_await need(header + static_cast<size_t>(length));
  frame.payload = std::span<uint8_t>(in_.data() + begin_ + header, static_cast<size_t>(length));
  if (masked) {
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= in_[begin_ + key_at + i % 4];
  }
  // Only the header is consumed here; the payload stays counted as unread, so that it survives
  // until the next call.
  begin_ += header;
  handed_out_ = frame.payload.size();
  co_return frame;
}

std::string WsClient::cipher_name() {
  return SSL_get_cipher_name(stream_.native_handle());
}

asio::awaitable<void> WsClient::need(size_t n) {
  while (end_ - begin_ < n) {
    // When too little room is left behind begin_, the unread bytes move to the front and the
    // buffer grows if needed, never shrinking. Either way at least one byte is free behind end_,
    // so the read never gets an empty buffer.
    if (in_.size() - begin_ < std::max(n, READ_CHUNK)) {
      if (begin_ > 0) std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      in_.resize(std::max({in_.size(), n, READ_CHUNK}));
    }
    end_ += co_await stream_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_), asio::use_awaitable);
  }
}

}  // namespace corvane::testing
