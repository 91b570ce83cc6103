#include "tray/instance_channel.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spdlog/logger.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "tray/app_dir.hpp"
#include "tray/logging_setup.hpp"

namespace corvane::tray {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Between two connects of a second start that found nobody listening yet.
constexpr std::chrono::milliseconds CONNECT_RETRY_PAUSE{50};
// What the listener holds while its thread answers one connection; a second start waits there.
constexpr int LISTEN_BACKLOG = 8;

// The socket's address. sun_path holds at most 107 bytes, less than a data directory may take;
// a longer path is reached through a descriptor of the directory, /proc/self/fd/N/<name>, which
// the kernel resolves to the same file.
struct ChannelAddress {
  sockaddr_un address{};
  UniqueFd dir;  // keeps /proc/self/fd/N naming the directory while the address is used
  bool ok = false;
};

ChannelAddress channel_address(const fs::path& dir) {
  ChannelAddress result;
  result.address.sun_family = AF_UNIX;
  std::string path = (dir / INSTANCE_SOCKET_FILE).string();
  if (path.size() >= sizeof result.address.sun_path) {
    result.dir.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!result.dir) return result;
    path = fmt::format("/proc/self/fd/{}/{}", result.dir.get(), INSTANCE_SOCKET_FILE);
  }
  path.copy(result.address.sun_path, path.size());
  result.ok = true;
  return result;
}

const sockaddr* as_sockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// The user the peer at the other end of `fd` runs as.
std::optional<uid_t> peer_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return std::nullopt;
  return peer.uid;
}

// One line (without its newline) of at most MAX_CHANNEL_LINE bytes from the non-blocking `fd`
// before `deadline`; nothing on silence, an end before the newline, a longer line, an error, or
// once `wake` (when given) becomes readable.
std::optional<std::string> read_line(int fd, Clock::time_point deadline, int wake = -1) {
  std::string line;
  char chunk[MAX_CHANNEL_LINE + 1];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (wake >= 0 && fds[1].revents != 0)) return std::nullopt;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return std::nullopt;
    line.append(chunk, static_cast<size_t>(got));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      if (end > MAX_CHANNEL_LINE) return std::nullopt;
      line.resize(end);
      return line;
    }
    if (line.size() > MAX_CHANNEL_LINE) return std::nullopt;
  }
}

bool send_line(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  // A line this short fits a fresh socket's buffer whole.
  return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
}

std::string errno_text(int error) {
  return std::strerror(error);
}

}  // namespace

InstanceChannel::InstanceChannel(const fs::path& dir) : socket_path_(dir / INSTANCE_SOCKET_FILE) {
  const ChannelAddress address = channel_address(dir);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!address.ok || !wake_ || !listener) {
    log().warn("Cannot listen for a second start at {}: {}", socket_path_.string(), errno_text(errno));
    return;
  }
  // A socket left by an instance that ended without removing it; only a socket is taken away.
  struct stat left {};
  if (::lstat(socket_path_.c_str(), &left) == 0 && S_ISSOCK(left.st_mode)) ::unlink(socket_path_.c_str());
  if (::bind(listener.get(), as_sockaddr(address.address), sizeof address.address) != 0 ||
      ::listen(listener.get(), LISTEN_BACKLOG) != 0) {
    log().warn("Cannot listen for a second start at {}: {}", socket_path_.string(), errno_text(errno));
    return;
  }
  // The directory is 0700 already; the socket itself is no wider.
  ::chmod(socket_path_.c_str(), 0600);
  listener_ = std::move(listener);
  thread_ = std::thread([this] { serve(); });
}

InstanceChannel::~InstanceChannel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
  if (listener_) ::unlink(socket_path_.c_str());
}

void InstanceChannel::on_raise(RaiseHandler handler) {
  {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  changed_.notify_all();
}

void InstanceChannel::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log().warn("Second starts are no longer heard: {}", errno_text(errno));
      return;
    }
    if (fds[1].revents != 0) return;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection) answer(connection.get());
  }
}

void InstanceChannel::answer(int connection) {
  if (const auto user = peer_user(connection); !user || *user != ::geteuid()) {
    log().warn("Refused a request for the status window from another user ({})",
               user ? std::to_string(*user) : std::string("unknown"));
    return;
  }
  const auto request = read_line(connection, Clock::now() + CHANNEL_REQUEST_WAIT, wake_.get());
  if (!request || *request != RAISE_REQUEST) return;
  std::unique_lock lock(mutex_);
  // Until the run can show the window; the second start waits about as long.
  changed_.wait_for(lock, CHANNEL_ANSWER_WAIT, [&] { return stopping_ || static_cast<bool>(handler_); });
  if (stopping_ || !handler_) return;
  // A second start that gave up waiting has shown its box; a window now would come unasked.
  pollfd peer{connection, POLLRDHUP, 0};
  if (::poll(&peer, 1, 0) != 0) return;
  const bool raised = handler_();
  lock.unlock();
  log().info(raised ? "A second start asked for the status window"
                    : "A second start asked for a window; there is none");
  send_line(connection, raised ? RAISED_ANSWER : NO_WINDOW_ANSWER);
}

InstanceAnswer ask_running_instance(const fs::path& dir, std::chrono::milliseconds wait) {
  const auto start = Clock::now();
  const auto deadline = start + wait;
  const auto connect_deadline = start + std::min(wait, CHANNEL_CONNECT_WAIT);
  const ChannelAddress address = channel_address(dir);
  if (!address.ok) return InstanceAnswer::unreachable;
  UniqueFd socket;
  for (;;) {
    socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return InstanceAnswer::unreachable;
    if (::connect(socket.get(), as_sockaddr(address.address), sizeof address.address) == 0) break;
    // Nobody listens yet (or a socket file an ended instance left behind), or the backlog is
    // full: the instance may be a moment from listening or answering.
    const int error = errno;
    if (error != ECONNREFUSED && error != ENOENT && error != EAGAIN) return InstanceAnswer::unreachable;
    if (Clock::now() + CONNECT_RETRY_PAUSE >= connect_deadline) return InstanceAnswer::unreachable;
    std::this_thread::sleep_for(CONNECT_RETRY_PAUSE);
  }
  // Whoever listens in our 0700 directory is us; a socket of another user's is not asked.
  if (peer_user(socket.get()) != ::geteuid() || !send_line(socket.get(), RAISE_REQUEST))
    return InstanceAnswer::unreachable;
  const auto answer = read_line(socket.get(), deadline);
  if (answer == RAISED_ANSWER) return InstanceAnswer::raised;
  if (answer == NO_WINDOW_ANSWER) return InstanceAnswer::no_window;
  return InstanceAnswer::unreachable;
}

}  // namespace corvane::tray
