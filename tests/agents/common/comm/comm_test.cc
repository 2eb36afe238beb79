#include "agents/common/comm/comm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "agents/checkin/task_health.h"
#include "core/localsock/localsock.h"
#include "core/loop/chan.h"
#include "core/loop/task.h"
#include "log/recording_destination.h"
#include "robustly/robustly.h"
#include "support/files.h"
#include "support/loop_thread.h"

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

std::unique_ptr<loop::Loop> newLoop() {
  auto l = loop::Loop::Create();
  if (!l) {
    throw std::runtime_error(l.error().Message());
  }
  return std::move(*l);
}

// Starts the channel's main task on the channel's loop, once, without a restart runner.
struct TestRunner {
  explicit TestRunner(loop::Loop& l) : loop(l) {}
  loop::Loop& loop;
  std::atomic<int> started{0};
  Runner Get() {
    return [this](std::function<loop::Task<void>()> make) {
      ++started;
      loop.Post([this, make = std::move(make)] { loop::Spawn(loop, make()); });
    };
  }
};

// Runs the channel's main task as the agent does, under the restart runner on the channel's
// loop; keeps the runner's crash reports.
struct RobustRunner {
  explicit RobustRunner(loop::Loop& l) : loop(l) {}
  loop::Loop& loop;
  std::mutex mu;
  std::vector<std::string> reports;  // guarded by mu
  uint64_t crashes = 0;              // guarded by mu; set once the runner has returned
  // Closed at the first crash report: the crashed run has ended (its listener is closed)
  // and the next is about to start.
  chans::Signal reported;
  // Closed once the runner has returned (the channel stopped for good).
  chans::Signal finished;

  Runner Get() {
    return [this](std::function<loop::Task<void>()> make) {
      loop.Post([this, make = std::move(make)]() mutable {
        loop::Spawn(loop, run(std::move(make)));
      });
    };
  }
  uint64_t Crashes() {
    std::lock_guard<std::mutex> lock(mu);
    return crashes;
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mu);
    return reports;
  }

 private:
  loop::Task<void> run(std::function<loop::Task<void>()> make) {
    robustly::ReportFunc report = [this](const std::string& r) {
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(r);
      reported.Close();
    };
    const uint64_t n = co_await robustly::Run(
        loop, std::move(make), robustly::RunOptions{.PrintStack = true}, clock::Real(),
        std::move(report));
    {
      std::lock_guard<std::mutex> lock(mu);
      crashes = n;
    }
    finished.Close();
  }
};

// A health callback that keeps every word it gets and lets a test wait for the nth "Error".
struct HealthLog {
  std::mutex mu;
  std::vector<std::string> words;  // guarded by mu
  int errors = 0;                  // guarded by mu
  std::map<int, std::shared_ptr<chans::Signal>> awaited;  // guarded by mu: by error count
  // Called at each "Error" with its number, before the word is kept.
  std::function<void(int)> onError;

  Health Get() {
    return [this](std::string_view word) {
      std::shared_ptr<chans::Signal> reached;
      int n = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        words.emplace_back(word);
        if (word == "Error") {
          n = ++errors;
          if (auto it = awaited.find(n); it != awaited.end()) {
            reached = it->second;
          }
        }
      }
      if (n != 0 && onError) {
        onError(n);
      }
      if (reached) {
        reached->Close();
      }
    };
  }
  // Waits (at most 20 s) until the nth "Error" has been reported.
  bool AwaitErrors(int n) {
    std::shared_ptr<chans::Signal> s;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (errors >= n) {
        return true;
      }
      auto& slot = awaited[n];
      if (!slot) {
        slot = std::make_shared<chans::Signal>();
      }
      s = slot;
    }
    return s->WaitUntil(std::chrono::steady_clock::now() + 20s);
  }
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

loop::Task<void> cancelWhen(loop::Loop& lp, chans::Signal* stopped, loop::CancelToken& cancel) {
  const auto deadline = loop::MonoClock::now() + 20s;
  if (stopped != nullptr) {
    co_await loop::SelectUntil(lp, deadline, stopped->RecvCase());
  } else {
    co_await loop::SleepUntil(lp, deadline);
  }
  cancel.Cancel();
}

// Accepts the next peer on a test listener, on a loop of the test's own: the connection, or
// null when `stopped` (when given) fired first or 20 s went by.
std::shared_ptr<Conn> acceptPeer(Listener& listener, chans::Signal* stopped = nullptr) {
  loop::CancelToken cancel;  // outlives the loop and the waits on it
  auto lp = newLoop();
  loop::Spawn(*lp, cancelWhen(*lp, stopped, cancel));
  auto c = loop::BlockOn(*lp, listener.Accept(*lp, &cancel));
  return c ? *c : nullptr;
}

// Waits until an active channel either dials the listener again or stops: the new
// connection, or null when the channel stopped.
std::shared_ptr<Conn> dialledAgainOrStopped(Listener& listener, CommChannels& ch) {
  return acceptPeer(listener, ch.exitCompleted.get());
}

// Waits at most 20 s for the channel to stop.
bool stops(CommChannels& ch) {
  return ch.exitCompleted->WaitUntil(std::chrono::steady_clock::now() + 20s);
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

// A dial that finds the listener's backlog full tries again until its time-out, in sleeps on
// the loop: another task of the loop runs meanwhile, and the dial then fails with the time-out.
TEST(ConnectAgentsTest, ADialThatFindsAFullBacklogWaitsOnTheLoop) {
  TempDir dir;
  const std::string path = dir.Path() + "/full.sock";
  // Nobody accepts: the first peer fills a backlog of nothing.
  auto server = localsock::Listener::Listen(path, {.backlog = 0});
  ASSERT_TRUE(server);
  auto first = dial(path);
  ASSERT_TRUE(first) << first.error().Message();
  auto lp = newLoop();
  bool otherRan = false;
  const auto other = [](loop::Loop& l, bool& ran) -> loop::Task<void> {
    co_await loop::Sleep(l, 10ms);
    ran = true;
  };
  loop::Spawn(*lp, other(*lp, otherRan));
  auto c = loop::BlockOn(*lp, dialOn(*lp, path, 100ms));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial unix " + path + ": i/o timeout");
  EXPECT_TRUE(otherRan) << "the dial held the loop";
}

TEST(ConnectAgentsTest, AnEmptyListStartsNothing) {
  TempDir dir;
  testing::LoopThread lt;
  TestRunner runner(lt.Loop());
  const std::string path = dir.Path() + "/ipc/a_1";
  auto ch = ConnectAgents(lt.Loop(), path, {}, false, runner.Get(), {});
  EXPECT_TRUE(ch.exitCompleted->Closed());
  EXPECT_EQ(runner.started.load(), 0);
  EXPECT_FALSE(fs::exists(dir.Path() + "/ipc"));
}

TEST(ConnectAgentsTest, PassiveSideCreatesItsEndpointAndANewPeerReplacesTheOld) {
  TempDir dir;
  testing::LoopThread lt;
  TestRunner runner(lt.Loop());
  Journal j;
  // A socket a crashed run left behind: bound, never taken off the path.
  const std::string path = dir.Path() + "/run/ipc/agent_7";
  fs::create_directories(dir.Path() + "/run/ipc");
  ASSERT_TRUE(testing::LeaveDeadSocket(path));
  auto ch = ConnectAgents(lt.Loop(), path, checkin::Reporter("commTestPassive"), false,
                          runner.Get(), {reader(j, CommFuncExitcode::CommFuncRestart)});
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
  ASSERT_TRUE(stops(ch));
  EXPECT_EQ(j.Next(), "end two");
  EXPECT_EQ(checkin::Get("commTestPassive"), "ExitedOK");
  // The peer sees its connection closed.
  char buf[8];
  auto r = second->Read(buf);
  EXPECT_TRUE(!r || *r == 0);
}

TEST(ConnectAgentsTest, CreatesTheDirectoryWithMode0755WhateverTheUmask) {
  TempDir dir;
  testing::LoopThread lt;
  Journal j;
  const mode_t old = ::umask(077);
  const std::string path = dir.Path() + "/a/b/ipc/agent_7";
  auto ch = ConnectAgents(lt.Loop(), path, {}, false, {},
                          {reader(j, CommFuncExitcode::CommFuncRestart)});
  auto peer = dialWhenUp(path);
  ::umask(old);
  for (const std::string& d : {dir.Path() + "/a", dir.Path() + "/a/b", dir.Path() + "/a/b/ipc"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
  }
  ch.exitRequest->Close();
  EXPECT_TRUE(stops(ch));
}

TEST(ConnectAgentsTest, AnExitRequestEndsAPendingAccept) {
  TempDir dir;
  testing::LoopThread lt;
  Journal j;
  const std::string path = dir.Path() + "/ipc/agent_7";
  auto ch = ConnectAgents(lt.Loop(), path, {}, false, {},
                          {reader(j, CommFuncExitcode::CommFuncRestart)});
  dialWhenUp(path)->Close();  // the listener is up; this peer is accepted and gone
  ch.exitRequest->Close();
  ASSERT_TRUE(stops(ch));
  EXPECT_FALSE(dial(path));
}

// A stopped channel takes its socket off the path, so that nothing is left for a peer to find;
// a socket that another process has put at the path meanwhile is not the channel's to remove.
TEST(ConnectAgentsTest, PassiveSideRemovesItsOwnSocketWhenItStops) {
  TempDir dir;
  const std::string path = dir.Path() + "/ipc/agent_7";
  {
    testing::LoopThread lt;
    Journal j;
    auto ch = ConnectAgents(lt.Loop(), path, {}, false, {},
                            {reader(j, CommFuncExitcode::CommFuncRestart)});
    auto peer = dialWhenUp(path);
    ASSERT_TRUE(peer->Write(std::string_view("x")));
    EXPECT_EQ(j.Next(), "start x");
    ch.exitRequest->Close();
    ASSERT_TRUE(stops(ch));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(dir.Path() + "/ipc"));
  }
  {
    testing::LoopThread lt;
    Journal j;
    auto ch = ConnectAgents(lt.Loop(), path, {}, false, {},
                            {reader(j, CommFuncExitcode::CommFuncRestart)});
    dialWhenUp(path)->Close();
    auto other = localsock::Listener::Listen(dir.Path() + "/ipc/other");
    ASSERT_TRUE(other);
    ASSERT_EQ(::rename((dir.Path() + "/ipc/other").c_str(), path.c_str()), 0);
    struct stat theirs {};
    ASSERT_EQ(::lstat(path.c_str(), &theirs), 0);
    ch.exitRequest->Close();
    ASSERT_TRUE(stops(ch));
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, theirs.st_ino);
  }
}

TEST(ConnectAgentsTest, PassiveChannelStopsWhenEveryFunctionIsDone) {
  TempDir dir;
  testing::LoopThread lt;
  Journal j;
  const std::string path = dir.Path() + "/ipc/agent_7";
  // One function finishes at once, the other when its peer hangs up.
  const CommFunc quick = [&j](const std::shared_ptr<Conn>&, chans::Signal&) {
    j.Add("quick");
    return CommFuncExitcode::CommFuncDone;
  };
  auto ch = ConnectAgents(lt.Loop(), path, {}, false, {},
                          {quick, reader(j, CommFuncExitcode::CommFuncDone)});
  auto peer = dialWhenUp(path);
  ASSERT_TRUE(peer->Write(std::string_view("x")));
  std::vector<std::string> got{j.Next(), j.Next()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"quick", "start x"}));
  EXPECT_FALSE(ch.exitCompleted->Closed());  // the connection stays for the reader
  peer->Close();
  EXPECT_EQ(j.Next(), "end x");
  EXPECT_TRUE(stops(ch));  // no new peer needed
}

TEST(ConnectAgentsTest, ActiveSideDialsAndExitCodeExitStopsTheChannel) {
  TempDir dir;
  testing::LoopThread lt;
  Journal j;
  const std::string path = dir.Path() + "/peer.sock";
  auto listener = listen(path);
  ASSERT_TRUE(listener);
  auto ch = ConnectAgents(lt.Loop(), path, checkin::Reporter("commTestActive"), true, {},
                          {reader(j, CommFuncExitcode::CommFuncExit)});
  auto accepted = acceptPeer(**listener);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->Write(std::string_view("hi")));
  EXPECT_EQ(j.Next(), "start hi");
  accepted->Close();
  EXPECT_EQ(j.Next(), "end hi");
  ASSERT_TRUE(stops(ch));
  EXPECT_EQ(checkin::Get("commTestActive"), "ExitedOK");
}

// A stop during the pause after a failed dial ends the pause: the channel's main task returns
// long before the pause (an hour) is over.
TEST(ConnectAgentsTest, AnExitRequestCutsTheRetryPauseShort) {
  TempDir dir;
  testing::LoopThread lt;
  Journal j;
  HealthLog health;
  auto ch = ConnectAgents(lt.Loop(), dir.Path() + "/nobody", health.Get(), true, {},
                          {reader(j, CommFuncExitcode::CommFuncRestart)}, 1h);
  ASSERT_TRUE(health.AwaitErrors(1));  // the dial failed; the pause has begun
  ch.exitRequest->Close();
  EXPECT_TRUE(stops(ch));
}

TEST(ConnectAgentsTest, ActiveSideDialsAgainAfterARestartCode) {
  TempDir dir;
  testing::LoopThread lt;
  Journal j;
  const std::string path = dir.Path() + "/peer.sock";
  auto listener = listen(path);
  ASSERT_TRUE(listener);
  auto ch = ConnectAgents(lt.Loop(), path, checkin::Reporter("commTestActiveRestart"), true, {},
                          {reader(j, CommFuncExitcode::CommFuncRestart)});
  auto first = acceptPeer(**listener);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Write(std::string_view("one")));
  EXPECT_EQ(j.Next(), "start one");
  first->Close();
  EXPECT_EQ(j.Next(), "end one");
  // The function asked for a new connection: the channel dials again and runs it there.
  const auto second = dialledAgainOrStopped(**listener, ch);
  ASSERT_TRUE(second) << "the channel stopped instead of dialling again";
  ASSERT_TRUE(second->Write(std::string_view("two")));
  EXPECT_EQ(j.Next(), "start two");
  EXPECT_FALSE(ch.exitCompleted->Closed());
  ch.exitRequest->Close();
  ASSERT_TRUE(stops(ch));
  EXPECT_EQ(j.Next(), "end two");
  EXPECT_EQ(checkin::Get("commTestActiveRestart"), "ExitedOK");
}

TEST(ConnectAgentsTest, ActiveChannelStopsWhenEveryFunctionIsDone) {
  TempDir dir;
  testing::LoopThread lt;
  Journal j;
  const std::string path = dir.Path() + "/peer.sock";
  auto listener = listen(path);
  ASSERT_TRUE(listener);
  const CommFunc quick = [&j](const std::shared_ptr<Conn>&, chans::Signal&) {
    j.Add("quick");
    return CommFuncExitcode::CommFuncDone;
  };
  auto ch = ConnectAgents(lt.Loop(), path, {}, true, {},
                          {quick, reader(j, CommFuncExitcode::CommFuncDone)});
  auto accepted = acceptPeer(**listener);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(accepted->Write(std::string_view("x")));
  std::vector<std::string> got{j.Next(), j.Next()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"quick", "start x"}));
  EXPECT_FALSE(ch.exitCompleted->Closed());  // the connection stays for the reader
  accepted->Close();
  EXPECT_EQ(j.Next(), "end x");
  // Nobody is left to run: the channel stops by itself instead of dialling again.
  EXPECT_FALSE(dialledAgainOrStopped(**listener, ch)) << "the channel dialled again";
  EXPECT_TRUE(ch.exitCompleted->Closed());
}

// Entries that are done drop out of the list for good while the others run again on every
// new connection, on either side. Calling a dropped entry would end the process.
TEST(ConnectAgentsTest, DoneEntriesStayDroppedAcrossReconnects) {
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "passive");
    TempDir dir;
    testing::LoopThread lt;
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
      return active ? acceptPeer(*listener) : dialWhenUp(path);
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
    auto ch = ConnectAgents(lt.Loop(), path, {}, active, {},
                            {restarter("A"), once, restarter("C")});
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
    ASSERT_TRUE(stops(ch));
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
    testing::LoopThread lt;
    Journal j;
    const std::string path = dir.Path() + "/ipc/agent_7";
    std::unique_ptr<Listener> listener;
    if (active) {
      fs::create_directories(dir.Path() + "/ipc");
      auto l = listen(path);
      ASSERT_TRUE(l);
      listener = std::move(*l);
    }
    std::atomic<chans::Signal*> completed{nullptr};  // set before any function can run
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
      if (completed.load()->WaitUntil(std::chrono::steady_clock::now() + 300ms)) {
        ++sawCompletion;
      }
      ++returned;
      return CommFuncExitcode::CommFuncRestart;
    };
    auto ch = ConnectAgents(lt.Loop(), path, {}, active, {}, {prompt, lingering});
    completed = ch.exitCompleted.get();
    std::shared_ptr<Conn> conn = active ? acceptPeer(*listener) : dialWhenUp(path);
    ASSERT_TRUE(conn);
    std::vector<std::string> got{j.Next(), j.Next()};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"lingering", "prompt"}));
    ch.exitRequest->Close();
    ASSERT_TRUE(stops(ch));
    EXPECT_EQ(returned.load(), 2);
    EXPECT_EQ(sawCompletion.load(), 0);
  }
}

// The warning comes at the 240th failure and again at the 480th, never in between; the
// health word says "Error" at each. The pause is nothing, so the failures follow each other.
TEST(ConnectAgentsTest, DialFailuresWarnOncePer240) {
  log::testing::ScopedRecording rec;
  TempDir dir;
  testing::LoopThread lt;
  Journal j;
  HealthLog health;
  std::mutex mu;
  std::vector<size_t> linesAtError;  // guarded by mu: the warnings logged before each "Error"
  health.onError = [&](int) {
    const size_t n = log::testing::TaggedLines(rec).size();
    std::lock_guard<std::mutex> lock(mu);
    linesAtError.push_back(n);
  };
  const Health report = health.Get();
  const Health reporter = checkin::Reporter("commTestDial");
  auto ch = ConnectAgents(
      lt.Loop(), dir.Path() + "/nobody",
      [&](std::string_view word) {
        reporter(word);
        report(word);
      },
      true, {}, {reader(j, CommFuncExitcode::CommFuncRestart)}, 0ns);
  ASSERT_TRUE(health.AwaitErrors(481));
  EXPECT_EQ(checkin::Get("commTestDial"), "Error");
  ch.exitRequest->Close();
  ASSERT_TRUE(stops(ch));
  std::vector<size_t> seen;
  {
    std::lock_guard<std::mutex> lock(mu);
    seen = linesAtError;
  }
  ASSERT_GE(seen.size(), 481u);
  for (size_t i = 0; i < 481; ++i) {
    // The warning of a failure comes after its "Error".
    const size_t want = i < 240 ? 0 : i < 480 ? 1 : 2;
    ASSERT_EQ(seen[i], want) << "at failure " << i + 1;
  }
  const auto lines = log::testing::TaggedLines(rec);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[WARN] error dialing connection: dial unix ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[WARN] error dialing connection: dial unix ")) << lines[1];
}

TEST(ConnectAgentsTest, AFailureInTheActiveLoopReachesTheRestartRunner) {
  TempDir dir;
  testing::LoopThread lt;
  RobustRunner runner(lt.Loop());
  Journal j;
  HealthLog health;
  // The first failure's report throws inside the channel's main task, the way an allocation
  // failure would.
  health.onError = [](int n) {
    if (n == 1) {
      throw std::runtime_error("injected failure");
    }
  };
  auto ch = ConnectAgents(lt.Loop(), dir.Path() + "/nobody", health.Get(), true, runner.Get(),
                          {reader(j, CommFuncExitcode::CommFuncRestart)}, 1h);
  // The first dial fails and its report throws: the exception reaches the runner, which
  // reports it and starts the channel again; that run dials, fails and pauses.
  ASSERT_TRUE(health.AwaitErrors(2));
  EXPECT_FALSE(ch.exitCompleted->Closed());  // running again, not stopped
  ch.exitRequest->Close();
  ASSERT_TRUE(stops(ch));
  ASSERT_TRUE(runner.finished.WaitUntil(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(runner.Crashes(), 1u);
  const auto reports = runner.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("[robustly] injected failure"), std::string::npos) << reports[0];
  std::lock_guard<std::mutex> lock(health.mu);
  EXPECT_EQ(health.words, (std::vector<std::string>{"Started", "Error", "Exited", "Started",
                                                     "Error", "Exited"}));
}

TEST(ConnectAgentsTest, AUserFunctionThatThrowsRestartsTheChannelThroughTheRunner) {
  TempDir dir;
  testing::LoopThread lt;
  RobustRunner runner(lt.Loop());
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
  auto ch = ConnectAgents(lt.Loop(), path, {}, false, runner.Get(), {throwsOnce});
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
  ASSERT_TRUE(stops(ch));
  EXPECT_EQ(j.Next(), "end two");
  ASSERT_TRUE(runner.finished.WaitUntil(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(runner.Crashes(), 1u);
}

}  // namespace
}  // namespace qz::common::comm
