// Profile upload: option checking, the CPU profile posted once per interval, and the
// outcomes it logs. The task runs on a loop of the test's, the interval is waited on a fake
// clock and the uploads go, through a pool, to a recording fake of the service.
#include "agents/prof/prof.h"

#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "log/recording_destination.h"
#include "support/redis_server.h"

namespace qz::prof {
namespace {

using namespace std::chrono_literals;
using log::testing::Messages;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

bool profilerRunning() {
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  return state.enabled != 0;
}

struct Upload {
  uint64_t host;
  std::string agent, type, bytes;
};

// The service as the profile task sees it: every upload is queued for the test to take, and
// answered with success or, once failing is set, with an HTTP status error.
class ProfileTest : public ::testing::Test {
 protected:
  SendProfileFunc send_ = [this](uint64_t host, std::string_view agent, std::string_view type,
                                 std::string_view bytes) {
    // The answer is settled before the test can see the upload and change it.
    api_client::ApiResult<void> r;
    if (failing_) {
      r.Err = Error("HTTP Status Code: 500 Internal Server Error");
    }
    uploads_.Send(Upload{host, std::string(agent), std::string(type), std::string(bytes)});
    return r;
  };
  chans::Chan<Upload> uploads_{8};
  std::atomic<bool> failing_{false};

  // Runs Profile to its end on the test's loop, on the calling thread.
  Result<void> profile(SendProfileFunc send, std::string option, clock::Clock& clk,
                       chans::Signal* stop = nullptr) {
    return loop::BlockOn(*loop_, Profile(*loop_, pool_, std::move(send), 7, "qz-redis-metrics",
                                         std::move(option), clk, stop));
  }

  std::unique_ptr<loop::Loop> loop_ = std::move(*loop::Loop::Create());
  loop::BlockingPool pool_{1};
};

TEST_F(ProfileTest, BadOptionsFailAtOnce) {
  struct Case {
    std::string option;
    std::string error;
    std::string startLine;  // empty: nothing is logged
  };
  const Case cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration", ""},
      {"cpu/1s/2", "prof: option 'cpu/1s/2' isn't type/duration", ""},
      {"", "prof: option '' isn't type/duration", ""},
      {"cpu/often", "prof: bad duration in option 'cpu/often': invalid duration \"often\"", ""},
      {"cpu/", "prof: bad duration in option 'cpu/': invalid duration \"\"", ""},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': not a positive duration 0s", ""},
      {"cpu/-5s", "prof: bad duration in option 'cpu/-5s': not a positive duration -5s", ""},
      {"disk/10s", "prof: bad profile type in option 'disk/10s'",
       "will send disk profile every 10s"},
      // Kinds that need tcmalloc or have no counterpart here.
      {"heap/10m", "prof: bad profile type in option 'heap/10m'",
       "will send heap profile every 10m0s"},
      {"block/1h30m", "prof: bad profile type in option 'block/1h30m'",
       "will send block profile every 1h30m0s"},
      {"goroutine/90s", "prof: bad profile type in option 'goroutine/90s'",
       "will send goroutine profile every 1m30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    log::testing::ScopedRecording rec;
    clock::FakeClock clk;
    const Result<void> got = profile(send_, c.option, clk);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    if (c.startLine.empty()) {
      EXPECT_THAT(Messages(rec), IsEmpty());
    } else {
      EXPECT_THAT(Messages(rec), ElementsAre(EndsWith("] " + c.startLine + "\n")));
    }
  }
  EXPECT_EQ(uploads_.Len(), 0u);
  EXPECT_FALSE(profilerRunning());
}

TEST_F(ProfileTest, PostsACpuProfileAfterEveryInterval) {
  log::testing::ScopedRecording rec(6);
  clock::FakeClock clk;
  chans::Signal stop;
  std::optional<Result<void>> result;
  std::thread task([&] { result = profile(send_, "cpu/30s", clk, &stop); });

  // Nothing is posted before the first interval has passed.
  clk.AwaitSleepers(1);
  EXPECT_TRUE(profilerRunning());
  EXPECT_EQ(uploads_.Len(), 0u);
  clk.Advance(30s);
  const auto first = uploads_.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->host, 7u);
  EXPECT_EQ(first->agent, "qz-redis-metrics");
  EXPECT_EQ(first->type, "cpu");
  const std::string& profile = first->bytes;
  // A gperftools CPU profile opens with the header words 0, 3 (header size), 0 (version).
  ASSERT_GE(profile.size(), 3 * sizeof(uintptr_t));
  uintptr_t header[3];
  std::memcpy(header, profile.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);

  // An upload failure is logged and the next profile comes one interval later.
  failing_ = true;
  clk.AwaitSleepers(1);
  clk.Advance(30s);
  ASSERT_TRUE(uploads_.Recv());
  clk.AwaitSleepers(1);
  stop.Close();
  task.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  EXPECT_FALSE(profilerRunning());
  EXPECT_EQ(uploads_.Len(), 0u);

  std::vector<std::string> text;
  for (const std::string& m : Messages(rec)) {
    text.push_back(m.substr(m.find("] ", m.find("pid[")) + 2));
  }
  EXPECT_THAT(text, ElementsAre("will send cpu profile every 30s\n", "sending cpu profile\n",
                                "sent profile OK\n", "sending cpu profile\n",
                                "HTTP Status Code: 500 Internal Server Error\n"));
  EXPECT_THAT(Messages(rec), Contains(HasSubstr("[WARN] pid[")));
}

TEST_F(ProfileTest, FailsWhenTheCpuProfilerIsInUse) {
  const std::string dir = testing::TempDir("qz-prof-");
  ASSERT_NE(ProfilerStart((dir + "/other.prof").c_str()), 0);
  log::testing::ScopedRecording rec;
  clock::FakeClock clk;
  const Result<void> got = profile(send_, "cpu/1s", clk);
  ProfilerStop();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "prof: error starting CPU profile: cpu profiling already in use");
  EXPECT_THAT(Messages(rec), ElementsAre(EndsWith("] will send cpu profile every 1s\n")));
  EXPECT_EQ(uploads_.Len(), 0u);
}

// Without an upload function the profile is still collected; the missing client is logged at
// each interval and nothing else happens.
TEST_F(ProfileTest, WithoutAClientEachProfileIsDroppedWithAWarning) {
  log::testing::ScopedRecording rec;
  clock::FakeClock clk;
  chans::Signal stop;
  std::optional<Result<void>> result;
  std::thread task([&] { result = profile(nullptr, "cpu/1s", clk, &stop); });
  clk.AwaitSleepers(1);
  clk.Advance(1s);
  clk.AwaitSleepers(1);
  stop.Close();
  task.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  EXPECT_FALSE(profilerRunning());
  EXPECT_THAT(Messages(rec), Contains(HasSubstr("[WARN] pid[")));
  EXPECT_THAT(Messages(rec), Contains(EndsWith("] no API client has been set up\n")));
}

}  // namespace
}  // namespace qz::prof
