#include "base/net.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace corvane {
namespace {

struct Progress {
  bool cancelled = false;
  bool ended = false;
};

// Waits for a long time; once cancelled, takes one more step on the loop before it ends, as a
// task that closes its sockets after a cancellation does.
asio::awaitable<void> long_wait(Progress& progress) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(use_tuple);
  progress.cancelled = ec == asio::error::operation_aborted;
  co_await asio::this_coro::reset_cancellation_state();
  timer.expires_after(1ms);
  co_await timer.async_wait(use_tuple);
  progress.ended = true;
}

TEST(TaskGroupTest, CancelAllThenWaitEmptyReturnsOnceEveryTaskHasEnded) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  std::array<Progress, 3> progress;
  for (auto& p : progress) group.spawn(long_wait(p));
  io.poll();
  EXPECT_EQ(group.size(), 3u);

  bool waited = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        group.cancel_all();
        co_await group.wait_empty();
        waited = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(waited);
  EXPECT_EQ(group.size(), 0u);
  for (const auto& p : progress) EXPECT_TRUE(p.cancelled && p.ended);
}

TEST(TaskGroupTest, DestroyedGroupCancelsItsTasksWhichEndWithoutIt) {
  asio::io_context io;
  Progress progress;
  {
    TaskGroup group(io.get_executor());
    group.spawn(long_wait(progress));
    io.poll();
    ASSERT_FALSE(progress.cancelled);
  }
  // The task finishes after the group is gone; its completion must find its record alive.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(progress.cancelled) << "the group's end cancels the task";
  EXPECT_TRUE(progress.ended);
  EXPECT_TRUE(io.stopped()) << "nothing of the group is left on the loop";
}

int int_option(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(socket.native_handle(), level, name, &value, &size) != 0) return -1;
  return value;
}

// A connection on loopback, as a dialled upstream or an accepted client would be.
struct LoopbackPair {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket dialled{io};
  tcp::socket accepted{io};
  LoopbackPair() {
    dialled.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
  }
};

TEST(SocketOptionsTest, UpstreamEndsADeadPathWithinHalfAMinute) {
  LoopbackPair pair;
  set_upstream_sock_opts(pair.dialled, 256 * 1024);
  EXPECT_EQ(int_option(pair.dialled, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(pair.dialled, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(pair.dialled, IPPROTO_TCP, TCP_USER_TIMEOUT), 25000);
  const int idle = int_option(pair.dialled, IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = int_option(pair.dialled, IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = int_option(pair.dialled, IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(idle, 0);
  EXPECT_GT(interval, 0);
  EXPECT_LE(idle + interval * probes, 25) << "an idle connection to a dead peer is found out as soon";
}

// Fixed buffers turn off the kernel's autotuning: upstream sockets keep the kernel's unless the
// user asked for more than the default, while the client's socket always takes the set size.
TEST(SocketOptionsTest, UpstreamBuffersStayWithTheKernelUpToTheDefaultClientsTakeTheSize) {
  LoopbackPair untouched;
  const int kernel_rcv = int_option(untouched.dialled, SOL_SOCKET, SO_RCVBUF);
  const int kernel_snd = int_option(untouched.dialled, SOL_SOCKET, SO_SNDBUF);
  struct Case {
    int buffer_size;
    bool upstream;
    bool kernel_sizes;
  };
  for (const Case c : {Case{4 * 1024, true, true}, Case{256 * 1024, true, true}, Case{4096 * 1024, true, false},
                       Case{256 * 1024, false, false}, Case{4 * 1024, false, false}}) {
    LoopbackPair pair;
    LoopbackPair fixed;
    fixed.accepted.set_option(asio::socket_base::receive_buffer_size(c.buffer_size));
    fixed.accepted.set_option(asio::socket_base::send_buffer_size(c.buffer_size));
    if (c.upstream) {
      set_upstream_sock_opts(pair.dialled, c.buffer_size);
    } else {
      set_sock_opts(pair.accepted, c.buffer_size);
    }
    tcp::socket& socket = c.upstream ? pair.dialled : pair.accepted;
    const int want_rcv = c.kernel_sizes ? kernel_rcv : int_option(fixed.accepted, SOL_SOCKET, SO_RCVBUF);
    const int want_snd = c.kernel_sizes ? kernel_snd : int_option(fixed.accepted, SOL_SOCKET, SO_SNDBUF);
    EXPECT_EQ(int_option(socket, SOL_SOCKET, SO_RCVBUF), want_rcv)
        << (c.upstream ? "upstream" : "client") << " at " << c.buffer_size << " bytes";
    EXPECT_EQ(int_option(socket, SOL_SOCKET, SO_SNDBUF), want_snd)
        << (c.upstream ? "upstream" : "client") << " at " << c.buffer_size << " bytes";
  }
}

}  // namespace
}  // namespace corvane
