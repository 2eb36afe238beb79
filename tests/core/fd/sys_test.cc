// The system-call wrappers against real files and sockets: each gives its value, or the
// errno of the failure that the caller turns into a message.
#include "core/fd/sys.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fd/io.h"
#include "support/redis_server.h"

namespace qz::fd {
namespace {

using ::testing::ElementsAre;

class SysTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }
  const std::string dir_ = testing::TempDir("qz-fd-sys-");
};

TEST_F(SysTest, FilesGiveTheirValueOrTheErrno) {
  const std::string path = dir_ + "/f";
  auto f = Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(WriteAll(f->Get(), "hello"));
  auto st = Fstat(f->Get());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 5);
  char buf[16];
  auto n = Pread(f->Get(), buf, 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ello");
  EXPECT_EQ(Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600).error(), EEXIST);

  EXPECT_TRUE(Stat(path));
  EXPECT_TRUE(AccessEffective(path, R_OK));
  ASSERT_TRUE(Rename(path, path + "2"));
  EXPECT_EQ(Stat(path).error(), ENOENT);
  EXPECT_EQ(Lstat(path).error(), ENOENT);
  EXPECT_EQ(AccessEffective(path, R_OK).error(), ENOENT);
  EXPECT_EQ(Rename(path, path + "3").error(), ENOENT);
  ASSERT_TRUE(Unlink(path + "2"));
  EXPECT_EQ(Unlink(path + "2").error(), ENOENT);

  ASSERT_EQ(::mkdir((dir_ + "/d").c_str(), 0700), 0);
  EXPECT_EQ(Unlink(dir_ + "/d").error(), EISDIR);
  EXPECT_TRUE(Rmdir(dir_ + "/d"));
  EXPECT_EQ(Rmdir(dir_ + "/d").error(), ENOENT);
}

TEST_F(SysTest, LstatSeesTheLinkItself) {
  ASSERT_EQ(::symlink("nowhere", (dir_ + "/link").c_str()), 0);
  auto st = Lstat(dir_ + "/link");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_EQ(Stat(dir_ + "/link").error(), ENOENT);
}

TEST_F(SysTest, DirListsEveryEntry) {
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(Open(dir_ + "/" + name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  auto d = Dir::Open(dir_);
  ASSERT_TRUE(d);
  std::vector<std::string> names;
  for (;;) {
    auto next = d->Next();
    ASSERT_TRUE(next);
    if (!*next) {
      break;
    }
    names.push_back(**next);
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".", "..", "a", "b"));
  EXPECT_EQ(Dir::Open(dir_ + "/missing").error(), ENOENT);
  EXPECT_EQ(Dir::Open(dir_ + "/a").error(), ENOTDIR);
}

TEST_F(SysTest, FlockIsHeldAgainstAnotherOpenFile) {
  const std::string path = dir_ + "/lock";
  auto first = Open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  auto second = Open(path, O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(Flock(first->Get(), LOCK_EX | LOCK_NB));
  EXPECT_EQ(Flock(second->Get(), LOCK_EX | LOCK_NB).error(), EWOULDBLOCK);
  EXPECT_EQ(Flock(-1, LOCK_EX | LOCK_NB).error(), EBADF);
}

TEST_F(SysTest, MemfdHoldsWhatIsWrittenToIt) {
  auto f = MemfdCreate("qz-test", MFD_CLOEXEC);
  ASSERT_TRUE(f);
  ASSERT_TRUE(WriteAll(f->Get(), "profile"));
  char buf[16];
  auto n = Pread(f->Get(), buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "profile");
  EXPECT_EQ(*Pread(f->Get(), buf, 7), 0u);
}

TEST_F(SysTest, SocketsConnectAcceptAndCarryBytes) {
  const std::string path = dir_ + "/s";
  auto listener = Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_TRUE(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  ASSERT_EQ(::bind(listener->Get(), sa, sizeof addr), 0);
  ASSERT_EQ(::listen(listener->Get(), 4), 0);
  EXPECT_EQ(Accept(listener->Get(), SOCK_CLOEXEC).error(), EAGAIN);

  auto client = Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Connect(client->Get(), sa, sizeof addr));
  ASSERT_TRUE(SetBlocking(client->Get(), true));
  EXPECT_EQ(::fcntl(client->Get(), F_GETFL) & O_NONBLOCK, 0);
  auto server = Accept(listener->Get(), SOCK_CLOEXEC);
  ASSERT_TRUE(server);

  const std::string ping = "ping";
  auto sent = Send(client->Get(), ping, MSG_NOSIGNAL);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 4u);
  char buf[16];
  auto got = Recv(server->Get(), buf, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "ping");

  // A shut-down peer reads as the end, and writing to it is EPIPE, not SIGPIPE.
  ASSERT_TRUE(Shutdown(server->Get(), SHUT_RDWR));
  EXPECT_EQ(*Recv(client->Get(), buf, 0), 0u);
  server->Reset();
  EXPECT_EQ(Send(client->Get(), ping, MSG_NOSIGNAL).error(), EPIPE);

  // Nobody listens at a removed path.
  listener->Reset();
  ASSERT_TRUE(Unlink(path));
  auto late = Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_TRUE(late);
  EXPECT_EQ(Connect(late->Get(), sa, sizeof addr).error(), ENOENT);
  EXPECT_EQ(Shutdown(-1, SHUT_RDWR).error(), EBADF);
  EXPECT_EQ(SetBlocking(-1, true).error(), EBADF);
}

}  // namespace
}  // namespace qz::fd
