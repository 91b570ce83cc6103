#include "client/client_stream.hpp"

#include <array>

namespace corvane {

asio::awaitable<size_t> ClientStream::read_some(std::span<uint8_t> out) {
  for (;;) {
    if (const auto n = read_now(out)) co_return *n;
    co_await wait_readable();
  }
}

std::optional<size_t> TcpClientStream::read_now(std::span<uint8_t> out) {
  if (out.empty()) return 0;
  if (!pending_.empty()) {
    size_t n = std::min(out.size(), pending_.size());
    std::copy_n(pending_.begin(), n, out.begin());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  return receive_now(socket_, out);
}

asio::awaitable<void> TcpClientStream::wait_readable() {
  if (!pending_.empty()) return ready_now();
  // Without a look first: the caller has just found nothing, and a wait that starts when the
  // socket is already readable completes at once.
  return socket_.async_wait(tcp::socket::wait_read, asio::use_awaitable);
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
