/*
 * Runs the logger under concurrent writers and feeds whole streams through WriteStream, then
 * checks what reached the destination. The first test writes to a rotating file from several
 * threads while another thread flips the level, then reads back every file in the directory. The
 * stream tests use a file, a pipe or a directory as the source and wait on the returned future
 * before they look at the recorded lines, because the copy runs alongside the caller.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "log/log.h"
#include "log/recording_destination.h"

namespace qz::log {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Messages;
using testing::ScopedRecording;

std::string Pid() { return fmt::format("pid[{}] ", ::getpid()); }

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer; afterwards tmpl
    // holds the real name.
    std::string tmpl = (fs::temp_directory_path() / "log_concurrency_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a stream copy of `content` (through a file) and returns once it has ended.
void CopyStream(LogLevel level, const std::string& content, const std::string& label) {
  TempDir dir;
  const std::string path = (dir.Path() / "stream").string();
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // open below.
  std::ofstream(path, std::ios::binary) << content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed ASSERT leaves only this helper; the calling test goes on to its own comparisons.
  ASSERT_GE(fd, 0);
  Result<std::future<void>> done = WriteStream(level, fd, label);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  done->wait();
}

TEST(LogConcurrencyTest, LinesOfManyTasksNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  TempDir dir;
  const std::string path = (dir.Path() / "agent.log").string();
  ScopedRecording restore(4);
  // Small enough that the file rotates several times while the tasks write.
  ASSERT_TRUE(UseLogfile(path, logfile::Options{.MaxSize = 100000, .MaxBackups = 0}));

  std::atomic<bool> stop{false};
  std::thread levels([&stop] {
    // Switching source locations on and off while lines are written.
    for (int i = 0; !stop.load(); ++i) {
      // Both settings let INFO through and print the pid, so only the source location comes and
      // goes.
      SetLevel(i % 2 == 0 ? 7 : 4);
    }
  });
  std::vector<std::thread> writers;
  const std::string padding(120, 'x');
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the thread runs; padding can be a reference
    // since it outlives the joins.
    writers.emplace_back([t, &padding] {
      for (int n = 0; n < kLines; ++n) {
        Printf("t{} n{} {}", t, n, padding);
      }
    });
  }
  for (std::thread& w : writers) {
    w.join();
  }
  // Stopped only after the writers are joined, so the level keeps flipping for as long as lines
  // are written.
  stop = true;
  levels.join();
  SetLevel(4);
  // Closes the file.
  SetDestination(FdDestination(STDERR_FILENO));

  // Used with FullMatch, so a line holding pieces of two messages fails. The source part is
  // optional because the level flips.
  const RE2 shape(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (?:log_concurrency_test\.cc:\d+: )?\[INFO\] pid\[\d+\] )"
      R"(t(\d+) n(\d+) x{120})");
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir.Path())) {
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      int t = 0;
      int n = 0;
      ASSERT_TRUE(RE2::FullMatch(line, shape, &t, &n)) << line;
      EXPECT_TRUE(seen.emplace(t, n).second) << line;
    }
  }
  // 8 * 1000 = 8000 different pairs, and repeats were caught above. A line lost in a rotation
  // would show here, so MaxBackups = 0 has to keep the rotated files.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  // 8000 lines of more than 120 bytes come to over 960000 bytes, far past MaxSize.
  EXPECT_GT(files, 1);
}

TEST(LogStreamTest, CopiesLinesWithLabelAndLevel) {
  struct Case {
    std::string name;
    std::string content;
    std::string label;
    std::vector<std::string> want;  // messages after "[WARN] pid[N] "
  };
  // A \r is dropped only at the end of a line or of the input; one inside a line stays. A label is
  // followed by two spaces, even on an empty line, and a last line without \n still counts.
  const Case cases[] = {
      {"line ends",
       "one\r\ntwo\n\nmid\rdle\nlast\r",
       "(stdout)",
       {"(stdout)  one\n", "(stdout)  two\n", "(stdout)  \n", "(stdout)  mid\rdle\n",
        "(stdout)  last\n"}},
      {"no label", "a\nb", "", {"a\n", "b\n"}},
      {"empty input", "", "(stderr)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRecording rec(4);
    CopyStream(LogLevel::WARN, c.content, c.label);
    std::vector<std::string> want;
    for (const std::string& w : c.want) {
      want.push_back("[WARN] " + Pid() + w);
    }
    EXPECT_THAT(Messages(rec), ElementsAreArray(want));
  }
}

TEST(LogStreamTest, BelowThresholdReadsEverythingAndWritesNothing) {
  // WARN is level 3, so a threshold of 2 keeps it out.
  ScopedRecording rec(2);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Result<std::future<void>> done = WriteStream(LogLevel::WARN, fds[0], "(stdout)");
  ASSERT_TRUE(done.has_value());
  // Far more than a pipe holds: the writer finishes only if the copy keeps reading.
  const std::string line(1000, 'z');
  for (int i = 0; i < 1000; ++i) {
    // 1001 bytes is below PIPE_BUF on Linux, so a blocking write goes in whole and a short count
    // means failure.
    ASSERT_EQ(::write(fds[1], (line + "\n").data(), line.size() + 1),
              static_cast<ssize_t>(line.size() + 1));
  }
  ::close(fds[1]);  // the source closes: the copy ends quietly
  // Can return only because the write end is closed; otherwise the reader would wait for more
  // input.
  done->wait();
  EXPECT_THAT(rec.Lines(), IsEmpty());
}

TEST(LogStreamTest, OverlongLineIsDroppedAsAnError) {
  ScopedRecording rec(4);
  // The longest accepted line, not counting its \n or \r\n. One byte more gives an error, and
  // copying resumes with the next line.
  const std::string longest(65536, 'a');
  CopyStream(LogLevel::WARN,
             longest + "\n" + longest + "\r\n" + std::string(65537, 'b') + "\nafter\n" +
                 std::string(70000, 'c'),
             "(s)");
  const std::string pid = Pid();
  const std::string tooLong =
      "[ERROR] " + pid + "error in log stream scanner: line longer than 65536 bytes\n";
  EXPECT_THAT(Messages(rec), ElementsAre("[WARN] " + pid + "(s)  " + longest + "\n",
                                         "[WARN] " + pid + "(s)  " + longest + "\n", tooLong,
                                         "[WARN] " + pid + "(s)  after\n", tooLong));
}

TEST(LogStreamTest, GivesUpAfterFiveErrorsInARow) {
  struct Case {
    std::string name;
    int threshold;
    std::function<void()> copy;
    std::string error;
  };
  const Case cases[] = {
      {"read errors", 4,
       [] {
         // A directory can be opened for reading, but read on it fails with EISDIR each time,
         // which gives errors in a row.
         const int fd = ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         Result<std::future<void>> done = WriteStream(LogLevel::WARN, fd, "(d)");
         ASSERT_TRUE(done.has_value());
         done->wait();
       },
       "Is a directory"},
      {"six overlong lines", 4,
       [] {
         // Five scanner errors and a closing message are expected, so the sixth line adds no
         // scanner error and "never" is not copied.
         std::string content;
         for (int i = 0; i < 6; ++i) {
           content += std::string(65537, 'x') + "\n";
         }
         CopyStream(LogLevel::WARN, content + "never\n", "(s)");
       },
       "line longer than 65536 bytes"},
      {"read errors below threshold", 1,
       [] {
         // ERROR is level 2, so nothing is recorded at threshold 1. The copy must still give up,
         // or wait would hang.
         const int fd = ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         Result<std::future<void>> done = WriteStream(LogLevel::WARN, fd, "(d)");
         ASSERT_TRUE(done.has_value());
         done->wait();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRecording rec(c.threshold);
    c.copy();
    std::vector<std::string> want;
    if (!c.error.empty()) {
      for (int i = 0; i < 5; ++i) {
        want.push_back("[ERROR] " + Pid() + "error in log stream scanner: " + c.error + "\n");
      }
      want.push_back("[ERROR] " + Pid() + "too many errors reading stream: " + c.error + "\n");
    }
    EXPECT_THAT(Messages(rec), ElementsAreArray(want));
  }
}

}  // namespace
}  // namespace qz::log
