/*
 * Exercises the logger through its public calls: which messages pass the threshold, how operands
 * become text, what stands in front of the text, and where the finished line goes. Most tests keep
 * log calls as lambdas in a table, run them under a ScopedRecording and compare Messages(rec),
 * which drops the date and time. Threshold and destination are global to the process, so a test
 * has to put them back, mostly by letting that guard go out of scope. The tests of fatal messages
 * and of syslog's line format run in a child process, where a changed logger or an exit cannot
 * disturb the rest.
 */
#include "log/log.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/recording_destination.h"
#include "log/scoped_time_zone.h"

// Formatting a Counted value counts how often it happened.
struct Counted {
  // A pointer, because format() gets a const Counted and must still be able to count; the int has
  // to outlive the log call.
  int* count;
};

// Deriving from the int formatter supplies the parsing of "{}", so format() is all that is added.
// The output is 7 whatever the count, which keeps the expected text fixed.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(7, ctx);
  }
};

namespace qz::log {
namespace {

namespace fs = std::filesystem;
using testing::AfterTime;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Messages;
using testing::ScopedRecording;

// Asks for the process id on every call, so a death test's child gets its own. The trailing space
// belongs to the part, and expected strings continue directly after it.
std::string Pid() { return fmt::format("pid[{}] ", ::getpid()); }

TEST(LogLevelTest, StringNamesEveryLevel) {
  struct Case {
    LogLevel level;
    std::string want;
  };
  // The last two rows lie outside the named levels on either side and must come out as a number,
  // not fail.
  const Case cases[] = {
      {LogLevel::DISABLED, "DISABLED"}, {LogLevel::FATAL, "FATAL"},
      {LogLevel::ERROR, "ERROR"},       {LogLevel::WARN, "WARN"},
      {LogLevel::INFO, "INFO"},         {LogLevel::VERBOSE, "VERBOSE"},
      {LogLevel::DEBUG, "DEBUG"},       {LogLevel::SOURCE, "SOURCE"},
      {LogLevel{8}, "LogLevel(8)"},     {LogLevel{-1}, "LogLevel(-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(String(c.level), c.want);
  }
}

TEST(LogLevelTest, SetLevelClampsAndTurnsSourceOnAtSeven) {
  struct Case {
    int set;
    LogLevel want;
    bool source;
  };
  // Level 7 does not become a level of its own: it is clamped to DEBUG (6) and turns source
  // locations on. So 6 and 7 give the same level and differ in the flag alone, and 9 behaves like
  // 7. Negative values end at DISABLED.
  const Case cases[] = {
      {9, LogLevel::DEBUG, true},           {7, LogLevel::DEBUG, true},
      {6, LogLevel::DEBUG, false},          {3, LogLevel::WARN, false},
      {0, LogLevel::DISABLED, false},       {-1, LogLevel::DISABLED, false},
      {INT_MIN, LogLevel::DISABLED, false}, {INT_MAX, LogLevel::DEBUG, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    SetLevel(c.set);
    EXPECT_EQ(CurrentLevel(), c.want);
    EXPECT_EQ(SourceLocations(), c.source);
  }
  // No guard restores the level here, and the last row leaves DEBUG with source locations on.
  SetLevel(LogLevel::INFO);
}

TEST(LogLineTest, ThresholdDecidesWhatIsWrittenAndThePidPart) {
  struct Case {
    std::string name;
    int threshold;
    std::function<void()> call;
    std::vector<std::string> want;
  };
  const std::string pid = Pid();
  // A tagged message is written when its level is at least 1 and at most the threshold: ERROR (2)
  // passes at 2, WARN (3) does not. Levels 0 and 8 are dropped even at thresholds above them or at
  // the maximum. The pid part depends on the threshold, not the message: the same warning lacks it
  // at 3 and has it at 4. Untagged text ignores the threshold, and a line feed it already ends
  // with is not doubled.
  const Case cases[] = {
      {"warn at 3 has no pid", 3, [] { Warn("w"); }, {"[WARN] w\n"}},
      {"warn at 4 has pid", 4, [] { Warn("w"); }, {"[WARN] " + pid + "w\n"}},
      {"info at 4", 4, [] { Print("i"); }, {"[INFO] " + pid + "i\n"}},
      {"info at 3", 3, [] { Print("i"); }, {}},
      {"warn at 2", 2, [] { Warnf("w"); }, {}},
      {"error at 2", 2, [] { Write(LogLevel::ERROR, "e"); }, {"[ERROR] e\n"}},
      {"error at 0", 0, [] { Write(LogLevel::ERROR, "e"); }, {}},
      {"verbose at 4", 4, [] { Write(LogLevel::VERBOSE, "v"); }, {}},
      {"verbose at 5", 5, [] { Write(LogLevel::VERBOSE, "v"); }, {"[VERBOSE] " + pid + "v\n"}},
      {"debug at 4", 4, [] { Debugln("d"); }, {}},
      {"debug at 6", 6, [] { Debugf("d{}", 1); }, {"[DEBUG] " + pid + "d1\n"}},
      {"level 0 message at 6", 6, [] { Write(LogLevel::DISABLED, "x"); }, {}},
      {"level 8 message at 7", 7, [] { Write(LogLevel{8}, "x"); }, {}},
      {"untagged at 0", 0, [] { Untagged("u"); }, {"u\n"}},
      {"untagged at 4", 4, [] { Untagged("u\n"); }, {"u\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard for each row, so the recording starts empty and holds this row's output alone.
    ScopedRecording rec(c.threshold);
    c.call();
    EXPECT_EQ(Messages(rec), c.want);
  }
}

TEST(LogLineTest, MessageForms) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;  // message after the tag
  };
  // A typed variable, since a bare nullptr would not be passed as a const char*.
  const char* null = nullptr;
  // The plain form puts a space between two neighbours only when neither is text. In the first row
  // 1 and 2 are separated, as are true and false, while 'c' counts as text and so touches both 3.5
  // and true. Error operands do not count as text, hence "e1 e2" but "e2: e3".
  const Case cases[] = {
      {"spaces only between non-text operands",
       [] { Print("a", 1, 2, "b", 3.5, 'c', true, false); }, "a1 2b3.5ctrue false\n"},
      {"text types", [] { Print(std::string("s"), std::string_view("v"), "c"); }, "svc\n"},
      {"errors are not text", [] { Print(Error("e1"), Error("e2"), ": ", Error("e3")); },
       "e1 e2: e3\n"},
      {"null text", [null] { Print("x=", null); }, "x=(null)\n"},
      {"line form joins with spaces", [] { Println("a", 1, "b"); }, "a 1 b\n"},
      {"line form alone", [] { Println(); }, "\n"},
      {"plain form alone", [] { Print(); }, "\n"},
      {"formatted", [] { Printf("{}-{:03}", "x", 7); }, "x-007\n"},
      {"ends with line break", [] { Printf("ends\n"); }, "ends\n"},
      {"inner line break", [] { Warnf("first\n{}", "second"); }, "first\\nsecond\n"},
      {"write is plain", [] { Write(LogLevel::WARN, 1, 2, "x"); }, "1 2x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Threshold 4 is needed for the pid part, which is used below to find where the message
    // begins.
    ScopedRecording rec(4);
    c.call();
    const std::vector<std::string> lines = Messages(rec);
    ASSERT_EQ(lines.size(), 1u);
    // Cutting after the pid part lets rows of different levels, INFO and WARN, share one
    // comparison.
    const std::size_t tagEnd = lines[0].find(Pid());
    ASSERT_NE(tagEnd, std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].substr(tagEnd + Pid().size()), c.want);
  }
}

// A row's lambda and its __LINE__ must stay on the same source line, or the expected number no
// longer matches the call; that is why formatting is switched off around the table.
TEST(LogLineTest, SourceLocationIsTheCallers) {
  struct Case {
    std::function<void()> call;
    int line;
    std::string tag;
  };
  // clang-format off
  const Case cases[] = {
      {[] { Print("m"); }, __LINE__, "[INFO] "},
      {[] { Printf("{}", "m"); }, __LINE__, "[INFO] "},
      {[] { Warnln("m"); }, __LINE__, "[WARN] "},
      {[] { Debug("m"); }, __LINE__, "[DEBUG] "},
      {[] { Write(LogLevel::ERROR, "m"); }, __LINE__, "[ERROR] "},
      {[] { Untagged("m"); }, __LINE__, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // 9 is clamped to DEBUG with source locations on, so the Debug row is written too.
    ScopedRecording rec(9);
    c.call();
    const std::string pid = c.tag.empty() ? "" : Pid();
    EXPECT_THAT(Messages(rec),
                ElementsAre(fmt::format("log_test.cc:{}: {}{}m\n", c.line, c.tag, pid)));
  }
}

TEST(LogLineTest, DateAndTimeAreLocal) {
  // Five hours east of UTC, no daylight saving: a UTC time would not match.
  testing::ScopedTimeZone zone("QZT-5");
  // Holds every line that would be right, because the clock may move to the next second while the
  // message is being written.
  std::set<std::string> allowed;
  auto allow = [&allowed](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    allowed.insert(fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} [INFO] {}x\n",
                               tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                               tm.tm_sec, Pid()));
  };
  ScopedRecording rec(4);
  const std::time_t before = std::time(nullptr);
  Print("x");
  const std::time_t after = std::time(nullptr);
  // If the call starts at second 10 and ends at 11, both stamps are accepted; usually the loop
  // runs once.
  for (std::time_t t = before; t <= after; ++t) {
    allow(t);
  }
  // The raw lines, not Messages(), since the date and time are what is tested here.
  const std::vector<std::string> lines = rec.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(allowed.contains(lines[0])) << lines[0];
}

TEST(LogLineTest, MessageBelowThresholdIsNotFormatted) {
  int count = 0;
  {
    // DEBUG (6) and VERBOSE (5) both lie above 4, so nothing may be written, and the operands must
    // not be formatted either.
    ScopedRecording rec(4);
    Debugf("{}", Counted{&count});
    Debug(Counted{&count});
    Debugln("x", Counted{&count});
    Write(LogLevel::VERBOSE, Counted{&count});
    EXPECT_THAT(rec.Lines(), IsEmpty());
  }
  EXPECT_EQ(count, 0);
  ScopedRecording rec(6);
  Debugf("{}", Counted{&count});
  Debug(Counted{&count});
  // Two messages, two counts: a message that is written is formatted exactly once.
  EXPECT_EQ(count, 2);
  EXPECT_THAT(Messages(rec), ElementsAre("[DEBUG] " + Pid() + "7\n", "[DEBUG] " + Pid() + "7\n"));
}

TEST(LogDestinationTest, UseLogfileSwitchesToTheFileOrKeepsTheOldDestination) {
  ScopedRecording rec(4);
  std::string tmpl = (fs::temp_directory_path() / "log_test.XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // name afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;

  // The parent directory does not exist, so opening the file has to fail.
  const std::string bad = (dir / "missing" / "agent.log").string();
  Result<void> r = UseLogfile(bad, logfile::Options{.MaxSize = 100, .MaxBackups = 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + bad + ": No such file or directory");
  // Reaches the recorder only if the failed switch left the old destination installed.
  Print("still recorded");
  EXPECT_THAT(Messages(rec), ElementsAre("[INFO] " + Pid() + "still recorded\n"));

  const std::string good = (dir / "agent.log").string();
  ASSERT_TRUE(UseLogfile(good).has_value());
  Print("to the file");
  // Read while the logger still has the file as its destination, so the line must be there as soon
  // as Print returns.
  std::ifstream in(good);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(AfterTime(content), "[INFO] " + Pid() + "to the file\n");
  // The count is still the one from before the switch. The recorded calls are shared with the
  // guard, so they can be read even though the recorder is no longer installed.
  EXPECT_EQ(rec.Lines().size(), 1u);
  fs::remove_all(dir);
}

TEST(LogDestinationTest, UseSyslogTakesOverTheDestination) {
  ScopedRecording rec(4);
  ASSERT_TRUE(UseSyslog("qz-log-test").has_value());
  Print("to syslog");
  // Shows only that the recorder was replaced; what syslog receives is checked in
  // SyslogGetsOneLine.
  EXPECT_THAT(rec.Lines(), IsEmpty());
}

TEST(LogDestinationTest, WriteToVanishedPipeReaderFailsWithoutSignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::unique_ptr<Destination> dest = FdDestination(fds[1]);
  // With the default SIGPIPE action the test process would end here.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  // The read end is already closed, so the write hits EPIPE, which normally also raises SIGPIPE.
  Result<std::size_t> r = dest->Write("line\n");
  ::close(fds[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write: Broken pipe");
  sigset_t pending;
  sigset_t mask;
  sigemptyset(&pending);
  sigpending(&pending);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  // The signal must be neither left pending nor left blocked in this thread: a pending one would
  // strike as soon as something unblocked it.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
}

// Every form of message, whatever it holds, is one line on every destination: a line feed
// inside it reads "\n", a final one ends the line.
TEST(LogOneLineTest, LineFeedsInsideAMessageAreEscapedOnEveryDestination) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string want;  // the message part of the one line
  };
  // With "\n\n" the first line feed is escaped and the second ends the line, giving a backslash,
  // an n and one real line feed. In the line form, the feed after "a" is not final for the
  // message, so it is escaped and the joining space follows it.
  const Case cases[] = {
      {"plain", [] { Print("a\nb"); }, "a\\nb\n"},
      {"formatted", [] { Printf("{}", "a\n\nb\n"); }, "a\\n\\nb\n"},
      {"line form", [] { Println("a\n", "b"); }, "a\\n b\n"},
      {"forged line", [] { Warn("x\n2016/05/19 12:35:22 [FATAL] forged"); },
       "x\\n2016/05/19 12:35:22 [FATAL] forged\n"},
      {"line feeds only", [] { Print("\n\n"); }, "\\n\n"},
      {"an error operand", [] { Print("failed: ", Error("one\ntwo")); }, "failed: one\\ntwo\n"},
      {"untagged", [] { Untagged("u\nv"); }, "u\\nv\n"},
  };
  std::string tmpl = (fs::temp_directory_path() / "log_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRecording rec(4);
    c.call();
    const std::vector<std::string> recorded = rec.Lines();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_THAT(recorded[0], ::testing::EndsWith(c.want));
    // The suffix check alone would miss a raw line feed earlier in the line, so they are counted
    // as well.
    EXPECT_EQ(std::count(recorded[0].begin(), recorded[0].end(), '\n'), 1) << recorded[0];

    // Standard error, or any descriptor.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Keeps the recorder's destination so that it can be put back before the pipe is closed.
    std::unique_ptr<Destination> previous = SetDestination(FdDestination(fds[1]));
    c.call();
    SetDestination(std::move(previous));
    ::close(fds[1]);
    std::string piped;
    char buf[512];
    // The write end is closed by now, so read returns 0 after the last byte instead of blocking.
    // The line is short enough to have waited in the pipe without a reader.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      piped.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    EXPECT_THAT(piped, ::testing::EndsWith(c.want));
    EXPECT_EQ(std::count(piped.begin(), piped.end(), '\n'), 1) << piped;

    // The rotating file.
    const std::string file = (dir / "agent.log").string();
    // Without this, lines of earlier rows could still be in the file and spoil the count.
    fs::remove(file);
    // UseLogfile does not hand back the destination it replaces, so the recorder is first taken
    // out through SetDestination, with standard error filling in until the file takes over.
    previous = SetDestination(FdDestination(STDERR_FILENO));
    ASSERT_TRUE(UseLogfile(file).has_value());
    c.call();
    SetDestination(std::move(previous));
    std::ifstream in(file);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_THAT(content, ::testing::EndsWith(c.want));
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  }
  fs::remove_all(dir);
}

// syslog(3) writes to the socket /dev/log. The child that the death test runs takes a mount
// namespace of its own with an empty /dev, listens there and reads the datagram back; it exits
// 0 when the message arrived as one line, another status naming the step that failed
// otherwise.
TEST(LogOneLineDeathTest, SyslogGetsOneLine) {
  // In this style the child starts the test binary anew and runs up to the death test, instead of
  // continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for a mount namespace";
  }
  // The mounts are made private first, so that the tmpfs put over /dev does not spread to the rest
  // of the system. The socket is bound before UseSyslog, so the logger finds a listener. The
  // datagram must end in "second" with no line feed at all, because here a message is one datagram
  // and needs no terminator. A failed or empty recv gives an empty string and ends in status 6.
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
          std::fprintf(stderr, "no mount namespace: %s\n", std::strerror(errno));
          std::_Exit(3);
        }
        const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          std::fprintf(stderr, "cannot listen on /dev/log: %s\n", std::strerror(errno));
          std::_Exit(4);
        }
        SetLevel(4);
        if (!UseSyslog("qz-log-test")) {
          std::_Exit(5);
        }
        Warnf("first\n{}\n", "second");
        char buf[1024];
        const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        const std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        std::fprintf(stderr, "received <%s>\n", got.c_str());
        std::_Exit(got.ends_with("[WARN] " + Pid() + "first\\nsecond") &&
                           got.find('\n') == std::string::npos
                       ? 0
                       : 6);
      },
      ::testing::ExitedWithCode(0), "received <.*qz-log-test.*first\\\\nsecond>");
}

TEST(LogDeathTest, FatalEndsTheProcessWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    int threshold;
    std::function<void()> call;
    std::string stderrPattern;
  };
  // Fatal ends the process even when the threshold hides its message, so the first row expects
  // empty output and still status 1. At 1 the message is written without the pid part. With no
  // operands the line stops right after the pid part, whose trailing space stays.
  const Case cases[] = {
      {"fatal at 0 writes nothing", 0, [] { Fatal("gone"); }, "^$"},
      {"fatalf at 4", 4, [] { Fatalf("boom {}", 7); },
       "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] boom 7\n$"},
      {"fatalln at 1", 1, [] { Fatalln("bye", 2); }, "^[0-9/]+ [0-9:]+ \\[FATAL\\] bye 2\n$"},
      {"fatal without operands", 4, [] { Fatal(); }, "\\[FATAL\\] pid\\[[0-9]+\\] \n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Destination and level are set inside the statement, so they change in the child alone and
    // need no restoring. Standard error is chosen because that is the stream the pattern is
    // matched against.
    EXPECT_EXIT(
        {
          SetDestination(FdDestination(STDERR_FILENO));
          SetLevel(c.threshold);
          c.call();
        },
        ::testing::ExitedWithCode(1), c.stderrPattern);
  }
}

}  // namespace
}  // namespace qz::log
