// The channel's threads, counted in a binary of their own: nothing else here starts a thread
// that could come or go while the test counts.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "agents/common/comm/comm.h"
#include "support/loop_thread.h"

namespace qz::common::comm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t processThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// A passive channel waiting for its peer runs on its loop alone: no thread of its own. A peer
// that connects gets its user function a thread of the channel's pool.
TEST(ConnectAgentsThreadsTest, AChannelWithNoPeerRunsNoThreadOfItsOwn) {
  std::string tmpl = (fs::temp_directory_path() / "qz-comm-threads-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string path = dir + "/ipc/agent_7";
  testing::LoopThread lt;
  const size_t before = processThreads();

  chans::Chan<int> started(1);
  const CommFunc hold = [&started](const std::shared_ptr<Conn>& conn, chans::Signal&) {
    started.Send(1);
    char buf[8];
    while (true) {
      auto n = conn->Read(buf);
      if (!n || *n == 0) {
        break;
      }
    }
    return CommFuncExitcode::CommFuncRestart;
  };
  auto ch = ConnectAgents(lt.Loop(), path, {}, false, {}, {hold});
  // The socket is there once the channel has made its listener and goes on to accept.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(processThreads(), before);

  // The count sees a thread that the channel does start.
  std::shared_ptr<Conn> peer;
  while (!peer && std::chrono::steady_clock::now() < deadline) {
    if (auto c = dial(path)) {
      peer = *c;
    }
  }
  ASSERT_TRUE(peer);
  ASSERT_TRUE(started.Recv());
  EXPECT_EQ(processThreads(), before + 1);

  ch.exitRequest->Close();
  EXPECT_TRUE(ch.exitCompleted->WaitUntil(std::chrono::steady_clock::now() + 20s));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qz::common::comm
