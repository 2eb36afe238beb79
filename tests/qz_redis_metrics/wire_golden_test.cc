// The bytes that reach the aggregator for one full INFO reply (a Redis 7 server asked for
// INFO ALL, 61 per-command lines) are compared with captures kept under testdata/: the binary
// datagrams over UDP, the binary packet over a local stream socket and the text datagrams
// over UDP. The captures were taken from an earlier build of the collector and the senders;
// any change to the names, their order, the values, the type codes or the framing shows here.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/aggregator/sender.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "qz_redis_metrics/stall.h"
#include "qz_redis_metrics/info_collector.h"
#include "support/aggregator_sink.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kHost = 42;
constexpr uint32_t kTick = 1'700'000'000;

std::string testdata(const std::string& name) { return std::string(QZ_TESTDATA) + "/" + name; }

// The reply as the server sends it: the fixture's lines joined by CR LF.
std::string loadReply() {
  std::ifstream in(testdata("info_all.txt"));
  std::string line;
  std::string reply;
  while (std::getline(in, line)) {
    reply += line;
    reply += "\r\n";
  }
  return reply;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// One write (datagram or packet) per line, in hex.
std::vector<std::string> loadCapture(const std::string& name) {
  std::ifstream in(testdata(name));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      lines.push_back(line);
    }
  }
  return lines;
}

telemetry::Sample fullSample() {
  ParsedInfo parsed = ParseInfo(loadReply(), kHost, ts::Ts(kTick), kTick);
  StallAlerting stall(kHost);
  chans::Chan<api_client::Event> faults(0);
  chans::Chan<api_client::Event> events(40);
  EXPECT_TRUE(stall.Step(parsed.sample, faults, events));
  return std::move(parsed.sample);
}

using Sender = loop::Task<Result<void>> (*)(loop::Loop&, loop::BlockingPool&,
                                            chans::Chan<telemetry::Sample>&, chans::Chan<int>*,
                                            std::string, aggregator::Logger, clock::Clock&,
                                            aggregator::SampleObserver);

// Runs a sender over `samples` on a loop of its own thread until it has written them all.
void runSender(Sender send, const std::vector<telemetry::Sample>& samples,
               const std::string& address) {
  auto made = loop::Loop::Create();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  loop::Loop& loop = **made;
  loop::BlockingPool pool(1);
  chans::Chan<telemetry::Sample> queue(400);
  std::thread sender([&] {
    loop::BlockOn(loop, send(loop, pool, queue, nullptr, address, nullptr, clock::Real(), {}));
  });
  for (const auto& s : samples) {
    queue.Send(telemetry::Sample(s));
  }
  queue.Close();
  sender.join();
}

// Receives `count` datagrams, then checks that nothing else came: the sender has finished,
// so anything it sent is already waiting on the socket.
std::vector<std::string> receiveUdp(testing::UdpSink& sink, size_t count) {
  std::vector<std::string> got;
  while (got.size() < count) {
    auto datagram = sink.Receive();
    if (!datagram) {
      ADD_FAILURE() << "only " << got.size() << " of " << count << " datagrams arrived";
      break;
    }
    got.push_back(hex(*datagram));
  }
  EXPECT_FALSE(sink.Receive(0ms).has_value()) << "more datagrams than captured";
  return got;
}

TEST(WireGoldenTest, BinaryDatagramsAsCaptured) {
  const auto want = loadCapture("info_all.binary_udp.hex");
  ASSERT_EQ(want.size(), 14u);
  testing::UdpSink sink;
  runSender(&aggregator::SendGobsToAggregator, {fullSample()}, sink.Address());
  const auto got = receiveUdp(sink, want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], want[i]);
  }
}

TEST(WireGoldenTest, BinaryStreamPacketAsCaptured) {
  const auto want = loadCapture("info_all.binary_stream.hex");
  ASSERT_EQ(want.size(), 1u);
  const std::string dir = testing::TempDir("qz-wire-");
  testing::UnixSink sink(dir + "/agg.sock");
  runSender(&aggregator::SendGobsToAggregator, {fullSample()}, sink.Path());
  EXPECT_EQ(hex(sink.WaitForBytes(want[0].size() / 2)), want[0]);
}

TEST(WireGoldenTest, TextDatagramsAsCaptured) {
  const auto want = loadCapture("info_all.text_udp.hex");
  ASSERT_EQ(want.size(), 11u);
  testing::UdpSink sink;
  runSender(&aggregator::SendToAggregator, {fullSample()}, sink.Address());
  const auto got = receiveUdp(sink, want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], want[i]);
  }
}

}  // namespace
}  // namespace qz::redis_metrics
