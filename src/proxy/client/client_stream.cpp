/*
 * Implements the plain TCP client stream and two helpers that work on any ClientStream. Reads
 * drain bytes put back by unread before touching the socket, and writes try the kernel first,
 * waiting only when it takes nothing.
 */
#include "client/client_stream.hpp"

#include <array>

namespace corvane {

asio::awaitable<size_t> TcpClientStream::read_some(std::span<uint8_t> out) {
  if (!pending_.empty() && !out.empty()) {
    size_t n = std::min(out.size(), pending_.size());
    std::copy_n(pending_.begin(), n, out.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    // These bytes came from pending_, not the socket, so they say nothing about whether more is
    // waiting there.
    last_read_full_ = false;
    co_return n;
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), use_tuple);
  // End of stream becomes a count of 0; other errors are thrown.
  if (ec == asio::error::eof) n = 0, ec = {};
  if (ec) throw std::system_error(ec);
  last_read_full_ = n == out.size();
  co_return n;
}

asio::awaitable<void> TcpClientStream::wait_readable() {
  // Put-back bytes count as readable; waiting on the socket alone could stall while they sit in
  // pending_.
  if (pending_.empty() && !readable_now(socket_)) return socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
  return ready_now();
}

asio::awaitable<void> TcpClientStream::write(ByteView data) {
  // Straight to send(2) rather than asio::async_write, which cuts every write into 64 KiB
  // pieces: a large message leaves in as few system calls as the socket buffer allows.
  while (!data.empty()) {
    if (const size_t n = send_now(socket_, data)) {
      data = data.subspan(n);
      continue;
    }
    co_await socket_.async_wait(tcp::socket::wait_write, asio::use_awaitable);
  }
}

void TcpClientStream::close() {
  // The error_code overload keeps a repeated close from throwing.
  asio::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<void> discard_input(ClientStream& stream, size_t at_most) {
  std::array<uint8_t, 4096> sink;
  try {
    for (size_t dropped = 0; dropped < at_most;) {
      const size_t n = co_await stream.read_some(sink);
      if (n == 0) break;
      dropped += n;
    }
  } catch (const std::system_error& e) {
    // Cancellation must reach the awaiting task; other failures just end the discarding.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
}

asio::awaitable<size_t> read_exactly_within(ClientStream& stream, std::span<uint8_t> out,
                                            std::chrono::steady_clock::duration limit) {
  // Kept as a named local because the running coroutine reaches its captures through this closure,
  // which must outlive it.
  auto read_all = [&]() -> asio::awaitable<size_t> {
    size_t done = 0;
    while (done < out.size()) {
      size_t n = co_await stream.read_some(out.subspan(done));
      if (n == 0) break;
      done += n;
    }
    co_return done;
  };
  co_return co_await within(read_all(), limit);
}

}  // namespace corvane
