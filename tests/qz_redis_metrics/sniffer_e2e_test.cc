// The built agent relaying query samples: a test sniffer connects to the agent's socket under a
// temporary run directory and writes samples; the fake service API receives them, filtered,
// in POST /queries/samples. Replaced, broken and returning sniffers, a failing API and a stop
// while a sniffer is connected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/common/comm/comm.h"
#include "agents/metricagent/samples/stream_writer.h"
#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/redis_server.h"
#include "support/secrets.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace sw = metricagent::samples::testing;

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 |
                       static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) {
      out.push_back(kAlphabet[(v >> s) & 63]);
    }
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) {
      v |= static_cast<unsigned char>(in[i + 1]) << 8;
    }
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

class SnifferRelayTest : public ::testing::Test {
 protected:
  SnifferRelayTest() : dir_(testing::TempDir("qz-sniffer-e2e-")) {
    api_.SetHandler([this](const testing::RecordedRequest& r) {
      if (r.Path.ends_with("/credentials")) {
        return testing::FakeReply{.Status = 404};
      }
      if (r.Path.ends_with("/queries/samples") && failSamples_.load()) {
        return testing::FakeReply{.Status = 500, .Body = "{}"};
      }
      return testing::FakeReply{.Status = 200, .Body = "{}"};
    });
  }
  ~SnifferRelayTest() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<testing::ChildProcess> startAgent(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--api-token=e2e-token",
                                     "--host-id=77",
                                     "--api-uri=" + api_.BaseURI(),
                                     "--aggr-uri=127.0.0.1:" + std::to_string(testing::FreePort()),
                                     "--binding=127.0.0.1:" + std::to_string(server_.Port()),
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_,
                                     "--run-dir=" + dir_ + "/run",
                                     "--config-file="};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testing::ChildProcess>(QZ_AGENT_BINARY, args);
  }

  std::string socketPath() const { return dir_ + "/run/ipc/qz-redis-metrics_77"; }

  // Connects as the sniffer once the agent listens. The agent's start-up has no observable
  // moment for this, so the dial is retried.
  std::shared_ptr<common::comm::Conn> connectSniffer() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto c = common::comm::dial(socketPath())) {
        return *c;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the agent never listened on " << socketPath();
    return nullptr;
  }

  // Waits for the next POST /queries/samples after the `*seen` requests already looked at.
  nlohmann::json awaitSamples(size_t* seen) {
    for (;;) {
      auto r = api_.AwaitRequest(*seen + 1, 20s);
      if (!r) {
        ADD_FAILURE() << "no samples posted";
        return nlohmann::json::array();
      }
      ++*seen;
      if (r->Method == "POST" && r->Path.ends_with("/queries/samples")) {
        return nlohmann::json::parse(r->Body);
      }
    }
  }

  static void write(common::comm::Conn& conn, const std::string& bytes) { ASSERT_TRUE(conn.Write(bytes)); }

  std::string dir_;
  testing::RedisServer server_;
  testing::FakeApi api_;
  std::atomic<bool> failSamples_{false};
};

TEST_F(SnifferRelayTest, RelaysFilteredSamplesAcrossReplacedAndReturningSniffers) {
  auto agent = startAgent({"--query-comment-pattern=app=\\w+"});
  size_t seen = 0;

  auto first = connectSniffer();
  ASSERT_TRUE(first);
  write(*first, sw::SampleTypes() + sw::SampleValue(1, "GET k /* app=web env=prod */") +
                    sw::SampleValue(2, "/**/") + sw::SampleValue(3, "GET plain"));
  nlohmann::json batch = awaitSamples(&seen);
  ASSERT_EQ(batch.size(), 3u) << batch.dump();
  EXPECT_EQ(batch[0]["query"], "1");
  EXPECT_EQ(batch[0]["text"], base64("/* app=web */"));
  EXPECT_EQ(batch[0]["origin"], "10.1.2.3:5555");
  EXPECT_TRUE(batch[1]["text"].is_null());
  EXPECT_TRUE(batch[2]["text"].is_null());

  // A second sniffer replaces the first, whose connection the agent closes.
  auto second = connectSniffer();
  ASSERT_TRUE(second);
  write(*second, sw::SampleTypes() + sw::SampleValue(4, "SET k v /* app=api */"));
  batch = awaitSamples(&seen);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["text"], base64("/* app=api */"));
  char buf[16];
  auto r = first->Read(buf);
  EXPECT_TRUE(!r || *r == 0);

  // Garbage costs that connection only; a sniffer that comes back is heard again.
  write(*second, std::string("\x05\x99\x01\x02\x03\x04", 6));
  EXPECT_TRUE(agent->WaitForStderr("error reading sample: ")) << agent->Stderr();
  second->Close();
  auto third = connectSniffer();
  ASSERT_TRUE(third);
  write(*third, sw::SampleTypes() + sw::SampleValue(5, "GET z /* app=back */"));
  batch = awaitSamples(&seen);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["query"], "5");

  // Stopping with a sniffer connected ends cleanly within the deadline, and leaves no socket
  // behind in the ipc directory.
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_THAT(agent->Stderr(), HasSubstr("[extra:clean]"));
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/run/ipc"));
  testing::ExpectNoSecrets("the log", agent->Stderr(), {"e2e-token"});
  testing::ExpectNoSecrets("standard output", agent->Stdout(), {"e2e-token"});
}

TEST_F(SnifferRelayTest, SendsFullTextWithoutPrivacyOptionsAndDropsBatchesTheApiRefuses) {
  failSamples_ = true;
  auto agent = startAgent({});
  size_t seen = 0;
  auto sniffer = connectSniffer();
  ASSERT_TRUE(sniffer);
  write(*sniffer, sw::SampleTypes() + sw::SampleValue(1, "GET a") + sw::SampleValue(2, "GET b"));
  nlohmann::json batch = awaitSamples(&seen);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_TRUE(agent->WaitForStderr("error sending 2 samples to API: ")) << agent->Stderr();

  // The refused batch is not sent again: the next post carries only the new sample.
  failSamples_ = false;
  write(*sniffer, sw::SampleValue(3, "GET c /* full */"));
  batch = awaitSamples(&seen);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["text"], base64("GET c /* full */"));

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_THAT(agent->Stderr(), HasSubstr("[extra:clean]"));
}

}  // namespace
}  // namespace qz::redis_metrics
