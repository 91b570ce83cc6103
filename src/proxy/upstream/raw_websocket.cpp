#include "upstream/raw_websocket.hpp"

#include <openssl/rand.h>
#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "base/logging.hpp"
#include "base/readiness.hpp"
#include "base/text.hpp"
#include "base/unicode_text.hpp"
#include "protocol/handshake.hpp"

namespace corvane {

using namespace asio::experimental::awaitable_operators;

namespace {

// The TLS set-up is cut short at this even when the caller allows longer.
constexpr auto MAX_SETUP_TIME = 10s;
// How much is read from the TLS layer at a time; a frame larger than this is read in one go
// into a buffer of its own size.
constexpr size_t READ_CHUNK = 64 * 1024;

// Mask keys come from the system's secure generator, drawn for many frames at once: one draw
// per frame cost a call into OpenSSL's generator (and its fork check, a getpid) for every
// message relayed.
ws::MaskKey new_mask() {
  constexpr size_t KEYS_PER_DRAW = 64;
  thread_local std::array<uint8_t, KEYS_PER_DRAW * sizeof(ws::MaskKey)> drawn;
  thread_local size_t used = drawn.size();
  if (used == drawn.size()) {
    secure_random(drawn);
    used = 0;
  }
  ws::MaskKey key;
  std::memcpy(key.data(), drawn.data() + used, key.size());
  used += key.size();
  return key;
}

std::string error_message(const ws::UpgradeAnswer& a) {
  return "HTTP " + std::to_string(a.status_code) + ": " + logging::escaped(a.status_line, logging::MAX_PEER_TEXT_SHOWN);
}

}  // namespace

WsHandshakeError::WsHandshakeError(ws::UpgradeAnswer answer)
    : std::runtime_error(error_message(answer)), answer_(std::move(answer)) {}

bool WsHandshakeError::is_redirect() const {
  return ws::is_redirect_status(answer_.status_code);
}

asio::awaitable<std::unique_ptr<RawWebSocket>> RawWebSocket::connect(const std::string& host, const std::string& domain,
                                                                     std::chrono::steady_clock::duration timeout,
                                                                     int buffer_size, const std::string& path,
                                                                     const std::optional<std::string>& sni) {
  // One deadline for the whole connect: a gateway that drips its answer a line at a time must
  // not hold the session past it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto tls = co_await TlsStream::connect(host, 443, sni.value_or(domain),
                                         std::min<std::chrono::steady_clock::duration>(timeout, MAX_SETUP_TIME));
  set_upstream_sock_opts(tls.socket(), buffer_size);
  auto ws = std::make_unique<RawWebSocket>(std::move(tls));

  std::string request = ws::upgrade_request(path, domain, ws::new_key());
  co_await ws->tls_.write_all({reinterpret_cast<const uint8_t*>(request.data()), request.size()});

  // Read the answer line by line until the deadline; the head is bounded.
  std::vector<std::string> lines;
  size_t head_bytes = 0;
  for (;;) {
    auto& rx = ws->rx_;
    const uint8_t* begin = rx ? rx->bytes().data() + ws->rx_start_ : nullptr;
    const uint8_t* lf =
        begin ? static_cast<const uint8_t*>(std::memchr(begin, '\n', ws->rx_end_ - ws->rx_start_)) : nullptr;
    if (!lf) {
      if (head_bytes + (ws->rx_end_ - ws->rx_start_) > ws::MAX_UPGRADE_HEAD) {
        ws->tls_.close();
        throw ProtocolLimitError("upgrade answer head exceeds 64 KiB");
      }
      bool more = false;
      try {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) throw TimeoutError();
        more = co_await within(ws->fill(ws->rx_end_ - ws->rx_start_ + 1), left);
      } catch (const TimeoutError&) {
        ws->tls_.close();
        throw;
      }
      if (!more) break;  // the stream ended
      continue;
    }
    size_t len = static_cast<size_t>(lf - begin) + 1;
    head_bytes += len;
    std::string line = unicode::decode_utf8_lossy(ByteView(begin, len));
    ws->rx_start_ += len;
    auto text = trim(line);
    if (text.empty()) break;  // the empty line ends the head
    lines.emplace_back(text);
  }

  auto answer = ws::parse_upgrade_answer(lines);
  if (answer.status_code == 101) {
    // A connection may now wait in a pool for minutes: it keeps no buffer while nothing is in it.
    if (ws->rx_start_ == ws->rx_end_) {
      ws->rx_.reset();
      ws->rx_start_ = ws->rx_end_ = 0;
    }
    co_return ws;
  }
  ws->tls_.close();
  throw WsHandshakeError(std::move(answer));
}

RawWebSocket::IdleState RawWebSocket::idle_state() {
  if (closed_ || !tls_.is_open()) return IdleState::gone;
  if (rx_end_ > rx_start_ || tls_.has_pending()) return IdleState::pending;
  uint8_t byte = 0;
  ssize_t n = ::recv(tls_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return IdleState::pending;
  if (n == 0) return IdleState::gone;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? IdleState::quiet : IdleState::gone;
}

asio::awaitable<bool> RawWebSocket::check_alive(std::chrono::steady_clock::duration limit) {
  if (closed_ || !tls_.is_open()) co_return false;
  try {
    co_return co_await within(ping_and_await_pong(), limit);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    co_return false;
  }
}

asio::awaitable<bool> RawWebSocket::ping_and_await_pong() {
  co_await send_ping();
  for (;;) {
    release_consumed();
    if (!rx_) co_await tls_.wait_readable();
    if (!co_await fill(2)) co_return false;
    std::optional<ws::FrameHeader> header;
    while (!(header = ws::parse_frame_header(ByteView(rx_->bytes()).subspan(rx_start_, rx_end_ - rx_start_)))) {
      if (!co_await fill(rx_end_ - rx_start_ + 1)) co_return false;
    }
    // Only control frames may come before the relay init, and they are small; anything else is a
    // peer this connection cannot serve, so nothing of it needs to be kept for recv.
    const bool control =
        header->opcode == ws::OP_PING || header->opcode == ws::OP_PONG || header->opcode == ws::OP_CLOSE;
    if (!control || header->payload_len > 125) co_return false;
    const size_t frame_len = header->header_len + static_cast<size_t>(header->payload_len);
    if (!co_await fill(frame_len)) co_return false;
    std::span<uint8_t> payload(rx_->bytes().data() + rx_start_ + header->header_len, header->payload_len);
    if (header->masked) ws::xor_mask(payload, header->key);
    rx_start_ += frame_len;
    if (header->opcode == ws::OP_PONG) {
      ++pongs_received_;
      release_consumed();
      co_return true;
    }
    if (header->opcode == ws::OP_CLOSE) {
      const ws::Payload code[] = {{{}, take_close(payload, "idle upstream")}};
      co_await write_frames(ws::OP_CLOSE, code);
      co_return false;
    }
    const ws::Payload echo[] = {{{}, payload}};
    co_await write_frames(ws::OP_PONG, echo);
  }
}

ByteView RawWebSocket::take_close(ByteView payload, std::string_view where) {
  closed_ = true;
  const auto info = ws::parse_close(payload);
  logging::proxy().debug("WS OP_CLOSE from {}: code={} reason={}", where,
                         info.code ? std::to_string(*info.code) : std::string("none"), logging::quoted(info.reason));
  return payload.first(std::min<size_t>(2, payload.size()));
}

asio::awaitable<bool> RawWebSocket::fill(size_t n) {
  while (rx_end_ - rx_start_ < n) {
    if (!rx_) {
      co_await tls_.wait_readable();
      rx_.emplace();
      rx_start_ = rx_end_ = 0;
    }
    auto& buf = rx_->bytes();
    if (rx_start_ > 0 && buf.size() - rx_start_ < std::max(n, READ_CHUNK)) {
      std::memmove(buf.data(), buf.data() + rx_start_, rx_end_ - rx_start_);
      rx_end_ -= rx_start_;
      rx_start_ = 0;
    }
    if (buf.size() < std::max(rx_start_ + n, READ_CHUNK)) buf.resize(std::max(rx_start_ + n, READ_CHUNK));
    size_t got = co_await tls_.read_some(std::span(buf).subspan(rx_end_), n - (rx_end_ - rx_start_));
    if (got == 0) co_return false;
    rx_end_ += got;
  }
  co_return true;
}

void RawWebSocket::release_consumed() {
  rx_start_ += rx_handed_out_;
  rx_handed_out_ = 0;
  if (rx_ && rx_start_ == rx_end_) {
    // Nothing buffered: give the buffer back before waiting, so an idle WebSocket holds none.
    rx_.reset();
    rx_start_ = rx_end_ = 0;
  }
}

asio::awaitable<void> RawWebSocket::wait_readable() {
  release_consumed();
  if (!rx_ && !closed_) return tls_.wait_readable();
  return ready_now();
}

asio::awaitable<std::optional<ByteView>> RawWebSocket::recv() {
  return receive(true);
}

asio::awaitable<std::optional<ByteView>> RawWebSocket::recv_available() {
  return receive(false);
}

asio::awaitable<std::optional<ByteView>> RawWebSocket::receive(bool until_data) {
  while (!closed_) {
    release_consumed();
    // Waiting here rather than inside `fill`: one coroutine frame fewer held while idle.
    if (!rx_) co_await tls_.wait_readable();
    if (!co_await fill(2)) throw IncompleteReadError(rx_end_ - rx_start_, 2);
    std::optional<ws::FrameHeader> header;
    while (!(header = ws::parse_frame_header(ByteView(rx_->bytes()).subspan(rx_start_, rx_end_ - rx_start_)))) {
      size_t have = rx_end_ - rx_start_;
      if (!co_await fill(have + 1)) throw IncompleteReadError(have, have + 1);
    }
    // A message may arrive in fragments: a first frame without FIN, then continuation frames up
    // to one with FIN, control frames possibly between them. Each fragment is handed on as it
    // comes, so nothing is joined or copied; the bound holds for the message as a whole, and is
    // checked before its bytes are buffered.
    const bool is_data =
        header->opcode == ws::OP_TEXT || header->opcode == ws::OP_BINARY || header->opcode == ws::OP_CONTINUATION;
    const bool continues = header->opcode == ws::OP_CONTINUATION;
    if (is_data && continues != message_open_)
      throw ProtocolError(continues ? "continuation frame with no message open"
                                    : "new data frame while a fragmented message is open");
    const uint64_t message_len = header->payload_len + (continues ? message_bytes_ : 0);
    if (header->payload_len > ws::MAX_MESSAGE_PAYLOAD || (is_data && message_len > ws::MAX_MESSAGE_PAYLOAD))
      throw ProtocolLimitError("message payload of " + std::to_string(message_len) + " bytes exceeds the 16 MiB limit");
    const size_t frame_len = header->header_len + static_cast<size_t>(header->payload_len);
    if (!co_await fill(frame_len)) throw IncompleteReadError(rx_end_ - rx_start_, frame_len);

    std::span<uint8_t> payload(rx_->bytes().data() + rx_start_ + header->header_len, header->payload_len);
    if (header->masked) ws::xor_mask(payload, header->key);

    switch (header->opcode) {
      case ws::OP_CLOSE: {
        const ws::Payload echo[] = {{{}, take_close(payload, "upstream")}};
        rx_start_ += frame_len;
        try {
          co_await write_frames(ws::OP_CLOSE, echo);
        } catch (const std::exception&) {
          // The peer is leaving anyway; a failed answer changes nothing.
        }
        co_return std::nullopt;
      }
      case ws::OP_PING: {
        // Consumed already, but the bytes stay put in rx_: nothing reads until the answer is out.
        const ws::Payload echo[] = {{{}, payload}};
        rx_start_ += frame_len;
        try {
          co_await write_frames(ws::OP_PONG, echo);
        } catch (const std::system_error& e) {
          if (e.code() == asio::error::operation_aborted) throw;
        } catch (const std::exception&) {
        }
        if (!until_data && rx_start_ == rx_end_) co_return std::nullopt;
        continue;
      }
      case ws::OP_PONG:
        ++pongs_received_;
        rx_start_ += frame_len;
        if (!until_data && rx_start_ == rx_end_) co_return std::nullopt;
        continue;
      case ws::OP_TEXT:
      case ws::OP_BINARY:
      case ws::OP_CONTINUATION:
        message_open_ = !header->fin;
        message_bytes_ = message_open_ ? message_len : 0;
        rx_start_ += header->header_len;
        rx_handed_out_ = payload.size();
        co_return ByteView(payload);
      default:
        rx_start_ += frame_len;
        if (!until_data && rx_start_ == rx_end_) co_return std::nullopt;
        continue;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<void> RawWebSocket::send(ByteView data) {
  const ws::Payload part[] = {{{}, data}};
  co_await write_frames(ws::OP_BINARY, part);
}

asio::awaitable<void> RawWebSocket::send_batch(std::span<const ws::Payload> parts) {
  co_await write_frames(ws::OP_BINARY, parts);
}

asio::awaitable<void> RawWebSocket::send_ping() {
  const ws::Payload empty[] = {{}};
  co_await write_frames(ws::OP_PING, empty);
}

asio::awaitable<void> RawWebSocket::write_frames(uint8_t opcode, std::span<const ws::Payload> parts) {
  if (closed_ && opcode != ws::OP_CLOSE) throw std::system_error(asio::error::not_connected, "WebSocket closed");
  co_await lock_writes();
  struct Unlock {
    RawWebSocket* ws;
    ~Unlock() { ws->unlock_writes(); }
  } unlock{this};
  size_t total = 0;
  for (const auto& part : parts) total += ws::masked_header_size(part.size()) + part.size();
  PooledBuffer frames;
  auto& buf = frames.bytes();
  if (buf.size() < total) buf.resize(total);
  uint8_t* end = buf.data();
  for (const auto& part : parts) end = ws::write_frame(end, opcode, part, new_mask());
  co_await tls_.write_all(ByteView(buf.data(), total));
}

asio::awaitable<void> RawWebSocket::lock_writes() {
  while (writing_) {
    asio::steady_timer turn(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    write_waiters_.push_back(&turn);
    co_await turn.async_wait(use_tuple);
    auto it = std::find(write_waiters_.begin(), write_waiters_.end(), &turn);
    if (it != write_waiters_.end()) {
      // Woken by a cancellation of this task, not by the writer before it.
      write_waiters_.erase(it);
      throw std::system_error(asio::error::operation_aborted);
    }
  }
  writing_ = true;
}

void RawWebSocket::unlock_writes() {
  writing_ = false;
  if (!write_waiters_.empty()) {
    write_waiters_.front()->cancel();
    write_waiters_.erase(write_waiters_.begin());
  }
}

asio::awaitable<void> RawWebSocket::close() {
  if (!closed_) {
    closed_ = true;
    try {
      const ws::Payload empty[] = {{}};
      co_await write_frames(ws::OP_CLOSE, empty);
    } catch (...) {
      // Closing never fails: the connection is released below in any case.
    }
  }
  tls_.close();
  rx_.reset();
}

}  // namespace corvane
