#include "base/readiness.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace corvane {

std::optional<size_t> receive_now(asio::ip::tcp::socket& socket, std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, asio::system_category());
  }
}

asio::awaitable<void> ready_now() {
  co_return;
}

size_t send_now(asio::ip::tcp::socket& socket, std::span<const uint8_t> data) {
  const iovec piece{const_cast<uint8_t*>(data.data()), data.size()};
  return send_now(socket, std::span(&piece, 1));
}

size_t send_now(asio::ip::tcp::socket& socket, std::span<const iovec> pieces) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces.data());
  message.msg_iovlen = pieces.size();
  for (;;) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw std::system_error(errno, asio::system_category());
  }
}

std::span<iovec> drop_sent(std::span<iovec> pieces, size_t n) {
  while (!pieces.empty() && n >= pieces.front().iov_len) {
    n -= pieces.front().iov_len;
    pieces = pieces.subspan(1);
  }
  if (n > 0) {
    pieces.front().iov_base = static_cast<uint8_t*>(pieces.front().iov_base) + n;
    pieces.front().iov_len -= n;
  }
  return pieces;
}

}  // namespace corvane
