#include "core/fd/dirs.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"
#include "support/redis_server.h"

namespace qz::fd {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits of st_mode and keeps the permissions along with the setuid,
  // setgid and sticky bits.
  return st.st_mode & 07777;
}

// Gives each test its own directory and deletes the whole tree at the end, also after a failed
// assertion.
class MkdirAllTest : public ::testing::Test {
 protected:
  MkdirAllTest() : dir_(testing::TempDir("qz-mkdirall-")) {}
  ~MkdirAllTest() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST(DirOfTest, IsTheDirectoryPart) {
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {{"/a/b/c", "/a/b"}, {"a/b", "a"}, {"a//b", "a"},
                        {"b", "."},         {"/b", "/"},  {"//b", "/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirOf(c.path), c.want);
  }
}

// Every directory MkdirAll makes has the mode the umask rule gives; the parents too.
TEST_F(MkdirAllTest, NewDirectoriesFollowTheUmaskRule) {
  struct Case {
    mode_t umask;
    Umask rule;
    mode_t want;
  };
  // With kNarrows the umask is taken off the requested mode: 0755 without 027 is 0750. With
  // kIgnored the result stays 0755 even under 077.
  const Case cases[] = {
      {0, Umask::kNarrows, 0755},   {022, Umask::kNarrows, 0755}, {077, Umask::kNarrows, 0700},
      {027, Umask::kNarrows, 0750}, {0, Umask::kIgnored, 0755},   {077, Umask::kIgnored, 0755},
  };
  // Each case needs a fresh top directory, since an existing one would keep the mode of an earlier
  // case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "umask " << c.umask << " rule " << static_cast<int>(c.rule));
    const std::string top = dir_ + "/" + std::to_string(n++);
    {
      testing::ScopedUmask mask(c.umask);
      ASSERT_TRUE(MkdirAll(top + "/b/c", 0755, c.rule));
    }
    for (const std::string& d : {top, top + "/b", top + "/b/c"}) {
      SCOPED_TRACE(d);
      EXPECT_EQ(modeOf(d), c.want);
    }
  }
}

TEST_F(MkdirAllTest, ExistingDirectoriesAreFineAndKeepTheirMode) {
  ASSERT_EQ(::mkdir((dir_ + "/a").c_str(), 0700), 0);
  EXPECT_TRUE(MkdirAll(dir_ + "/a", 0755, Umask::kIgnored));
  EXPECT_TRUE(MkdirAll(dir_ + "/a/", 0755, Umask::kIgnored));
  EXPECT_TRUE(MkdirAll(dir_ + "/a/b", 0755, Umask::kIgnored));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(dir_ + "/a/b"), 0755u);
}

// A file in the way of the directory or of one of its parents: the error names that file.
TEST_F(MkdirAllTest, AFileInTheWayIsNamed) {
  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  for (const std::string& d : {file, file + "/a", file + "/a/b"}) {
    SCOPED_TRACE(d);
    auto r = MkdirAll(d, 0755, Umask::kNarrows);
    ASSERT_FALSE(r);
    // The error names the file that blocks the path, not the path asked for. ENOTDIR is expected
    // even when the file is the last component, where a plain mkdir would fail with EEXIST.
    EXPECT_EQ(r.error().path, file);
    EXPECT_EQ(r.error().err, ENOTDIR);
    EXPECT_EQ(r.error().Message(), "mkdir " + file + ": not a directory");
  }
  auto empty = MkdirAll("", 0755, Umask::kNarrows);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().err, EINVAL);
}

// Any other failure of mkdir reads with the system's text and names the directory.
TEST_F(MkdirAllTest, AFailedMkdirIsReportedWithTheSystemsText) {
  // 300 bytes exceed the 255 that common Linux file systems allow for one name, so creating this
  // parent fails before "b" is tried.
  const std::string tooLong = dir_ + "/" + std::string(300, 'n');
  auto r = MkdirAll(tooLong + "/b", 0755, Umask::kNarrows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, tooLong);
  EXPECT_EQ(r.error().err, ENAMETOOLONG);
  EXPECT_EQ(r.error().Message(), "mkdir " + tooLong + ": File name too long");
}

// The advice for a directory a user may not write names the directory, its owner and mode, and
// the command that hands it to that user (by number when the user has no name).
TEST_F(MkdirAllTest, UnwritableDirTextNamesTheOwnerTheModeAndTheFix) {
  constexpr uid_t kNobody = 54321;
  if (::getpwuid(kNobody) != nullptr || ::getgrgid(kNobody) != nullptr) {
    GTEST_SKIP() << "uid or gid 54321 has a name on this machine";
  }
  const std::string d = dir_ + "/ipc";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0751), 0);
  const passwd* me = ::getpwuid(::getuid());
  const group* mine = ::getgrgid(::getgid());
  ASSERT_NE(me, nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(UnwritableDirText(d, kNobody, kNobody),
            d + " is owned by " + me->pw_name + ":" + mine->gr_name +
                " with mode 0751, and user 54321 may not write to it; as root, run: chown -R "
                "54321:54321 " +
                d);
}

TEST_F(MkdirAllTest, UnwritableDirAdviceOnlyForADirectoryTheProcessMayNotWrite) {
  EXPECT_EQ(UnwritableDirAdvice(dir_), std::nullopt);
  EXPECT_EQ(UnwritableDirAdvice(dir_ + "/missing"), std::nullopt);
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may write to any directory";
  }
  const std::string d = dir_ + "/locked";
  ASSERT_EQ(::mkdir(d.c_str(), 0555), 0);
  EXPECT_EQ(UnwritableDirAdvice(d), UnwritableDirText(d, ::geteuid(), ::getegid()));
  ::chmod(d.c_str(), 0755);
}

}  // namespace
}  // namespace qz::fd
