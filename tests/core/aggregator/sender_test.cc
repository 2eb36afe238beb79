#include "core/aggregator/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/aggregator/client.h"
#include "core/aggregator/decode.h"
#include "core/aggregator/encoding.h"
#include "core/fd/unique_fd.h"
#include "core/localsock/localsock.h"
#include "core/loop/chan.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "support/aggregator_sink.h"
#include "support/redis_server.h"

namespace qz::aggregator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

telemetry::Sample sampleWith(int points, size_t nameLen, uint64_t host = 7, uint32_t t = 100) {
  telemetry::Sample s{host, ts::Ts(t), {}};
  for (int i = 0; i < points; ++i) {
    std::string name = fmt::format("m{}", 1000 + i);
    name.resize(nameLen, 'x');
    s.Add(name, i, 'g');
  }
  return s;
}

std::unique_ptr<loop::Loop> newLoop() {
  auto made = loop::Loop::Create();
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  return std::move(*made);
}

using Sender = loop::Task<Result<void>> (*)(loop::Loop&, loop::BlockingPool&,
                                            chans::Chan<telemetry::Sample>&, chans::Chan<int>*,
                                            std::string, Logger, clock::Clock&, SampleObserver);

// Runs a sender to its end on a loop of the calling thread, with a pool for its look-ups,
// as the agent runs it on its task loop; returns what the sender ended with, or rethrows its
// crash.
Result<void> runOnLoop(Sender send, chans::Chan<telemetry::Sample>& samples,
                       chans::Chan<int>* exitCh, std::string address, Logger logger,
                       clock::Clock& clk = clock::Real(), SampleObserver observe = {}) {
  auto loop = newLoop();
  loop::BlockingPool pool(1);
  return loop::BlockOn(*loop, send(*loop, pool, samples, exitCh, std::move(address),
                                   std::move(logger), clk, std::move(observe)));
}

// Collects logger messages.
class Messages {
 public:
  Logger logger() {
    return [this](std::string_view m) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.emplace_back(m);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

TEST(NewClientTest, KindsAndTestClient) {
  auto dummy = NewClient("auto", kTestDummyAddress);
  ASSERT_TRUE(dummy.has_value());
  (*dummy)->Write("a");
  (*dummy)->Write("b\n");
  EXPECT_EQ(DummyClientPayload(), "a\nb\n");
  EXPECT_TRUE((*dummy)->IsPacketOriented());

  auto unix = NewClient("auto", "/nonexistent/agg.sock");
  ASSERT_TRUE(unix.has_value());
  EXPECT_FALSE((*unix)->IsPacketOriented());
  EXPECT_EQ((*unix)->Write("x").error().Message(), "UnixClient.Write: cannot connect");
  (*unix)->Close();
  EXPECT_EQ((*unix)->Write("x").error().Message(), "UnixClient.Write: closed");

  EXPECT_EQ(NewClient("tcp", "127.0.0.1:1").error().Message(), "unsupported network type: tcp");
  EXPECT_FALSE(NewClient("udp", "no-port").has_value());
}

// A UDP address is resolved for its network kind, and the client writes to the first address
// found; the errors name the address. On a loop the look-up runs on the pool, with the same
// outcome.
TEST(NewClientTest, UdpAddressesAndTheirLookUpErrors) {
  testing::UdpSink sink;
  const std::string port = sink.Address().substr(sink.Address().rfind(':') + 1);
  struct Case {
    std::string network;
    std::string address;
    std::string error;  // empty: the client writes to the sink
    ErrorKind kind = ErrorKind::kPlain;
  };
  const Case cases[] = {
      {"udp", sink.Address(), ""},
      {"auto", "127.0.0.1:" + port, ""},
      {"udp4", ":" + port, ""},  // no host: the local address
      {"udp", "no-port", "address no-port: missing port in address"},
      {"udp6", "127.0.0.1:" + port,
       "lookup 127.0.0.1:" + port + ": Address family for hostname not supported",
       ErrorKind::kNetworkDNS},
      {"udp4", "[::1]:8034", "lookup [::1]:8034: Address family for hostname not supported",
       ErrorKind::kNetworkDNS},
      {"udp", "127.0.0.1:no-such-service",
       "lookup 127.0.0.1:no-such-service: Servname not supported for ai_socktype",
       ErrorKind::kNetworkDNS},
  };
  auto loop = newLoop();
  loop::BlockingPool pool(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    for (const bool onLoop : {false, true}) {
      SCOPED_TRACE(onLoop ? "NewClientOn" : "NewClient");
      auto client = onLoop ? loop::BlockOn(*loop, NewClientOn(*loop, pool, c.network, c.address))
                           : NewClient(c.network, c.address);
      if (!c.error.empty()) {
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().Message(), c.error);
        EXPECT_EQ(client.error().Kind(), c.kind);
        continue;
      }
      ASSERT_TRUE(client.has_value()) << client.error().Message();
      ASSERT_TRUE((*client)->Write("hello").has_value());
      EXPECT_EQ(sink.Receive(), "hello");
    }
  }
}

// An IPv6 literal in brackets is resolved without them.
TEST(NewClientTest, UdpToAnIPv6Literal) {
  fd::UniqueFd sock(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const timeval wait{.tv_sec = 10, .tv_usec = 0};
  ASSERT_EQ(::setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  auto client = NewClient("udp", fmt::format("[::1]:{}", ntohs(addr.sin6_port)));
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  ASSERT_TRUE((*client)->Write("six").has_value());
  char buf[16] = {};
  EXPECT_EQ(::recv(sock.Get(), buf, sizeof buf, 0), 3);
  EXPECT_STREQ(buf, "six");
}

// A batch goes out in order; a datagram the kernel refuses gets its own error, and the ones
// after it still go out.
TEST(UdpClientTest, WriteAllReportsEachDatagram) {
  testing::UdpSink sink;
  auto client = NewClient("udp", sink.Address());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  const std::vector<std::string> packets = {"first", std::string(70'000, 'x'), "", "last"};
  std::vector<Result<size_t>> results;
  (*client)->WriteAll(packets, results);
  ASSERT_EQ(results.size(), packets.size());
  EXPECT_EQ(results[0], 5u);
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().Message(), "write udp: Message too long");
  EXPECT_EQ(results[2], 0u);
  EXPECT_EQ(results[3], 4u);
  EXPECT_EQ(sink.Receive(), "first");
  EXPECT_EQ(sink.Receive(), "");
  EXPECT_EQ(sink.Receive(), "last");
  (*client)->WriteAll({}, results);
  EXPECT_TRUE(results.empty());
}

TEST(BinarySenderTest, SplitsSamplesIntoDatagramsInOrder) {
  testing::UdpSink sink;
  chans::Chan<telemetry::Sample> samples(400);
  chans::Chan<int> exitCh(1);
  std::thread sender(
      [&] { runOnLoop(&SendGobsToAggregator, samples, &exitCh, sink.Address(), nullptr); });
  const auto sample = sampleWith(40, 30);  // 40 x 40 bytes: four datagrams of 12, 12, 12, 4
  samples.Send(sample);
  std::vector<std::string> names;
  std::vector<size_t> counts;
  while (names.size() < 40) {
    auto datagram = sink.Receive();
    ASSERT_TRUE(datagram.has_value());
    EXPECT_LE(datagram->size(), kMaxDatagramBytes);
    size_t used = 0;
    auto packet = DecodePacket(*datagram, &used);
    ASSERT_TRUE(packet.has_value()) << packet.error().Message();
    EXPECT_EQ(used, datagram->size());
    EXPECT_EQ(packet->Host, 7u);
    EXPECT_EQ(packet->Timestamp, 100u);
    counts.push_back(packet->Records.size());
    for (const auto& r : packet->Records) {
      names.push_back(r.Name);
    }
  }
  EXPECT_THAT(counts, ElementsAre(12, 12, 12, 4));
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_LT(names[i - 1], names[i]);
  }
  samples.Close();
  EXPECT_EQ(exitCh.Recv(), 1);
  sender.join();
}

TEST(BinarySenderTest, UnfitNameDropsRestOfSampleAndLogsOncePerMinute) {
  clock::FakeClock fake;
  Messages messages;
  chans::Chan<telemetry::Sample> samples(1);
  // Each sample is handed over once the sender has finished the one before.
  chans::Chan<bool> handled(3);
  const SampleObserver observe = [&handled](const telemetry::Sample&, bool delivered) {
    handled.Send(delivered);
  };
  std::thread sender([&] {
    runOnLoop(&SendGobsToAggregator, samples, nullptr, std::string(kTestDummyAddress),
              messages.logger(), fake, observe);
  });
  telemetry::Sample bad{1, ts::Ts(5), {}};
  bad.Add(std::string(500, 'z'), 1, 'g');  // sorts after the short names
  bad.Add("a", 1, 'g');
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      fake.Advance(61s);
    }
    samples.Send(bad);
    EXPECT_EQ(handled.Recv(), false);
  }
  samples.Close();
  sender.join();
  EXPECT_EQ(messages.get(), (std::vector<std::string>{"encodeObservationsBinbuf returned 0",
                                                      "encodeObservationsBinbuf returned 0"}));
  // Only the fitting "a" went out, once per sample.
  const std::string payload = DummyClientPayload();
  size_t packets = 0;
  for (std::string_view rest = payload; !rest.empty();) {
    size_t used = 0;
    auto p = DecodePacket(rest, &used);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->Records.size(), 1u);
    EXPECT_EQ(p->Records[0].Name, "a");
    rest.remove_prefix(used + 1);  // the test client adds a line feed after each write
    ++packets;
  }
  EXPECT_EQ(packets, 3u);
}

TEST(BinarySenderTest, StreamSocketConnectsLazilyAndRecovers) {
  const std::string dir = testing::TempDir("qz-agg-");
  const std::string path = dir + "/agg.sock";
  Messages messages;
  chans::Chan<telemetry::Sample> samples(0);
  chans::Chan<int> exitCh(1);
  chans::Signal lost;
  const SampleObserver observe = [&lost](const telemetry::Sample&, bool delivered) {
    if (!delivered) {
      lost.Close();
    }
  };
  std::thread sender([&] {
    runOnLoop(&SendGobsToAggregator, samples, &exitCh, path, messages.logger(), clock::Real(),
              observe);
  });
  // Nobody listens yet: the sample is lost and the failure logged.
  samples.Send(sampleWith(3, 10));
  lost.Wait();
  {
    testing::UnixSink sink(path);
    samples.Send(sampleWith(3, 10));
    samples.Send(sampleWith(200, 50, 9, 200));  // 200 x 60 bytes: one stream packet
    // Read packets until the big one.
    std::optional<DecodedPacket> big;
    size_t offset = 0;
    for (size_t want = 16 + 200 * 60; !big;) {
      const std::string bytes = sink.WaitForBytes(want);
      ASSERT_GE(bytes.size(), want) << "sink got too little";
      size_t used = 0;
      auto packet = DecodePacket(std::string_view(bytes).substr(offset), &used);
      if (!packet) {
        want = bytes.size() + 1;
        continue;
      }
      offset += used;
      want = offset + 16 + 200 * 60;
      if (packet->Records.size() == 200) {
        big = *packet;
      }
    }
    EXPECT_EQ(big->Host, 9u);
    EXPECT_EQ(sink.Connections(), 1);
  }
  samples.Close();
  EXPECT_EQ(exitCh.Recv(), 1);
  sender.join();
  auto logged = messages.get();
  ASSERT_EQ(logged.size(), 1u);  // once a minute at most
  EXPECT_EQ(logged[0],
            "error sending gob (3 obs 76 bytes) to aggregator: sent 0 bytes- UnixClient.Write: "
            "cannot connect");
  std::filesystem::remove_all(dir);
}

// How many bytes a local stream socket takes before its writer waits: the default send
// buffer of a socket that sets none, which the stream client's socket is.
size_t streamBufferBytes() {
  std::ifstream in("/proc/sys/net/core/wmem_default");
  size_t bytes = 0;
  if (!(in >> bytes)) {
    bytes = size_t{4} << 20;
  }
  return bytes;
}

// A stream write that waits for a peer that does not read waits on the loop without holding
// up its thread: the loop's other work goes on meanwhile. Ending the connection then fails the
// write (before its deadline), and the sender ends as usual once its queue is closed.
TEST(BinarySenderTest, StuckStreamWriteDoesNotHoldUpTheLoop) {
  const std::string dir = testing::TempDir("qz-agg-stuck-");
  const std::string path = dir + "/agg.sock";
  auto listener = localsock::Listener::Listen(path);
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  // Four times what the socket takes before its writer waits, in packets of 200-byte names.
  telemetry::Sample big{9, ts::Ts(300), {}};
  for (size_t i = 0, n = 4 * streamBufferBytes() / 210 + 1; i < n; ++i) {
    std::string name = fmt::format("m{:08}", i);
    name.resize(200, 'x');
    big.Add(name, static_cast<double>(i), 'g');
  }

  auto loop = newLoop();
  loop::BlockingPool pool(1);
  chans::Chan<telemetry::Sample> samples(0);
  chans::Chan<int> exitCh(1);
  clock::FakeClock fake;  // never advanced: the first failure alone is told
  Messages messages;
  std::vector<bool> delivered;  // on the loop's thread; read once the sender's thread is joined
  const SampleObserver observe = [&delivered](const telemetry::Sample&, bool d) {
    delivered.push_back(d);
  };
  Result<void> ended;
  std::thread sender([&] {
    ended = loop::BlockOn(*loop, SendGobsToAggregator(*loop, pool, samples, &exitCh, path,
                                                      messages.logger(), fake, observe));
  });
  samples.Send(std::move(big));  // unbuffered: the sender has it once this returns
  // The sender has connected: its first write is under way, and cannot end while nobody reads.
  fd::UniqueFd conn(::accept4(listener->Fd(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(static_cast<bool>(conn));

  // A timer on the sender's loop, set while the write waits. Only its run is counted, and what
  // the sender had finished by then; the wait is bounded only so that a write that holds the
  // loop ends in a failed check instead of a hang.
  chans::Signal fired;
  int timerRuns = 0;
  size_t handledAtTimer = 0;
  loop->Post([&] {
    loop->After(std::chrono::milliseconds(1), [&] {
      ++timerRuns;
      handledAtTimer = delivered.size();
      fired.Close();
    });
  });
  fired.WaitUntil(std::chrono::steady_clock::now() + 30s);

  // The peer goes away: the waiting write fails, and the rest of the sample finds nobody.
  listener->Close();
  conn.Reset();
  samples.Close();
  EXPECT_EQ(exitCh.Recv(), 1);
  sender.join();

  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(timerRuns, 1);
  EXPECT_EQ(handledAtTimer, 0u);  // the timer ran while the sample was still being written
  EXPECT_THAT(delivered, ElementsAre(false));
  const auto logged = messages.get();
  ASSERT_EQ(logged.size(), 1u);
  // The write that waited failed, not a connect after it.
  EXPECT_THAT(logged[0], HasSubstr("to aggregator: sent 0 bytes- write unix: "));
  std::filesystem::remove_all(dir);
}

// A sample of packets with 200-byte names that holds four times what a stream socket takes
// before its writer waits.
telemetry::Sample bigSample(uint32_t t) {
  telemetry::Sample big{9, ts::Ts(t), {}};
  for (size_t i = 0, n = 4 * streamBufferBytes() / 210 + 1; i < n; ++i) {
    std::string name = fmt::format("m{:08}", i);
    name.resize(200, 'x');
    big.Add(name, static_cast<double>(i), 'g');
  }
  return big;
}

// What the observer said of the next sample, or nothing when it says nothing in time.
std::optional<bool> nextHandled(chans::Chan<bool>& handled, std::chrono::seconds limit) {
  bool timedOut = false;
  return handled.RecvUntil(std::chrono::steady_clock::now() + limit, &timedOut);
}

// An aggregator that stops reading: the write that finds its socket full is abandoned after
// its deadline and the sample counted as not delivered, with nothing of a later packet behind
// the cut one; the next sample goes over a fresh connection once the aggregator reads again;
// and a sender whose queue is closed while a write waits ends after that write's deadline.
TEST(BinarySenderTest, StreamWriteToAStalledPeerIsAbandonedAndTheNextSampleRedials) {
  const std::string dir = testing::TempDir("qz-agg-stall-");
  const std::string path = dir + "/agg.sock";
  testing::UnixSink sink(path);
  chans::Chan<telemetry::Sample> samples(0);
  chans::Chan<int> exitCh(1);
  chans::Chan<bool> handled(8);
  const SampleObserver observe = [&handled](const telemetry::Sample&, bool delivered) {
    handled.Send(delivered);
  };
  clock::FakeClock fake;  // never advanced: the first failure alone is told
  Messages messages;
  std::thread sender([&] {
    runOnLoop(&SendGobsToAggregator, samples, &exitCh, path, messages.logger(), fake, observe);
  });

  const telemetry::Sample first = sampleWith(3, 10, 7, 100);
  const size_t firstBytes = 16 + 3 * 20;
  samples.Send(first);
  EXPECT_EQ(nextHandled(handled, 10s), true);
  EXPECT_EQ(sink.WaitForBytes(firstBytes).size(), firstBytes);

  sink.Pause();
  samples.Send(bigSample(200));
  const std::optional<bool> stalled = nextHandled(handled, 30s);
  EXPECT_EQ(stalled, false) << "the write to a peer that does not read was not abandoned";
  sink.Resume();
  if (!stalled) {
    nextHandled(handled, 30s);  // the write ends now that the peer reads
  }

  samples.Send(sampleWith(3, 10, 7, 300));
  EXPECT_EQ(nextHandled(handled, 10s), true);
  std::vector<std::string> streams = sink.Streams();
  for (const auto limit = std::chrono::steady_clock::now() + 10s;
       (streams.size() < 2 || streams[1].size() < firstBytes) &&
       std::chrono::steady_clock::now() < limit;
       streams = sink.Streams()) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(streams.size(), 2u);
  // The first connection: the first sample, then whole packets of the big one, and at most the
  // front of the packet that was cut.
  std::string_view rest = streams[0];
  size_t bigPackets = 0;
  for (size_t used = 0; !rest.empty(); rest.remove_prefix(used), ++bigPackets) {
    auto packet = DecodePacket(rest, &used);
    if (!packet) {
      break;
    }
    EXPECT_EQ(packet->Timestamp, bigPackets == 0 ? 100u : 200u);
  }
  EXPECT_LT(rest.size(), kMaxStreamPacketBytes);
  EXPECT_LT(bigPackets, 1 + 4 * streamBufferBytes() / kMaxStreamPacketBytes);
  // The second: the later sample from its first byte, alone.
  size_t used = 0;
  auto later = DecodePacket(streams[1], &used);
  ASSERT_TRUE(later.has_value()) << later.error().Message();
  EXPECT_EQ(later->Timestamp, 300u);
  EXPECT_EQ(used, streams[1].size());

  // The queue closes while a write waits for the stalled peer: the sender ends all the same.
  sink.Pause();
  samples.Send(bigSample(400));
  samples.Close();
  bool timedOut = false;
  EXPECT_EQ(exitCh.RecvUntil(std::chrono::steady_clock::now() + 30s, &timedOut), 1);
  EXPECT_EQ(nextHandled(handled, 1s), false);
  sink.Resume();
  sender.join();

  const auto logged = messages.get();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("to aggregator: sent 0 bytes- UnixClient.Write: write timed "
                                   "out with nr="));
  std::filesystem::remove_all(dir);
}

// An aggregator whose backlog stays full: the dial gives up after its deadline and the sample
// is counted as not delivered; once the aggregator takes connections again the next sample
// dials and goes out.
TEST(BinarySenderTest, DialToAFullBacklogGivesUpAndTheNextSampleDialsAgain) {
  const std::string dir = testing::TempDir("qz-agg-backlog-");
  testing::UnixSink held(dir + "/agg.sock", testing::UnixSink::Mode::kHeld);
  chans::Chan<telemetry::Sample> samples(0);
  chans::Chan<int> exitCh(1);
  chans::Chan<bool> handled(8);
  const SampleObserver observe = [&handled](const telemetry::Sample&, bool delivered) {
    handled.Send(delivered);
  };
  clock::FakeClock fake;
  Messages messages;
  std::thread sender([&] {
    runOnLoop(&SendGobsToAggregator, samples, &exitCh, held.Path(), messages.logger(), fake,
              observe);
  });
  samples.Send(sampleWith(3, 10, 7, 100));
  EXPECT_EQ(nextHandled(handled, 10s), false) << "the dial did not give up";
  held.Release();
  samples.Send(sampleWith(3, 10, 7, 200));
  std::optional<bool> later = nextHandled(handled, 10s);
  if (later == false) {
    // Without a deadline the first dial ends only now, and this is its sample's answer.
    later = nextHandled(handled, 10s);
  }
  EXPECT_EQ(later, true);
  const std::string bytes = held.WaitForBytes(16 + 3 * 20);
  size_t used = 0;
  auto packet = DecodePacket(bytes, &used);
  ASSERT_TRUE(packet.has_value()) << packet.error().Message();
  EXPECT_EQ(packet->Timestamp, 200u);
  samples.Close();
  EXPECT_EQ(exitCh.Recv(), 1);
  sender.join();
  EXPECT_THAT(messages.get(),
              ElementsAre("error sending gob (3 obs 76 bytes) to aggregator: sent 0 bytes- "
                          "UnixClient.Write: cannot connect"));
  std::filesystem::remove_all(dir);
}

// A name look-up that takes long runs off the loop's thread: a timer task on the sender's loop
// keeps firing meanwhile, and once the look-up answers the sender sends to the address found.
// The look-up stands in for a name server that is slow to answer: it holds until released,
// then finds the test's own socket for the name.
TEST(SenderTest, SlowNameLookUpDoesNotHoldUpTheLoop) {
  testing::UdpSink sink;
  const std::string port = sink.Address().substr(sink.Address().rfind(':') + 1);
  chans::Signal entered;
  chans::Signal release;
  netaddr::Query lookedUp;  // written before `entered` closes, read after
  const Resolver slow = [&](const netaddr::Query& query) {
    lookedUp = query;
    entered.Close();
    release.WaitUntil(std::chrono::steady_clock::now() + 60s);
    netaddr::Query found = query;
    found.host = "127.0.0.1";
    return netaddr::Lookup(found);
  };
  auto loop = newLoop();
  loop::BlockingPool pool(1);
  chans::Chan<telemetry::Sample> samples(0);
  chans::Chan<int> exitCh(1);
  std::atomic<int> ticks{0};
  loop::Spawn(*loop, [](loop::Loop& l, std::atomic<int>& n) -> loop::Task<void> {
    while (co_await loop::Sleep(l, 2ms)) {
      ++n;
    }
  }(*loop, ticks));
  Result<void> ended;
  std::thread sender([&] {
    ended = loop::BlockOn(*loop, SendGobsToAggregatorWith(*loop, pool, samples, &exitCh,
                                                          "aggregator.invalid:" + port, nullptr,
                                                          clock::Real(), {}, slow));
  });

  ASSERT_TRUE(entered.WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(lookedUp.host, "aggregator.invalid");
  EXPECT_EQ(lookedUp.service, port);
  EXPECT_EQ(lookedUp.family, AF_UNSPEC);
  EXPECT_EQ(lookedUp.socktype, SOCK_DGRAM);
  const int atLookUp = ticks.load();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (ticks.load() < atLookUp + 10 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(ticks.load(), atLookUp + 10) << "the loop stood still while the name was looked up";
  release.Close();

  samples.Send(sampleWith(3, 10));
  const auto datagram = sink.Receive();
  ASSERT_TRUE(datagram.has_value());
  size_t used = 0;
  auto packet = DecodePacket(*datagram, &used);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->Timestamp, 100u);
  samples.Close();
  EXPECT_EQ(exitCh.Recv(), 1);
  sender.join();
  EXPECT_TRUE(ended.has_value());
}

// The observer hears of every sample handled, in order, with whether all of it went out.
TEST(SenderTest, ObserverLearnsWhichSamplesWereDelivered) {
  telemetry::Sample unfit{1, ts::Ts(5), {}};
  unfit.Add(std::string(500, 'z'), 1, 'g');  // too long for any packet
  unfit.Add("a", 1, 'g');
  const std::string dir = testing::TempDir("qz-agg-observer-");
  testing::UdpSink sink;
  struct Case {
    const char* name;
    bool binary;
    std::string address;
    std::vector<telemetry::Sample> samples;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"binary, written and unfit",
       true,
       std::string(kTestDummyAddress),
       {sampleWith(3, 10), unfit, sampleWith(40, 30)},
       {true, false, true}},
      {"binary, nobody listening", true, dir + "/none.sock", {sampleWith(3, 10)}, {false}},
      {"text over UDP",
       false,
       sink.Address(),
       {sampleWith(3, 10), sampleWith(30, 30)},
       {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chans::Chan<telemetry::Sample> samples(8);
    for (const telemetry::Sample& sample : c.samples) {
      samples.Send(sample);
    }
    samples.Close();
    std::vector<std::pair<uint32_t, bool>> seen;
    const SampleObserver observe = [&seen](const telemetry::Sample& sample, bool delivered) {
      seen.emplace_back(static_cast<uint32_t>(sample.GetNumMetrics()), delivered);
    };
    const Result<void> done =
        runOnLoop(c.binary ? &SendGobsToAggregator : &SendToAggregator, samples, nullptr, c.address,
                  nullptr, clock::Real(), observe);
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(seen.size(), c.want.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].first, c.samples[i].GetNumMetrics()) << i;
      EXPECT_EQ(seen[i].second, c.want[i]) << i;
    }
  }
  std::filesystem::remove_all(dir);
}

// Samples that tasks put on the queue in one burst of the loop's work (one in a pass, the
// other in the next, with nothing waited for in between: a tick's status sample and the
// missed-tick monitor's) leave in one batch; a sample whose companion is not on its way (its
// task waits for something yet to come) leaves without it. The samples of one batch are told
// to the observer in one pass of the loop, those of two batches in two. A first sample,
// delivered before the others are made, has the sender waiting on the queue for them, as it
// waits between ticks.
TEST(SenderTest, SamplesOfOneBurstLeaveInOneBatchAndNoneWaitsForAnother) {
  struct Case {
    const char* name;
    bool secondWaits;  // the second sample is made once the first has been delivered
    size_t batches;
  };
  const Case cases[] = {{"both in one burst", false, 1}, {"the second not on its way", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::UdpSink sink;
    auto lp = newLoop();
    loop::Loop& loop = *lp;
    loop::BlockingPool pool(1);
    chans::Chan<telemetry::Sample> samples(8);
    chans::Signal delivered[3];    // by host
    std::vector<uint64_t> passes;  // the loop's pass at each sample told to the observer
    const SampleObserver observe = [&](const telemetry::Sample& sample, bool ok) {
      EXPECT_TRUE(ok);
      passes.push_back(loop.Passes());
      delivered[sample.Host].Close();
    };
    auto produce = [](loop::Loop& l, chans::Chan<telemetry::Sample>& q, chans::Signal* done,
                      bool secondWaits) -> loop::Task<void> {
      co_await loop::Send(l, q, sampleWith(1, 10, 0));
      co_await loop::Closed(l, done[0]);
      co_await loop::Send(l, q, sampleWith(3, 10, 1));
      if (secondWaits) {
        co_await loop::Closed(l, done[1]);
      } else {
        co_await loop::Yield(l);  // the next pass, in which the sender wakes
      }
      co_await loop::Send(l, q, sampleWith(2, 10, 2));
      q.Close();
    };
    loop::Spawn(loop, produce(loop, samples, delivered, c.secondWaits));
    const Result<void> done =
        loop::BlockOn(loop, SendGobsToAggregator(loop, pool, samples, nullptr, sink.Address(),
                                                 nullptr, clock::Real(), observe));
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(passes.size(), 3u);
    EXPECT_NE(passes[0], passes[1]);
    EXPECT_EQ(passes[1] == passes[2] ? 1u : 2u, c.batches);
    // Every sample reached the aggregator's socket, in the order they were queued.
    for (const uint64_t host : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
      const std::optional<std::string> datagram = sink.Receive();
      ASSERT_TRUE(datagram.has_value());
      size_t used = 0;
      const auto packet = DecodePacket(*datagram, &used);
      ASSERT_TRUE(packet.has_value()) << packet.error().Message();
      EXPECT_EQ(packet->Host, host);
    }
  }
}

TEST(TextSenderTest, DatagramsCloseAt508BytesWithoutFinalLineFeed) {
  testing::UdpSink sink;
  chans::Chan<telemetry::Sample> samples(400);
  chans::Chan<int> exitCh(1);
  std::thread sender(
      [&] { runOnLoop(&SendToAggregator, samples, &exitCh, sink.Address(), nullptr); });
  samples.Send(telemetry::Sample{7, ts::Ts(1), {}});  // no points: nothing written
  // Lines of "7 " + 40 + " N g": 46 bytes for points 0 to 9, 47 for 10 to 19. Ten lines with
  // their line feeds take 470 bytes; the eleventh brings the datagram to 517, past 508, so it
  // goes without a line feed. The nine lines left (432 bytes) end the sample with one.
  samples.Send(sampleWith(20, 40));
  samples.Close();
  EXPECT_EQ(exitCh.Recv(), 1);
  sender.join();

  std::vector<std::string> datagrams;
  for (int i = 0; i < 2; ++i) {
    auto datagram = sink.Receive();
    ASSERT_TRUE(datagram.has_value()) << "datagram " << i;
    datagrams.push_back(*datagram);
  }
  ASSERT_EQ(datagrams[0].size(), 517u);
  EXPECT_EQ(datagrams[0].substr(0, 47), "7 m1000xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 0 g\n");
  EXPECT_EQ(datagrams[0].substr(470), "7 m1010xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 10 g");
  ASSERT_EQ(datagrams[1].size(), 432u);
  EXPECT_EQ(datagrams[1].substr(0, 48), "7 m1011xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 11 g\n");
  EXPECT_EQ(datagrams[1].substr(384), "7 m1019xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx 19 g\n");
}

TEST(TextSenderTest, TextOverStreamSocketIsACrash) {
  chans::Chan<telemetry::Sample> samples(1);
  chans::Chan<int> exitCh(1);
  EXPECT_THROW(runOnLoop(&SendToAggregator, samples, &exitCh, "/tmp/qz-none.sock", nullptr), Panic);
  EXPECT_EQ(exitCh.Recv(), 1);  // reported on this way out too
}

// A client that cannot be created: the sender returns the error for the agent to end on, and
// says why when it has a logger. Either way the exit token comes, so a shutdown waiting for
// the sender is not left to its deadline.
TEST(SenderTest, BadAddressReportsAndStillPutsTheExitToken) {
  const std::pair<const char*, Sender> senders[] = {{"binary", &SendGobsToAggregator},
                                                    {"text", &SendToAggregator}};
  for (const auto& [kind, send] : senders) {
    SCOPED_TRACE(kind);
    chans::Chan<telemetry::Sample> samples(1);
    chans::Chan<int> exitCh(1);
    Messages messages;
    const Result<void> sent =
        runOnLoop(send, samples, &exitCh, "nonsense", messages.logger(), clock::Real(), {});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Message(), "address nonsense: missing port in address");
    ASSERT_EQ(messages.get().size(), 1u);
    EXPECT_EQ(messages.get()[0],
              "unable to create client for nonsense : " + sent.error().Message());
    EXPECT_EQ(exitCh.Len(), 1u);

    chans::Chan<int> silentCh(1);
    const Result<void> silent =
        runOnLoop(send, samples, &silentCh, "nonsense", nullptr, clock::Real(), {});
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().Message(), sent.error().Message());
    EXPECT_EQ(silentCh.Len(), 1u);
  }
}

}  // namespace
}  // namespace qz::aggregator
