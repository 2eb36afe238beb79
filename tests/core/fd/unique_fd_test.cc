/*
 * Follows the ends of real pipes through moves, release, reset and close, and asks the kernel
 * whether each descriptor is still open.
 */
#include "core/fd/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace qz::fd {
namespace {

// F_GETFD fails on a closed number. The answer holds only until the number is reused, so no
// descriptor may be opened in between.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnEveryWayOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int r = fds[0];
  const int w = fds[1];
  {
    UniqueFd a(r);
    UniqueFd b(w);
    UniqueFd moved = std::move(b);
    EXPECT_FALSE(b.Valid());
    EXPECT_EQ(moved.Get(), w);
  }
  EXPECT_FALSE(IsOpen(r));
  EXPECT_FALSE(IsOpen(w));
}

TEST(UniqueFdTest, ReleaseAndResetHandOverOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd a(fds[0]);
  const int released = a.Release();
  EXPECT_FALSE(a.Valid());
  EXPECT_TRUE(IsOpen(released));
  a.Reset(fds[1]);
  UniqueFd c(released);
  c = std::move(a);  // closes the read end, takes the write end
  EXPECT_FALSE(IsOpen(released));
  EXPECT_EQ(c.Get(), fds[1]);
  EXPECT_EQ(c.Close(), 0);
  EXPECT_FALSE(IsOpen(fds[1]));
  // Closing an already empty object succeeds and does nothing.
  EXPECT_EQ(c.Close(), 0);
}

}  // namespace
}  // namespace qz::fd
