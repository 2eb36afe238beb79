#include "agents/afd/tracker/tracker.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "agents/checkin/task_health.h"
#include "core/loop/chan.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "log/recording_destination.h"

namespace qz::afd::tracker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api_client::Event;
using log::testing::ScopedRecording;
using log::testing::TaggedLines;

constexpr std::string_view kAgent = "qz-redis-metrics";
const clock::TimePoint kNow{std::chrono::seconds(1'700'000'000)};

Event faultEvent(uint32_t start, std::string uuid = "0123456789abcdef0123456789abcdef") {
  Event e;
  e.Start = start;
  e.UUID = std::move(uuid);
  e.Host = 7;
  e.Type = "Redis Server Stall";
  e.Category = "stall";
  e.Metric = "redis.status.total_commands_processed";
  e.Duration = 1;
  e.Level = "warn";
  e.Score = 12.5;
  e.Message = "Redis Server Stall - Duration 1.000000, Severity 12.500000";
  return e;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void setMtime(const fs::path& p, clock::TimePoint t) {
  const auto ns = t.time_since_epoch();
  const struct timespec ts {
    static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(ns).count()),
        static_cast<long>((ns % 1s).count())
  };
  const struct timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::unique_ptr<loop::Loop> newLoop() {
  auto made = loop::Loop::Create();
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  return std::move(*made);
}

int countContaining(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [part](const auto& l) {
    return l.find(part) != std::string::npos;
  }));
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tracker_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    tracker_.NotifyDir = dir_.string();
    tracker_.Interlude = 2min;
    tracker_.FaultFileName = std::string(kAgent) + "-%s.fault";
    tracker_.Host = 7;
    tracker_.AgentName = std::string(kAgent);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }

  // Runs the recording loop on a loop of its own: one tick at `tick` (unless none), then the
  // faults, then the end, all sent by another thread.
  void record(std::optional<clock::TimePoint> tick, const std::vector<Event>& faults) {
    auto loop = newLoop();
    chans::Chan<common::polytick::Tick> ticks(1);
    chans::Chan<Event> in(0);
    std::thread feeder([&] {
      if (tick) {
        ticks.Send(*tick);
      }
      for (const Event& e : faults) {
        in.Send(e);
      }
      // A second tick is taken only after the last fault has been handled.
      ticks.Send(tick.value_or(clock::TimePoint{}));
      ticks.Send(tick.value_or(clock::TimePoint{}));
      in.Close();
    });
    loop::BlockOn(*loop, tracker_.RecordFaults(*loop, ticks, in));
    feeder.join();
  }

  // Runs the detection loop on a loop of its own over the given tick times, sent by another
  // thread; `detected` receives without waiting.
  std::vector<Event> detect(const std::vector<clock::TimePoint>& tickTimes, size_t capacity = 64) {
    auto loop = newLoop();
    chans::Chan<common::polytick::Tick> ticks(1);
    chans::Chan<Event> out(capacity);
    std::thread feeder([&] {
      for (const auto& t : tickTimes) {
        ticks.Send(t);
      }
      ticks.Close();
    });
    loop::BlockOn(*loop, tracker_.DetectFaults(*loop, ticks, out));
    feeder.join();
    std::vector<Event> got;
    Event e;
    while (out.TryRecv(&e) == chans::RecvOutcome::kValue) {
      got.push_back(e);
    }
    return got;
  }

  fs::path writeFile(const std::string& name, const std::string& content,
                     clock::TimePoint mtime = kNow) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    setMtime(p, mtime);
    return p;
  }

  fs::path dir_;
  Tracker tracker_;
};

TEST_F(TrackerTest, RecordsRecentFaultsAndDropsOldOnes) {
  ScopedRecording rec(6);
  const uint32_t now = 1'700'000'000;
  const Event old = faultEvent(now - 180, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const Event recent = faultEvent(now - 60, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  const Event edge = faultEvent(now - 120, "cccccccccccccccccccccccccccccccc");
  record(kNow, {old, recent, edge});

  EXPECT_EQ(listing(dir_),
            (std::vector<std::string>{"qz-redis-metrics-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.fault",
                                      "qz-redis-metrics-cccccccccccccccccccccccccccccccc.fault"}));
  const fs::path written = dir_ / "qz-redis-metrics-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.fault";
  EXPECT_EQ(slurp(written), *api_client::MarshalEventLine(recent));
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto lines = TaggedLines(rec);
  ASSERT_EQ(countContaining(lines, "fault is too old"), 1);
  EXPECT_EQ(countContaining(lines,
                            "[DEBUG] fault is too old, ignoring: api_client.Event{Start:"
                            "0x6553f04c, UUID:\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", "
                            "Host:0x7, Type:\"Redis Server Stall\", Category:\"stall\","),
            1)
      << testing::PrintToString(lines);
}

TEST_F(TrackerTest, BeforeTheFirstTickNothingIsTooOld) {
  record(std::nullopt, {faultEvent(1)});
  EXPECT_EQ(listing(dir_).size(), 1u);
}

TEST_F(TrackerTest, FaultThatCannotBeWrittenIsDroppedWithWarning) {
  struct Case {
    std::string name;
    std::function<void(Tracker&, const fs::path&)> arrange;
    Event fault;
    std::string warning;
  };
  Event nanScore = faultEvent(1'700'000'000);
  nanScore.Score = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"missing directory",
       [](Tracker& t, const fs::path& d) { t.NotifyDir = (d / "missing").string(); },
       faultEvent(1'700'000'000), "No such file or directory"},
      {"symlink in the way of the temporary file",
       [](Tracker&, const fs::path& d) {
         fs::create_symlink(d / "target",
                            d / "qz-redis-metrics-0123456789abcdef0123456789abcdef.fault.tmp");
       },
       faultEvent(1'700'000'000), "Too many levels of symbolic links"},
      {"no JSON form", [](Tracker&, const fs::path&) {}, nanScore, "[WARN] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ScopedRecording rec(6);
    c.arrange(tracker_, dir_);
    const auto before = listing(dir_);
    record(kNow, {c.fault});
    EXPECT_EQ(listing(dir_), before);
    EXPECT_FALSE(fs::exists(dir_ / "target"));
    const auto lines = TaggedLines(rec);
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("[WARN] ")) << lines[0];
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
  }
}

// Every kind of foreign file the shared directory may hold, seen at the first tick and again
// after the grace.
TEST_F(TrackerTest, TreatsForeignFilesAsUntrusted) {
  ScopedRecording rec(6);
  const std::string valid = *api_client::MarshalEventLine(faultEvent(1'700'000'000));
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere / "real.json") << valid;

  struct Case {
    std::string name;  // the file's name
    std::function<void()> make;
    bool handed;
    std::string log;  // a line that must be logged at the first tick, empty for none
    bool removed;
  };
  const std::string big = valid + std::string(kMaxFaultFileBytes, ' ');
  std::string exact = valid;
  exact.resize(kMaxFaultFileBytes, ' ');
  const Case cases[] = {
      {"other-agent-1.fault", [&] { writeFile("other-agent-1.fault", valid); }, true,
       "[INFO] acknowledged fault " + (dir_ / "other-agent-1.fault").string(), true},
      {"exactly the limit.fault", [&] { writeFile("exactly the limit.fault", exact); }, true,
       "[INFO] acknowledged fault " + (dir_ / "exactly the limit.fault").string(), true},
      {".fault", [&] { writeFile(".fault", valid); }, true, "", true},
      {"at-interlude.fault", [&] { writeFile("at-interlude.fault", valid, kNow - 2min); }, true, "",
       true},
      {"too-old.fault", [&] { writeFile("too-old.fault", valid, kNow - 2min - 1s); }, false, "",
       true},
      {"not-json.fault", [&] { writeFile("not-json.fault", "not json at all"); }, false,
       "[WARN] Couldn't unmarshall JSON for fault file " + (dir_ / "not-json.fault").string() +
           ": ",
       true},
      {"wrong-shape.fault", [&] { writeFile("wrong-shape.fault", "[1, 2, 3]\n"); }, false,
       "[WARN] Couldn't unmarshall JSON for fault file " + (dir_ / "wrong-shape.fault").string() +
           ": ",
       true},
      {"wrong-type.fault", [&] { writeFile("wrong-type.fault", "{\"start\": \"soon\"}"); }, false,
       "[WARN] Couldn't unmarshall JSON for fault file " + (dir_ / "wrong-type.fault").string() +
           ": ",
       true},
      {"empty.fault", [&] { writeFile("empty.fault", ""); }, false,
       "[WARN] Couldn't unmarshall JSON for fault file " + (dir_ / "empty.fault").string() + ": ",
       true},
      {"huge.fault", [&] { writeFile("huge.fault", big); }, false,
       "[WARN] read " + (dir_ / "huge.fault").string() + ": file larger than 65536 bytes", true},
      {"link.fault",
       [&] {
         fs::create_symlink(elsewhere / "real.json", dir_ / "link.fault");
         setMtime(dir_ / "link.fault", kNow);
       },
       false, "[WARN] open " + (dir_ / "link.fault").string(), true},
      {"dir.fault",
       [&] {
         fs::create_directory(dir_ / "dir.fault");
         setMtime(dir_ / "dir.fault", kNow);
       },
       false, "[WARN] read " + (dir_ / "dir.fault").string() + ": not a regular file", true},
      {"fifo.fault",
       [&] {
         ASSERT_EQ(::mkfifo((dir_ / "fifo.fault").c_str(), 0600), 0);
         setMtime(dir_ / "fifo.fault", kNow);
       },
       false, "[WARN] read " + (dir_ / "fifo.fault").string() + ": not a regular file", true},
      {"odd\nname\x01\xff.fault", [&] { writeFile("odd\nname\x01\xff.fault", valid); }, true,
       "[INFO] acknowledged fault \"" + dir_.string() + "/odd\\nname\\x01\\xff.fault\"", true},
      {"qz-redis-metrics-0123456789abcdef0123456789abcdef.fault",
       [&] { writeFile("qz-redis-metrics-0123456789abcdef0123456789abcdef.fault", valid); }, false,
       "", false},
      {"x-qz-redis-metrics.fault", [&] { writeFile("x-qz-redis-metrics.fault", valid); }, false, "",
       false},
      {"other-agent-2.fault.tmp", [&] { writeFile("other-agent-2.fault.tmp", valid); }, false, "",
       false},
      {"fault", [&] { writeFile("fault", valid); }, false, "", false},
  };
  for (const Case& c : cases) {
    c.make();
  }
  const auto handed = detect({kNow, kNow + 5s});
  const auto lines = TaggedLines(rec);
  int wantHanded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wantHanded += c.handed ? 1 : 0;
    if (!c.log.empty()) {
      EXPECT_EQ(countContaining(lines, c.log), 1) << testing::PrintToString(lines);
    }
  }
  ASSERT_EQ(handed.size(), static_cast<size_t>(wantHanded));
  for (const Event& e : handed) {
    EXPECT_EQ(e, faultEvent(1'700'000'000));
  }
  // Nothing is read twice, nothing removed within the grace, and a log line never holds a
  // raw line feed.
  EXPECT_EQ(countContaining(lines, "Couldn't unmarshall"), 4);
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find('\n'), std::string::npos);
  }
  EXPECT_EQ(listing(dir_).size(), std::size(cases) + 1);

  // A second after the grace every foreign file is gone; the rest stays.
  detect({kNow + 6s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir_ / c.name)), c.removed);
  }
  EXPECT_EQ(slurp(elsewhere / "real.json"), valid);
  EXPECT_TRUE(tracker_.FaultsSeen.empty());
}

// Instances of the agent on one host share the program name in their fault files' names; the
// host ID in the event tells a sibling instance's file from this one's own.
TEST_F(TrackerTest, SiblingInstanceFilesAreForeignOwnHostIdIsOwn) {
  Event sibling = faultEvent(1'700'000'000, "11111111111111111111111111111111");
  sibling.Host = 8;
  const Event own = faultEvent(1'700'000'000, "22222222222222222222222222222222");
  const std::string siblingName = "qz-redis-metrics-11111111111111111111111111111111.fault";
  const std::string ownName = "qz-redis-metrics-22222222222222222222222222222222.fault";
  const std::string brokenName = "qz-redis-metrics-33333333333333333333333333333333.fault";
  writeFile(siblingName, *api_client::MarshalEventLine(sibling));
  writeFile(ownName, *api_client::MarshalEventLine(own));
  writeFile(brokenName, "not json");

  const auto handed = detect({kNow, kNow + 6s});
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], sibling);
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{ownName, brokenName}));
  // Seen again later, the own files stay unreported and in place.
  EXPECT_TRUE(detect({kNow + 10s, kNow + 20s}).empty());
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{ownName, brokenName}));
}

// The wall clock steps back an hour after the first sighting: the grace runs from the first
// tick after the step instead of lasting as long as the step.
TEST_F(TrackerTest, BackwardClockStepRestartsTheGraceFromTheStep) {
  ScopedRecording rec(6);
  const fs::path p =
      writeFile("other-agent-1.fault", *api_client::MarshalEventLine(faultEvent(1'700'000'000)));
  const clock::TimePoint stepped = kNow - 1h;
  std::vector<clock::TimePoint> ticks = {kNow, kNow + 1s};
  for (int i = 0; i <= 5; ++i) {
    ticks.push_back(stepped + std::chrono::seconds(i));
  }
  EXPECT_EQ(detect(ticks).size(), 1u);
  EXPECT_TRUE(fs::exists(p));
  ASSERT_EQ(tracker_.FaultsSeen.size(), 1u);
  EXPECT_EQ(tracker_.FaultsSeen.begin()->second, stepped);

  EXPECT_TRUE(detect({stepped + 6s}).empty());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_TRUE(tracker_.FaultsSeen.empty());
  EXPECT_EQ(countContaining(TaggedLines(rec), "acknowledged fault"), 1);
}

// A foreign fault file that cannot be removed (root cannot remove a non-empty directory either)
// stays remembered: it is read once and its removal failure logged once, however many ticks
// pass, and it is forgotten once it can be removed after all.
TEST_F(TrackerTest, UnremovableFileIsHandledOnce) {
  ScopedRecording rec(6);
  const fs::path stuck = dir_ / "stuck.fault";
  fs::create_directory(stuck);
  std::ofstream(stuck / "content") << "x";
  setMtime(stuck, kNow);
  const fs::path other =
      writeFile("other-agent-1.fault", *api_client::MarshalEventLine(faultEvent(1'700'000'000)));
  std::vector<clock::TimePoint> ticks;
  for (int i = 0; i < 30; ++i) {
    ticks.push_back(kNow + std::chrono::seconds(i));
  }
  EXPECT_EQ(detect(ticks).size(), 1u);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(tracker_.FaultsSeen.count("stuck.fault"), 1u);
  auto lines = TaggedLines(rec);
  EXPECT_EQ(countContaining(lines, "[WARN] read " + stuck.string() + ": not a regular file"), 1)
      << testing::PrintToString(lines);
  EXPECT_EQ(countContaining(lines, "[WARN] remove " + stuck.string() + ": Directory not empty"), 1)
      << testing::PrintToString(lines);
  EXPECT_EQ(countContaining(lines, "remove "), 1) << testing::PrintToString(lines);

  fs::remove(stuck / "content");
  detect({kNow + 30s});
  EXPECT_FALSE(fs::exists(stuck));
  EXPECT_TRUE(tracker_.FaultsSeen.empty());
  EXPECT_EQ(countContaining(TaggedLines(rec), "remove "), 1);
}

TEST_F(TrackerTest, BusyReaderGetsTheFaultOfferedAgain) {
  ScopedRecording rec(6);
  const fs::path p =
      writeFile("other-agent-1.fault", *api_client::MarshalEventLine(faultEvent(1'700'000'000)));
  // Nobody receives: every tick offers the file again, and it is not removed after the grace.
  EXPECT_TRUE(detect({kNow, kNow + 1s, kNow + 6s, kNow + 7s}, 0).empty());
  EXPECT_TRUE(fs::exists(p));
  EXPECT_EQ(
      countContaining(TaggedLines(rec), "[DEBUG] couldn't send fault notification to channel"), 4);

  // A receiver that waits takes it at the next tick.
  auto loop = newLoop();
  chans::Chan<common::polytick::Tick> ticks(1);
  chans::Chan<Event> out(0);
  std::thread detection([&] { loop::BlockOn(*loop, tracker_.DetectFaults(*loop, ticks, out)); });
  std::atomic<bool> got{false};
  std::thread reader([&] { got = out.Recv().has_value(); });
  for (int i = 0; i < 100'000 && !got; ++i) {
    ticks.Send(kNow + 8s);
    std::this_thread::yield();
  }
  reader.join();
  ticks.Close();
  detection.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(countContaining(TaggedLines(rec), "[INFO] acknowledged fault"), 1);
}

// In the agent the fault sender waits for detected faults as a coroutine on the loop that runs
// the detection loop: every fault of a tick is handed over to it, unbuffered, without either
// waiting for the other. Whichever of the two starts first, the tick comes only once the
// reader waits.
TEST_F(TrackerTest, CoroutineOnTheSameLoopGetsEveryFaultOfATick) {
  ScopedRecording rec(6);
  const std::string valid = *api_client::MarshalEventLine(faultEvent(1'700'000'000));
  writeFile("other-agent-1.fault", valid);
  writeFile("other-agent-2.fault", valid);
  chans::Chan<common::polytick::Tick> ticks(1);
  chans::Chan<Event> out(0);
  auto loop = newLoop();
  std::vector<Event> got;
  const auto reader = [&]() -> loop::Task<void> {
    EXPECT_TRUE(ticks.Offer(kNow));
    while (got.size() < 2) {
      std::optional<Event> e = co_await loop::Recv(*loop, out);
      if (!e) {
        break;
      }
      got.push_back(std::move(*e));
    }
    ticks.Close();
  };
  // Should a hand-over fail, ends the detection loop some passes later instead of leaving the
  // reader waiting for ever; on success the loop is stopped before.
  const auto backstop = [&]() -> loop::Task<void> {
    for (int i = 0; i < 20; ++i) {
      co_await loop::Yield(*loop);
    }
    ticks.Close();
  };
  loop::Spawn(*loop, reader());
  loop::Spawn(*loop, backstop());
  loop::BlockOn(*loop, tracker_.DetectFaults(*loop, ticks, out));
  EXPECT_EQ(got, (std::vector<Event>{faultEvent(1'700'000'000), faultEvent(1'700'000'000)}));
  const auto lines = TaggedLines(rec);
  EXPECT_EQ(countContaining(lines, "[INFO] acknowledged fault"), 2)
      << testing::PrintToString(lines);
  EXPECT_EQ(countContaining(lines, "couldn't send"), 0) << testing::PrintToString(lines);
}

// In the agent the ticker wakes the detection loop and, just after it in the same round, the
// fault sender, which waits on the same loop for faults and for its own ticks: when the
// detection loop finds a fault, the sender's wake-up may be under way, its wait for faults over
// though it has not run yet. The fault still reaches it, at the first tick.
TEST_F(TrackerTest, ReaderWokenInTheSameTickRoundGetsTheFault) {
  ScopedRecording rec(6);
  writeFile("other-agent-1.fault", *api_client::MarshalEventLine(faultEvent(1'700'000'000)));
  chans::Chan<common::polytick::Tick> ticks(1);
  chans::Chan<common::polytick::Tick> readerTicks(1);
  chans::Chan<Event> out(0);
  auto loop = newLoop();
  std::optional<Event> got;
  int readerTicksSeen = 0;
  const auto reader = [&]() -> loop::Task<void> {
    for (;;) {
      std::optional<Event> fault;
      std::optional<common::polytick::Tick> tick;
      if (co_await loop::Select(*loop, out.RecvCase(&fault), readerTicks.RecvCase(&tick)) == 0) {
        got = std::move(fault);
        ticks.Close();
        co_return;
      }
      if (!tick) {
        co_return;
      }
      ++readerTicksSeen;
    }
  };
  // Runs the loop for a number of passes.
  const auto passes = [&](int n) -> loop::Task<void> {
    for (int i = 0; i < n; ++i) {
      co_await loop::Yield(*loop);
    }
  };
  loop::Spawn(*loop, reader());
  loop::Spawn(*loop, tracker_.DetectFaults(*loop, ticks, out));
  loop::BlockOn(*loop, passes(2));
  // Both wait now; the round's ticks come from another thread, in the ticker's order, and
  // both wake-ups are queued before the loop runs again.
  std::thread([&] {
    EXPECT_TRUE(ticks.Offer(kNow));
    EXPECT_TRUE(readerTicks.Offer(kNow));
  }).join();
  loop::BlockOn(*loop, passes(10));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, faultEvent(1'700'000'000));
  EXPECT_EQ(readerTicksSeen, 1);
  const auto lines = TaggedLines(rec);
  EXPECT_EQ(countContaining(lines, "[INFO] acknowledged fault"), 1)
      << testing::PrintToString(lines);
  EXPECT_EQ(countContaining(lines, "couldn't send"), 0) << testing::PrintToString(lines);
}

TEST_F(TrackerTest, UnreadableDirectoryWarnsEveryTickAndStaysOk) {
  for (const char* name : {"missing", "file"}) {
    SCOPED_TRACE(name);
    ScopedRecording rec(6);
    tracker_.NotifyDir = (dir_ / name).string();
    if (std::string_view(name) == "file") {
      writeFile("file", "");
    }
    EXPECT_TRUE(detect({kNow, kNow + 1s, kNow + 2s}, 1).empty());
    EXPECT_EQ(checkin::Get("detectFaults"), "OK");
    const auto lines = TaggedLines(rec);
    EXPECT_EQ(countContaining(lines, "[WARN] open " + tracker_.NotifyDir + ": "), 3)
        << testing::PrintToString(lines);
  }
}

TEST_F(TrackerTest, NotifyDirProblemNamesTheDirectoryAndWhatIsWrong) {
  EXPECT_EQ(NotifyDirProblem(dir_.string()), std::nullopt);
  const std::string tail =
      "; fault files are neither written nor read there, so faults are not shared with the "
      "other agents of this host";
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(NotifyDirProblem(missing), "fault directory " + missing + ": no such directory" + tail);
  writeFile("file", "");
  const std::string file = (dir_ / "file").string();
  EXPECT_EQ(NotifyDirProblem(file), "fault directory " + file + ": not a directory" + tail);
}

// The rights are those of the process's user, which root always has: the child of the death
// test takes the identity of the user nobody first.
TEST_F(TrackerTest, NotifyDirProblemNamesTheRightsTheUserLacks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to take another user's identity";
  }
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::string shared = (dir_ / "shared").string();
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  struct Case {
    mode_t mode;
    std::string lacking;  // empty: none
  };
  // Regular expressions: the child of the death test runs in a directory of its own.
  const Case cases[] = {{0777, ""},
                        {0755, "write it \\(w\\)"},
                        {0333, "read it \\(r\\)"},
                        {0111, "read and write it \\(rw\\)"},
                        {0000, "read, write and search it \\(rwx\\)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    const std::string want =
        c.lacking.empty() ? "none>"
                          : "fault directory /[^ ]*/shared: the agent's user nobody lacks the "
                            "right to " +
                                c.lacking + "; fault files are neither written";
    EXPECT_EXIT(
        {
          if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
              ::setresuid(uid, uid, uid) != 0) {
            std::_Exit(3);
          }
          const auto problem = NotifyDirProblem(shared);
          std::fprintf(stderr, "<%s>\n", problem ? problem->c_str() : "none");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "<" + want);
  }
}

TEST_F(TrackerTest, StartWritesFaultsAndStopEndsBothLoops) {
  // The loops run on a loop that another thread runs, as the agent's task loop is.
  auto loop = newLoop();
  // A ticker on the same loop that never ticks here.
  auto ticker = common::polytick::New(*loop, 24h, 24h);
  std::thread running([&] { loop->Run(); });
  chans::Chan<Event> toRecord(0);
  chans::Chan<Event> detected(0);
  tracker_.Start(*loop, ticker->Subscribe("faultTracker1"), ticker->Subscribe("faultTracker2"),
                 toRecord, detected);
  toRecord.Send(faultEvent(1'700'000'000));
  // A second fault is taken only once the first has been written.
  toRecord.Send(faultEvent(1'700'000'000, "ffffffffffffffffffffffffffffffff"));
  tracker_.Stop();
  tracker_.Wait();
  EXPECT_TRUE(fs::exists(dir_ / "qz-redis-metrics-0123456789abcdef0123456789abcdef.fault"));
  EXPECT_FALSE(ticker->IsSubscribed("faultTracker1"));
  EXPECT_FALSE(ticker->IsSubscribed("faultTracker2"));
  EXPECT_EQ(checkin::Get("recordFaults"), "ExitedOK");
  EXPECT_EQ(checkin::Get("detectFaults"), "ExitedOK");
  ticker->Stop();
  loop->Stop();
  running.join();
}

// The detection loop on a thread of its own, driven one tick at a time, as the agent's ticker
// drives it. Tick hands the tick over on the loop's thread, and only while the detection loop
// waits for one, that is once it has handled the tick before; the detection loop then goes on
// in the loop's next pass, after the events that the loop took from the directory's watch
// with the posted hand-over. So a change made before Tick(t) is seen at t, and one made after
// it at t or at the tick after. The faults the detection loop finds are buffered.
class Detection {
 public:
  explicit Detection(Tracker& tracker)
      : loop_(newLoop()), thread_([this, &tracker] {
          loop::BlockOn(*loop_, tracker.DetectFaults(*loop_, ticks_, out_));
        }) {}
  ~Detection() {
    if (thread_.joinable()) {
      Finish();
    }
  }
  Detection(const Detection&) = delete;
  Detection& operator=(const Detection&) = delete;

  void Tick(clock::TimePoint t) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      std::promise<bool> taken;
      loop_->Post([&] { taken.set_value(ticks_.Offer(t)); });
      if (taken.get_future().get()) {
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the detection loop took no tick";
      std::this_thread::yield();
    }
  }
  // Ticks at every second from `from` on, `n` of them.
  void TickEverySecond(clock::TimePoint from, int n) {
    for (int i = 0; i < n; ++i) {
      Tick(from + std::chrono::seconds(i));
    }
  }
  // Lets the loop handle the ticks it has taken, ends it, and gives the faults it handed over.
  std::vector<Event> Finish() {
    ticks_.Close();
    thread_.join();
    std::vector<Event> got;
    Event e;
    while (out_.TryRecv(&e) == chans::RecvOutcome::kValue) {
      got.push_back(e);
    }
    return got;
  }

 private:
  std::unique_ptr<loop::Loop> loop_;
  chans::Chan<common::polytick::Tick> ticks_{0};
  chans::Chan<Event> out_{64};
  std::thread thread_;
};

// How a fault file comes into the directory, whole: written aside and renamed in, as agents
// write them, or linked in from elsewhere.
enum class Arrival { kRenamed, kLinked };

class WatchedTrackerTest : public TrackerTest {
 protected:
  fs::path arrive(const std::string& name, Arrival how) {
    const fs::path aside = how == Arrival::kRenamed ? dir_ / (name + ".tmp") : outside() / name;
    std::ofstream(aside, std::ios::binary) << valid_;
    setMtime(aside, kNow);
    const fs::path p = dir_ / name;
    if (how == Arrival::kRenamed) {
      fs::rename(aside, p);
    } else {
      fs::create_hard_link(aside, p);
    }
    return p;
  }
  // A directory beside the watched one, gone with the test's.
  fs::path outside() {
    const fs::path d = dir_.string() + ".outside";
    fs::create_directories(d);
    return d;
  }
  void TearDown() override {
    fs::remove_all(dir_.string() + ".outside");
    fs::remove_all(dir_.string() + ".old");
    TrackerTest::TearDown();
  }

  const std::string valid_ = *api_client::MarshalEventLine(faultEvent(1'700'000'000));
};

// A directory in which nothing changes is not listed again but once a minute of ticks, while
// the remembered files are still removed at the tick at which their grace runs out.
TEST_F(WatchedTrackerTest, QuietTicksDoNotListTheDirectory) {
  const fs::path foreign = writeFile("other-agent-1.fault", valid_);
  writeFile("qz-redis-metrics-0123456789abcdef0123456789abcdef.fault", valid_);
  writeFile("other-agent-2.fault.tmp", valid_);
  Detection d(tracker_);
  d.TickEverySecond(kNow, 6);  // the tick at kNow + 5s, the end of the grace, is the next
  EXPECT_TRUE(fs::exists(foreign));
  d.Tick(kNow + 6s);
  d.Tick(kNow + 7s);  // the tick at kNow + 6s, past the grace, has been handled
  EXPECT_FALSE(fs::exists(foreign));
  d.TickEverySecond(kNow + 8s, 122);
  EXPECT_EQ(d.Finish().size(), 1u);
  // At the first tick, and a minute of ticks later, twice.
  EXPECT_EQ(tracker_.Listings(), 3u);
  EXPECT_TRUE(tracker_.FaultsSeen.empty());
  EXPECT_EQ(listing(dir_).size(), 2u);
}

// A fault file that comes in is seen at the first tick after it came, whichever way it came.
TEST_F(WatchedTrackerTest, FileThatComesInIsSeenAtTheNextTick) {
  for (const Arrival how : {Arrival::kRenamed, Arrival::kLinked}) {
    SCOPED_TRACE(how == Arrival::kRenamed ? "renamed in" : "linked in");
    TearDown();
    SetUp();
    tracker_.FaultsSeen.clear();
    const uint64_t before = tracker_.Listings();
    Detection d(tracker_);
    d.TickEverySecond(kNow, 3);
    arrive("other-agent-1.fault", how);
    d.Tick(kNow + 3s);
    d.Tick(kNow + 4s);
    EXPECT_EQ(d.Finish().size(), 1u);
    const auto seen = tracker_.FaultsSeen.find("other-agent-1.fault");
    ASSERT_NE(seen, tracker_.FaultsSeen.end());
    // The tick at kNow + 2s may have been under way as the file came.
    EXPECT_TRUE(seen->second == kNow + 2s || seen->second == kNow + 3s)
        << seen->second.time_since_epoch().count();
    EXPECT_EQ(tracker_.Listings() - before, 2u);
  }
}

// A fault file written again under the same name, through a temporary file and a rename as
// agents write them: seen again once the first one has gone (removed by another agent, or by
// this one after the grace); while the first one is still remembered it is the same file, as
// at every tick before.
TEST_F(WatchedTrackerTest, FileWrittenAgainIsSeenOnceTheFirstHasGone) {
  struct Case {
    std::string name;
    // What happens to the first file; gives the time of the next tick.
    std::function<clock::TimePoint(Detection&, const fs::path&)> between;
    size_t handed;
  };
  const Case cases[] = {
      {"removed by another agent",
       [](Detection& d, const fs::path& p) {
         fs::remove(p);
         d.TickEverySecond(kNow + 4s, 2);
         return kNow + 6s;
       },
       2},
      {"removed by this agent after the grace",
       [](Detection& d, const fs::path& p) {
         d.TickEverySecond(kNow + 4s, 6);  // the tick at kNow + 8s has been handled
         EXPECT_FALSE(fs::exists(p));
         return kNow + 10s;
       },
       2},
      {"still remembered", [](Detection&, const fs::path&) { return kNow + 4s; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    tracker_.FaultsSeen.clear();
    Detection d(tracker_);
    d.TickEverySecond(kNow, 2);
    const fs::path p = arrive("other-agent-1.fault", Arrival::kRenamed);
    d.Tick(kNow + 2s);
    d.Tick(kNow + 3s);
    const clock::TimePoint next = c.between(d, p);
    arrive("other-agent-1.fault", Arrival::kRenamed);
    d.TickEverySecond(next, 2);
    EXPECT_EQ(d.Finish().size(), c.handed);
    EXPECT_EQ(tracker_.FaultsSeen.count("other-agent-1.fault"), 1u);
  }
}

// The directory goes and another one comes to its path: while there is none, every tick
// lists (and warns, as always), and the new one is watched in turn.
TEST_F(WatchedTrackerTest, DirectoryMadeAgainIsWatchedAgain) {
  struct Case {
    std::string name;
    // Takes the directory away, or replaces it at once.
    std::function<void(const fs::path&)> remove;
    bool missing;  // whether a tick finds no directory
  };
  const Case cases[] = {
      {"removed", [](const fs::path& dir) { fs::remove_all(dir); }, true},
      {"renamed away", [](const fs::path& dir) { fs::rename(dir, dir.string() + ".old"); }, true},
      {"replaced by one renamed onto it",
       [](const fs::path& dir) {
         fs::remove(dir / "other-agent-1.fault");
         const fs::path other = dir.string() + ".old";
         fs::create_directory(other);
         fs::rename(other, dir);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ScopedRecording rec(6);
    tracker_.FaultsSeen.clear();
    writeFile("other-agent-1.fault", valid_);
    Detection d(tracker_);
    d.TickEverySecond(kNow, 2);
    c.remove(dir_);
    d.TickEverySecond(kNow + 2s, 2);
    fs::create_directory(dir_);
    d.TickEverySecond(kNow + 4s, 2);
    arrive("other-agent-2.fault", Arrival::kRenamed);
    d.TickEverySecond(kNow + 6s, 2);
    EXPECT_EQ(d.Finish().size(), 2u);
    EXPECT_EQ(listing(dir_), std::vector<std::string>{"other-agent-2.fault"});
    const auto seen = tracker_.FaultsSeen.find("other-agent-2.fault");
    EXPECT_NE(seen, tracker_.FaultsSeen.end());
    if (seen != tracker_.FaultsSeen.end()) {
      EXPECT_TRUE(seen->second == kNow + 5s || seen->second == kNow + 6s)
          << seen->second.time_since_epoch().count();
    }
    EXPECT_EQ(tracker_.FaultsSeen.count("other-agent-1.fault"), 0u);
    const int warnings = countContaining(
        TaggedLines(rec), "[WARN] open " + dir_.string() + ": No such file or directory");
    EXPECT_EQ(warnings > 0, c.missing) << warnings;
  }
}

// Where inotify cannot be had, every tick lists the directory, as the only way left to see
// the files come, and one warning says why, however often the loop starts again.
TEST_F(WatchedTrackerTest, WithoutInotifyEveryTickListsAndOneWarningSaysWhy) {
  struct Case {
    std::string name;
    InotifyCalls calls;
    std::string warning;
  };
  const Case cases[] = {
      {"no instance left",
       {.init = +[](int) -> int {
         errno = EMFILE;
         return -1;
       }},
       "inotify_init1: Too many open files"},
      {"watch refused",
       {.addWatch = +[](int, const char*, uint32_t) -> int {
         errno = ENOSPC;
         return -1;
       }},
       "inotify_add_watch: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ScopedRecording rec(6);
    Tracker tracker;
    tracker.NotifyDir = tracker_.NotifyDir;
    tracker.Interlude = tracker_.Interlude;
    tracker.AgentName = tracker_.AgentName;
    tracker.SetInotifyCalls(c.calls);
    for (int run = 0; run < 2; ++run) {
      Detection d(tracker);
      d.TickEverySecond(kNow + std::chrono::seconds(10 * run), 3);
      arrive("other-agent-" + std::to_string(run) + ".fault", Arrival::kRenamed);
      d.TickEverySecond(kNow + std::chrono::seconds(10 * run + 3), 2);
      EXPECT_EQ(d.Finish().size(), 1u);
    }
    EXPECT_EQ(tracker.Listings(), 10u);
    const auto lines = TaggedLines(rec);
    ASSERT_EQ(countContaining(lines, "watch "), 1) << testing::PrintToString(lines);
    EXPECT_EQ(countContaining(lines, "[WARN] watch " + dir_.string() + ": " + c.warning +
                                         "; the directory is scanned every second instead"),
              1)
        << testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace qz::afd::tracker
