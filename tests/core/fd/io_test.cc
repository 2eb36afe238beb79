#include "core/fd/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include "core/fd/unique_fd.h"

namespace qz::fd {
namespace {

TEST(ErrnoTextTest, IsTheSystemsTextForTheValue) {
  struct Case {
    int err;
    std::string want;
  };
  const Case cases[] = {{ENOENT, "No such file or directory"},
                        {ENOTDIR, "Not a directory"},
                        {EACCES, "Permission denied"},
                        {9999, "Unknown error 9999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.want);
  }
}

// The texts the agent's messages and events carry, README's among them, made the one way.
TEST(ErrorTextTest, IsOpPathAndReason) {
  struct Case {
    std::string op, path;
    int err;
    std::string want;
  };
  const Case cases[] = {
      {"open", "/run/qz/qz-redis-metrics.lock", EACCES,
       "open /run/qz/qz-redis-metrics.lock: Permission denied"},
      {"stat", "\"/var/qz/faults/a.fault\"", ENOENT,
       "stat \"/var/qz/faults/a.fault\": No such file or directory"},
      {"rename", "a.tmp a.fault", EXDEV, "rename a.tmp a.fault: Invalid cross-device link"},
      {"readdirent", "/tmp/x", EIO, "readdirent /tmp/x: Input/output error"},
      {"lock", "/run/qz/x.lock", ENOLCK, "lock /run/qz/x.lock: No locks available"},
      // Without a path: the operation alone.
      {"accept", "", EMFILE, "accept: Too many open files"},
      {"memfd_create", "", ENOSYS, "memfd_create: Function not implemented"},
      {"read inotify events", "", EBADF, "read inotify events: Bad file descriptor"},
      {"write", "", EPIPE, "write: Broken pipe"},
      // A value the system has no name for still reads as the system says it.
      {"close", "/tmp/f", 9999, "close /tmp/f: Unknown error 9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ErrorText(c.op, c.path, c.err), c.want);
  }
}

// More than a pipe holds at once: the writer is held up until the reader drains the pipe, and
// every byte arrives once, in order.
TEST(WriteAllTest, WritesEverythingAcrossShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  ASSERT_GT(::fcntl(w.Get(), F_SETPIPE_SZ, 4096), 0);
  std::string data;
  for (int i = 0; i < 100'000; ++i) {
    data.push_back(static_cast<char>('a' + i % 26));
  }
  std::string got;
  std::thread reader([&got, fd = r.Get()] {
    char buf[1000];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
    }
  });
  const auto written = WriteAll(w.Get(), data);
  w.Reset();
  reader.join();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, data.size());
  EXPECT_EQ(got, data);
}

TEST(WriteAllTest, ReportsTheErrnoOfTheFailedWrite) {
  EXPECT_EQ(WriteAll(-1, "x"), std::unexpected(EBADF));

  // A pipe nobody reads any more: EPIPE, with SIGPIPE ignored for the test.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd w(fds[1]);
  ::close(fds[0]);
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  const auto written = WriteAll(w.Get(), "x");
  std::signal(SIGPIPE, old);
  EXPECT_EQ(written, std::unexpected(EPIPE));

  EXPECT_EQ(WriteAll(w.Get(), ""), 0u);  // nothing to write is not a write
}

// A pipe fed in small pieces by a writer that then closes it: the reader goes on across short
// reads, stops at the end, and never takes more than the bound and one byte.
TEST(ReadUpToTest, ReadsToTheEndOrOneBytePastTheBound) {
  struct Case {
    size_t size, max, want;
  };
  const Case cases[] = {{0, 10, 0},   {9, 10, 9},       {10, 10, 10},
                        {11, 10, 11}, {50'000, 10, 11}, {50'000, 60'000, 50'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, at most " << c.max);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]);
    std::thread writer([w = UniqueFd(fds[1]), size = c.size]() mutable {
      const std::string piece(7, 'x');
      for (size_t done = 0; done < size; done += piece.size()) {
        // The reader may stop before the end (a file larger than it takes); the rest is lost.
        if (!WriteAll(w.Get(),
                      std::string_view(piece).substr(0, std::min(piece.size(), size - done)))) {
          return;
        }
      }
    });
    const auto old = std::signal(SIGPIPE, SIG_IGN);
    const auto got = ReadUpTo(r.Get(), c.max);
    r.Reset();
    writer.join();
    std::signal(SIGPIPE, old);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), c.want);
  }
  EXPECT_EQ(ReadUpTo(-1, 10), std::unexpected(EBADF));
}

}  // namespace
}  // namespace qz::fd
