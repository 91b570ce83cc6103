#include "proxy/readiness.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace corvane {

asio::awaitable<void> wait_readable(asio::ip::tcp::socket& socket) {
  uint8_t byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) co_return;  // data, end, or an error to read
  co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
}

}  // namespace corvane
