// The test world's silent drop: an address that vanishes loses packets without a reset, both on
// connections already open and for new ones, and carries them again once restored; a change of
// network loses the connections of the old one and lets new ones through.
#include "support/silent_drop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/fake_gateway.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

struct Fd {
  int fd;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in ipv4(const char* address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A non-blocking connect to `to`, started.
int start_connect(const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return fd;
}

// Whether `fd` shows one of `events` within `limit`.
bool ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

int connect_error(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error;
}

TEST(SilentDrop, ADroppedAddressLosesPacketsUntilRestored) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto bound = ipv4(CF_PROXY_ADDRESS, 0);
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(::listen(listener.fd, 8), 0);
  socklen_t size = sizeof bound;
  ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &size);

  Fd client(start_connect(bound));
  ASSERT_TRUE(ready(client.fd, POLLOUT, 2s));
  ASSERT_EQ(connect_error(client.fd), 0);
  Fd server(::accept(listener.fd, nullptr, nullptr));
  ASSERT_GE(server.fd, 0);

  {
    ScopedDrop drop(CF_PROXY_ADDRESS);
    EXPECT_TRUE(is_dropped(CF_PROXY_ADDRESS));
    silently_drop(CF_PROXY_ADDRESS);  // twice: no change, no error

    ASSERT_EQ(::send(client.fd, "a", 1, MSG_NOSIGNAL), 1);
    EXPECT_FALSE(ready(server.fd, POLLIN, 700ms)) << "a packet reached a dropped address";
    // A new connection meets neither an answer nor a reset.
    Fd late(start_connect(bound));
    EXPECT_FALSE(ready(late.fd, POLLOUT, 700ms)) << "connect ended: " << strerror(connect_error(late.fd));
    // The other Cloudflare address is left alone.
    EXPECT_FALSE(is_dropped(WORKER_ADDRESS));
  }

  EXPECT_FALSE(is_dropped(CF_PROXY_ADDRESS));
  // The open connection carries on: TCP's retransmission delivers the byte sent meanwhile.
  ASSERT_TRUE(ready(server.fd, POLLIN, 10s)) << "the open connection did not resume";
  char byte = 0;
  EXPECT_EQ(::recv(server.fd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'a');
  Fd again(start_connect(bound));
  ASSERT_TRUE(ready(again.fd, POLLOUT, 2s));
  EXPECT_EQ(connect_error(again.fd), 0);
}

// A listener on `address`, and its bound address (the port picked by the kernel).
std::pair<int, sockaddr_in> listen_on(const char* address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto bound = ipv4(address, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  ::listen(fd, 8);
  socklen_t size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  return {fd, bound};
}

sockaddr_in local_address(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  return a;
}

TEST(SilentDrop, ANetworkChangeLosesTheOldConnectionsAndKeepsNewOnesWorking) {
  auto [listener_fd, bound] = listen_on(GATEWAY_ADDRESS);
  Fd listener(listener_fd);
  Fd old_client(start_connect(bound));
  ASSERT_TRUE(ready(old_client.fd, POLLOUT, 2s));
  Fd old_server(::accept(listener.fd, nullptr, nullptr));

  change_network();
  Fd new_client(start_connect(bound));
  ASSERT_TRUE(ready(new_client.fd, POLLOUT, 2s)) << "a new connection found no way after the change";
  ASSERT_EQ(connect_error(new_client.fd), 0);
  Fd new_server(::accept(listener.fd, nullptr, nullptr));
  EXPECT_NE(local_address(new_client.fd).sin_addr.s_addr, local_address(old_client.fd).sin_addr.s_addr);
  ASSERT_EQ(::send(old_client.fd, "o", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(::send(new_client.fd, "n", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(ready(new_server.fd, POLLIN, 2s));
  EXPECT_FALSE(ready(old_server.fd, POLLIN, 700ms)) << "a connection of the old network still carries packets";

  // Back on the first network: its connection carries on, the other one is the old one now.
  change_network();
  EXPECT_TRUE(ready(old_server.fd, POLLIN, 10s)) << "the first network's connection did not resume";
  char byte = 0;
  ASSERT_EQ(::recv(new_server.fd, &byte, 1, 0), 1);
  ASSERT_EQ(::send(new_client.fd, "m", 1, MSG_NOSIGNAL), 1);
  EXPECT_FALSE(ready(new_server.fd, POLLIN, 700ms));
}

TEST(SilentDrop, RefusesAddressesItCannotDrop) {
  for (const char* address : {"127.0.0.1", "::1", "kws2.web.telegram.org", ""})
    EXPECT_THROW(silently_drop(address), std::invalid_argument) << address;
}

}  // namespace
}  // namespace corvane::testing
