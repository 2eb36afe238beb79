#include "core/netaddr/resolve.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/chans/chans.h"
#include "core/loop/chan.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::netaddr {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

uint16_t portOf(const Address& a) {
  if (a.family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

std::unique_ptr<loop::Loop> newLoop() {
  auto made = loop::Loop::Create();
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  return std::move(*made);
}

// Numeric hosts and literals answer without asking any name server: each gives exactly the
// address written, of the socket type asked for, with its port.
TEST(LookupTest, NumericAddressesGiveThemselves) {
  struct Case {
    const char* name;
    Query query;
    std::string host;  // HostText of the one address
    int family;
    int protocol;
    uint16_t port;
  };
  const Case cases[] = {
      {"IPv4, datagrams", {.host = "127.0.0.1", .service = "8034", .socktype = SOCK_DGRAM},
       "127.0.0.1", AF_INET, IPPROTO_UDP, 8034},
      {"IPv6 literal, stream, numeric port",
       {.host = "::1", .service = "6379", .socktype = SOCK_STREAM, .flags = kNumericService},
       "::1", AF_INET6, IPPROTO_TCP, 6379},
      {"IPv6 literal in long form",
       {.host = "2001:DB8:0:0:0:0:0:1", .service = "1", .socktype = SOCK_STREAM},
       "2001:db8::1", AF_INET6, IPPROTO_TCP, 1},
      {"no service: port 0", {.host = "10.1.2.3", .socktype = SOCK_STREAM}, "10.1.2.3", AF_INET,
       IPPROTO_TCP, 0},
      {"IPv4 only",
       {.host = "127.0.0.1", .service = "1", .family = AF_INET, .socktype = SOCK_DGRAM},
       "127.0.0.1", AF_INET, IPPROTO_UDP, 1},
      {"no host, passive, IPv4: the any-address",
       {.service = "9", .family = AF_INET, .socktype = SOCK_DGRAM, .flags = kPassive}, "0.0.0.0",
       AF_INET, IPPROTO_UDP, 9},
      {"no host, IPv4: loopback",
       {.service = "9", .family = AF_INET, .socktype = SOCK_DGRAM}, "127.0.0.1", AF_INET,
       IPPROTO_UDP, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LookupResult got = Lookup(c.query);
    ASSERT_TRUE(got.has_value()) << got.error().reason;
    ASSERT_EQ(got->size(), 1u);
    const Address& a = got->front();
    EXPECT_EQ(a.HostText(), c.host);
    EXPECT_EQ(a.family, c.family);
    EXPECT_EQ(a.Sockaddr()->sa_family, c.family);
    EXPECT_EQ(a.socktype, c.query.socktype);
    EXPECT_EQ(a.protocol, c.protocol);
    EXPECT_EQ(a.len, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    EXPECT_EQ(portOf(a), c.port);
  }
}

// The reason of a failed look-up is the resolver's own text; the code says which failure it
// was. None of these needs a name server.
TEST(LookupTest, FailuresCarryTheResolversReason) {
  struct Case {
    const char* name;
    Query query;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {"a service name where a number must be",
       {.host = "127.0.0.1", .service = "redis", .socktype = SOCK_STREAM,
        .flags = kNumericService},
       EAI_NONAME, "Name or service not known"},
      {"a service unknown for the socket type",
       {.host = "127.0.0.1", .service = "no-such-service", .socktype = SOCK_DGRAM}, EAI_SERVICE,
       "Servname not supported for ai_socktype"},
      {"an IPv4 address asked as IPv6",
       {.host = "127.0.0.1", .service = "1", .family = AF_INET6, .socktype = SOCK_DGRAM},
       EAI_ADDRFAMILY, "Address family for hostname not supported"},
      {"an IPv6 literal asked as IPv4",
       {.host = "::1", .service = "1", .family = AF_INET, .socktype = SOCK_DGRAM}, EAI_ADDRFAMILY,
       "Address family for hostname not supported"},
      {"a NUL byte in the host, which the resolver would cut it at",
       {.host = "127.0.0.1\0.evil"s, .service = "1", .socktype = SOCK_STREAM}, EAI_NONAME,
       "invalid host name"},
      {"a NUL byte in the service",
       {.host = "127.0.0.1", .service = "1\0002"s, .socktype = SOCK_STREAM}, EAI_SERVICE,
       "Servname not supported for ai_socktype"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LookupResult got = Lookup(c.query);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().reason, c.reason);
  }
}

// A name no resolver knows (".invalid" is reserved for that). Offline the answer may be that
// no server could be asked instead; either way the reason is the resolver's text for it.
TEST(LookupTest, UnknownHostIsNotFound) {
  const LookupResult got = Lookup({.host = "nonexistent.invalid", .socktype = SOCK_STREAM});
  ASSERT_FALSE(got.has_value());
  const int code = got.error().code;
  EXPECT_TRUE(code == EAI_NONAME || code == EAI_AGAIN) << code;
  EXPECT_EQ(got.error().reason, ::gai_strerror(code));
}

TEST(LookupTest, LocalhostGivesLoopbackAddresses) {
  const LookupResult got =
      Lookup({.host = "localhost", .service = "6379", .socktype = SOCK_STREAM});
  ASSERT_TRUE(got.has_value()) << got.error().reason;
  for (const Address& a : *got) {
    SCOPED_TRACE(a.HostText());
    EXPECT_TRUE(a.HostText() == "127.0.0.1" || a.HostText() == "::1");
    EXPECT_EQ(portOf(a), 6379);
  }
}

// Resolve runs the look-up on a pool thread with the query it was given, and the task
// resumes on the loop's thread with the answer.
TEST(ResolveOnPoolTest, LooksUpOnThePoolAndAnswersOnTheLoop) {
  auto loop = newLoop();
  loop::BlockingPool pool(1);
  const std::thread::id loopThread = std::this_thread::get_id();
  auto askedOn = std::make_shared<std::thread::id>();
  auto asked = std::make_shared<Query>();
  const LookupFunc recording = [askedOn, asked](const Query& q) {
    *askedOn = std::this_thread::get_id();
    *asked = q;
    return Lookup(q);
  };
  const auto resolveOnLoop = [&](Query q, LookupFunc f) {
    return loop::BlockOn(*loop, [](loop::Loop& l, loop::BlockingPool& p, Query query,
                                   LookupFunc lookup,
                                   std::thread::id want) -> loop::Task<LookupResult> {
      LookupResult r = co_await Resolve(l, p, std::move(query), std::move(lookup));
      EXPECT_EQ(std::this_thread::get_id(), want) << "resumed off the loop's thread";
      co_return r;
    }(*loop, pool, std::move(q), std::move(f), loopThread));
  };

  const LookupResult got =
      resolveOnLoop({.host = "127.0.0.1", .service = "8034", .socktype = SOCK_DGRAM}, recording);
  ASSERT_TRUE(got.has_value()) << got.error().reason;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().HostText(), "127.0.0.1");
  EXPECT_EQ(portOf(got->front()), 8034);
  EXPECT_NE(*askedOn, loopThread) << "the look-up ran on the loop's thread";
  EXPECT_EQ(asked->host, "127.0.0.1");
  EXPECT_EQ(asked->service, "8034");
  EXPECT_EQ(asked->socktype, SOCK_DGRAM);

  // Without a function of its own, Resolve asks the system's resolver.
  const LookupResult failed = resolveOnLoop(
      {.host = "::1", .service = "1", .family = AF_INET, .socktype = SOCK_DGRAM}, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().reason, "Address family for hostname not supported");
}

// The look-up owns its query and its function: a task destroyed (with its loop) while the
// look-up is held leaves the look-up its own query, and both go once it has ended.
TEST(ResolveOnPoolTest, LookUpOwnsItsQueryWhenTheTaskIsDestroyed) {
  struct Held {
    chans::Signal entered;
    chans::Signal release;
    chans::Chan<std::string> seen{1};
  };
  auto held = std::make_shared<Held>();
  const std::weak_ptr<Held> watch = held;
  auto pool = std::make_unique<loop::BlockingPool>(1);
  auto loop = newLoop();
  bool resumed = false;
  // Longer than a string's inline buffer: the query owns memory.
  const std::string host = "a-host-name-longer-than-any-inline-buffer.invalid";
  loop::Spawn(*loop, [](loop::Loop& l, loop::BlockingPool& p, std::shared_ptr<Held> h,
                        std::string name, bool* done) -> loop::Task<void> {
    const LookupFunc blocked = [h](const Query& q) -> LookupResult {
      h->entered.Close();
      h->release.Wait();
      h->seen.Send(q.host.value_or("(none)"));
      return std::unexpected(LookupError{.code = EAI_AGAIN, .reason = "held"});
    };
    h.reset();
    Query query{.host = std::move(name), .socktype = SOCK_STREAM};
    co_await Resolve(l, p, std::move(query), blocked);
    *done = true;
  }(*loop, *pool, std::move(held), host, &resumed));
  loop::BlockOn(*loop, [](loop::Loop& l, std::shared_ptr<Held> h) -> loop::Task<void> {
    co_await loop::Closed(l, h->entered);
  }(*loop, watch.lock()));
  loop.reset();  // the awaiting frame goes while the look-up is held
  const std::shared_ptr<Held> h = watch.lock();
  ASSERT_NE(h, nullptr) << "the look-up's function went with the destroyed frame";
  h->release.Close();
  EXPECT_EQ(h->seen.Recv(), host);
  pool.reset();
  EXPECT_EQ(h.use_count(), 1) << "the look-up's function outlived its call";
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace qz::netaddr
