// The test support's child process: it must hold nothing of the test's own, or a listener the
// test closed would go on accepting in the child.
#include "support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace corvane::testing {
namespace {

TEST(ChildProcess, HoldsNoDescriptorOfItsParentButItsStandardThree) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // inheritable, as a socket Asio opened is
  ChildProcess child("sleep", {"5"});
  ::close(fds[1]);
  // With the write end closed here, only a child that kept a copy holds the read end open.
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1) << "the child kept the parent's descriptor";
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace corvane::testing
