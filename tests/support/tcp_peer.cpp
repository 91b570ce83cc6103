#include "support/tcp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int new_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  return fd;
}

int local_port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail_errno("getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

int free_tcp_port() {
  int fd = new_socket();
  // Port 0 lets the kernel choose an unused port, which getsockname then reveals.
  auto addr = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fail_errno("bind 127.0.0.1:0");
  }
  int port = local_port_of(fd);
  ::close(fd);
  return port;
}

PortHolder::PortHolder(int port) : fd_(new_socket()) {
  auto addr = loopback(port);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand;
    // errno is kept across that close because the exception is built from it.
    int saved = errno;
    ::close(fd_);
    errno = saved;
    fail_errno("bind 127.0.0.1:" + std::to_string(port));
  }
}

PortHolder::~PortHolder() {
  ::close(fd_);
}

TcpPeer::TcpPeer(int port) : fd_(new_socket()) {
  auto addr = loopback(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    ::close(fd_);
    errno = saved;
    fail_errno("connect 127.0.0.1:" + std::to_string(port));
  }
}

TcpPeer::~TcpPeer() {
  close();
}

bool TcpPeer::send(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The kernel may take only part of the data, so the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

size_t TcpPeer::send_until_stuck(std::span<const uint8_t> bytes, std::chrono::milliseconds patience) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd pfd{fd_, POLLOUT, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(patience.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(pfd.revents & POLLOUT)) break;
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  return sent;
}

TcpPeer::Read TcpPeer::read_some(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  // A positive result can also mean a hang-up or socket error; the recv below tells these apart
  // from data.
  if (ready == 0) return {ReadOutcome::timed_out, {}};
  if (ready < 0) return {ReadOutcome::error, {}};
  std::vector<uint8_t> buffer(65536);
  ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (n == 0) return {ReadOutcome::closed, {}};
  if (n < 0) return {ReadOutcome::error, {}};
  buffer.resize(static_cast<size_t>(n));
  return {ReadOutcome::data, std::move(buffer)};
}

bool TcpPeer::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The deadline is fixed once and each read gets only what remains, so a peer that keeps
    // trickling bytes cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    auto read = read_some(left);
    // A read error, such as a connection reset, counts as closed too.
    if (read.outcome == ReadOutcome::closed || read.outcome == ReadOutcome::error) return true;
    if (read.outcome == ReadOutcome::timed_out) return false;
  }
}

void TcpPeer::shutdown_send() {
  ::shutdown(fd_, SHUT_WR);
}

void TcpPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so that the destructor's own call after an explicit close does
  // nothing.
  fd_ = -1;
}

void TcpPeer::reset() {
  if (fd_ < 0) return;
  const linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close();
}

int TcpPeer::local_port() const {
  // Throws after close(), since getsockname then gets -1; a label needed later must be taken while
  // the socket is open.
  return local_port_of(fd_);
}

std::string TcpPeer::label() const {
  return "127.0.0.1:" + std::to_string(local_port());
}

}  // namespace corvane::testing
