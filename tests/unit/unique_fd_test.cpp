#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesWhatItHoldsOnceWhetherMovedResetOrDestroyed) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  {
    UniqueFd read_end(ends[0]);
    UniqueFd moved(std::move(read_end));
    EXPECT_FALSE(read_end);
    EXPECT_EQ(moved.get(), ends[0]);

    UniqueFd write_end(ends[1]);
    write_end.reset(write_end.get());
    EXPECT_TRUE(is_open(ends[1])) << "holding the same descriptor again keeps it open";
    write_end = std::move(moved);
    EXPECT_FALSE(is_open(ends[1])) << "the descriptor held before the assignment is closed";
    EXPECT_TRUE(is_open(ends[0]));
  }
  EXPECT_FALSE(is_open(ends[0]));
}

}  // namespace
}  // namespace corvane
