// The status endpoint on a real Unix socket in a temporary directory: requests and replies,
// clients that send nothing or far too much, bounded concurrency, peers of another user,
// and what it does with whatever it finds at its path.
#include "agents/board/endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agents/board/board.h"
#include "core/clock/clock.h"
#include "log/recording_destination.h"
#include "support/loop_thread.h"
#include "support/redis_server.h"
#include "support/secrets.h"

namespace qz::board {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// A connected client socket, or an invalid one.
fd::UniqueFd connectTo(const std::string& path) {
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = addressOf(path);
  if (::connect(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fd::UniqueFd();
  }
  return s;
}

// Reads to the end of the stream; nothing when no end came within the limit.
std::optional<std::string> readAll(int fd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return out;  // end of stream, or a reset after the reply
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends a request (shutting down the sending side afterwards when asked) and reads the reply.
std::optional<std::string> ask(const std::string& path, std::string_view request = "status\n",
                               bool shutdownWrite = false) {
  fd::UniqueFd s = connectTo(path);
  if (!s) {
    return std::nullopt;
  }
  if (!request.empty() && ::send(s.Get(), request.data(), request.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(request.size())) {
    return std::nullopt;
  }
  if (shutdownWrite) {
    ::shutdown(s.Get(), SHUT_WR);
  }
  return readAll(s.Get());
}

// The endpoint serves on a loop that a thread of the fixture runs, as the agent's does.
class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() : dir_(testing::TempDir("qz-status-endpoint-")) {}
  ~EndpointTest() override { std::filesystem::remove_all(dir_); }

  std::string path() const { return SocketPath(dir_ + "/run", "qz-redis-metrics", 77); }

  std::unique_ptr<Endpoint> start(EndpointOptions options = {}) {
    if (options.path.empty()) {
      options.path = path();
    }
    auto e = Endpoint::Start(loop_.Loop(), std::move(options), [this] {
      ++replies_;
      return std::string(R"({"version":"1.2.3"})");
    });
    if (!e) {
      ADD_FAILURE() << e.error().Message();
      return nullptr;
    }
    return std::move(*e);
  }

  std::string dir_;
  std::atomic<int> replies_{0};
  testing::LoopThread loop_;
};

TEST(SocketPathTest, LivesUnderTheRunDirectory) {
  struct Case {
    std::string_view runDir, want;
  };
  const Case cases[] = {
      {"/var/run/orvasta", "/var/run/orvasta/status/qz-redis-metrics_77"},
      {"/var/run/orvasta//", "/var/run/orvasta/status/qz-redis-metrics_77"},
      {"run", "run/status/qz-redis-metrics_77"},
      {"/", "/status/qz-redis-metrics_77"},
      {"", "status/qz-redis-metrics_77"},  // relative, as the sniffer's ipc/ path is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runDir);
    EXPECT_EQ(SocketPath(c.runDir, "qz-redis-metrics", 77), c.want);
  }
}

TEST_F(EndpointTest, AnswersWithOwnerOnlySocketAndRemovesItOnStop) {
  auto e = start();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Path(), dir_ + "/run/status/qz-redis-metrics_77");

  struct stat st {};
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/run/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(path() + ".new"));

  EXPECT_EQ(ask(path()), "{\"version\":\"1.2.3\"}\n");
  e->Stop();
  EXPECT_FALSE(std::filesystem::exists(path()));
  e->Stop();  // a second stop does nothing
}

TEST_F(EndpointTest, AnswersOnlyTheStatusRequest) {
  auto e = start();
  ASSERT_TRUE(e);
  struct Case {
    std::string name;
    std::string request;
    bool shutdownWrite;
    std::string want;
  };
  const std::string answer = "{\"version\":\"1.2.3\"}\n";
  const Case cases[] = {
      {"line", "status\n", false, answer},
      {"line with carriage return", "status\r\n", false, answer},
      {"no line feed, then end of stream", "status", true, answer},
      {"other word", "stats\n", false, "{\"error\":\"unknown request\"}\n"},
      {"status with more", "status all\n", false, "{\"error\":\"unknown request\"}\n"},
      {"nothing, then end of stream", "", true, "{\"error\":\"unknown request\"}\n"},
      {"long line", std::string(kMaxRequestBytes + 1, 'x'), false,
       "{\"error\":\"request too long\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(path(), c.request, c.shutdownWrite), c.want);
  }
  EXPECT_EQ(replies_.load(), 3);
}

TEST_F(EndpointTest, SilentAndFloodingClientsDoNotHoldBackTheNextOne) {
  // Deadlines far longer than the test: the next client must be answered while the others are
  // still connected, not after they ran out of time.
  auto e = start({.readTimeout = 10min, .writeTimeout = 10min});
  ASSERT_TRUE(e);
  fd::UniqueFd silent = connectTo(path());
  ASSERT_TRUE(silent);
  fd::UniqueFd flooding = connectTo(path());
  ASSERT_TRUE(flooding);
  std::thread flood([fd = flooding.Get()] {
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i) {  // 1 MiB
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
        break;
      }
    }
  });
  EXPECT_EQ(ask(path()), "{\"version\":\"1.2.3\"}\n");
  flood.join();
  // The flooding client was told off and closed; the silent one is still waiting.
  auto told = readAll(flooding.Get());
  ASSERT_TRUE(told);
  EXPECT_THAT(*told, ::testing::AnyOf("", "{\"error\":\"request too long\"}\n"));
  EXPECT_EQ(ask(path()), "{\"version\":\"1.2.3\"}\n");
  // Stopping does not wait for the silent client's deadline.
  e->Stop();
  EXPECT_EQ(readAll(silent.Get()), "");
}

TEST_F(EndpointTest, SilentClientsBeyondTheLimitDelayButDoNotStarveTheNextOne) {
  auto e = start({.readTimeout = 200ms});
  ASSERT_TRUE(e);
  std::vector<fd::UniqueFd> silent;
  for (size_t i = 0; i < kMaxConnections + 2; ++i) {
    silent.push_back(connectTo(path()));
    ASSERT_TRUE(silent.back());
  }
  EXPECT_EQ(ask(path()), "{\"version\":\"1.2.3\"}\n");
  for (fd::UniqueFd& s : silent) {
    EXPECT_EQ(readAll(s.Get()), "");  // closed at its deadline, unanswered
  }
  EXPECT_EQ(replies_.load(), 1);
}

// Lets a user other than root reach the socket at all, so that only the peer check stands in
// its way.
void openToOthers(const std::string& dir, const std::string& socketPath) {
  for (const std::string& p : {dir, dir + "/run", dir + "/run/status"}) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod(socketPath.c_str(), 0666);
}

// Asks as the user "nobody" (uid 65534) from a child process. Its exit status: 0 answered,
// 1 closed unanswered, 2 could not connect, 3 could not switch, 4 no reply within 10 s.
int askAsNobody(const std::string& socketPath) {
  const pid_t child = ::fork();
  if (child < 0) {
    return -1;
  }
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    fd::UniqueFd s = connectTo(socketPath);
    if (!s) {
      ::_exit(2);
    }
    (void)::send(s.Get(), "status\n", 7, MSG_NOSIGNAL);
    char c = 0;
    pollfd p{s.Get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) {
      ::_exit(4);
    }
    ::_exit(::recv(s.Get(), &c, 1, 0) > 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// The refusal lines among the captured ones.
std::vector<std::string> refusalLines(log::testing::ScopedRecording& captured) {
  std::vector<std::string> found;
  for (const std::string& l : captured.Lines()) {
    if (l.find("refused a client running as uid 65534") != std::string::npos) {
      found.push_back(l);
    }
  }
  return found;
}

TEST_F(EndpointTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client as another user";
  }
  auto e = start();
  ASSERT_TRUE(e);
  openToOthers(dir_, path());

  log::testing::ScopedRecording captured;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(askAsNobody(path()), 1);
  }
  // Both refusals happened within a minute: one line.
  EXPECT_EQ(refusalLines(captured).size(), 1u);
  EXPECT_EQ(replies_.load(), 0);
  EXPECT_EQ(ask(path()), "{\"version\":\"1.2.3\"}\n");  // root still is
}

// Refusals are logged at most once a minute of the monotonic time, each line counting the
// refusals since the one before.
TEST_F(EndpointTest, RefusalLinesComeAtMostOnceAMinute) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client as another user";
  }
  clock::FakeClock clk;
  auto e = start({.clk = &clk});
  ASSERT_TRUE(e);
  openToOthers(dir_, path());

  log::testing::ScopedRecording captured;
  EXPECT_EQ(askAsNobody(path()), 1);
  EXPECT_EQ(askAsNobody(path()), 1);
  clk.Advance(std::chrono::seconds(59));
  clk.Step(std::chrono::hours(1));  // the wall clock does not count
  EXPECT_EQ(askAsNobody(path()), 1);
  EXPECT_EQ(refusalLines(captured).size(), 1u);
  clk.Advance(std::chrono::seconds(1));
  EXPECT_EQ(askAsNobody(path()), 1);
  const auto lines = refusalLines(captured);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("; 1 refused since the last such line"));
  EXPECT_THAT(lines[1], HasSubstr("; 3 refused since the last such line"));
}

TEST_F(EndpointTest, ReplacesTheSocketOfADeadAgent) {
  std::filesystem::create_directories(dir_ + "/run/status");
  {
    fd::UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    const sockaddr_un addr = addressOf(path());
    ASSERT_EQ(::bind(dead.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(std::filesystem::is_socket(path()));
  auto e = start();
  ASSERT_TRUE(e);
  EXPECT_EQ(ask(path()), "{\"version\":\"1.2.3\"}\n");
}

TEST_F(EndpointTest, LeavesAliveSocketsAndOtherFilesAlone) {
  std::filesystem::create_directories(dir_ + "/run/status");
  {
    std::ofstream(path()) << "keep me";
    auto e = Endpoint::Start(loop_.Loop(), {.path = path()}, [] { return std::string("{}"); });
    ASSERT_FALSE(e);
    EXPECT_THAT(e.error().Message(), HasSubstr("not a socket"));
    std::ifstream in(path());
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep me");
    std::filesystem::remove(path());
  }
  {
    auto first = start();
    ASSERT_TRUE(first);
    auto second = Endpoint::Start(loop_.Loop(), {.path = path()}, [] { return std::string("{}"); });
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().Message(), HasSubstr("another process answers"));
    EXPECT_EQ(ask(path()), "{\"version\":\"1.2.3\"}\n");  // the first one still serves
  }
  {
    std::filesystem::create_directories(path());
    auto e = Endpoint::Start(loop_.Loop(), {.path = path()}, [] { return std::string("{}"); });
    ASSERT_FALSE(e);
    EXPECT_TRUE(std::filesystem::is_directory(path()));
  }
}

TEST_F(EndpointTest, ReportsARunDirectoryThatCannotBeMade) {
  std::ofstream(dir_ + "/run") << "a file where the run directory should be";
  auto e = Endpoint::Start(loop_.Loop(), {.path = path()}, [] { return std::string("{}"); });
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().Message(), HasSubstr("not a directory"));
}

TEST_F(EndpointTest, ReplacesAnOversizedReplyWithAnError) {
  auto e = Endpoint::Start(loop_.Loop(), {.path = path()},
                           [] { return std::string(kMaxReplyBytes + 1, 'x'); });
  ASSERT_TRUE(e);
  EXPECT_EQ(ask(path()), "{\"error\":\"reply too large\"}\n");
}

TEST_F(EndpointTest, BoardReplyShowsNoSecret) {
  Board board;
  board.SetIdentity("1.7.199", 77);
  board.AddSecret("tok-SECRET-123");
  board.RecordConnectError(":****@127.0.0.1:6379/ with redis.Error: ERR pw-S3cret");
  board.SetRedisEndpoint(":****@127.0.0.1:6379/");
  board.AddSecret("pw-S3cret");
  board.RecordApiError("GET /hosts/77/credentials: bad token tok-SECRET-123 for pw-S3cret");
  auto e = Endpoint::Start(loop_.Loop(), {.path = path()},
                           [&board] { return ToJson(board.Snap()).dump(); });
  ASSERT_TRUE(e);
  auto reply = ask(path());
  ASSERT_TRUE(reply);
  const auto j = nlohmann::json::parse(*reply);
  EXPECT_THAT(j["redis_endpoint"].get<std::string>(), HasSubstr("****@127.0.0.1:6379"));
  EXPECT_EQ(j["last_connect_error"]["text"], ":****@127.0.0.1:6379/ with redis.Error: ERR ****");
  EXPECT_EQ(j["last_api_error"]["text"], "GET /hosts/77/credentials: bad token **** for ****");
  testing::ExpectNoSecrets("the status reply", *reply, {"tok-SECRET-123", "pw-S3cret"});
}

}  // namespace
}  // namespace qz::board
