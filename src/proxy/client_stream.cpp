/*
 * Gives a TCP socket the stream interface the relays use, where a read of zero means the end of
 * the stream and any other failure is thrown. On top of that, a helper fills a whole buffer within
 * one time limit.
 */
#include "proxy/client_stream.hpp"

#include <asio/experimental/awaitable_operators.hpp>

namespace corvane {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<size_t> TcpClientStream::read_some(std::span<uint8_t> out) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), use_tuple);
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw std::system_error(ec);
  co_return n;
}

asio::awaitable<void> TcpClientStream::write(ByteView data) {
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
}

void TcpClientStream::close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<size_t> read_exactly_within(ClientStream& stream, std::span<uint8_t> out,
                                            std::chrono::steady_clock::duration limit) {
  auto read_all = [&]() -> asio::awaitable<size_t> {
    size_t done = 0;
    while (done < out.size()) {
      size_t n = co_await stream.read_some(out.subspan(done));
      if (n == 0) break;
      done += n;
    }
    // A short count means that the stream ended early: with 64 bytes asked for and 20 received,
    // the result is 20, and the caller has to compare.
    co_return done;
  };
  // One timer spans the whole loop, so data arriving byte by byte does not extend the limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (read_all() || timer.async_wait(use_tuple));
  if (result.index() == 1) {
    // The timer finished first: either the limit ran out or the whole task was cancelled.
    if (std::get<0>(std::get<1>(result))) throw std::system_error(asio::error::operation_aborted);
    throw TimeoutError();
  }
  co_return std::get<0>(result);
}

}  // namespace corvane
