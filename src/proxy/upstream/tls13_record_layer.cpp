#include "upstream/tls13_record_layer.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/readiness.hpp"
#include "upstream/tls_error.hpp"

namespace corvane {

namespace {

// A 64 KiB WebSocket message and the start of the next in one read, with room left for a whole
// record after a partial one.
constexpr size_t RECEIVE_BUFFER = 96 * 1024;
// The most a read waits to gather (the kernel caps it at half the receive buffer besides).
constexpr size_t MAX_LOW_WATER = 256 * 1024;

}  // namespace

Tls13RecordLayer::Tls13RecordLayer(tls13::TrafficKeys read, tls13::TrafficKeys write)
    : read_(std::move(read)), write_(std::move(write)) {}

void Tls13RecordLayer::drop_received() {
  in_.reset();
  begin_ = end_ = plain_begin_ = plain_end_ = 0;
}

void Tls13RecordLayer::release_if_empty() {
  if (in_ && begin_ == end_ && plain_begin_ == plain_end_) drop_received();
}

void Tls13RecordLayer::set_receive_low_water(tcp::socket& socket, size_t bytes) {
  const int mark = static_cast<int>(std::clamp<size_t>(bytes, 1, MAX_LOW_WATER));
  if (mark == receive_low_water_) return;
  // Only a hint: a socket that refuses it wakes the reader more often, nothing worse.
  asio::error_code ec;
  socket.set_option(asio::socket_base::receive_low_watermark(mark), ec);
  if (!ec) receive_low_water_ = mark;
}

bool Tls13RecordLayer::receive(tcp::socket& socket) {
  if (!in_) in_.emplace();
  auto& bytes = in_->bytes();
  // Move a partial record to the front when the largest record might not fit after it.
  if (begin_ > 0 && bytes.size() - end_ < tls13::MAX_RECORD) {
    std::memmove(bytes.data(), bytes.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (bytes.size() < RECEIVE_BUFFER) bytes.resize(RECEIVE_BUFFER);
  const auto n = receive_now(socket, std::span(bytes).subspan(end_));
  if (!n) {
    release_if_empty();
    return false;
  }
  // A record cut short by the end of the stream ends it too, as it does under OpenSSL here.
  if (*n == 0) ended_ = true;
  end_ += *n;
  return true;
}

size_t Tls13RecordLayer::open_received(std::span<uint8_t> out, RecordOutput& output) {
  size_t done = 0;
  if (plain_begin_ < plain_end_) {
    done = std::min(out.size(), plain_end_ - plain_begin_);
    std::memcpy(out.data(), in_->bytes().data() + plain_begin_, done);
    plain_begin_ += done;
    if (plain_begin_ < plain_end_) return done;
  }
  try {
    while (in_ && !ended_) {
      const auto length = tls13::record_length(unopened());
      if (!length) break;
      // A record whose plaintext may not fit what is left of `out` is opened where it lies, and
      // handed out from there; but not once `out` holds data, which goes first.
      const size_t most = *length - tls13::HEADER_SIZE - tls13::TAG_SIZE;
      const bool in_place = out.size() - done < most;
      if (in_place && done > 0) break;
      uint8_t* target = in_place ? in_->bytes().data() + begin_ + tls13::HEADER_SIZE : out.data() + done;
      const tls13::Opened opened = read_.open(unopened().first(*length), target);
      begin_ += *length;
      if (opened.type == tls13::CONTENT_APPLICATION_DATA) {
        if (!in_place) {
          done += opened.length;
          continue;
        }
        const size_t taken = std::min(out.size(), opened.length);
        std::memcpy(out.data(), target, taken);
        done = taken;
        plain_begin_ = static_cast<size_t>(target - in_->bytes().data()) + taken;
        plain_end_ = plain_begin_ + opened.length - taken;
        break;
      }
      const ByteView content(target, opened.length);
      if (opened.type == tls13::CONTENT_ALERT) {
        ended_ = tls13::is_close_notify(content);
      } else if (opened.type == tls13::CONTENT_HANDSHAKE) {
        const auto actions = post_handshake_.take(content);
        if (actions.update_read_keys) read_.update();
        if (actions.answer_update) {
          seal(tls13::CONTENT_HANDSHAKE, tls13::key_update_answer(), output);
          write_.update();
        }
      } else {
        throw tls13::RecordError("unexpected TLS content type " + std::to_string(opened.type));
      }
    }
  } catch (const tls13::RecordError& e) {
    throw TlsError(std::string("TLS read failed: ") + e.what());
  }
  release_if_empty();
  return done;
}

void Tls13RecordLayer::seal(uint8_t type, ByteView data, RecordOutput& output) {
  uint8_t* at = output.extend(tls13::sealed_size(data.size()));
  while (!data.empty()) {
    const ByteView part = data.first(std::min(data.size(), tls13::MAX_PLAINTEXT));
    write_.seal(type, part, at);
    at += tls13::sealed_size(part.size());
    data = data.subspan(part.size());
  }
}

bool Tls13RecordLayer::has_pending() const {
  if (plain_begin_ < plain_end_) return true;
  if (!in_) return false;
  try {
    return tls13::record_length(unopened()).has_value();
  } catch (const tls13::RecordError&) {
    return true;  // for the read that follows to report
  }
}

asio::awaitable<size_t> Tls13RecordLayer::read_some(tcp::socket& socket, RecordOutput& output, std::span<uint8_t> out,
                                                    size_t wanted) {
  if (out.empty()) co_return 0;
  for (;;) {
    if (!socket.is_open()) throw std::system_error(asio::error::bad_descriptor);
    const size_t n = open_received(out, output);
    if (!output.empty()) co_await output.flush(socket);
    if (n > 0) co_return n;
    if (ended_) co_return 0;
    // A peer's records arrive one after another; reading each as it comes would wake this loop
    // several times for one WebSocket frame. Sleep instead until the fewest bytes that can carry
    // what is wanted have arrived.
    const size_t mark = wanted > 1 ? tls13::wire_bytes_wanted(wanted, in_ ? unopened() : ByteView()) : 1;
    set_receive_low_water(socket, mark);
    if (mark > 1) {
      co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      receive(socket);
    } else if (!receive(socket)) {
      co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
    }
  }
}

asio::awaitable<void> Tls13RecordLayer::wait_readable(tcp::socket& socket) {
  for (;;) {
    if (has_pending() || ended_) co_return;
    set_receive_low_water(socket, 1);
    // Nothing buffered, so the socket is read straight away, without a readiness check first.
    if (!receive(socket)) co_await socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  }
}

}  // namespace corvane
