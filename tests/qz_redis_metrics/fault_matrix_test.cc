// The built agent against real processes (redis-server, the fake service API, a UDP or a
// Unix-socket aggregator sink), with one fault injected per row of a table and then lifted.
// For every row the agent must stay up, recover by itself once the fault is gone (status
// samples reach the aggregator again, the service API hears from it again), return to the
// threads and descriptors it had before, keep its memory bounded, and still stop cleanly on
// SIGTERM. A second test per row sends SIGTERM in the middle of the fault: the agent must exit
// with status 0 within the shutdown deadline whatever it was waiting on.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/aggregator/decode.h"
#include "qz_status/status_tool.h"
#include "support/aggregator_sink.h"
#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "support/secrets.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint64_t kHost = 77;
// The passwords of the row that changes the server's password.
constexpr const char* kOldPassword = "pw-before-4f1c";
constexpr const char* kNewPassword = "pw-after-93ab";

// What the agent process holds at one moment, read from /proc. Memory is the anonymous part
// only (heap, stacks): the pages of the executable and its libraries come and go with the
// other processes that map the same files, so they say nothing about the agent.
struct Footprint {
  int threads = 0;
  int fds = 0;
  long anonKb = 0;
};

Footprint footprintOf(pid_t pid) {
  Footprint f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "Threads:") {
      in >> f.threads;
    } else if (key == "RssAnon:") {
      in >> f.anonKb;
    }
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

uint32_t nowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Everything one row works with. The sinks and the API sit behind pointers so that a row can
// take one away and bring it back on the same port or path.
struct Rig {
  std::string dir;
  std::string logDir;
  std::unique_ptr<testing::RedisServer> redis;
  std::unique_ptr<testing::FakeRedis> fakeRedis;  // stands on the server's port while it is away
  std::unique_ptr<testing::FakeApi> api;
  int apiPort = 0;
  bool unixAggregator = false;
  std::unique_ptr<testing::UdpSink> udp;
  int udpPort = 0;
  std::unique_ptr<testing::UnixSink> unix;
  std::string unixPath;
  size_t unixSeen = 0;  // bytes of the Unix sink already looked at
  // Per connection of the Unix sink, the bytes of whole packets already looked at: each
  // connection is framed on its own, and one the agent dropped may end in a cut packet.
  std::vector<size_t> unixStreamSeen;
  std::unique_ptr<testing::ChildProcess> agent;
  // The password the API hands out with the server's address; none (404) when empty.
  std::string storedPass;

  std::string logFile() const { return logDir + "/qz-redis-metrics_77.log"; }

  std::string log() const {
    std::ifstream in(logFile());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void answerApi() {
    testing::FakeReply credentials{.Status = 404};
    if (!storedPass.empty()) {
      credentials = {.Status = 200,
                     .Body = R"({"host":"127.0.0.1","port":")" + std::to_string(redis->Port()) +
                             R"(","pass":")" + storedPass + R"("})"};
    }
    api->SetHandler([credentials](const testing::RecordedRequest& r) {
      return r.Path.ends_with("/credentials") ? credentials
                                              : testing::FakeReply{.Status = 200, .Body = "{}"};
    });
  }

  size_t credentialFetches() {
    size_t n = 0;
    for (const auto& r : api->Requests()) {
      n += r.Path.ends_with("/credentials") ? 1 : 0;
    }
    return n;
  }

  // True when the API is asked for the credentials more than `after` times within the limit.
  bool awaitCredentialFetch(size_t after, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t next = api->RequestCount() + 1; credentialFetches() <= after; ++next) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !api->AwaitRequest(next, left)) {
        return credentialFetches() > after;
      }
    }
    return true;
  }

  // Comes back on the same port with another password; every connection the agent had is gone.
  void restartRedisWithPassword(const std::string& pass) {
    redis->Kill();
    redis->SetExtraArgs({"--requirepass", pass});
    redis->Start();
  }

  void newApi() {
    api = std::make_unique<testing::FakeApi>(testing::FakeApi::Options{.Port = apiPort});
    apiPort = api->Port();
    answerApi();
  }

  // True when a status sample stamped `since` or later reaches the aggregator in time.
  bool awaitStatusSample(uint32_t since, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> packets;
      if (unixAggregator) {
        unix->WaitForBytes(unixSeen + 1, 1s);
        const std::vector<std::string> streams = unix->Streams();
        if (unixSeen == 0 || streams.size() < unixStreamSeen.size()) {
          unixStreamSeen.clear();  // a new sink
        }
        unixStreamSeen.resize(streams.size(), 0);
        unixSeen = 0;
        for (size_t i = 0; i < streams.size(); ++i) {
          std::string_view rest = std::string_view(streams[i]).substr(unixStreamSeen[i]);
          while (!rest.empty()) {
            size_t used = 0;
            if (!aggregator::DecodePacket(rest, &used)) {
              break;
            }
            packets.emplace_back(rest.substr(0, used));
            rest.remove_prefix(used);
            unixStreamSeen[i] += used;
          }
          unixSeen += streams[i].size();
        }
      } else if (auto d = udp->Receive(1s)) {
        packets.push_back(*d);
      }
      for (const auto& bytes : packets) {
        size_t used = 0;
        auto p = aggregator::DecodePacket(bytes, &used);
        if (!p || p->Timestamp < since) {
          continue;
        }
        for (const auto& r : p->Records) {
          if (r.Name.starts_with("redis.status.")) {
            return true;
          }
        }
      }
    }
    return false;
  }

  // The agent's count of samples dropped, as qz-status shows it; -1 when it cannot be read.
  int64_t samplesDropped() const {
    const auto reply =
        status_tool::Query(dir + "/status/qz-redis-metrics_" + std::to_string(kHost), 2s);
    if (!reply) {
      return -1;
    }
    const nlohmann::json j = nlohmann::json::parse(*reply, nullptr, false);
    return j.is_object() && j["samples_dropped"].is_number() ? j["samples_dropped"].get<int64_t>()
                                                             : -1;
  }

  // True when the API receives a request after the first `after` ones within the limit.
  bool awaitApiRequest(size_t after, std::chrono::seconds limit) {
    return api->AwaitRequest(after + 1, limit).has_value();
  }
};

struct Row {
  const char* name;
  std::function<void(Rig&)> inject;
  std::function<void(Rig&)> lift;
  std::chrono::seconds hold;
  bool unixAggregator = false;
  // Rows that cut the agent off from the API check that it is heard from again afterwards
  // (the check-in comes once a minute, and a request held by a slow API may still be waiting
  // for its answer, so this waits up to 130 s).
  bool awaitApi = false;
  // The server starts with this password, and the API hands it out; none when empty.
  std::string redisPass{};
  // The closing line of a SIGTERM during the fault reaches the log (not while the log
  // directory is gone).
  bool closingLineLogged = true;
};

// Test names and failure messages show a row by its name.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void nothing(Rig&) {}

std::vector<Row> rows() {
  return {
      {"RedisPaused", [](Rig& r) { ::kill(r.redis->Pid(), SIGSTOP); },
       [](Rig& r) { ::kill(r.redis->Pid(), SIGCONT); }, 40s},
      {"RedisKilledAndRestarted", [](Rig& r) { r.redis->Kill(); }, [](Rig& r) { r.redis->Start(); },
       5s},
      {"ApiRefusesConnections", [](Rig& r) { r.api.reset(); }, [](Rig& r) { r.newApi(); }, 60s,
       false, true},
      {"ApiAnswers500",
       [](Rig& r) { r.api->SetReply({.Status = 500, .Body = "{\"error\":\"down\"}"}); },
       [](Rig& r) { r.answerApi(); }, 60s, false, true},
      {"ApiAnswersSlowly",
       [](Rig& r) { r.api->SetReply({.Status = 200, .Body = "{}", .Delay = 40s}); },
       [](Rig& r) { r.answerApi(); }, 60s, false, true},
      {"ApiAnswersGarbage",
       [](Rig& r) {
         r.api->SetReply({.Status = 200, .Body = "\x01\x02not json{{", .ContentType = "text/x"});
       },
       [](Rig& r) { r.answerApi(); }, 60s, false, true},
      {"ApiRedirects",
       [](Rig& r) {
         r.api->SetReply({.Status = 302, .Headers = {{"Location", "http://127.0.0.1:1/x"}}});
       },
       [](Rig& r) { r.answerApi(); }, 60s, false, true},
      {"UnixAggregatorRemovedAndRecreated", [](Rig& r) { r.unix.reset(); },
       [](Rig& r) {
         r.unix = std::make_unique<testing::UnixSink>(r.unixPath);
         r.unixSeen = 0;
       },
       10s, true},
      {"UdpAggregatorClosed", [](Rig& r) { r.udp.reset(); },
       [](Rig& r) { r.udp = std::make_unique<testing::UdpSink>(r.udpPort); }, 10s},
      {"LogFileDeleted", [](Rig& r) { fs::remove(r.logFile()); }, nothing, 5s},
      {"LogFileRenamed", [](Rig& r) { fs::rename(r.logFile(), r.logFile() + ".moved"); }, nothing,
       5s},
      {"LogDirectoryUnwritable",
       // Running as root, permission bits do not stop the agent; a plain file where the
       // directory was does.
       [](Rig& r) {
         fs::rename(r.logDir, r.logDir + ".away");
         std::ofstream(r.logDir) << "not a directory";
       },
       [](Rig& r) {
         fs::remove(r.logDir);
         fs::rename(r.logDir + ".away", r.logDir);
       },
       10s, false, false, "", false},
      {"RedisRestartedWithNewPassword",
       // The API still has the old password: the agent says that the server refuses it, and
       // asks the API again (2 s after the first refusal).
       [](Rig& r) {
         const size_t fetches = r.credentialFetches();
         r.restartRedisWithPassword(kNewPassword);
         EXPECT_TRUE(r.awaitCredentialFetch(fetches, 15s)) << "the API was not asked again";
         EXPECT_NE(r.log().find("Redis refuses the agent's credentials: WRONGPASS"),
                   std::string::npos)
             << r.log();
       },
       // The next fetch (4 s after the first) brings the new password.
       [](Rig& r) {
         r.storedPass = kNewPassword;
         r.answerApi();
       },
       1s, false, false, kOldPassword},
      {"RedisHugeReply",
       // Something else on the server's port answers INFO with a string announcing 2 GB and
       // sends it slowly (about 12 MB a second). The agent refuses the reply at its length and
       // closes the connection, INFO after INFO, without holding the bytes sent.
       [](Rig& r) {
         const long anonBefore = footprintOf(r.agent->Pid()).anonKb;
         const int port = r.redis->Port();
         r.redis->Kill();
         r.fakeRedis = std::make_unique<testing::FakeRedis>(port);
         r.fakeRedis->SetInfo(testing::FakeRedis::Announcing(2'000'000'000, 256 * 1024, 20ms));
         // Three refused replies, the memory watched meanwhile; an agent that took the bytes
         // would wait for the rest (its read time-out is 30 s) while they piled up.
         long anonPeak = anonBefore;
         const auto deadline = std::chrono::steady_clock::now() + 15s;
         while (r.fakeRedis->ClosedDuringInfo() < 3 &&
                std::chrono::steady_clock::now() < deadline) {
           anonPeak = std::max(anonPeak, footprintOf(r.agent->Pid()).anonKb);
           std::this_thread::sleep_for(100ms);
         }
         EXPECT_GE(r.fakeRedis->ClosedDuringInfo(), 3u) << "INFO replies were not refused";
         EXPECT_LE(anonPeak, anonBefore + 32 * 1024) << "anonymous kB before: " << anonBefore;
         // The agent names the server as it found it ("localhost:PORT", say).
         const std::string said = "Error retrieving Redis INFO row: read tcp ";
         const std::string why = ":" + std::to_string(port) +
                                 ": reply string of 2000000000 bytes is longer than 8388608\n";
         const std::string log = r.log();
         const size_t at = log.find(why);
         EXPECT_TRUE(at != std::string::npos && log.rfind(said, at) != std::string::npos &&
                     log.find('\n', log.rfind(said, at)) > at)
             << log;
       },
       [](Rig& r) {
         r.fakeRedis.reset();
         r.redis->Start();
       },
       1s},
      {"UnixAggregatorStopsReading",
       // The agent fills its socket buffer (a minute or so of samples), then gives up the write
       // that no longer fits: the samples of it are counted as dropped, and it dials again.
       [](Rig& r) {
         const int64_t before = r.samplesDropped();
         r.unix->Pause();
         const auto limit = std::chrono::steady_clock::now() + 150s;
         while (r.samplesDropped() <= before && std::chrono::steady_clock::now() < limit) {
           std::this_thread::sleep_for(500ms);
         }
         EXPECT_GT(r.samplesDropped(), before) << "no sample counted as dropped";
       },
       [](Rig& r) { r.unix->Resume(); }, 20s, true},
      {"ApiHangsBesideUnixAggregator",
       // The API takes every request and answers none within the hold; status samples still
       // reach the aggregator every few seconds meanwhile.
       [](Rig& r) {
         r.api->SetReply({.Status = 200, .Body = "{}", .Delay = 90s});
         for (int i = 0; i < 5; ++i) {
           EXPECT_TRUE(r.awaitStatusSample(nowSeconds(), 5s))
               << "no status sample within 5 s while the API hangs (" << i << ")";
         }
       },
       [](Rig& r) { r.answerApi(); }, 60s, true, true},
  };
}

class FaultMatrixTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    rig_.dir = testing::TempDir("qz-faults-");
    rig_.logDir = rig_.dir + "/log";
    fs::create_directories(rig_.logDir);
    std::vector<std::string> redisArgs;
    if (!GetParam().redisPass.empty()) {
      redisArgs = {"--requirepass", GetParam().redisPass};
    }
    rig_.redis = std::make_unique<testing::RedisServer>(redisArgs);
    rig_.storedPass = GetParam().redisPass;
    rig_.newApi();
    rig_.unixAggregator = GetParam().unixAggregator;
    std::string aggr;
    if (rig_.unixAggregator) {
      rig_.unixPath = rig_.dir + "/aggr.sock";
      rig_.unix = std::make_unique<testing::UnixSink>(rig_.unixPath);
      aggr = rig_.unixPath;
    } else {
      rig_.udp = std::make_unique<testing::UdpSink>();
      rig_.udpPort = std::stoi(rig_.udp->Address().substr(rig_.udp->Address().rfind(':') + 1));
      aggr = rig_.udp->Address();
    }
    rig_.agent = std::make_unique<testing::ChildProcess>(
        QZ_AGENT_BINARY,
        std::vector<std::string>{"--api-token=fault-token", "--host-id=" + std::to_string(kHost),
                                 "--api-uri=" + rig_.api->BaseURI(), "--aggr-uri=" + aggr,
                                 "--binding=" + rig_.redis->Address(), "--log-type=file",
                                 "--log-dir=" + rig_.logDir, "--lock-dir=" + rig_.dir,
                                 "--run-dir=" + rig_.dir, "--config-file="});
    ASSERT_TRUE(rig_.awaitStatusSample(0, 30s)) << "no sample before the fault";
  }

  void TearDown() override {
    rig_.agent.reset();
    std::error_code ec;
    fs::remove(rig_.logDir, ec);  // the unwritable-directory row may leave a file there
    fs::remove_all(rig_.dir, ec);
  }

  std::string log() { return rig_.log(); }

  Rig rig_;
};

TEST_P(FaultMatrixTest, RecoversAfterTheFault) {
  const Row& row = GetParam();
  // Settle: the pool and the first API calls are done once a few samples have gone out.
  ASSERT_TRUE(rig_.awaitStatusSample(nowSeconds() + 2, 30s));
  const Footprint before = footprintOf(rig_.agent->Pid());

  row.inject(rig_);
  std::this_thread::sleep_for(row.hold);
  ASSERT_FALSE(rig_.agent->Wait(0ms).has_value()) << "the agent died during the fault";
  row.lift(rig_);
  const size_t requestsAtLift = rig_.api->RequestCount();
  const uint32_t lifted = nowSeconds();

  EXPECT_TRUE(rig_.awaitStatusSample(lifted, 20s)) << "no status sample after the fault";
  if (row.awaitApi) {
    EXPECT_TRUE(rig_.awaitApiRequest(requestsAtLift, 130s)) << "the API never heard again";
  }

  // Tasks that were restarted or left waiting have let go again. Two descriptors of slack, plus
  // the HTTP transport's bounded cache: it keeps up to two idle handle pairs, and a second pair
  // (the multi handle's wake-up socket pair and a kept-alive connection) appears whenever two API
  // calls overlapped after the "before" count.
  constexpr int kFdSlack = 2 + 3;
  Footprint after;
  for (int i = 0; i < 40; ++i) {
    after = footprintOf(rig_.agent->Pid());
    if (after.threads <= before.threads && after.fds <= before.fds + kFdSlack) {
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds + kFdSlack) << "descriptors before: " << before.fds;
  EXPECT_LE(after.anonKb, before.anonKb + 32 * 1024) << "anonymous kB before: " << before.anonKb;

  rig_.agent->Signal(SIGTERM);
  EXPECT_EQ(rig_.agent->Wait(10s), 0);
  // The closing line says the aggregator sender drained its queue before the process ended.
  EXPECT_NE(log().find("exiting on terminated"), std::string::npos) << log();
  EXPECT_NE(log().find("[extra:clean]"), std::string::npos) << log();
  const std::string err = rig_.agent->Stderr();
  const std::string out = rig_.agent->Stdout();
  for (std::string_view secret : {"fault-token", kOldPassword, kNewPassword}) {
    testing::ExpectNoSecrets("the log", log(), {secret});
    testing::ExpectNoSecrets("standard error", err, {secret});
    testing::ExpectNoSecrets("standard output", out, {secret});
  }
}

TEST_P(FaultMatrixTest, StopsCleanlyDuringTheFault) {
  const Row& row = GetParam();
  row.inject(rig_);
  std::this_thread::sleep_for(std::min<std::chrono::seconds>(row.hold, 3s));
  rig_.agent->Signal(SIGTERM);
  // Whatever the agent was waiting on, it exits with status 0, and the shutdown procedure
  // itself finishes: every wait of a task ends when shutdown begins, and the samples queue is
  // drained to the aggregator (only the shutdown event may take the whole deadline, 5.5 s).
  EXPECT_EQ(rig_.agent->Wait(10s), 0);
  row.lift(rig_);
  if (row.closingLineLogged) {
    std::ifstream moved(rig_.logFile() + ".moved");
    const std::string text = log() + std::string(std::istreambuf_iterator<char>(moved), {});
    EXPECT_NE(text.find("exiting on terminated"), std::string::npos) << text;
    EXPECT_NE(text.find("[extra:clean]"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace qz::redis_metrics
