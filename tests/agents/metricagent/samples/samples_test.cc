#include "agents/metricagent/samples/samples.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "agents/checkin/task_health.h"
#include "agents/metricagent/samples/stream_writer.h"
#include "core/loop/chan.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "log/recording_destination.h"

namespace qz::metricagent::samples {
namespace {

using api_client::QuerySample;
using log::testing::ScopedRecording;
using log::testing::TaggedLines;

size_t countLines(ScopedRecording& rec, std::string_view text) {
  const auto lines = TaggedLines(rec);
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; }));
}

// A byte source that hands out `first`, then closes `reached` and waits for `gate` before
// handing out `second`, then ends.
ReadFunc gated(std::string first, chans::Signal& reached, chans::Signal& gate, std::string second) {
  struct State {
    std::string data;
    size_t pos = 0;
    bool opened = false;
  };
  auto st = std::make_shared<State>();
  st->data = std::move(first);
  return [st, &reached, &gate, second = std::move(second)](std::span<char> buf) -> Result<size_t> {
    if (st->pos == st->data.size() && !st->opened) {
      reached.Close();
      gate.Wait();
      st->opened = true;
      st->data += second;
    }
    const size_t n = std::min(buf.size(), st->data.size() - st->pos);
    std::copy_n(st->data.data() + st->pos, n, buf.data());
    st->pos += n;
    return n;
  };
}

TEST(CollectQuerySamplesTest, AFullQueueDropsSamplesWithOneWarningAndOneSummary) {
  ScopedRecording rec;
  SampleQueue queue(kQuerySamplesCapacity);
  std::string burst = testing::SampleTypes();
  for (int i = 1; i <= 300; ++i) {
    burst += testing::SampleValue(static_cast<uint64_t>(i), "GET k");
  }
  chans::Signal burstRead;
  chans::Signal drained;
  const ReadFunc read = gated(burst, burstRead, drained, testing::SampleValue(301, "GET k"));
  std::thread reader([&] { handleSampleConn(read, queue, /*blocking=*/false); });

  // The reader never waits: the whole burst is read, the first 256 samples are queued.
  burstRead.Wait();
  EXPECT_EQ(queue.Len(), kQuerySamplesCapacity);
  QuerySample s;
  ASSERT_EQ(queue.TryRecv(&s), chans::RecvOutcome::kValue);
  EXPECT_EQ(s.Query, 1u);
  while (queue.TryRecv(&s) == chans::RecvOutcome::kValue) {
  }
  EXPECT_EQ(s.Query, 256u);
  drained.Close();
  reader.join();
  ASSERT_EQ(queue.TryRecv(&s), chans::RecvOutcome::kValue);
  EXPECT_EQ(s.Query, 301u);

  EXPECT_EQ(countLines(rec, "[WARN] collectQuerySamples: cannot queue sample"), 1u);
  EXPECT_EQ(countLines(rec,
                       "[INFO] collectQuerySamples: queued sample successfully after "
                       "discarding 44"),
            1u);
  EXPECT_EQ(countLines(rec, "[WARN] error reading sample: EOF"), 1u);
  EXPECT_EQ(TaggedLines(rec).size(), 3u);
}

TEST(CollectQuerySamplesTest, ReportsItsHealthAndEndsOnAMalformedStream) {
  ScopedRecording rec;
  SampleQueue queue(kQuerySamplesCapacity);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // A peer that sends one good sample, then garbage.
  const std::string bytes =
      testing::SampleTypes() + testing::SampleValue(5, "GET k") + std::string("\x03\x99\x99\x99");
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  struct FdConn : common::comm::Conn {
    int fd;
    explicit FdConn(int f) : fd(f) {}
    Result<size_t> Read(std::span<char> buf) override {
      return static_cast<size_t>(::read(fd, buf.data(), buf.size()));
    }
    Result<size_t> Write(std::span<const char> buf) override { return buf.size(); }
    void Close() override {}
  } conn(fds[0]);
  CollectQuerySamples(conn, queue, /*blocking=*/false);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(queue.Len(), 1u);
  EXPECT_EQ(checkin::Get("collectQuerySamples"), "Exited");
  const auto lines = TaggedLines(rec);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[WARN] error reading sample: ")) << lines[0];
}

// A byte source that hands out `bytes`, then ends.
ReadFunc fromBytes(std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<char> buf) -> Result<size_t> {
    const size_t n = std::min(buf.size(), data->size() - *pos);
    std::copy_n(data->data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

TEST(CollectQuerySamplesTest, NamesFromThePeerReachTheLogEscapedAndCut) {
  ScopedRecording rec;
  SampleQueue queue(kQuerySamplesCapacity);
  // A record name holding a forged log line, and filler (as much as the type table takes).
  const std::string name =
      "\n2026/12/15 00:00:00 [FATAL] pid[1] forged line\n" + std::string(500'000, 'A');
  const std::string stream =
      testing::RecordType(65, name, {{"Other", 3}}) + testing::SampleValue(5, "GET k");
  const Error err = handleSampleConn(fromBytes(stream), queue, /*blocking=*/false);
  EXPECT_NE(err.Message().find("no field of record QuerySample matches the sent record "
                               "\"\\n2026/12/15 00:00:00 [FATAL] pid[1] forged line\\nAAA"),
            std::string::npos)
      << err.Message().substr(0, 300);
  const auto lines = TaggedLines(rec);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[WARN] error reading sample: ")) << lines[0].substr(0, 300);
  EXPECT_LT(lines[0].size(), 2000u);
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
}

// A queue closed under the reader (the relay shutting down) ends it with its own error, in
// either mode, whether it was closed before the sample came or while the reader waited for
// room.
TEST(CollectQuerySamplesTest, AClosedQueueEndsTheReader) {
  struct Case {
    const char* name;
    bool blocking;
    bool closedBefore;
  };
  const Case cases[] = {{"closed before, not blocking", false, true},
                        {"closed before, blocking", true, true},
                        {"closed while the reader waits", true, false}};
  const std::string stream =
      testing::SampleTypes() + testing::SampleValue(1, "GET k") + testing::SampleValue(2, "GET k");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRecording rec;
    SampleQueue queue(1);
    std::optional<Error> err;
    if (c.closedBefore) {
      queue.Close();
      err = handleSampleConn(fromBytes(stream), queue, c.blocking);
      EXPECT_EQ(queue.Len(), 0u);
    } else {
      std::thread reader([&] { err = handleSampleConn(fromBytes(stream), queue, c.blocking); });
      while (queue.Len() == 0) {
        std::this_thread::yield();
      }
      queue.Close();  // the second sample finds no room: the reader waits, or finds it closed
      reader.join();
      QuerySample s;
      ASSERT_EQ(queue.TryRecv(&s), chans::RecvOutcome::kValue);
      EXPECT_EQ(s.Query, 1u);
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "sample queue closed");
    EXPECT_EQ(checkin::Get("collectQuerySamples"), "Error");
    EXPECT_EQ(TaggedLines(rec),
              std::vector<std::string>{"[WARN] error reading sample: sample queue closed"});
  }
}

QuerySample sample(uint64_t query, std::string text) {
  QuerySample s;
  s.Query = query;
  s.Text = std::move(text);
  return s;
}

// The sender runs on a loop of its own, with one pool thread for its posts; run() runs the
// loop on the calling thread until the sender ends.
class SendQuerySamplesToAPITest : public ::testing::Test {
 protected:
  SendQuerySamplesToAPITest() {
    auto made = loop::Loop::Create();
    if (!made) {
      throw std::runtime_error(made.error().Message());
    }
    loop_ = std::move(*made);
  }

  void run(SampleQueue& queue, chans::Chan<common::polytick::Tick>& ticks,
           const SamplesClient& post, const PrivacyOptions& privacy) {
    loop::BlockOn(*loop_, SendQuerySamplesToAPI(*loop_, pool_, queue, ticks, post, privacy));
  }

  std::unique_ptr<loop::Loop> loop_;
  loop::BlockingPool pool_{1};
};

TEST_F(SendQuerySamplesToAPITest, PostsOneFilteredBatchPerTickAndSummarisesEveryMinute) {
  ScopedRecording rec;
  SampleQueue queue(kQuerySamplesCapacity);
  chans::Chan<common::polytick::Tick> ticks(0);
  chans::Chan<std::vector<QuerySample>> posted(100);
  std::atomic<int> postsOnTheLoop{0};
  const SamplesClient post = [&](const std::vector<QuerySample>& batch) {
    postsOnTheLoop += loop_->InLoopThread() ? 1 : 0;
    posted.Send(batch);
    api_client::ApiResult<void> r;
    if (batch.front().Query == 13) {
      r.Err = Error("HTTP Status Code: 500 Internal Server Error");
    }
    return r;
  };
  const PrivacyOptions privacy{.DisableSamplingText = true, .SampleTextWhitelist = {{2, true}}};
  std::thread sender([&] { run(queue, ticks, post, privacy); });
  const common::polytick::Tick t{};

  queue.Send(sample(1, "GET a"));
  queue.Send(sample(2, "GET b"));
  queue.Send(sample(3, "/**/"));
  ticks.Send(t);
  auto batch = posted.Recv();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_EQ((*batch)[0].Text, std::nullopt);
  EXPECT_EQ((*batch)[1].Text, "GET b");
  EXPECT_EQ((*batch)[2].Text, std::nullopt);

  // A failed batch is logged and dropped, not retried.
  queue.Send(sample(13, "GET c"));
  queue.Send(sample(14, "GET d"));
  ticks.Send(t);
  batch = posted.Recv();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 2u);
  // Ticks with an empty queue post nothing; the 60th tick logs the summary of what went out.
  for (int i = 3; i <= 61; ++i) {
    ticks.Send(t);  // taken at the start of cycle i, so cycle i - 1 is complete
  }
  EXPECT_EQ(posted.Len(), 0u);
  EXPECT_EQ(checkin::Get("sendQuerySamplesToAPI"), "Error");
  EXPECT_EQ(countLines(rec,
                       "[WARN] error sending 2 samples to API: HTTP Status Code: 500 "
                       "Internal Server Error"),
            1u);
  EXPECT_EQ(countLines(rec, "[INFO] sent 3 query samples (1 bundles) to API"), 1u);
  // A minute without samples logs no summary; closing the ticks ends the sender.
  for (int i = 62; i <= 125; ++i) {
    ticks.Send(t);
  }
  ticks.Close();
  sender.join();
  EXPECT_EQ(TaggedLines(rec).size(), 2u);
  // The posts ran on the pool, never on the thread of the loop.
  EXPECT_EQ(postsOnTheLoop.load(), 0);
}

// The summary comes at the end of every 60th cycle, not one cycle sooner or later. Each
// cycle posts one sample and waits in the post until the test lets it go: by then the cycles
// before it are complete and it has not reached its own summary yet. The sample for the next
// cycle is queued meanwhile, after this cycle took what the queue held.
TEST_F(SendQuerySamplesToAPITest, SummaryComesEverySixtiethCycleExactly) {
  ScopedRecording rec;
  SampleQueue queue(kQuerySamplesCapacity);
  chans::Chan<common::polytick::Tick> ticks(0);
  chans::Chan<uint64_t> posting(1);
  chans::Chan<int> release(1);
  const SamplesClient post = [&](const std::vector<QuerySample>& batch) {
    posting.Send(batch.front().Query);
    release.Recv();
    return api_client::ApiResult<void>{};
  };
  std::thread sender([&] { run(queue, ticks, post, PrivacyOptions{}); });
  const auto summaries = [&rec] {
    const auto lines = TaggedLines(rec);
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("[INFO] sent "); });
  };
  queue.Send(sample(1, "GET a"));
  for (uint64_t cycle = 1; cycle <= 121; ++cycle) {
    SCOPED_TRACE(cycle);
    ticks.Send(common::polytick::Tick{});
    ASSERT_EQ(posting.Recv(), cycle);
    EXPECT_EQ(summaries(), static_cast<std::ptrdiff_t>((cycle - 1) / 60));
    queue.Send(sample(cycle + 1, "GET a"));
    release.Send(1);
  }
  EXPECT_EQ(countLines(rec, "[INFO] sent 60 query samples (60 bundles) to API"), 2u);
  // Closing the ticks runs one last cycle, which reports the rest.
  ticks.Close();
  EXPECT_EQ(posting.Recv(), 122u);
  release.Send(1);
  sender.join();
  EXPECT_EQ(countLines(rec, "[INFO] sent 2 query samples (2 bundles) to API"), 1u);
}

// The sender waits for its ticks on the loop, leaving the loop's thread free: another task of
// the same loop hands it each tick and collects each post, and closing the ticks ends it.
TEST_F(SendQuerySamplesToAPITest, SharesItsLoopWithTheTaskThatTicksIt) {
  ScopedRecording rec;
  SampleQueue queue(kQuerySamplesCapacity);
  chans::Chan<common::polytick::Tick> ticks(0);
  chans::Chan<uint64_t> posted(1);
  const SamplesClient post = [&](const std::vector<QuerySample>& batch) {
    posted.Send(batch.front().Query);
    return api_client::ApiResult<void>{};
  };
  chans::Signal senderEnded;
  const auto sender = [&]() -> loop::Task<void> {
    co_await SendQuerySamplesToAPI(*loop_, pool_, queue, ticks, post, PrivacyOptions{});
    senderEnded.Close();
  };
  const auto driver = [&]() -> loop::Task<std::vector<uint64_t>> {
    loop::Spawn(*loop_, sender());
    std::vector<uint64_t> got;
    for (uint64_t query = 1; query <= 3; ++query) {
      EXPECT_EQ(queue.TrySend(sample(query, "GET a")), chans::SendOutcome::kSent);
      co_await loop::Send(*loop_, ticks, common::polytick::Tick{});
      const std::optional<uint64_t> first = co_await loop::Recv(*loop_, posted);
      got.push_back(first.value_or(0));
    }
    ticks.Close();
    co_await loop::Closed(*loop_, senderEnded);
    co_return got;
  };
  EXPECT_EQ(loop::BlockOn(*loop_, driver()), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(TaggedLines(rec),
            std::vector<std::string>{"[INFO] sent 3 query samples (3 bundles) to API"});
}

TEST_F(SendQuerySamplesToAPITest, SendsWhatIsLeftAndSummarisesWhenTheQueueCloses) {
  ScopedRecording rec;
  SampleQueue queue(kQuerySamplesCapacity);
  chans::Chan<common::polytick::Tick> ticks(1);
  std::vector<size_t> sizes;
  const SamplesClient post = [&](const std::vector<QuerySample>& batch) {
    sizes.push_back(batch.size());
    return api_client::ApiResult<void>{};
  };
  queue.Send(sample(1, "GET a"));
  queue.Send(sample(2, "GET b"));
  queue.Close();
  ASSERT_TRUE(ticks.Offer(common::polytick::Tick{}));
  run(queue, ticks, post, PrivacyOptions{});
  EXPECT_EQ(sizes, std::vector<size_t>{2});
  EXPECT_EQ(countLines(rec, "[INFO] sent 2 query samples (1 bundles) to API"), 1u);
}

TEST_F(SendQuerySamplesToAPITest, ABatchNeverExceedsThePostCapAndTheExcessIsDroppedWithOneLine) {
  ScopedRecording rec;
  SampleQueue queue(kQuerySamplesCapacity);
  chans::Chan<common::polytick::Tick> ticks(1);
  std::vector<std::vector<QuerySample>> posted;
  const SamplesClient post = [&](const std::vector<QuerySample>& batch) {
    posted.push_back(batch);
    return api_client::ApiResult<void>{};
  };
  // One sample too large for any batch, then a full queue of samples whose JSON (64 KiB
  // each, 16 MiB in all) is twice the cap.
  queue.Send(sample(1, std::string(7 << 20, 'x')));
  for (uint64_t i = 2; i <= kQuerySamplesCapacity; ++i) {
    queue.Send(sample(i, std::string(48 << 10, 'y')));
  }
  queue.Close();
  ASSERT_TRUE(ticks.Offer(common::polytick::Tick{}));
  run(queue, ticks, post, PrivacyOptions{});

  ASSERT_EQ(posted.size(), 1u);  // still one request per tick
  const std::vector<QuerySample>& batch = posted[0];
  size_t bytes = 2 + batch.size() - 1;
  for (const QuerySample& s : batch) {
    auto json = api_client::MarshalQuerySample(s);
    ASSERT_TRUE(json);
    bytes += json->size();
  }
  EXPECT_LE(bytes, kMaxSamplesPostBytes);
  EXPECT_GT(bytes, kMaxSamplesPostBytes - (70 << 10));  // as full as the samples allow
  EXPECT_EQ(batch.front().Query, 2u);                   // the oversized one was dropped
  const size_t dropped = kQuerySamplesCapacity - batch.size();
  EXPECT_GT(dropped, 100u);
  EXPECT_EQ(countLines(rec, "[WARN] dropped " + std::to_string(dropped) +
                                " query samples: the batch would have exceeded 8388608 bytes "
                                "of JSON"),
            1u);
  EXPECT_EQ(countLines(rec, "[INFO] sent " + std::to_string(batch.size()) +
                                " query samples (1 bundles) to API"),
            1u);
}

// The channel's stand-in: it stops when asked, a moment later.
loop::Task<void> stopWhenAsked(loop::Loop& loop, common::comm::CommChannels ch, bool* stopped) {
  co_await loop::Select(loop, ch.exitRequest->RecvCase());
  co_await loop::Sleep(loop, std::chrono::milliseconds(5));
  *stopped = true;
  ch.exitCompleted->Close();
}

TEST(CtsCloserTest, CloseStopsTheStoredChannelAndWaitsForIt) {
  auto made = loop::Loop::Create();
  ASSERT_TRUE(made);
  loop::Loop& loop = **made;
  CtsCloser empty;
  loop::BlockOn(loop, empty.Close(loop));  // nothing stored: ends at once

  CtsCloser closer;
  common::comm::CommChannels ch{std::make_shared<chans::Signal>(),
                                std::make_shared<chans::Signal>()};
  closer.Store(ch);
  bool stopped = false;
  loop::Spawn(loop, stopWhenAsked(loop, ch, &stopped));
  loop::BlockOn(loop, closer.Close(loop));
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(ch.exitCompleted->Closed());
}

TEST(SnifferSocketPathTest, JoinsRunDirIpcAndTheAgentsName) {
  struct Case {
    std::string runDir, want;
  };
  const Case cases[] = {
      {"/var/run/orvasta", "/var/run/orvasta/ipc/qz-redis-metrics_12345"},
      {"/var/run/orvasta/", "/var/run/orvasta/ipc/qz-redis-metrics_12345"},
      {"/", "/ipc/qz-redis-metrics_12345"},
      {"", "ipc/qz-redis-metrics_12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runDir);
    EXPECT_EQ(SnifferSocketPath(c.runDir, "qz-redis-metrics", 12345), c.want);
  }
}

}  // namespace
}  // namespace qz::metricagent::samples
