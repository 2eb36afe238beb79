#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/redis_server.h"

namespace qz::sys::locking {
namespace {

class LockingTest : public ::testing::Test {
 protected:
  LockingTest() : dir_(testing::TempDir("qz-locking-")) {}
  ~LockingTest() override { std::filesystem::remove_all(dir_); }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Every directory made for the lock is rwxr-xr-x whatever a permissive umask would allow; a
// stricter umask still takes its bits away. The lock file is readable by owner and group.
TEST_F(LockingTest, MissingDirectoriesAreMadeOwnerWritableOnly) {
  struct Case {
    mode_t umask;
    mode_t dirMode;
    mode_t fileMode;
  };
  const Case cases[] = {{0, 0755, 0440}, {002, 0755, 0440}, {022, 0755, 0440}, {077, 0700, 0400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    const std::string top = dir_ + "/u" + std::to_string(c.umask);
    const std::string lockDir = top + "/run/lock";
    {
      testing::ScopedUmask mask(c.umask);
      ASSERT_TRUE(LockProcess(lockDir, "qz-redis-metrics_1234").has_value());
    }
    for (const std::string& d : {top, top + "/run", lockDir}) {
      SCOPED_TRACE(d);
      EXPECT_EQ(modeOf(d), c.dirMode);
    }
    EXPECT_EQ(modeOf(lockDir + "/qz-redis-metrics_1234"), c.fileMode);
  }
}

TEST_F(LockingTest, ExistingDirectoryKeepsItsMode) {
  ASSERT_EQ(::mkdir((dir_ + "/lock").c_str(), 0700), 0);
  ASSERT_TRUE(LockProcess(dir_ + "/lock", "qz-redis-metrics_1").has_value());
  EXPECT_EQ(modeOf(dir_ + "/lock"), 0700u);
}

// The lock is held on its own open file: a second attempt, even from the same process, fails
// and leaves the first lock in place.
TEST_F(LockingTest, SecondLockOnTheSameNameFails) {
  ASSERT_TRUE(LockProcess(dir_, "qz-redis-metrics_7").has_value());
  auto second = LockProcess(dir_, "qz-redis-metrics_7");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "Cannot lock file");
  EXPECT_TRUE(HeldElsewhere(second.error()));
  EXPECT_FALSE(LockProcess(dir_, "qz-redis-metrics_7").has_value());
  EXPECT_TRUE(LockProcess(dir_, "qz-redis-metrics_8").has_value());
}

// A lock that cannot be opened is not held by anyone: the error names the path and the
// reason.
TEST_F(LockingTest, LockThatCannotBeOpenedIsNotHeldElsewhere) {
  ASSERT_EQ(::mkdir((dir_ + "/qz-redis-metrics_3").c_str(), 0700), 0);
  auto locked = LockProcess(dir_, "qz-redis-metrics_3");
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().Message(), "open " + dir_ + "/qz-redis-metrics_3: Is a directory");
  EXPECT_FALSE(HeldElsewhere(locked.error()));
}

TEST(LockingDeathTest, DirectoryThatCannotBeMadeIsFatal) {
  const std::string dir = testing::TempDir("qz-locking-file-");
  const std::string file = dir + "/plain";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  EXPECT_EXIT((void)LockProcess(file + "/lock", "qz-redis-metrics_1"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(/.*/plain/lock\\): Not a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qz::sys::locking
