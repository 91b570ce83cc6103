// The channel between a second start and the running instance: the request raises the window
// (or learns there is none), waits for a run still starting, and nothing a peer sends or leaves
// behind (a silent or endless line, a socket file of an instance that crashed, a socket of another
// user) makes either side hang or believe a window was raised.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "tray/app_dir.hpp"
#include "tray/instance_channel.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The socket's short address, or nothing when the path is too long for one.
std::optional<sockaddr_un> short_address(const fs::path& dir) {
  const std::string path = (dir / INSTANCE_SOCKET_FILE).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  path.copy(address.sun_path, path.size());
  return address;
}

UniqueFd connect_to(const fs::path& dir) {
  const auto address = short_address(dir);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!address || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return {};
  return fd;
}

// Everything the peer sends until it closes, or until 5 s have passed.
std::string read_all(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  char chunk[256];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) text.append(chunk, static_cast<size_t>(got));
  return text;
}

class TrayInstanceChannelTest : public ::testing::Test {
 protected:
  testing::ScopedTempDir temp_{"corvane-channel"};
  fs::path dir_ = temp_.path();
};

TEST_F(TrayInstanceChannelTest, ARequestRaisesTheWindowOrLearnsThereIsNone) {
  for (const bool has_window : {true, false}) {
    SCOPED_TRACE(has_window ? "a window" : "console mode");
    std::atomic<int> raised{0};
    {
      InstanceChannel channel(dir_);
      ASSERT_TRUE(channel.listening());
      EXPECT_EQ(fs::status(dir_ / INSTANCE_SOCKET_FILE).type(), fs::file_type::socket);
      EXPECT_EQ(fs::status(dir_ / INSTANCE_SOCKET_FILE).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      channel.on_raise([&] {
        ++raised;
        return has_window;
      });
      EXPECT_EQ(ask_running_instance(dir_), has_window ? InstanceAnswer::raised : InstanceAnswer::no_window);
      EXPECT_EQ(ask_running_instance(dir_), has_window ? InstanceAnswer::raised : InstanceAnswer::no_window);
      EXPECT_EQ(raised, 2);
    }
    // Gone with the instance.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / INSTANCE_SOCKET_FILE)));
  }
}

TEST_F(TrayInstanceChannelTest, ARequestDuringStartUpWaitsForTheRunThatShowsTheWindow) {
  InstanceChannel channel(dir_);
  // One that gave up before the run could answer has shown its box: no window comes after it.
  EXPECT_EQ(ask_running_instance(dir_, 200ms), InstanceAnswer::unreachable);
  auto answer = std::async(std::launch::async, [&] { return ask_running_instance(dir_); });
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  std::atomic<int> raised{0};
  channel.on_raise([&] {
    ++raised;
    return true;
  });
  EXPECT_EQ(answer.get(), InstanceAnswer::raised);
  EXPECT_EQ(raised, 1);

  // A run that has ended (its handler taken away) no longer answers; the second start gives up.
  channel.on_raise({});
  const auto start = Clock::now();
  EXPECT_EQ(ask_running_instance(dir_, 500ms), InstanceAnswer::unreachable);
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(TrayInstanceChannelTest, NobodyListeningIsUnreachableAndASocketLeftByACrashIsReplaced) {
  // No socket file at all.
  EXPECT_EQ(ask_running_instance(dir_), InstanceAnswer::unreachable);

  // A crashed instance's socket file: there, but nobody listens behind it.
  {
    const auto address = short_address(dir_);
    UniqueFd left(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(left.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  }
  ASSERT_EQ(fs::status(dir_ / INSTANCE_SOCKET_FILE).type(), fs::file_type::socket);
  const auto start = Clock::now();
  EXPECT_EQ(ask_running_instance(dir_), InstanceAnswer::unreachable);
  // It retries only for a moment before giving up.
  EXPECT_LT(Clock::now() - start, CHANNEL_CONNECT_WAIT + 2s);

  // The next instance (holding the lock) listens in its place.
  InstanceChannel channel(dir_);
  ASSERT_TRUE(channel.listening());
  channel.on_raise([] { return true; });
  EXPECT_EQ(ask_running_instance(dir_), InstanceAnswer::raised);
}

TEST_F(TrayInstanceChannelTest, ADataDirectoryTooDeepForASocketAddressStillWorks) {
  fs::path deep = dir_;
  while ((deep / INSTANCE_SOCKET_FILE).string().size() < 200) deep /= "a-rather-long-directory-name";
  fs::create_directories(deep);
  ASSERT_FALSE(short_address(deep).has_value());
  InstanceChannel channel(deep);
  ASSERT_TRUE(channel.listening());
  channel.on_raise([] { return true; });
  EXPECT_EQ(ask_running_instance(deep), InstanceAnswer::raised);
  // The file is where its name says, not under the descriptor's path.
  EXPECT_EQ(fs::status(deep / INSTANCE_SOCKET_FILE).type(), fs::file_type::socket);
}

TEST_F(TrayInstanceChannelTest, APeerThatSaysTooMuchTooLittleOrSomethingElseIsDroppedAndTheNextIsServed) {
  InstanceChannel channel(dir_);
  std::atomic<int> raised{0};
  channel.on_raise([&] {
    ++raised;
    return true;
  });
  struct Case {
    const char* what;
    std::string sends;
  };
  const Case cases[] = {
      {"an endless line", std::string(1 << 20, 'x')},
      {"a line just too long", std::string(MAX_CHANNEL_LINE + 1, 'x') + "\n"},
      {"another request", "show-settings-window\n"},
      {"the request without its newline, then silence", std::string(RAISE_REQUEST)},
      {"silence", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd peer = connect_to(dir_);
    ASSERT_TRUE(peer);
    // The endless line meets a closed connection part way: the rest is not read.
    ::send(peer.get(), c.sends.data(), c.sends.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    const auto start = Clock::now();
    EXPECT_EQ(read_all(peer.get()), "");
    EXPECT_LT(Clock::now() - start, CHANNEL_REQUEST_WAIT + 2s);
    EXPECT_EQ(ask_running_instance(dir_), InstanceAnswer::raised);
  }
  EXPECT_EQ(raised, static_cast<int>(std::size(cases)));
}

// Runs `child` in a forked process as the user "nobody"; its exit status.
// How many bytes the peer sends until it closes, or until 5 s have passed; allocates nothing, so
// a forked child of this threaded test may call it.
size_t drain(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t total = 0;
  char chunk[256];
  for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) total += static_cast<size_t>(got);
  return total;
}

// Runs `child` in a forked process as user nobody; its exit status. The test has threads (the
// channel's), so `child` makes system calls only: whatever it needs is made before the fork.
int as_nobody(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(child());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(TrayInstanceChannelTest, NeitherSideTrustsAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // A directory another user may reach, unlike a data directory (0700).
  fs::permissions(dir_, fs::perms::all);

  // Another user's request is refused unanswered, the window not raised.
  {
    InstanceChannel channel(dir_);
    fs::permissions(dir_ / INSTANCE_SOCKET_FILE, fs::perms::all);
    std::atomic<int> raised{0};
    channel.on_raise([&] {
      ++raised;
      return true;
    });
    const auto address = short_address(dir_);
    ASSERT_TRUE(address.has_value());
    const std::string request = std::string(RAISE_REQUEST) + "\n";
    const int status = as_nobody([&] {
      const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(peer, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return 2;
      if (::send(peer, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 3;
      return drain(peer) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(raised, 0);
  }

  // Another user's socket in its place is not asked: whatever it would answer, nothing was raised.
  // Its mode opens once it listens; it waits 5 s at most for the connection.
  const auto address = short_address(dir_);
  ASSERT_TRUE(address.has_value());
  const std::string socket_file = (dir_ / INSTANCE_SOCKET_FILE).string();
  const std::string answer = std::string(RAISED_ANSWER) + "\n";
  std::thread squatter([&] {
    as_nobody([&] {
      const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(socket, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return 2;
      if (::listen(socket, 1) != 0) return 3;
      ::chmod(socket_file.c_str(), 0777);
      pollfd waiting{socket, POLLIN, 0};
      if (::poll(&waiting, 1, 5000) != 1) return 4;
      const int peer = ::accept(socket, nullptr, nullptr);
      ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
      drain(peer);
      return 0;
    });
  });
  const bool listening = [&] {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::error_code error;
      const fs::file_status status = fs::symlink_status(socket_file, error);
      if (!error && (status.permissions() & fs::perms::others_write) != fs::perms::none) return true;
    }
    return false;
  }();
  if (!listening) {
    squatter.join();
    FAIL() << "the other user's socket never listened";
  }
  EXPECT_EQ(ask_running_instance(dir_), InstanceAnswer::unreachable);
  squatter.join();
}

}  // namespace
}  // namespace corvane::tray
