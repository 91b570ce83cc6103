/*
 * A small blocking TCP server that gives each connection one canned answer and keeps the bytes it
 * received. The constructor binds and listens before starting the thread, so a client can connect
 * as soon as it returns. `serve` accepts and hands each socket to `serve_one`, so a second client
 * waits in the backlog until the first is done. `stopping_` ends both loops, and `mutex_` guards
 * `received_`, through which results reach the test.
 */
#include "support/masking_site.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::testing {

namespace {

// How often the serving thread looks at the stop flag while it waits.
constexpr int POLL_MS = 50;

// Waits for `fd` to be readable, giving up when `stopping` is set; false then.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
  pollfd pfd{fd, POLLIN, 0};
  while (!stopping) {
    // A timeout (0) or EINTR goes round to check the flag again. A hang-up or socket error also
    // counts as ready, and the following accept or recv reports it.
    int ready = ::poll(&pfd, 1, POLL_MS);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

FakeMaskingSite::FakeMaskingSite(size_t request_size, std::vector<uint8_t> answer, const std::string& address,
                                 uint16_t port)
    : request_size_(request_size), answer_(std::move(answer)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0) {
    // `close` may overwrite errno, so it is saved first. The destructor does not run when a
    // constructor throws, hence the close here.
    int saved = errno;
    ::close(listener_);
    throw std::system_error(saved, std::generic_category(), "masking site: listen on " + address);
  }
  thread_ = std::thread([this] { serve(); });
}

FakeMaskingSite::~FakeMaskingSite() {
  // The thread uses `listener_` until it is joined, so the descriptor is closed last.
  stopping_ = true;
  thread_.join();
  ::close(listener_);
}

void FakeMaskingSite::serve() {
  while (wait_readable(listener_, stopping_)) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve_one(fd);
    ::close(fd);
  }
}

void FakeMaskingSite::serve_one(int fd) {
  std::vector<uint8_t> got;
  bool answered = false;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    // Tested before reading, so a `request_size_` of 0 is answered without waiting for any input.
    // Shutting down just the sending side lets the peer see the end of the answer while its later
    // bytes are still collected.
    if (!answered && got.size() >= request_size_) {
      ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      answered = true;
    }
    if (!wait_readable(fd, stopping_)) break;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
  }
  // Reached on the peer's close, a receive error or a stop alike, so a connection is recorded even
  // if it sent too little to be answered.
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(got));
  changed_.notify_all();
}

::testing::AssertionResult FakeMaskingSite::wait_for_finished(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // `n` counts from construction, not from this call.
  if (changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "masking site: " << received_.size() << " of " << n
                                       << " connections finished";
}

std::vector<std::vector<uint8_t>> FakeMaskingSite::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace corvane::testing
