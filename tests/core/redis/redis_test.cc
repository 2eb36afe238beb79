#include "core/redis/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/chans/chans.h"
#include "core/fd/unique_fd.h"
#include "core/loop/chan.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "support/fake_redis.h"
#include "support/loopback_listener.h"
#include "support/redis_server.h"
#include "support/test_certs.h"
#include "support/test_loop.h"

namespace qz::redis {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The loop every test here runs its tasks on, with its blocking pools.
testing::TestLoop& testLoop() {
  static testing::TestLoop t;
  return t;
}

// Runs one command on the test loop.
Result<Reply> run(Conn& c, std::string_view command,
                  std::initializer_list<std::string_view> args = {}) {
  return testLoop().Run(c.Do(testLoop().Loop(), command, args));
}

Result<std::unique_ptr<Conn>> dial(Target target, DialOptions options = {}) {
  return testLoop().Run(Dial(testLoop().Loop(), testLoop().Local(), std::move(target), options));
}
Result<std::unique_ptr<Conn>> dial(std::string address, DialOptions options = {}) {
  return testLoop().Run(Dial(testLoop().Loop(), testLoop().Local(), std::move(address), options));
}

std::unique_ptr<Pooled> borrow(Pool& pool) {
  return testLoop().Run(pool.Get(testLoop().Loop(), testLoop().Local()));
}

long long clientId(Conn& c) {
  auto r = run(c, "CLIENT", {"ID"});
  EXPECT_TRUE(r.has_value());
  return r ? r->integer : -1;
}

TEST(DialTest, CommandsRepliesAndConversions) {
  testing::RedisServer server;
  auto conn = dial(server.Address());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(String(run(**conn, "PING")), "PONG");
  ASSERT_TRUE(run(**conn, "SET", {"k", std::string_view("v\0w", 3)}).has_value());
  EXPECT_EQ(String(run(**conn, "GET", {"k"})), std::string("v\0w", 3));
  EXPECT_EQ(String(run(**conn, "GET", {"missing"})).error().Message(), "nil returned");

  auto settings = Strings(run(**conn, "CONFIG", {"GET", "maxmemory*"}));
  ASSERT_TRUE(settings.has_value());
  EXPECT_GE(settings->size(), 2u);
  EXPECT_THAT(Strings(run(**conn, "PING")).error().Message(), HasSubstr("unexpected"));

  // An error reply is an error of its own kind and leaves the connection usable.
  auto bad = run(**conn, "NOSUCHCOMMAND");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Kind(), ErrorKind::kServerReply);
  EXPECT_THAT(bad.error().Message(), HasSubstr("unknown command"));
  EXPECT_FALSE((*conn)->Err().has_value());
  EXPECT_EQ(String(run(**conn, "PING")), "PONG");
}

TEST(ReadReplyTest, ReadsOneReplyAsTheWireDoes) {
  auto list = ReadReply(std::string_view("*3\r\n$1\r\na\r\n$-1\r\n:7\r\n+ignored\r\n"));
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->type, Reply::Type::kArray);
  ASSERT_EQ(list->elements.size(), 3u);
  EXPECT_EQ(list->elements[0].str, "a");
  EXPECT_EQ(list->elements[1].type, Reply::Type::kNil);
  EXPECT_EQ(list->elements[2].integer, 7);
  EXPECT_EQ(String(ReadReply(std::string_view("$3\r\na\0b\r\n", 10))), std::string("a\0b", 3));

  auto err = ReadReply("-WRONGPASS invalid username-password pair\r\n");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error(),
            Error("WRONGPASS invalid username-password pair", ErrorKind::kServerReply));

  struct Case {
    const char* name;
    std::string_view bytes;
  };
  const Case broken[] = {{"empty", ""},
                         {"truncated bulk", "$5\r\nab"},
                         {"truncated list", "*2\r\n$1\r\na\r\n"},
                         {"unknown type byte", "?x\r\n"},
                         {"bad length", "$x\r\n"},
                         // Room for the elements a list announces is made before they arrive.
                         {"list too long to make room for", "*383741824\r\n$1\r\na\r\n"}};
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    auto r = ReadReply(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Kind(), ErrorKind::kServerReply);
  }
}

TEST(ReadReplyTest, ListsUpToAMillionElementsAreRead) {
  std::string wire = "*1048576\r\n";
  for (int i = 0; i < 1 << 20; ++i) {
    wire += ":1\r\n";
  }
  auto list = ReadReply(wire);
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->elements.size(), 1u << 20);
  wire.replace(0, 8, "*1048577");
  wire += ":1\r\n";
  EXPECT_EQ(ReadReply(wire).error().Message(),
            "protocol error: reply list of 1048577 elements is longer than 1048576");
}

// A server that answers the first command it reads with `reply` and then keeps quiet.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if (::bind(listener_.Get(), sa, len) != 0 || ::listen(listener_.Get(), 1) != 0 ||
        ::getsockname(listener_.Get(), sa, &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      fd::UniqueFd conn(::accept(listener_.Get(), nullptr, nullptr));
      char buf[256];
      if (conn.Get() >= 0 && ::read(conn.Get(), buf, sizeof buf) > 0) {
        (void)!::write(conn.Get(), reply.data(), reply.size());
      }
      done_.Wait();
    });
  }
  ~CannedServer() {
    ::shutdown(listener_.Get(), SHUT_RDWR);  // wakes an accept that nobody answered
    done_.Close();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  fd::UniqueFd listener_;
  int port_ = 0;
  chans::Signal done_;
  std::thread thread_;
};

TEST(DialTest, ReplyAnnouncingAHugeListBreaksTheConnection) {
  CannedServer server("*383741824\r\n");
  auto conn = dial(server.Address());
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  auto reply = run(**conn, "PING");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().Message(), "read tcp " + server.Address() +
                                         ": reply list of 383741824 elements is longer than "
                                         "1048576");
  EXPECT_TRUE((*conn)->Err().has_value());
}

// A server that announces 2 GB for INFO and trickles them: the reply is refused at its length
// line, the connection closes (the server sees it go), and the pool dials afresh.
TEST(DialTest, ReplyAnnouncingAHugeStringClosesTheConnectionAndThePoolDialsAgain) {
  testing::FakeRedis server;
  server.SetInfo(testing::FakeRedis::Announcing(2'000'000'000, 4096, 10ms));
  int dials = 0;
  Pool pool(
      [&](loop::Loop& l, loop::BlockingPool& blocking) {
        ++dials;
        return Dial(l, blocking, server.Address(), DialOptions{.readTimeout = 5s});
      },
      nullptr);
  {
    auto conn = borrow(pool);
    EXPECT_EQ(String(run(*conn, "PING")), "PONG");
    auto reply = run(*conn, "INFO");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().Message(), "read tcp " + server.Address() +
                                           ": reply string of 2000000000 bytes is longer than "
                                           "8388608");
    EXPECT_EQ(reply.error().Kind(), ErrorKind::kNetwork);
    EXPECT_EQ(conn->Err(), reply.error());
  }
  EXPECT_TRUE(server.AwaitClosedDuringInfo(1, 10s)) << "the connection was kept open";
  EXPECT_EQ(pool.IdleCount(), 0u);

  server.SetInfo({.head = "$5\r\nhello\r\n"});
  auto conn = borrow(pool);
  EXPECT_EQ(String(run(*conn, "INFO")), "hello");
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(server.Connections(), 2u);
}

TEST(DialTest, FailuresCarryTheirKind) {
  const int port = testing::FreePort();
  auto refused = dial("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kNetworkRefused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("connection refused"));

  auto unknown = dial("no-such-host.invalid:6379");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Kind(), ErrorKind::kNetworkDNS);
  EXPECT_THAT(unknown.error().Message(), StartsWith("dial tcp: lookup no-such-host.invalid"));

  for (const char* address : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:99999", "127.0.0.1:x1"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(dial(address).has_value());
  }
}

TEST(DialTest, BrokenConnectionKeepsFailing) {
  testing::RedisServer server;
  auto conn = dial(server.Address());
  ASSERT_TRUE(conn.has_value());
  server.Stop();
  auto r = run(**conn, "PING");
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE((*conn)->Err().has_value());
  EXPECT_EQ(run(**conn, "PING").error(), *(*conn)->Err());
}

class PoolTest : public ::testing::Test {
 protected:
  PoolTest()
      : pool_(
            [this](loop::Loop& l, loop::BlockingPool& blocking) {
              ++dials_;
              return Dial(l, blocking, server_.Address());
            },
            [this](loop::Loop& l, Conn& c, clock::TimePoint) -> loop::Task<std::optional<Error>> {
              ++tests_;
              auto r = co_await c.Do(l, "PING");
              if (!r) {
                co_return r.error();
              }
              co_return std::nullopt;
            },
            PoolOptions{}, fake_) {}

  testing::RedisServer server_;
  clock::FakeClock fake_;
  int dials_ = 0;
  int tests_ = 0;
  Pool pool_;
};

TEST_F(PoolTest, ReusesMostRecentlyReleasedAndKeepsThreeIdle) {
  std::vector<std::unique_ptr<Pooled>> held;
  std::vector<long long> ids;
  for (int i = 0; i < 4; ++i) {
    held.push_back(borrow(pool_));
    ids.push_back(clientId(*held.back()));
  }
  EXPECT_EQ(dials_, 4);
  for (auto& c : held) {
    c->Release();  // ids[0] first ... ids[3] last
  }
  EXPECT_EQ(pool_.IdleCount(), 3u);  // the oldest (ids[0]) was closed
  auto again = borrow(pool_);
  EXPECT_EQ(clientId(*again), ids[3]);
  EXPECT_EQ(tests_, 1);  // borrowing an idle connection tests it with PING
  EXPECT_EQ(dials_, 4);
}

TEST_F(PoolTest, ClosesConnectionsIdleTooLong) {
  long long first = 0;
  {
    auto c = borrow(pool_);
    first = clientId(*c);
  }
  fake_.Advance(241s);
  auto c = borrow(pool_);
  EXPECT_NE(clientId(*c), first);
  EXPECT_EQ(dials_, 2);
  EXPECT_EQ(tests_, 0);
}

TEST_F(PoolTest, FailedConnectionsAreNotReusedAndPoolRecoversAfterRestart) {
  {
    auto c = borrow(pool_);
    ASSERT_TRUE(run(*c, "PING").has_value());
  }
  server_.Stop();
  {
    auto c = borrow(pool_);  // the idle one fails its test; the dial fails too
    auto r = run(*c, "PING");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::kNetworkRefused);
  }
  EXPECT_EQ(pool_.IdleCount(), 0u);
  server_.Start();
  auto c = borrow(pool_);
  EXPECT_EQ(String(run(*c, "PING")), "PONG");
}

TEST_F(PoolTest, ClosedPoolLendsFailingConnection) {
  { auto c = borrow(pool_); }
  pool_.Close();
  EXPECT_EQ(pool_.IdleCount(), 0u);
  auto c = borrow(pool_);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(run(*c, "PING").error().Message(), "get on closed pool");
}

// The borrow test without a command: over a socket pair, where what the peer does has arrived
// by the time its call returns, every outcome; and against a real server on its socket.
TEST(CheckQuietTest, AliveClosedResetAndStrayBytes) {
  struct Case {
    const char* name;
    // What the server's end does to the connection; `client` is the agent's end.
    void (*act)(fd::UniqueFd& server, int client);
    std::optional<Error> want;
  };
  const Case cases[] = {
      {"alive", [](fd::UniqueFd&, int) {}, std::nullopt},
      {"closed", [](fd::UniqueFd& server, int) { server.Reset(); },
       Error("EOF", ErrorKind::kNetwork)},
      // A socket closed with unread bytes resets the connection.
      {"reset",
       [](fd::UniqueFd& server, int client) {
         ASSERT_EQ(::write(client, "x", 1), 1);
         server.Reset();
       },
       Error("read unix pair: connection reset by peer", ErrorKind::kNetwork)},
      {"stray bytes", [](fd::UniqueFd& server, int) { ASSERT_EQ(::write(server.Get(), "+OK\r\n", 5), 5); },
       Error("read unix pair: unexpected bytes from the server", ErrorKind::kNetwork)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    fd::UniqueFd server(fds[1]);
    auto conn = NewConn(SocketStream(fd::UniqueFd(fds[0])), "unix", "pair");
    c.act(server, fds[0]);
    EXPECT_EQ(conn->CheckQuiet(), c.want);
    EXPECT_EQ(conn->Err(), c.want);  // a failed check breaks the connection
  }

  testing::RedisServer redis(testing::RedisServer::Listen::kUnixSocket, {});
  Target target;
  target.kind = Target::Kind::kUnix;
  target.address = redis.SocketPath();
  auto conn = dial(target);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  // No command has run on it, so no loop watches it: the check looks at the socket itself.
  EXPECT_EQ((*conn)->CheckQuiet(), std::nullopt);
  redis.Cli({"CLIENT", "KILL", "TYPE", "normal"});  // every client but redis-cli
  EXPECT_EQ((*conn)->CheckQuiet(), Error("EOF", ErrorKind::kNetwork));
}

std::unique_ptr<loop::Loop> newLoop() {
  auto made = loop::Loop::Create();
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  return std::move(*made);
}

// A connection over a socket pair whose other end, `peer`, the test plays the server with.
struct PairConn {
  explicit PairConn(DialOptions options = {}) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      throw std::runtime_error("socketpair");
    }
    peer = fd::UniqueFd(fds[1]);
    conn = NewConn(SocketStream(fd::UniqueFd(fds[0])), "unix", "pair", options);
  }
  // What the connection has sent so far.
  std::string received() {
    char buf[256];
    const ssize_t n = ::recv(peer.Get(), buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  void answer(std::string_view bytes) {
    ASSERT_EQ(::write(peer.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  fd::UniqueFd peer;
  std::unique_ptr<Conn> conn;
};

loop::Task<Result<Reply>> doOn(loop::Loop& l, Conn& c, std::string command) {
  co_return co_await c.Do(l, command);
}

// On a loop, a command waits for the server without holding up the loop: the loop's timers
// run meanwhile. A reply that arrives in pieces is put together; a server error reply leaves
// the connection usable; a server that stays silent ends the command at the read time-out
// and breaks the connection.
TEST(DoTest, WaitsOnTheLoop) {
  auto l = newLoop();
  PairConn pair(DialOptions{.readTimeout = 300ms});
  int timers = 0;
  l->After(1ms, [&] {
    ++timers;
    EXPECT_EQ(pair.received(), "*1\r\n$4\r\nPING\r\n");
    pair.answer("+PO");
  });
  l->After(2ms, [&] {
    ++timers;
    pair.answer("NG\r\n");
  });
  EXPECT_EQ(String(loop::BlockOn(*l, doOn(*l, *pair.conn, "PING"))), "PONG");
  EXPECT_EQ(timers, 2);

  l->After(1ms, [&] { pair.answer("-ERR unknown command 'NOPE'\r\n"); });
  auto refused = loop::BlockOn(*l, doOn(*l, *pair.conn, "NOPE"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Kind(), ErrorKind::kServerReply);
  EXPECT_EQ(pair.conn->Err(), std::nullopt);

  l->After(1ms, [&] { ++timers; });
  auto silent = loop::BlockOn(*l, doOn(*l, *pair.conn, "PING"));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), Error("read unix pair: i/o timeout", ErrorKind::kTimeout));
  EXPECT_EQ(timers, 3);
  EXPECT_EQ(pair.conn->Err(), silent.error());
}

loop::Task<void> pingAndCount(loop::Loop& l, Conn& c, int* done) {
  co_await c.Do(l, "PING");
  ++*done;
}

loop::Task<void> yieldOnce(loop::Loop& l) { co_await loop::Yield(l); }

// A command whose task is destroyed while it waits for the reply leaves that reply on its way:
// the connection is broken, so the next command cannot take it for its own.
TEST(DoTest, AbandonedCommandBreaksTheConnection) {
  PairConn pair;
  int done = 0;
  {
    auto l = newLoop();
    loop::Spawn(*l, pingAndCount(*l, *pair.conn, &done));
    loop::BlockOn(*l, yieldOnce(*l));  // the spawned command is sent and waits for its reply
  }                                    // the loop goes, and with it the waiting task
  EXPECT_EQ(done, 0);
  EXPECT_EQ(pair.conn->Err(), Error("read unix pair: command abandoned", ErrorKind::kNetwork));
  EXPECT_EQ(pair.received(), "*1\r\n$4\r\nPING\r\n");
  char byte = 0;
  EXPECT_EQ(::recv(pair.peer.Get(), &byte, 1, MSG_DONTWAIT), 0);  // closed by the break
  auto r = run(*pair.conn, "ECHO", {"mine"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read unix pair: command abandoned");
}

loop::Task<void> sleepOn(loop::Loop& l, std::chrono::nanoseconds d) { co_await loop::Sleep(l, d); }

// Runs the loop until the connection is broken, or for `bound` at most.
loop::Task<void> untilBroken(loop::Loop& l, Conn& c, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!c.Err() && std::chrono::steady_clock::now() < end) {
    co_await loop::Sleep(l, 1ms);
  }
}

// The passes the loop makes over a quiet span of its own: a loop woken again and again by a
// descriptor nobody reads makes one a wake-up; one at rest makes a few, whatever the span.
uint64_t passesOverQuietSpan(loop::Loop& l) {
  const uint64_t before = l.Passes();
  loop::BlockOn(l, sleepOn(l, 30ms));
  return l.Passes() - before;
}

// A connection that has run a command on a loop stays watched there: what the server does
// to it between commands is seen by the loop, without a command and without a look at the
// socket by the borrow check, and the connection is broken then with today's texts. Over TCP
// from a raw listener, each way a server ends a connection or talks out of turn; afterwards
// the socket is closed and the loop is at rest.
TEST(IdleOnLoopTest, ServerCloseOrUnaskedBytesAreSeenWithoutACommand) {
  struct Case {
    const char* name;
    void (*act)(fd::UniqueFd& server);
    // The error with "ADDR" for the listener's address; none: the connection stays usable.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"quiet", [](fd::UniqueFd&) {}, std::nullopt},
      {"closed", [](fd::UniqueFd& server) { server.Reset(); }, "EOF"},
      {"reset",
       [](fd::UniqueFd& server) {
         const linger abort{.l_onoff = 1, .l_linger = 0};
         ASSERT_EQ(::setsockopt(server.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
         server.Reset();
       },
       "read tcp ADDR: connection reset by peer"},
      {"bytes nobody asked for",
       [](fd::UniqueFd& server) { ASSERT_EQ(::write(server.Get(), "+OK\r\n", 5), 5); },
       "read tcp ADDR: unexpected bytes from the server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackListener listener;
    const std::string address = "127.0.0.1:" + std::to_string(listener.Port());
    auto l = newLoop();
    auto conn = dial(address);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    fd::UniqueFd server(listener.Accept());
    ASSERT_TRUE(server);
    l->After(1ms, [&] {
      char command[64];
      ASSERT_EQ(::recv(server.Get(), command, sizeof command, 0), 14);  // *1 $4 PING
      ASSERT_EQ(::write(server.Get(), "+PONG\r\n", 7), 7);
    });
    EXPECT_EQ(String(loop::BlockOn(*l, doOn(*l, **conn, "PING"))), "PONG");

    c.act(server);
    std::optional<Error> want;
    if (c.want) {
      std::string text = *c.want;
      if (const size_t at = text.find("ADDR"); at != std::string::npos) {
        text.replace(at, 4, address);
      }
      want = Error(text, ErrorKind::kNetwork);
    }
    loop::BlockOn(*l, untilBroken(*l, **conn, c.want ? 5000ms : 30ms));
    EXPECT_EQ((*conn)->Err(), want) << (*conn)->Err().value_or(Error("none")).Message();
    EXPECT_EQ((*conn)->CheckQuiet(), want);
    if (want && server) {
      // The agent's end is closed (reset, with the unasked bytes unread).
      char byte = 0;
      const ssize_t n = ::recv(server.Get(), &byte, 1, MSG_DONTWAIT);
      EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n;
    }
    EXPECT_LT(passesOverQuietSpan(*l), 10u);
  }
}

// Against a real server: CLIENT KILL of a connection that is back in its pool is seen by the
// loop, so that the borrow check refuses it without a command and the pool dials anew.
TEST(IdleOnLoopTest, ClientKillOfAnIdleConnectionIsSeenByTheLoop) {
  testing::RedisServer server;
  auto l = newLoop();
  loop::BlockingPool blocking(1);
  int dials = 0;
  Conn* last = nullptr;  // the connection dialled last, while the pool keeps it
  Pool pool(
      [&](loop::Loop& lp, loop::BlockingPool& b) -> loop::Task<Result<std::unique_ptr<Conn>>> {
        ++dials;
        auto conn = co_await Dial(lp, b, server.Address());
        last = conn ? conn->get() : nullptr;
        co_return conn;
      },
      [](loop::Loop&, Conn& c, clock::TimePoint) -> loop::Task<std::optional<Error>> {
        co_return c.CheckQuiet();
      });
  auto conn = loop::BlockOn(*l, pool.Get(*l, blocking));
  auto id = loop::BlockOn(*l, conn->Do(*l, "CLIENT", {"ID"}));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  conn.reset();  // back in the pool, still watched by the loop
  ASSERT_EQ(pool.IdleCount(), 1u);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Err(), std::nullopt);

  server.Cli({"CLIENT", "KILL", "ID", std::to_string(id->integer)});
  loop::BlockOn(*l, untilBroken(*l, *last, 5000ms));
  EXPECT_EQ(last->Err(), Error("EOF", ErrorKind::kNetwork));

  auto again = loop::BlockOn(*l, pool.Get(*l, blocking));
  EXPECT_EQ(dials, 2);  // the killed one failed its check, which made no command
  EXPECT_EQ(String(loop::BlockOn(*l, again->Do(*l, "PING"))), "PONG");
  EXPECT_LT(passesOverQuietSpan(*l), 10u);
}

// A stream that counts what the connection asks of it.
class CountingStream : public Stream {
 public:
  struct Counts {
    int reads = 0;
    int emptyReads = 0;  // reads that found nothing and said to wait
    int quiets = 0;
  };
  CountingStream(std::unique_ptr<Stream> inner, Counts* counts)
      : inner_(std::move(inner)), counts_(counts) {}
  int Fd() const override { return inner_->Fd(); }
  Io Read(char* buf, size_t len) override {
    Io io = inner_->Read(buf, len);
    ++counts_->reads;
    if (io.bytes == 0 && !io.err) {
      ++counts_->emptyReads;
    }
    return io;
  }
  Io Write(const char* buf, size_t len) override { return inner_->Write(buf, len); }
  std::optional<Error> Quiet() override {
    ++counts_->quiets;
    return inner_->Quiet();
  }
  bool Buffered() const override { return inner_->Buffered(); }

 private:
  std::unique_ptr<Stream> inner_;
  Counts* counts_;
};

// A tick's exchange at rest, as the agent makes it: the borrow check of a connection used a
// moment ago, then INFO. After the connection's first command on the loop none of it changes
// the loop's watches (no epoll_ctl), the borrow check does not look at the socket, and no read
// finds nothing: the reply is read once the loop says it has come, until it is whole. A reply
// larger than a read still arrives whole.
TEST(IdleOnLoopTest, ATickCostsNoEpollCtlNoBorrowLookAndNoEmptyRead) {
  for (const auto listen : {testing::RedisServer::Listen::kTcp,
                            testing::RedisServer::Listen::kUnixSocket}) {
    const bool tcp = listen == testing::RedisServer::Listen::kTcp;
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    testing::RedisServer server(listen, {});
    Target target;
    target.kind = tcp ? Target::Kind::kTcp : Target::Kind::kUnix;
    target.address = tcp ? server.Address() : server.SocketPath();
    auto stream = testLoop().Run(DialStream(testLoop().Loop(), testLoop().Local(), target,
                                            std::chrono::steady_clock::now() + 5s));
    ASSERT_TRUE(stream.has_value()) << stream.error().Message();
    CountingStream::Counts counts;
    auto conn = NewConn(std::make_unique<CountingStream>(std::move(*stream), &counts),
                        Network(target), target.address);
    auto l = newLoop();
    EXPECT_EQ(String(loop::BlockOn(*l, doOn(*l, *conn, "PING"))), "PONG");
    const uint64_t watchChanges = l->WatchChanges();
    const CountingStream::Counts first = counts;
    for (int tick = 0; tick < 5; ++tick) {
      EXPECT_EQ(conn->CheckQuiet(), std::nullopt);
      auto info = String(loop::BlockOn(*l, doOn(*l, *conn, "INFO")));
      ASSERT_TRUE(info.has_value()) << info.error().Message();
      EXPECT_THAT(*info, HasSubstr("redis_version:"));
    }
    EXPECT_EQ(l->WatchChanges(), watchChanges);
    EXPECT_EQ(counts.quiets, 0);
    EXPECT_EQ(counts.emptyReads, 0);
    EXPECT_GE(counts.reads - first.reads, 5);

    const std::string big(200'000, 'v');
    ASSERT_TRUE(loop::BlockOn(*l, conn->Do(*l, "SET", {"big", big})).has_value());
    EXPECT_EQ(String(loop::BlockOn(*l, conn->Do(*l, "GET", {"big"}))), big);
    EXPECT_EQ(l->WatchChanges(), watchChanges);
    EXPECT_EQ(conn->Err(), std::nullopt);
  }
}

// A TLS 1.3 server on one connection, doing what a real one does when it likes: answers the
// first command with +PONG, then, when told, sends a new session ticket and nothing else; then
// answers the second command. Its session tickets go out only when it is told.
class TicketServer {
 public:
  explicit TicketServer(const testing::TestCerts& certs) : ctx_(SSL_CTX_new(TLS_server_method())) {
    if (ctx_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx_, certs.Path("server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.Path("server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("ticket server: certificates");
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx_, 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~TicketServer() {
    listener_.Wake();
    sendTicket_.Close();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  TicketServer(const TicketServer&) = delete;
  TicketServer& operator=(const TicketServer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }
  // SendTicket has the ticket sent, and returns once it is.
  void SendTicket() {
    sendTicket_.Close();
    ticketSent_.Wait();
  }

 private:
  void serve() {
    fd::UniqueFd sock(listener_.Accept());
    if (!sock) {
      return;
    }
    const int on = 1;  // the ticket goes out at once, not once the reply is acknowledged
    (void)::setsockopt(sock.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, sock.Get());
    char buf[256];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0 &&
        SSL_write(ssl, "+PONG\r\n", 7) == 7) {
      sendTicket_.Wait();
      if (SSL_new_session_ticket(ssl) == 1 && SSL_do_handshake(ssl) == 1) {
        ticketSent_.Close();
        if (SSL_read(ssl, buf, sizeof buf) > 0) {
          (void)SSL_write(ssl, "+PONG\r\n", 7);
        }
      }
    }
    ticketSent_.Close();
    SSL_free(ssl);
  }

  SSL_CTX* ctx_;
  testing::LoopbackListener listener_;
  chans::Signal sendTicket_;
  chans::Signal ticketSent_;
  std::thread thread_;
};

// A session ticket that comes while the connection is idle on the loop is taken by TLS: the
// connection stays usable, and the loop, told once of the readable socket, is at rest again
// (a level-triggered watch nobody read would wake it at every pass).
TEST(IdleOnLoopTest, ASessionTicketWhileIdleLeavesTheLoopAtRest) {
  testing::TestCerts certs;
  TicketServer server(certs);
  TlsOptions options;
  options.caFile = certs.Path("ca.pem");
  auto config = LoadTls(options);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  Target target;
  target.kind = Target::Kind::kTls;
  target.address = server.Address();
  target.tls = *config;
  auto stream = testLoop().Run(DialStream(testLoop().Loop(), testLoop().Local(), target,
                                          std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  CountingStream::Counts counts;
  auto conn = NewConn(std::make_unique<CountingStream>(std::move(*stream), &counts), "tls",
                      target.address);
  auto l = newLoop();
  EXPECT_EQ(String(loop::BlockOn(*l, doOn(*l, *conn, "PING"))), "PONG");

  server.SendTicket();
  // The loop is told of the readable socket once the ticket has come, and deals with it then.
  auto untilLooked = [&]() -> loop::Task<void> {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (counts.quiets == 0 && std::chrono::steady_clock::now() < end) {
      co_await loop::Sleep(*l, 1ms);
    }
  };
  loop::BlockOn(*l, untilLooked());
  EXPECT_EQ(counts.quiets, 1);
  EXPECT_LT(passesOverQuietSpan(*l), 10u);
  EXPECT_EQ(counts.quiets, 1);  // and is not told again
  EXPECT_EQ(conn->Err(), std::nullopt);
  EXPECT_EQ(conn->CheckQuiet(), std::nullopt);
  EXPECT_EQ(String(loop::BlockOn(*l, doOn(*l, *conn, "PING"))), "PONG");
  EXPECT_LT(passesOverQuietSpan(*l), 10u);
}

// Bytes that break the protocol break a connection on the loop as they do elsewhere, and the
// watch of its socket goes with it; a reply too big to take does the same.
TEST(DoTest, ProtocolErrorsBreakTheConnectionAndEndItsWatch) {
  const std::string_view replies[] = {"?what\r\n", "*2000000\r\n"};
  for (const std::string_view bad : replies) {
    SCOPED_TRACE(bad);
    auto l = newLoop();
    PairConn pair;
    l->After(1ms, [&] { pair.answer(bad); });
    const uint64_t before = l->WatchChanges();
    auto r = loop::BlockOn(*l, doOn(*l, *pair.conn, "PING"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Kind(), ErrorKind::kNetwork);
    EXPECT_THAT(r.error().Message(), StartsWith("read unix pair: "));
    EXPECT_EQ(pair.conn->Err(), r.error());
    EXPECT_EQ(l->WatchChanges(), before + 2);  // watched for the command, then no more
    EXPECT_EQ(pair.received(), "*1\r\n$4\r\nPING\r\n");
    char byte = 0;
    EXPECT_EQ(::recv(pair.peer.Get(), &byte, 1, MSG_DONTWAIT), 0);  // closed
  }
}

// Get lends the most recently released connection once it passes the borrow test, which waits
// on the loop, else a new connection; a failing one when dialling fails or the pool is closed.
TEST(PoolOnLoopTest, BorrowsTestedOrNewConnections) {
  testing::RedisServer server;
  int dials = 0;
  int tests = 0;
  auto l = newLoop();
  loop::BlockingPool blocking(1);
  const DialFunc dialServer = [&](loop::Loop& lp, loop::BlockingPool& b) {
    ++dials;
    return Dial(lp, b, server.Address());
  };
  const TestFunc ping = [&](loop::Loop& lp, Conn& c,
                            clock::TimePoint) -> loop::Task<std::optional<Error>> {
    ++tests;
    auto r = co_await c.Do(lp, "PING");
    co_return r ? std::nullopt : std::optional<Error>(r.error());
  };
  Pool pool(dialServer, ping);

  const auto get = [&]() -> std::unique_ptr<Pooled> {
    return loop::BlockOn(*l, pool.Get(*l, blocking));
  };
  const auto id = [&](Conn& c) -> long long {
    auto r = loop::BlockOn(*l, c.Do(*l, "CLIENT", {"ID"}));
    return r ? r->integer : -1;
  };
  auto first = get();
  const long long firstId = id(*first);
  first.reset();
  auto again = get();
  EXPECT_EQ(id(*again), firstId);
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(tests, 1);

  again.reset();
  server.Stop();
  auto failed = get();  // the idle one fails its test; the dial fails too
  auto r = loop::BlockOn(*l, failed->Do(*l, "PING"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), ErrorKind::kNetworkRefused);
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(pool.IdleCount(), 0u);

  pool.Close();
  auto closed = get();
  EXPECT_EQ(loop::BlockOn(*l, closed->Do(*l, "PING")).error().Message(), "get on closed pool");
}

}  // namespace
}  // namespace qz::redis
