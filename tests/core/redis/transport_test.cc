// The three ways into a real redis-server (TCP is covered by redis_test.cc): a Unix socket and
// TLS, with the server's certificate and name always verified, and the ways a candidate can
// be wrong, each a one-line error within the time-outs.
#include "core/redis/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/fd/unique_fd.h"
#include "core/loop/group.h"
#include "core/redis/redis.h"
#include "support/loopback_listener.h"
#include "support/redis_server.h"
#include "support/test_certs.h"
#include "support/test_loop.h"

namespace qz::redis {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Short time-outs: a case that waited for one would show as an error, not as a hang.
const DialOptions kQuick{.connectTimeout = 5s, .readTimeout = 5s, .writeTimeout = 5s};

// Arguments come in the order CA, certificate, key, server name, so a test that needs a later one
// fills the places before it. Whatever is omitted leaves its field empty, and the tests below use
// that to build incomplete sets on purpose, such as a certificate without its key.
TlsOptions files(std::string ca, std::string cert = "", std::string key = "",
                 std::string serverName = "") {
  TlsOptions o;
  o.caFile = std::move(ca);
  o.certFile = std::move(cert);
  o.keyFile = std::move(key);
  o.serverName = std::move(serverName);
  return o;
}

// Throws instead of returning an error because it is called inside table initialisers, and gtest's
// ASSERT macros work only in functions that return void. The exception ends the test, so files
// that fail to load cannot pass for the handshake failure that a case expects.
Target tlsTarget(const std::string& address, const TlsOptions& options) {
  auto config = LoadTls(options);
  if (!config) {
    throw std::runtime_error(config.error().Message());
  }
  Target t;
  t.kind = Target::Kind::kTls;
  t.address = address;
  t.tls = *config;
  return t;
}

testing::TestLoop& testLoop() {
  static testing::TestLoop t;
  return t;
}

Result<std::unique_ptr<Conn>> dial(Target target, DialOptions options = kQuick) {
  return testLoop().Run(Dial(testLoop().Loop(), testLoop().Local(), std::move(target), options));
}

Result<Reply> run(Conn& c, std::string_view command,
                  std::initializer_list<std::string_view> args = {}) {
  return testLoop().Run(c.Do(testLoop().Loop(), command, args));
}

// The first failure of a dial and a PING: the dial's, else the command's.
std::string firstFailure(const Target& target) {
  auto conn = dial(target);
  if (!conn) {
    return conn.error().Message();
  }
  auto reply = run(**conn, "PING");
  return reply ? std::string("no failure") : reply.error().Message();
}

TEST(UnixSocketTest, CommandsOverTheSocketAndItsFailures) {
  testing::RedisServer server(testing::RedisServer::Listen::kUnixSocket, {});
  Target target;
  target.kind = Target::Kind::kUnix;
  target.address = server.SocketPath();
  EXPECT_EQ(Describe(target), "unix:" + server.SocketPath());
  auto conn = dial(target);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  EXPECT_EQ(String(run(**conn, "PING")), "PONG");
  EXPECT_THAT(String(run(**conn, "INFO", {"server"})).value_or(""), HasSubstr("redis_version"));

  const std::string dir = testing::TempDir("qz-unix-");
  const std::string file = dir + "/regular";
  std::ofstream(file) << "not a socket\n";
  struct Case {
    std::string path;
    std::string error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {file, "dial unix " + file + ": not a socket", ErrorKind::kNetwork},
      {dir + "/missing.sock", "dial unix " + dir + "/missing.sock: connect: no such file or directory",
       ErrorKind::kNetwork},
      {std::string(200, 'x'), "dial unix: socket path too long: " + std::string(200, 'x'),
       ErrorKind::kNetwork},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    target.address = c.path;
    auto failed = dial(target);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), Error(c.error, c.kind));
  }
  std::filesystem::remove_all(dir);
}

TEST(TlsTest, VerifiedConnectionsByAddressAndName) {
  testing::TestCerts certs;
  testing::RedisServer server(testing::RedisServer::Listen::kTlsPort, certs.ServerArgs("server"));
  const std::string port = std::to_string(server.Port());
  for (const std::string& address : {"127.0.0.1:" + port, "localhost:" + port}) {
    SCOPED_TRACE(address);
    const Target target = tlsTarget(address, files(certs.Path("ca.pem")));
    EXPECT_EQ(Describe(target), "tls://" + address);
    auto conn = dial(target);
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    EXPECT_EQ(String(run(**conn, "PING")), "PONG");
    // A reply of many TLS records arrives whole.
    auto info = String(run(**conn, "INFO", {"all"}));
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    EXPECT_THAT(*info, HasSubstr("# Keyspace"));
    const std::string big(200'000, 'v');
    ASSERT_TRUE(run(**conn, "SET", {"big", big}).has_value());
    EXPECT_EQ(String(run(**conn, "GET", {"big"})), big);
  }
  // The server name may differ from the host dialled.
  const Target named = tlsTarget("127.0.0.1:" + port,
                                 files(certs.Path("ca.pem"), "", "", "localhost"));
  EXPECT_EQ(firstFailure(named), "no failure");
}

// Both targets use the same address and the same CA; the client certificate is the sole
// difference, so the second failure can be put down to its absence.
TEST(TlsTest, ClientCertificatesForServersThatAskForThem) {
  testing::TestCerts certs;
  testing::RedisServer server(testing::RedisServer::Listen::kTlsPort,
                              certs.ServerArgs("server", /*authClients=*/true));
  const std::string address = "127.0.0.1:" + std::to_string(server.Port());
  const Target with = tlsTarget(address, files(certs.Path("ca.pem"), certs.Path("client.pem"),
                                                certs.Path("client.key")));
  EXPECT_EQ(firstFailure(with), "no failure");
  const Target without = tlsTarget(address, files(certs.Path("ca.pem")));
  const std::string failure = firstFailure(without);
  // The text is searched for in the middle because the refusal may come from the dial or from the
  // PING, and the two messages need not begin alike. The leading space keeps the match on a whole
  // word.
  EXPECT_THAT(failure, AllOf(HasSubstr(" tls 127.0.0.1:"), HasSubstr("certificate")));
  EXPECT_THAT(failure, Not(HasSubstr("\n")));
}

// A listener that accepts one connection and closes it at once, as a server that goes away
// in the middle of the handshake.
class ClosingListener {
 public:
  // Binds to port 0 on loopback, so the kernel picks a free port and tests running side by side do
  // not collide. The conditions below run in order and stop at the first failure; getsockname
  // comes last and overwrites addr with the port that was chosen.
  ClosingListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if (::bind(fd_.Get(), sa, len) != 0 || ::listen(fd_.Get(), 1) != 0 ||
        ::getsockname(fd_.Get(), sa, &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening. A client that connects before accept is
    // reached waits in the backlog and is not refused. The accepted descriptor belongs to a local
    // of the lambda, so it is closed as soon as the lambda ends.
    thread_ = std::thread([this] { fd::UniqueFd conn(::accept(fd_.Get(), nullptr, nullptr)); });
  }
  // The shutdown has to come before the join: on Linux it makes a blocked accept return, so the
  // join ends even if no client ever connected. Without the join, destroying a joinable
  // std::thread would terminate the process.
  ~ClosingListener() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  fd::UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

TEST(TlsTest, EveryWrongCandidateIsOneClearLine) {
  testing::TestCerts certs;
  testing::RedisServer good(testing::RedisServer::Listen::kTlsPort, certs.ServerArgs("server"));
  testing::RedisServer expired(testing::RedisServer::Listen::kTlsPort, certs.ServerArgs("expired"));
  testing::RedisServer wrongName(testing::RedisServer::Listen::kTlsPort,
                                 certs.ServerArgs("wrongname"));
  testing::RedisServer plain;
  ClosingListener closing;
  const auto at = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  const TlsOptions trusted = files(certs.Path("ca.pem"));

  struct Case {
    const char* name;
    Target target;
    std::string want;    // the start of the error
    std::string ending;  // its end, when it says what to fix
  };
  Target plainToTls;
  plainToTls.address = at(good.Port());
  const Case cases[] = {
      {"a CA that did not sign the server's certificate",
       tlsTarget(at(good.Port()), files(certs.Path("otherca.pem"))),
       "dial tls " + at(good.Port()) + ": tls handshake: certificate verify failed: ",
       " (checked against the CA file " + certs.Path("otherca.pem") + ")"},
      {"no CA file: the system's roots do not know the server's CA",
       tlsTarget(at(good.Port()), files("")),
       "dial tls " + at(good.Port()) + ": tls handshake: certificate verify failed: ",
       " (checked against the system's CA roots; no CA file given)"},
      {"an expired certificate", tlsTarget(at(expired.Port()), trusted),
       "dial tls " + at(expired.Port()) +
           ": tls handshake: certificate verify failed: certificate has expired",
       " (checked against the CA file " + certs.Path("ca.pem") + ")"},
      {"a certificate for another name", tlsTarget(at(wrongName.Port()), trusted),
       "dial tls " + at(wrongName.Port()) +
           ": tls handshake: certificate verify failed: IP address mismatch",
       " (the certificate does not name 127.0.0.1)"},
      {"another name, dialled by name",
       tlsTarget("localhost:" + std::to_string(wrongName.Port()), trusted),
       "dial tls localhost:" + std::to_string(wrongName.Port()) +
           ": tls handshake: certificate verify failed: hostname mismatch",
       " (the certificate does not name localhost)"},
      {"a server that closes during the handshake", tlsTarget(at(closing.Port()), trusted),
       "dial tls " + at(closing.Port()) + ": tls handshake: ", ""},
      {"TLS spoken to a plain server", tlsTarget(plain.Address(), trusted),
       "dial tls " + plain.Address() + ": tls handshake: ", ""},
      {"plain TCP spoken to a TLS server", plainToTls, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = firstFailure(c.target);
    EXPECT_NE(failure, "no failure");
    EXPECT_THAT(failure, StartsWith(c.want));
    EXPECT_THAT(failure, EndsWith(c.ending));
    EXPECT_THAT(failure, Not(HasSubstr("\n")));
  }
}

// A listener whose accept queue is full: it accepts nothing, and the kernel drops the next
// connection's SYN, so a connect to it stays in progress.
class FullBacklog {
 public:
  FullBacklog() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    // A backlog of none holds one connection, the filler's.
    if (::bind(fd_.Get(), sa, len) != 0 || ::listen(fd_.Get(), 0) != 0 ||
        ::getsockname(fd_.Get(), sa, &len) != 0 || ::connect(filler_.Get(), sa, len) != 0) {
      throw std::runtime_error("cannot fill a backlog");
    }
    port_ = ntohs(addr.sin_port);
  }
  int Port() const { return port_; }

 private:
  fd::UniqueFd fd_;
  fd::UniqueFd filler_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port_ = 0;
};

// Counts the loop's turns: a timer that sets itself again every few milliseconds.
struct Ticker {
  loop::Loop& loop;
  int ticks = 0;
  void Start() {
    loop.After(10ms, [this] {
      ++ticks;
      Start();
    });
  }
};

// A dial waits on the loop: while the server leaves the connect or the TLS handshake
// unanswered, a timer of the same loop keeps firing, and the dial ends at its connect
// time-out with the time-out's text and kind.
TEST(DialOnTheLoopTest, TheLoopRunsWhileADialWaits) {
  testing::TestCerts certs;
  FullBacklog full;
  testing::LoopbackListener silent;  // the kernel completes the connection; nobody answers
  const std::string fullAt = "127.0.0.1:" + std::to_string(full.Port());
  const std::string silentAt = "127.0.0.1:" + std::to_string(silent.Port());
  Target unanswered;
  unanswered.address = fullAt;
  struct Case {
    const char* name;
    Target target;
    std::string want;
  };
  const Case cases[] = {
      {"a connect nobody answers", unanswered, "dial tcp " + fullAt + ": i/o timeout"},
      {"a TLS handshake nobody answers", tlsTarget(silentAt, files(certs.Path("ca.pem"))),
       "dial tls " + silentAt + ": tls handshake: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestLoop t;
    Ticker ticker{t.Loop()};
    ticker.Start();
    const auto began = std::chrono::steady_clock::now();
    auto conn = t.Run(Dial(t.Loop(), t.Local(), c.target, DialOptions{.connectTimeout = 400ms}));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error(), Error(c.want, ErrorKind::kTimeout));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms) << "ended before its time-out";
    EXPECT_GE(ticker.ticks, 3) << "the loop stood still while the dial waited";
  }
}

loop::Task<void> dialAndDrop(loop::Loop& l, loop::BlockingPool& blocking, Target target) {
  co_await Dial(l, blocking, std::move(target), DialOptions{.connectTimeout = 30s});
}

loop::Task<void> pauseOn(loop::Loop& l, std::chrono::milliseconds d) { co_await loop::Sleep(l, d); }

// A dial whose task is destroyed while it waits (here in the TLS handshake, which the server
// never answers) closes the socket it opened: the server reads the client's hello, then the end
// of the stream.
TEST(DialOnTheLoopTest, ADialDestroyedWhileItWaitsClosesItsSocket) {
  testing::TestCerts certs;
  testing::LoopbackListener silent;
  const Target target =
      tlsTarget("127.0.0.1:" + std::to_string(silent.Port()), files(certs.Path("ca.pem")));
  testing::TestLoop t;
  loop::Group dials;
  dials.Spawn(t.Loop(), dialAndDrop(t.Loop(), t.Local(), target));
  std::atomic<int> accepted{-1};
  std::thread acceptor([&] { accepted = silent.Accept(); });
  // The loop runs the dial; the hello is sent once it has reached the handshake.
  fd::UniqueFd server;
  char hello[4096];
  ssize_t got = -1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got <= 0 && std::chrono::steady_clock::now() < deadline) {
    t.Run(pauseOn(t.Loop(), 5ms));
    if (!server && accepted.load() >= 0) {
      server = fd::UniqueFd(accepted.load());
    }
    if (server) {
      got = ::recv(server.Get(), hello, sizeof hello, MSG_DONTWAIT);
    }
  }
  silent.Wake();
  acceptor.join();
  ASSERT_GT(got, 0) << "no client hello";
  EXPECT_EQ(dials.Size(), 1u) << "the dial ended without waiting";
  dials.Stop();
  pollfd p{.fd = server.Get(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the dial's socket stayed open";
  EXPECT_EQ(::recv(server.Get(), hello, sizeof hello, MSG_DONTWAIT), 0);
}

// No server runs here: each fault must be found by LoadTls itself, before any dial.
TEST(TlsTest, FilesThatCannotBeUsedAreRefusedWhenLoaded) {
  testing::TestCerts certs;
  struct Case {
    const char* name;
    TlsOptions options;
    std::string error;
  };
  const std::string missing = certs.Dir() + "/missing.pem";
  // The second case uses a file that exists and can be read but holds a key, so it fails on its
  // content and not on opening. In the third, certificate and key are each usable alone but come
  // from different pairs.
  const Case cases[] = {
      {"a CA file that is not there", files(missing),
       "tls: CA file " + missing + ": No such file or directory"},
      {"a CA file without certificates", files(certs.Path("client.key")),
       "tls: CA file " + certs.Path("client.key") + ": "},
      {"a key that does not match the certificate",
       files("", certs.Path("client.pem"), certs.Path("server.key")),
       "tls: client key " + certs.Path("server.key") + " does not match the certificate " +
           certs.Path("client.pem")},
      {"a certificate without its key", files("", certs.Path("client.pem")),
       "tls: client certificate " + certs.Path("client.pem") + " has no key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadTls(c.options);
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().Message(), StartsWith(c.error));
  }
}

}  // namespace
}  // namespace qz::redis
