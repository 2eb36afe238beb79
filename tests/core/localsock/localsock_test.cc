// The local-socket package on real Unix sockets in a temporary directory: addresses, the path
// rule, what a server does with whatever it finds at its path, the mode of its socket, its
// removal, dialling and the peer check.
#include "core/localsock/localsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/fd/io.h"
#include "support/files.h"
#include "support/redis_server.h"

namespace qz::localsock {
namespace {

using Clock = std::chrono::steady_clock;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Whether a dial to path reaches a server, which then accepts it on l.
bool servedBy(const Listener& l, const std::string& path) {
  const auto addr = Address(path);
  if (!addr) {
    return false;
  }
  auto c = Dial(*addr, Clock::now());
  if (!c) {
    return false;
  }
  fd::UniqueFd accepted(::accept4(l.Fd(), nullptr, nullptr, SOCK_CLOEXEC));
  return accepted.Valid();
}

class LocalSockTest : public ::testing::Test {
 protected:
  LocalSockTest() : dir_(testing::TempDir("qz-localsock-")) {}
  ~LocalSockTest() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return dir_ + "/srv_1"; }

  std::string dir_;
};

TEST(AddressTest, HoldsThePathWholeOrFails) {
  struct Case {
    std::string name;
    std::string path;
    std::string wantError;  // empty: the address holds the path
  };
  const std::string longest(kMaxPathBytes, 'p');
  const Case cases[] = {
      {"relative", "ipc/a_1", ""},
      {"absolute", "/run/orvasta/status/a_1", ""},
      {"longest that fits", longest, ""},
      {"one byte more", longest + "p", "socket path too long: " + longest + "p"},
      {"empty", "", "socket path is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto addr = Address(c.path);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(addr);
      EXPECT_EQ(addr.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(addr);
    EXPECT_EQ(addr->sun_family, AF_UNIX);
    EXPECT_EQ(std::string(addr->sun_path), c.path);  // NUL-terminated, nothing cut
  }
}

// One rule for every kind of socket under a run directory, the empty run directory included.
TEST(SocketPathTest, JoinsRunDirectoryKindAndName) {
  struct Case {
    std::string_view runDir, kind, want;
  };
  const Case cases[] = {
      {"/var/run/orvasta", "ipc", "/var/run/orvasta/ipc/a_7"},
      {"/var/run/orvasta/", "status", "/var/run/orvasta/status/a_7"},
      {"/var/run/orvasta//", "ipc", "/var/run/orvasta/ipc/a_7"},
      {"run", "status", "run/status/a_7"},
      {"/", "ipc", "/ipc/a_7"},
      {"//", "status", "/status/a_7"},
      {"", "ipc", "ipc/a_7"},
      {"", "status", "status/a_7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.runDir) + " " + std::string(c.kind));
    EXPECT_EQ(SocketPath(c.runDir, c.kind, "a_7"), c.want);
  }
}

// The socket has the asked mode whatever the umask, and it never appears at its path with
// another one: the path's only event is the rename of the finished socket onto it, no
// creation there and no change of mode there.
TEST_F(LocalSockTest, SocketAppearsAtItsPathWithItsModeOnly) {
  const mode_t modes[] = {0600, 0700, 0660};
  testing::ScopedUmask noUmask(0);
  for (const mode_t mode : modes) {
    SCOPED_TRACE(mode);
    fd::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.Get(), dir_.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO),
              0);
    auto l = Listener::Listen(path(), {.mode = mode});
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_TRUE(S_ISSOCK(statOf(path()).st_mode));
    EXPECT_EQ(statOf(path()).st_mode & 0777, mode);
    EXPECT_FALSE(std::filesystem::exists(path() + ".new"));

    std::vector<uint32_t> atPath;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch.Get(), buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len > 0 && std::string(e->name) == "srv_1") {
          atPath.push_back(e->mask);
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    EXPECT_EQ(atPath, std::vector<uint32_t>{IN_MOVED_TO});
    l->Close();
  }
}

TEST_F(LocalSockTest, ReplacesTheSocketOfADeadServer) {
  ASSERT_TRUE(testing::LeaveDeadSocket(path()));
  ASSERT_TRUE(testing::LeaveDeadSocket(path() + ".new"));  // a start that died half-way
  const ino_t stale = statOf(path()).st_ino;
  auto l = Listener::Listen(path());
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_NE(statOf(path()).st_ino, stale);
  EXPECT_TRUE(servedBy(*l, path()));
  EXPECT_FALSE(std::filesystem::exists(path() + ".new"));
}

TEST_F(LocalSockTest, LeavesALiveServerAndOtherFilesAlone) {
  {
    auto first = Listener::Listen(path());
    ASSERT_TRUE(first);
    const ino_t ino = statOf(path()).st_ino;
    auto second = Listener::Listen(path(), {.what = "status socket"});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              "status socket " + path() + ": another process answers on it");
    EXPECT_EQ(statOf(path()).st_ino, ino);
    EXPECT_TRUE(servedBy(*first, path()));
  }
  {
    // A server so busy that its backlog is full still answers.
    auto busy = Listener::Listen(path(), {.backlog = 0});
    ASSERT_TRUE(busy);
    const auto addr = Address(path());
    std::vector<fd::UniqueFd> waiting;
    for (int i = 0; i < 64; ++i) {
      fd::UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      const int rc = ::connect(c.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
      if (rc != 0) {
        ASSERT_EQ(errno, EAGAIN);
        break;
      }
      waiting.push_back(std::move(c));
    }
    EXPECT_TRUE(Answers(*addr));
    auto second = Listener::Listen(path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              "listen unix " + path() + ": another process answers on it");
  }
  struct Case {
    std::string name;
    std::string inTheWay;  // "file" or "dir", at the path or at the temporary name
    std::string at;
    std::string want;
  };
  const Case cases[] = {
      {"file at the path", "file", path(),
       "listen unix " + path() + ": a file that is not a socket is in the way"},
      {"directory at the path", "dir", path(),
       "listen unix " + path() + ": a file that is not a socket is in the way"},
      {"file at the temporary name", "file", path() + ".new",
       "listen unix " + path() + ": cannot clear " + path() + ".new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.inTheWay == "file") {
      std::ofstream(c.at) << "keep me";
    } else {
      std::filesystem::create_directory(c.at);
    }
    auto l = Listener::Listen(path());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.want);
    if (c.inTheWay == "file") {
      std::ifstream in(c.at);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(c.at));
    }
    std::filesystem::remove(c.at);
  }
}

TEST_F(LocalSockTest, PathsThatCannotBeTakenAreReported) {
  struct Case {
    std::string name, path, want;
  };
  // The temporary name must fit as well.
  const std::string longest = dir_ + "/" + std::string(kMaxServerPathBytes - dir_.size() - 1, 'p');
  const Case cases[] = {
      {"empty", "", "listen unix path is empty"},
      {"too long for the temporary name", longest + "p",
       "listen unix path too long: " + longest + "p"},
      {"no such directory", dir_ + "/none/srv",
       "listen unix " + dir_ + "/none/srv.new: bind: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Listener::Listen(c.path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), c.want);
  }
  ASSERT_EQ(longest.size(), kMaxServerPathBytes);
  EXPECT_TRUE(Listener::Listen(longest));
}

// A listener takes its socket off the path when it is done, unless the path holds another
// socket by then; the descriptor itself stays usable until Close.
TEST_F(LocalSockTest, RemovesItsOwnSocketOnly) {
  {
    auto l = Listener::Listen(path());
    ASSERT_TRUE(l);
    l->Remove();
    EXPECT_FALSE(std::filesystem::exists(path()));
    l->Remove();  // again: nothing
    EXPECT_GE(l->Fd(), 0);
  }
  {
    auto l = Listener::Listen(path());
    ASSERT_TRUE(l);
    Listener moved = std::move(*l);  // the moved-from value removes nothing
    l = Listener::Listen(dir_ + "/other");
    ASSERT_TRUE(l);
    EXPECT_TRUE(std::filesystem::is_socket(path()));
    moved.Close();
    EXPECT_FALSE(std::filesystem::exists(path()));
  }
  {
    // Another process renamed its own socket onto the path: it stays.
    auto l = Listener::Listen(path());
    ASSERT_TRUE(l);
    auto other = Listener::Listen(dir_ + "/other2");
    ASSERT_TRUE(other);
    ASSERT_EQ(::rename((dir_ + "/other2").c_str(), path().c_str()), 0);
    const ino_t theirs = statOf(path()).st_ino;
    l->Close();
    ASSERT_TRUE(std::filesystem::is_socket(path()));
    EXPECT_EQ(statOf(path()).st_ino, theirs);
  }
}

TEST_F(LocalSockTest, DialReportsWhyItCouldNotConnect) {
  ASSERT_TRUE(testing::LeaveDeadSocket(dir_ + "/dead"));
  std::ofstream(dir_ + "/plain") << "x";
  struct Case {
    std::string name, path;
    int err;
  };
  const Case cases[] = {
      {"nobody listens", dir_ + "/dead", ECONNREFUSED},
      {"no socket", dir_ + "/none", ENOENT},
      {"not a socket", dir_ + "/plain", ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto addr = Address(c.path);
    ASSERT_TRUE(addr);
    const auto s = Dial(*addr, Clock::now() + std::chrono::hours(1));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().op, "connect");
    EXPECT_EQ(s.error().err, c.err);
    EXPECT_FALSE(Answers(*addr));
  }
}

TEST_F(LocalSockTest, DialGivesABlockingSocketOrTimesOutOnAFullBacklog) {
  auto l = Listener::Listen(path(), {.backlog = 0});
  ASSERT_TRUE(l);
  const auto addr = Address(path());
  std::vector<fd::UniqueFd> dialled;
  for (int i = 0; i < 64; ++i) {
    // A deadline already passed: one attempt only.
    auto s = Dial(*addr, Clock::now());
    if (!s) {
      EXPECT_EQ(s.error().op, "connect");
      EXPECT_EQ(s.error().err, EAGAIN);
      break;
    }
    EXPECT_EQ(::fcntl(s->Get(), F_GETFL) & O_NONBLOCK, 0);
    dialled.push_back(std::move(*s));
  }
  ASSERT_FALSE(dialled.empty());
  ASSERT_LT(dialled.size(), 64u);
}

TEST(PeerCredentialsTest, NamesThePeerOfAConnectedSocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fd::UniqueFd a(fds[0]);
  fd::UniqueFd b(fds[1]);
  const auto cred = PeerCredentials(a.Get());
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, ::geteuid());
  EXPECT_EQ(cred->gid, ::getegid());
  EXPECT_TRUE(Trusted(*cred));

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  fd::UniqueFd r(p[0]);
  fd::UniqueFd w(p[1]);
  const auto none = PeerCredentials(r.Get());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), fd::ErrnoText(ENOTSOCK));
}

TEST(PeerCredentialsTest, TrustsRootAndTheOwnUserOnly) {
  const uid_t self = ::geteuid();
  struct Case {
    uid_t uid;
    bool want;
  };
  const Case cases[] = {{0, true}, {self, true}, {self + 1, self + 1 == 0}, {65534, self == 65534}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(Trusted(ucred{.pid = 1, .uid = c.uid, .gid = 0}), c.want);
  }
}

// A client that runs as another user is seen as that user, and not trusted.
TEST_F(LocalSockTest, PeerOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client as another user";
  }
  auto l = Listener::Listen(path(), {.mode = 0666});
  ASSERT_TRUE(l);
  ::chmod(dir_.c_str(), 0755);
  const auto addr = Address(path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    auto s = Dial(*addr, Clock::now() + std::chrono::seconds(10));
    char c = 0;
    // Holds the connection until the server has looked at it and closed it.
    ::_exit(s && ::read(s->Get(), &c, 1) == 0 ? 0 : 2);
  }
  fd::UniqueFd accepted(::accept4(l->Fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  const auto cred = PeerCredentials(accepted.Get());
  accepted.Reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->uid, 65534u);
  EXPECT_EQ(cred->pid, child);
  EXPECT_FALSE(Trusted(*cred));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qz::localsock
