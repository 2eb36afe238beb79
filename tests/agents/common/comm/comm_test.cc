#include "agents/common/comm/comm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agents/checkin/task_health.h"
#include "core/localsock/localsock.h"
#include "log/recording_destination.h"
#include "robustly/robustly.h"
#include "support/files.h"

namespace qz::common::comm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qz-comm-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs the channel's main task on a thread the test joins.
struct TestRunner {
  std::vector<std::thread> tasks;
  Runner Get() {
    return [this](std::function<void()> fn) { tasks.emplace_back(std::move(fn)); };
  }
  void Join() {
    for (auto& t : tasks) {
      t.join();
    }
    tasks.clear();
  }
  ~TestRunner() { Join(); }
};

// Runs the channel's main task as the agent does, under the restart runner, on a thread the
// test joins; keeps the runner's crash reports.
struct RobustRunner {
  std::vector<std::thread> tasks;
  std::atomic<uint64_t> crashes{0};
  std::mutex mu;
  std::vector<std::string> reports;  // guarded by mu
  // Closed at the first crash report: the crashed run has ended (its listener is closed)
  // and the next is about to start.
  chans::Signal reported;
  Runner Get() {
    return [this](std::function<void()> fn) {
      tasks.emplace_back([this, fn = std::move(fn)] {
        crashes += robustly::Run(fn, robustly::RunOptions{.PrintStack = true}, clock::Real(),
                                 [this](const std::string& report) {
                                   std::lock_guard<std::mutex> lock(mu);
                                   reports.push_back(report);
                                   reported.Close();
                                 });
      });
    };
  }
  void Join() {
    for (auto& t : tasks) {
      t.join();
    }
    tasks.clear();
  }
  ~RobustRunner() { Join(); }
};

// A clock whose first sleep throws, the way a failed thread creation or an allocation failure
// would inside the channel's main task. Later sleeps are a fake clock's.
class ThrowingClock : public clock::FakeClock {
 public:
  bool SleepFor(std::chrono::nanoseconds d, chans::Signal* cancel = nullptr) override {
    if (!thrown_.exchange(true)) {
      throw std::runtime_error("injected failure");
    }
    return FakeClock::SleepFor(d, cancel);
  }

 private:
  std::atomic<bool> thrown_{false};
};

// A peer's connection, for writing to the channel and seeing it closed.
std::shared_ptr<Conn> dialWhenUp(const std::string& path) {
  for (;;) {
    if (auto c = dial(path)) {
      return *c;
    }
    std::this_thread::sleep_for(1ms);  // the listener is not up yet: nothing to await on
  }
}

// Waits until an active channel either dials the listener again or stops: the new
// connection, or null when the channel stopped (the listener is then closed, which ends the
// accept).
std::shared_ptr<Conn> dialledAgainOrStopped(Listener& listener, CommChannels& ch) {
  chans::Chan<std::shared_ptr<Conn>> accepted(1);
  std::thread acceptor([&] {
    auto c = listener.Accept();
    accepted.Send(c ? *c : nullptr);
  });
  std::optional<std::shared_ptr<Conn>> conn;
  if (chans::Select({accepted.RecvCase(&conn), ch.exitCompleted->RecvCase()}) != 0) {
    listener.Close();
  }
  acceptor.join();
  return conn ? *conn : nullptr;
}

// Records what the user functions see, in order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  chans::Chan<std::string> seen{100};
  void Add(std::string e) {
    {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(e);
    }
    seen.Send(std::move(e));
  }
  std::string Next() { return seen.Recv().value_or("<closed>"); }
};

// A user function that reads the connection until it fails, naming the first bytes it got.
CommFunc reader(Journal& j, CommFuncExitcode code) {
  return [&j, code](const std::shared_ptr<Conn>& conn, chans::Signal&) {
    char buf[64];
    auto n = conn->Read(buf);
    const std::string first = n && *n > 0 ? std::string(buf, *n) : "?";
    j.Add("start " + first);
    while (true) {
      auto m = conn->Read(buf);
      if (!m || *m == 0) {
        break;
      }
    }
    j.Add("end " + first);
    return code;
  };
}

TEST(ResolveTest, RejectsNamesThatScrubToNothingOrHoldAQuestionMark) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {{"/var/run/orvasta/ipc/qz-redis-metrics_12345", true},
                        {"  /run/x  ", true},
                        {"", false},
                        {"   ", false},
                        {"/-/", false},
                        {"/run/what?", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve(c.path);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "invalid socket name");
    }
  }
}

TEST(ConnectAgentsTest, AnEmptyListStartsNothing) {
  TempDir dir;
  TestRunner runner;
  const std::string path = dir.Path() + "/ipc/a_1";
  auto ch = ConnectAgents(path, {}, false, runner.Get(), {});
  EXPECT_TRUE(ch.exitCompleted->Closed());
  EXPECT_TRUE(runner.tasks.empty());
  EXPECT_FALSE(fs::exists(dir.Path() + "/ipc"));
}

TEST(ConnectAgentsTest, PassiveSideCreatesItsEndpointAndANewPeerReplacesTheOld) {
  TempDir dir;
  TestRunner runner;
  Journal j;
  // A socket a crashed run left behind: bound, never taken off the path.
  const std::string path = dir.Path() + "/run/ipc/agent_7";
  fs::create_directories(dir.Path() + "/run/ipc");
  ASSERT_TRUE(testing::LeaveDeadSocket(path));
  auto ch = ConnectAgents(path, checkin::Reporter("commTestPassive"), false, runner.Get(),
                          {reader(j, CommFuncExitcode::CommFuncRestart)});
  auto first = dialWhenUp(path);
  ASSERT_TRUE(first->Write(std::string_view("one")));
  EXPECT_EQ(j.Next(), "start one");
  EXPECT_EQ(checkin::Get("commTestPassive"), "OK");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = dialWhenUp(path);
  ASSERT_TRUE(second->Write(std::string_view("two")));
  // The first connection's function ends before the second connection's starts.
  EXPECT_EQ(j.Next(), "end one");
  EXPECT_EQ(j.Next(), "start two");

  ch.exitRequest->Close();
  ch.exitCompleted->Wait();
  EXPECT_EQ(j.Next(), "end two");
  runner.Join();
  EXPECT_EQ(checkin::Get("commTestPassive"), "ExitedOK");
  // The peer sees its connection closed.
  char buf[8];
  auto r = second->Read(buf);
  EXPECT_TRUE(!r || *r == 0);
}

TEST(ConnectAgentsTest, CreatesTheDirectoryWithMode0755WhateverTheUmask) {
  TempDir dir;
  TestRunner runner;
  Journal j;
  const mode_t old = ::umask(077);
  const std::string path = dir.Path() + "/a/b/ipc/agent_7";
  auto ch =
      ConnectAgents(path, {}, false, runner.Get(), {reader(j, CommFuncExitcode::CommFuncRestart)});
  auto peer = dialWhenUp(path);
  ::umask(old);
  for (const std::string& d : {dir.Path() + "/a", dir.Path() + "/a/b", dir.Path() + "/a/b/ipc"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
  }
  ch.exitRequest->Close();
  ch.exitCompleted->Wait();
}

TEST(ConnectAgentsTest, AnExitRequestEndsAPendingAccept) {
  TempDir dir;
  TestRunner runner;
  Journal j;
  const std::string path = dir.Path() + "/ipc/agent_7";
  auto ch =
      ConnectAgents(path, {}, false, runner.Get(), {reader(j, CommFuncExitcode::CommFuncRestart)});
  dialWhenUp(path)->Close();  // the listener is up; this peer is accepted and gone
  ch.exitRequest->Close();
  ch.exitCompleted->Wait();
  runner.Join();
  EXPECT_FALSE(dial(path));
}

// A stopped channel takes its socket off the path, so that nothing is left for a peer to find;
// a socket that another process has put at the path meanwhile is not the channel's to remove.
TEST(ConnectAgentsTest, PassiveSideRemovesItsOwnSocketWhenItStops) {
  TempDir dir;
  const std::string path = dir.Path() + "/ipc/agent_7";
  {
    TestRunner runner;
    Journal j;
    auto ch = ConnectAgents(path, {}, false, runner.Get(),
                            {reader(j, CommFuncExitcode::CommFuncRestart)});
    auto peer = dialWhenUp(path);
    ASSERT_TRUE(peer->Write(std::string_view("x")));
    EXPECT_EQ(j.Next(), "start x");
    ch.exitRequest->Close();
    ch.exitCompleted->Wait();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/ipc"));
    runner.Join();
  }
  {
    TestRunner runner;
    Journal j;
    auto ch = ConnectAgents(path, {}, false, runner.Get(),
                            {reader(j, CommFuncExitcode::CommFuncRestart)});
    dialWhenUp(path)->Close();
    auto other = localsock::Listener::Listen(dir.Path() + "/ipc/other");
    ASSERT_TRUE(other);
    ASSERT_EQ(::rename((dir.Path() + "/ipc/other").c_str(), path.c_str()), 0);
    struct stat theirs {};
    ASSERT_EQ(::lstat(path.c_str(), &theirs), 0);
    ch.exitRequest->Close();
    ch.exitCompleted->Wait();
    runner.Join();
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, theirs.st_ino);
  }
}

TEST(ConnectAgentsTest, PassiveChannelStopsWhenEveryFunctionIsDone) {
  TempDir dir;
  TestRunner runner;
  Journal j;
  const std::string path = dir.Path() + "/ipc/agent_7";
  // One function finishes at once, the other when its peer hangs up.
  const CommFunc quick = [&j](const std::shared_ptr<Conn>&, chans::Signal&) {
    j.Add("quick");
    return CommFuncExitcode::CommFuncDone;
  };
  auto ch = ConnectAgents(path, {}, false, runner.Get(),
                          {quick, reader(j, CommFuncExitcode::CommFuncDone)});
  auto peer = dialWhenUp(path);
  ASSERT_TRUE(peer->Write(std::string_view("x")));
  std::vector<std::string> got{j.Next(), j.Next()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"quick", "start x"}));
  EXPECT_FALSE(ch.exitCompleted->Closed());  // the connection stays for the reader
  peer->Close();
  EXPECT_EQ(j.Next(), "end x");
  ch.exitCompleted->Wait();  // no new peer needed
  runner.Join();
}

TEST(ConnectAgentsTest, ActiveSideDialsAndExitCodeExitStopsTheChannel) {
  TempDir dir;
  TestRunner runner;
  Journal j;
  const std::string path = dir.Path() + "/peer.sock";
  auto listener = listen(path);
  ASSERT_TRUE(listener);
  auto ch = ConnectAgents(path, checkin::Reporter("commTestActive"), true, runner.Get(),
                          {reader(j, CommFuncExitcode::CommFuncExit)});
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE((*accepted)->Write(std::string_view("hi")));
  EXPECT_EQ(j.Next(), "start hi");
  (*accepted)->Close();
  EXPECT_EQ(j.Next(), "end hi");
  ch.exitCompleted->Wait();
  runner.Join();
  EXPECT_EQ(checkin::Get("commTestActive"), "ExitedOK");
}

// A stop during the pause after a failed dial ends the pause: the channel's main task returns
// although its clock never moves on.
TEST(ConnectAgentsTest, AnExitRequestCutsTheRetryPauseShort) {
  TempDir dir;
  TestRunner runner;
  Journal j;
  clock::FakeClock clk;
  auto ch = ConnectAgents(dir.Path() + "/nobody", {}, true, runner.Get(),
                          {reader(j, CommFuncExitcode::CommFuncRestart)}, clk);
  clk.AwaitSleepers(1);
  ch.exitRequest->Close();
  ch.exitCompleted->Wait();
  runner.Join();
  EXPECT_EQ(clk.Sleepers(), 0u);
}

TEST(ConnectAgentsTest, ActiveSideDialsAgainAfterARestartCode) {
  TempDir dir;
  TestRunner runner;
  Journal j;
  const std::string path = dir.Path() + "/peer.sock";
  auto listener = listen(path);
  ASSERT_TRUE(listener);
  auto ch = ConnectAgents(path, checkin::Reporter("commTestActiveRestart"), true, runner.Get(),
                          {reader(j, CommFuncExitcode::CommFuncRestart)});
  auto first = (*listener)->Accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Write(std::string_view("one")));
  EXPECT_EQ(j.Next(), "start one");
  (*first)->Close();
  EXPECT_EQ(j.Next(), "end one");
  // The function asked for a new connection: the channel dials again and runs it there.
  const auto second = dialledAgainOrStopped(**listener, ch);
  ASSERT_TRUE(second) << "the channel stopped instead of dialling again";
  ASSERT_TRUE(second->Write(std::string_view("two")));
  EXPECT_EQ(j.Next(), "start two");
  EXPECT_FALSE(ch.exitCompleted->Closed());
  ch.exitRequest->Close();
  ch.exitCompleted->Wait();
  EXPECT_EQ(j.Next(), "end two");
  runner.Join();
  EXPECT_EQ(checkin::Get("commTestActiveRestart"), "ExitedOK");
}

TEST(ConnectAgentsTest, ActiveChannelStopsWhenEveryFunctionIsDone) {
  TempDir dir;
  TestRunner runner;
  Journal j;
  const std::string path = dir.Path() + "/peer.sock";
  auto listener = listen(path);
  ASSERT_TRUE(listener);
  const CommFunc quick = [&j](const std::shared_ptr<Conn>&, chans::Signal&) {
    j.Add("quick");
    return CommFuncExitcode::CommFuncDone;
  };
  auto ch = ConnectAgents(path, {}, true, runner.Get(),
                          {quick, reader(j, CommFuncExitcode::CommFuncDone)});
  auto accepted = (*listener)->Accept();
  ASSERT_TRUE(accepted);
  ASSERT_TRUE((*accepted)->Write(std::string_view("x")));
  std::vector<std::string> got{j.Next(), j.Next()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"quick", "start x"}));
  EXPECT_FALSE(ch.exitCompleted->Closed());  // the connection stays for the reader
  (*accepted)->Close();
  EXPECT_EQ(j.Next(), "end x");
  // Nobody is left to run: the channel stops by itself instead of dialling again.
  EXPECT_FALSE(dialledAgainOrStopped(**listener, ch)) << "the channel dialled again";
  ch.exitRequest->Close();
  ch.exitCompleted->Wait();
  runner.Join();
}

// Entries that are done drop out of the list for good while the others run again on every
// new connection, on either side. Calling a dropped entry would end the process.
TEST(ConnectAgentsTest, DoneEntriesStayDroppedAcrossReconnects) {
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "passive");
    TempDir dir;
    TestRunner runner;
    Journal j;
    const std::string path = dir.Path() + "/ipc/agent_7";
    std::unique_ptr<Listener> listener;
    if (active) {
      fs::create_directories(dir.Path() + "/ipc");
      auto l = listen(path);
      ASSERT_TRUE(l);
      listener = std::move(*l);
    }
    // A peer for the channel: accepted from it on the active side, dialled to it otherwise.
    const auto peer = [&]() -> std::shared_ptr<Conn> {
      if (!active) {
        return dialWhenUp(path);
      }
      auto c = listener->Accept();
      return c ? *c : nullptr;
    };
    std::atomic<int> doneCalls{0};
    // Reads until the connection fails, then asks for a new one.
    const auto restarter = [&j](std::string name) -> CommFunc {
      return [&j, name](const std::shared_ptr<Conn>& conn, chans::Signal&) {
        j.Add(name + " start");
        char buf[16];
        for (auto n = conn->Read(buf); n && *n > 0; n = conn->Read(buf)) {
        }
        j.Add(name + " end");
        return CommFuncExitcode::CommFuncRestart;
      };
    };
    const CommFunc once = [&j, &doneCalls](const std::shared_ptr<Conn>&, chans::Signal&) {
      ++doneCalls;
      j.Add("B done");
      return CommFuncExitcode::CommFuncDone;
    };
    auto ch = ConnectAgents(path, {}, active, runner.Get(), {restarter("A"), once, restarter("C")});
    const auto nextSorted = [&j](size_t n) {
      std::vector<std::string> got;
      for (size_t i = 0; i < n; ++i) {
        got.push_back(j.Next());
      }
      std::sort(got.begin(), got.end());
      return got;
    };
    for (int connection = 1; connection <= 3; ++connection) {
      SCOPED_TRACE(connection);
      auto conn = peer();
      ASSERT_TRUE(conn);
      if (connection == 1) {
        EXPECT_EQ(nextSorted(3), (std::vector<std::string>{"A start", "B done", "C start"}));
      } else {
        EXPECT_EQ(nextSorted(2), (std::vector<std::string>{"A start", "C start"}));
      }
      conn->Close();
      EXPECT_EQ(nextSorted(2), (std::vector<std::string>{"A end", "C end"}));
    }
    ch.exitRequest->Close();
    ch.exitCompleted->Wait();
    runner.Join();
    EXPECT_EQ(doneCalls.load(), 1);
  }
}

// The completion signal fires only once every user function has returned: one that is still
// on its way out when the channel stops holds it back, on either side. A function that would
// see the signal fire while it runs gives the signal time to do so, which a correct channel
// lets pass.
TEST(ConnectAgentsTest, CompletionWaitsUntilEveryUserFunctionHasReturned) {
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "passive");
    TempDir dir;
    TestRunner runner;
    Journal j;
    const std::string path = dir.Path() + "/ipc/agent_7";
    std::unique_ptr<Listener> listener;
    if (active) {
      fs::create_directories(dir.Path() + "/ipc");
      auto l = listen(path);
      ASSERT_TRUE(l);
      listener = std::move(*l);
    }
    chans::Signal* completed = nullptr;  // set before any function can run
    std::atomic<int> returned{0};
    std::atomic<int> sawCompletion{0};
    const CommFunc prompt = [&](const std::shared_ptr<Conn>&, chans::Signal& restart) {
      j.Add("prompt");
      restart.Wait();
      ++returned;
      return CommFuncExitcode::CommFuncRestart;
    };
    const CommFunc lingering = [&](const std::shared_ptr<Conn>&, chans::Signal& restart) {
      j.Add("lingering");
      restart.Wait();
      if (completed->WaitUntil(std::chrono::steady_clock::now() + 300ms)) {
        ++sawCompletion;
      }
      ++returned;
      return CommFuncExitcode::CommFuncRestart;
    };
    auto ch = ConnectAgents(path, {}, active, runner.Get(), {prompt, lingering});
    completed = ch.exitCompleted.get();
    std::shared_ptr<Conn> conn;
    if (active) {
      auto c = listener->Accept();
      ASSERT_TRUE(c);
      conn = *c;
    } else {
      conn = dialWhenUp(path);
    }
    std::vector<std::string> got{j.Next(), j.Next()};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"lingering", "prompt"}));
    ch.exitRequest->Close();
    ch.exitCompleted->Wait();
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(sawCompletion.load(), 0);
    runner.Join();
  }
}

TEST(ConnectAgentsTest, DialFailuresWarnOncePer240) {
  log::testing::ScopedRecording rec;
  TempDir dir;
  TestRunner runner;
  Journal j;
  clock::FakeClock clk;
  auto ch = ConnectAgents(dir.Path() + "/nobody", checkin::Reporter("commTestDial"), true,
                          runner.Get(), {reader(j, CommFuncExitcode::CommFuncRestart)}, clk);
  for (int i = 0; i < 238; ++i) {
    clk.AwaitSleepers(1);
    clk.Advance(kRetryPause);
  }
  clk.AwaitSleepers(1);
  EXPECT_TRUE(log::testing::TaggedLines(rec).empty());
  clk.Advance(kRetryPause);
  clk.AwaitSleepers(1);  // after the 240th failure
  const auto lines = log::testing::TaggedLines(rec);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[WARN] error dialing connection: dial unix ")) << lines[0];
  EXPECT_EQ(checkin::Get("commTestDial"), "Error");
  ch.exitRequest->Close();
  ch.exitCompleted->Wait();
  clk.Advance(kRetryPause);
  runner.Join();
}

TEST(ConnectAgentsTest, AFailureInTheActiveLoopReachesTheRestartRunner) {
  TempDir dir;
  ThrowingClock clk;
  RobustRunner runner;
  Journal j;
  auto ch = ConnectAgents(dir.Path() + "/nobody", checkin::Reporter("commTestCrashActive"), true,
                          runner.Get(), {reader(j, CommFuncExitcode::CommFuncRestart)}, clk);
  // The first dial fails and the pause after it throws: the exit watcher is joined, the
  // exception reaches the runner, which reports it and starts the channel again; that run
  // dials, fails and sleeps.
  clk.AwaitSleepers(1);
  EXPECT_FALSE(ch.exitCompleted->Closed());  // running again, not stopped
  ch.exitRequest->Close();
  clk.Advance(kRetryPause);
  ch.exitCompleted->Wait();
  runner.Join();
  EXPECT_EQ(runner.crashes.load(), 1u);
  ASSERT_EQ(runner.reports.size(), 1u);
  EXPECT_NE(runner.reports[0].find("[robustly] injected failure"), std::string::npos)
      << runner.reports[0];
}

TEST(ConnectAgentsTest, AUserFunctionThatThrowsRestartsTheChannelThroughTheRunner) {
  TempDir dir;
  RobustRunner runner;
  Journal j;
  const std::string path = dir.Path() + "/ipc/agent_7";
  std::atomic<int> runs{0};
  const CommFunc throwsOnce = [&](const std::shared_ptr<Conn>& conn, chans::Signal& restart) {
    if (runs++ == 0) {
      j.Add("throw");
      throw std::bad_alloc();
    }
    return reader(j, CommFuncExitcode::CommFuncRestart)(conn, restart);
  };
  auto ch = ConnectAgents(path, {}, false, runner.Get(), {throwsOnce});
  auto first = dialWhenUp(path);
  EXPECT_EQ(j.Next(), "throw");
  // The connection is closed, the channel starts again and takes a new peer.
  char buf[8];
  auto r = first->Read(buf);
  EXPECT_TRUE(!r || *r == 0);
  runner.reported.Wait();
  auto second = dialWhenUp(path);
  ASSERT_TRUE(second->Write(std::string_view("two")));
  EXPECT_EQ(j.Next(), "start two");
  EXPECT_FALSE(ch.exitCompleted->Closed());
  ch.exitRequest->Close();
  ch.exitCompleted->Wait();
  EXPECT_EQ(j.Next(), "end two");
  runner.Join();
  EXPECT_EQ(runner.crashes.load(), 1u);
}

}  // namespace
}  // namespace qz::common::comm
