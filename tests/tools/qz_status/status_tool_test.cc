// qz-status against a real status endpoint in a temporary run directory: options, host
// discovery, the table and the JSON output, and each way of finding no agent to answer.
#include "qz_status/status_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/board/board.h"
#include "agents/board/endpoint.h"
#include "support/loop_thread.h"
#include "support/redis_server.h"

namespace qz::status_tool {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives the status tool in process, so that a test can check its exit status and both of its
// output streams as plain values. The formatting tests hand JSON replies straight to the
// formatters, while the fixture tests start endpoints on sockets in a temporary directory, one per
// host ID, and let the tool find and ask them. An endpoint has to be started, and its pointer
// held, before the tool runs. The runs expect status 0 for an answer, 1 when no agent could be
// used and 2 for a usage error.
struct Outcome {
  int status;
  std::string out, err;
};

// The views point into `args`, which is taken by value and so outlives the call to Run.
Outcome run(std::vector<std::string> args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  std::ostringstream out, err;
  const int status = Run(views, out, err);
  return {status, out.str(), err.str()};
}

// A socket at path that nobody listens on any more, as a killed agent leaves it.
void leaveDeadSocket(const std::string& path) {
  // Does nothing when the directory is there already, so this works with or without an endpoint
  // started earlier.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The extra byte copies the terminating NUL.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding creates the socket file, and there is no listen. `s` closes its descriptor on return
  // but the file stays behind, so a later connect finds the path and is refused. A failed
  // assertion here ends only this helper, not the test that called it.
  ASSERT_EQ(::bind(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
}

// Gives each test its own run directory and a loop for its endpoints. The endpoints are locals of
// the test bodies, so they are destroyed before the destructor removes the directory and before
// `loop_` goes away; an endpoint kept as a member would need its place in that order thought out.
class StatusToolTest : public ::testing::Test {
 protected:
  StatusToolTest() : dir_(testing::TempDir("qz-status-tool-")) {}
  ~StatusToolTest() override { std::filesystem::remove_all(dir_); }

  // Endpoints are started at this path and the expected error messages are built from it, so both
  // follow the same naming as the tool's own look-up.
  std::string path(uint64_t host) const {
    return board::SocketPath(dir_, "qz-redis-metrics", host);
  }

  // Starts an endpoint that gives the same fixed text to every request, which lets a test serve
  // malformed replies as easily as real ones. On failure it records the error and returns null,
  // because a fatal assertion cannot be used in a function that returns a value; callers assert on
  // the pointer before going on.
  std::unique_ptr<board::Endpoint> serve(uint64_t host, std::string reply) {
    auto e = board::Endpoint::Start(loop_.Loop(), {.path = path(host)},
                                    [reply = std::move(reply)] { return reply; });
    if (!e) {
      ADD_FAILURE() << e.error().Message();
      return nullptr;
    }
    return std::move(*e);
  }

  std::string dir_;
  testing::LoopThread loop_;
};

TEST(FormatTest, UptimeAndTimes) {
  struct Case {
    int64_t seconds;
    std::string_view want;
  };
  // Hours are not rolled over into days: 90061 is 25 * 3600 + 61 and reads 25h01m01s. Units after
  // the leading one are padded to two digits, leading units that are zero are left out, and a
  // negative span reads as 0s.
  const Case uptimes[] = {{0, "0s"},          {59, "59s"},          {60, "1m00s"}, {3599, "59m59s"},
                          {3723, "1h02m03s"}, {90061, "25h01m01s"}, {-5, "0s"}};
  for (const Case& c : uptimes) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatUptime(c.seconds), c.want);
  }
  EXPECT_EQ(FormatTime(0), "1970-01-01T00:00:00Z");
  // The samples in this file use times around this one: 1765800000 is noon exactly, so a time
  // ending in 799999 reads 11:59:59.
  EXPECT_EQ(FormatTime(1'765'800'001), "2025-12-15T12:00:01Z");
}

TEST(FormatTest, TableShowsEveryPartAndNoControlCharacters) {
  const auto reply = nlohmann::json::parse(R"({
    "version": "1.7.199", "pid": 4242, "uptime_seconds": 3723, "host_id": 77,
    "redis_endpoint": ":****@127.0.0.1:6379/",
    "last_connect_error": {"text": ":****@127.0.0.1:6379/ with redis.Error: WRONGPASS\u0007",
                           "time": 1765799999},
    "last_sample": {"time": 1765800001, "points": 143},
    "samples_sent": 3600, "samples_dropped": 2, "ticks_missed": 5,
    "tasks": [{"name": "getStatus", "state": "OK", "last_ok": 1765800001, "updated": 1765800001},
              {"name": "sendEvents", "state": "Started", "last_ok": null, "updated": 10}],
    "last_api_error": {"text": "POST /events: HTTP Status Code: 500\u001b[31m", "time": 1765800000}
  })");
  const std::string table = FormatTable(reply);
  for (std::string_view want :
       {"qz-redis-metrics 1.7.199 (pid 4242, host 77)", "1h02m03s",
        "redis endpoint:  :****@127.0.0.1:6379/\n"
        "connect error:   2025-12-15T11:59:59Z :****@127.0.0.1:6379/ with redis.Error: "
        "WRONGPASS?\n",
        "2025-12-15T12:00:01Z, 143 points", "samples sent:    3600", "samples dropped: 2",
        "ticks missed:    5", "2025-12-15T12:00:00Z POST /events: HTTP Status Code: 500?[31m"}) {
    EXPECT_THAT(table, HasSubstr(std::string(want)));
  }
  EXPECT_THAT(table, Not(HasSubstr("\x1b")));
  EXPECT_THAT(table, Not(HasSubstr("\a")));
  // Patterns with " +" leave the column widths free to change; only the order of the columns and
  // their words are fixed. A null last_ok reads as never, even though the task has an update time.
  EXPECT_THAT(table, ::testing::ContainsRegex("getStatus +running +2025-12-15T12:00:01Z"));
  EXPECT_THAT(table, ::testing::ContainsRegex("sendEvents +waiting: no success yet +never"));
  EXPECT_THAT(table, ::testing::ContainsRegex("TASK +STATE +LAST SUCCESS\n"));
}

// Each health word as the operator reads it; the check-in's own words stay as they are.
TEST(FormatTest, TaskStatesInWords) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"OK", "running"},
      {"Started", "waiting: no success yet"},
      {"Warn", "running, with a warning"},
      {"Error", "failed, trying again"},
      {"Unfinished", "failed: a step did not finish in time"},
      {"ExitedOK", "finished"},
      {"ExitedWarn", "finished, with a warning"},
      {"Exited", "stopped after a failure"},
      {"Paused", "Paused"},
  };
  for (const auto& [word, want] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(TaskStateWords(word), want);
  }
}

// Why Redis is not connected yet, and a connection error that a later connection made past.
TEST(FormatTest, EndpointSaysWhatTheAgentWaitsForAndOldErrorsArePast) {
  auto reply = nlohmann::json::parse(R"({"version": "1.7.199", "redis_endpoint": null,
    "waiting_for": "waiting for credentials from the service API: GET /x: timeout",
    "last_connect_error": {"text": "db:6380 with redis.Error: LOADING", "time": 1765800000,
                           "past": false}, "tasks": []})");
  EXPECT_THAT(FormatTable(reply),
              HasSubstr("redis endpoint:  not connected: waiting for credentials from the "
                        "service API: GET /x: timeout\n"
                        "connect error:   2025-12-15T12:00:00Z db:6380 with redis.Error: "
                        "LOADING\n"));
  // Turns the same reply into that of a connected agent. The endpoint now stands where the waiting
  // text was, and the old error stays visible but gains the note that it is past.
  reply["redis_endpoint"] = "db:6380";
  reply["waiting_for"] = nullptr;
  reply["last_connect_error"]["past"] = true;
  EXPECT_THAT(FormatTable(reply),
              HasSubstr("redis endpoint:  db:6380\n"
                        "connect error:   2025-12-15T12:00:00Z db:6380 with redis.Error: "
                        "LOADING (past: a later connection worked)\n"));
}

TEST(FormatTest, TableShowsTheLastStateChangeOnlyWhenThere) {
  auto reply = nlohmann::json::parse(R"({"version": "1.7.199", "tasks": []})");
  EXPECT_THAT(FormatTable(reply), Not(HasSubstr("state change")));
  // The expected text spans two lines, so it also fixes the place of the new line, directly after
  // the last API error.
  reply["last_state_change"] = {{"text", "Database Role Change: role slave -> master"},
                                {"time", 1765800000}};
  EXPECT_THAT(FormatTable(reply),
              HasSubstr("last API error:  none\n"
                        "state change:    2025-12-15T12:00:00Z Database Role Change: role slave "
                        "-> master\n"));
}

// The server's state, there with the extended metrics only, follows the state change line.
TEST(FormatTest, TableShowsTheServerStateOnlyWhenThere) {
  auto reply = nlohmann::json::parse(R"({"version": "1.7.199", "tasks": []})");
  // The labels are searched with their colons, so that the bare words may still occur elsewhere in
  // the table.
  const std::string without = FormatTable(reply);
  for (std::string_view label : {"role:", "link:", "replica:", "persistence:", "memory:"}) {
    EXPECT_THAT(without, Not(HasSubstr(std::string(label))));
  }
  struct Case {
    std::string_view name;
    std::string_view server;
    std::string_view want;
  };
  // In the first case 1536 bytes are 1.5 KiB, and 4194304 - 1048576 leaves 3145728 bytes, or 3.0
  // MiB of headroom. A null link gives no link line and a null lag gives a dash. The persistence
  // fields come out in alphabetical order, not in the order of the text, since the JSON object
  // sorts its keys. In the second case a maximum of 0 means no limit, and the unbroken run of
  // lines shows that empty replicas and persistence print nothing.
  const Case cases[] = {
      {"primary with replicas and a limit",
       R"({"time": 1765800000, "role": "master", "link": null,
           "replicas": [{"name": "slave0", "lag_bytes": 1536, "lag_seconds": 0.4,
                         "online": true},
                        {"name": "slave1", "lag_bytes": null, "lag_seconds": null,
                         "online": false}],
           "persistence": {"rdb_last_bgsave_status": "ok", "aof_last_write_status": "err"},
           "memory": {"used": 1048576, "max": 4194304, "headroom": 3145728, "ratio": 0.25}})",
       "last API error:  none\n"
       "role:            master (as of 2025-12-15T12:00:00Z)\n"
       "replica:         slave0 online, lag 1.5 KiB, 0.4s\n"
       "replica:         slave1 not online, lag -\n"
       "persistence:     aof_last_write_status err, rdb_last_bgsave_status ok\n"
       "memory:          3.0 MiB headroom (1.0 MiB used of 4.0 MiB, 25%)\n"},
      {"replica without a limit",
       R"({"time": 1765800000, "role": "slave", "link": "down\u001b", "replicas": [],
           "persistence": {}, "memory": {"used": 512, "max": 0, "headroom": null,
           "ratio": null}})",
       "role:            slave (as of 2025-12-15T12:00:00Z)\n"
       "link:            down?\n"
       "memory:          512 B used, no limit\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply["server"] = nlohmann::json::parse(c.server);
    EXPECT_THAT(FormatTable(reply), HasSubstr(std::string(c.want)));
  }
}

TEST(FormatTest, TableOfAFreshAgent) {
  board::Board board;
  board.SetIdentity("1.7.199", 9);
  // Dumping and parsing again gives the formatter the reply as the tool gets it, from text rather
  // than from the object in memory.
  const std::string table = FormatTable(nlohmann::json::parse(ToJson(board.Snap()).dump()));
  EXPECT_THAT(table, HasSubstr("redis endpoint:  not connected: waiting for credentials from "
                               "the service API\nconnect error:   none\n"));
  EXPECT_THAT(table, HasSubstr("last sample:     none yet"));
  EXPECT_THAT(table, HasSubstr("last API error:  none"));
}

TEST_F(StatusToolTest, HelpVersionAndUsageErrors) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, StartsWith("Usage: qz-status [OPTION]...\n"));
  for (const char* option : {"--host-id=N", "--run-dir=DIR", "--json", "--timeout=SECONDS",
                             "-h, --help", "--version", "/var/run/orvasta"}) {
    EXPECT_THAT(help.out, HasSubstr(option));
  }
  EXPECT_EQ(run({"-h"}).out, help.out);
  EXPECT_EQ(run({"--version"}).out, "qz-status 1.7.199\n");

  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  // Values are given both as --name=value and as a separate argument. The nan case matters because
  // it parses as a number and every ordered comparison with it is false, so a check for "not above
  // zero" written as <= 0 would let it through.
  const Case cases[] = {
      {{"--bogus"}, "unknown argument: --bogus"},
      {{"--host-id"}, "option --host-id needs a value"},
      {{"--host-id=seven"}, "invalid host ID: seven"},
      {{"--host-id=-1"}, "invalid host ID: -1"},
      {{"--timeout=0"}, "invalid timeout"},
      {{"--timeout", "nan"}, "invalid timeout"},
      {{"--run-dir="}, "must not be empty"},
      {{"--json=yes"}, "--json takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_THAT(o.err, HasSubstr(std::string(c.message)));
    EXPECT_THAT(o.err, HasSubstr("Try 'qz-status --help'"));
  }
}

TEST_F(StatusToolTest, PrintsTheTableOrTheJsonOfTheOnlyAgent) {
  board::Board board;
  board.SetIdentity("1.7.199", 31);
  board.RecordSample(ts::Ts(1'765'800'001), 143, true);
  // The reply is a snapshot turned into text here; later changes to the board would not reach the
  // tool.
  auto e = serve(31, ToJson(board.Snap()).dump());
  ASSERT_TRUE(e);

  const Outcome table = run({"--run-dir=" + dir_});  // found without --host-id
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("2025-12-15T12:00:01Z, 143 points"));
  EXPECT_THAT(table.out, HasSubstr("host 31"));

  // Covers the other spelling of the options, with each value as an argument of its own.
  const Outcome json = run({"--run-dir", dir_, "--host-id", "31", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["last_sample"]["points"], 143);
  EXPECT_EQ(parsed["host_id"], 31);
}

// --all asks every agent with a socket, one block each, and names the ones that do not answer.
TEST_F(StatusToolTest, AllListsEveryAgentThatAnswers) {
  board::Board first;
  first.SetIdentity("1.7.199", 6379);
  board::Board second;
  second.SetIdentity("1.7.199", 6380);
  auto a = serve(6379, ToJson(first.Snap()).dump());
  auto b = serve(6380, ToJson(second.Snap()).dump());
  ASSERT_TRUE(a && b);
  // This host has a socket file but no listener, so --all meets one agent that fails among two
  // that answer.
  leaveDeadSocket(path(6381));

  const Outcome one = run({"--run-dir=" + dir_});
  EXPECT_EQ(one.status, 1);
  EXPECT_THAT(one.err, HasSubstr("several agents"));

  const Outcome all = run({"--run-dir=" + dir_, "--all"});
  // One answer is enough for status 0; the refused connection is only reported on the error
  // stream.
  EXPECT_EQ(all.status, 0) << all.err;
  // The blocks are in the order of the host IDs with an empty line between them.
  EXPECT_THAT(all.out, ::testing::ContainsRegex("host 6379\\)(.|\n)*\n\nagent: .*host 6380\\)"));
  EXPECT_THAT(all.err, HasSubstr("connection refused at " + path(6381)));

  const Outcome json = run({"--run-dir=" + dir_, "--all", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  // With --json every agent's reply takes exactly one line, so each line must parse by itself.
  std::istringstream lines(json.out);
  std::vector<uint64_t> hosts;
  for (std::string line; std::getline(lines, line);) {
    hosts.push_back(nlohmann::json::parse(line)["host_id"].get<uint64_t>());
  }
  EXPECT_EQ(hosts, (std::vector<uint64_t>{6379, 6380}));

  // After this only the dead socket can be tried, so nothing answers: the status turns to 1 and
  // the output stays empty.
  a->Stop();
  b->Stop();
  const Outcome none = run({"--run-dir=" + dir_, "--all"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(run({"--all", "--host-id=1"}).status, 2);
}

TEST_F(StatusToolTest, SaysWhyNoAgentAnswered) {
  // Several agents: the tool will not guess.
  auto a = serve(1, "{}");
  auto b = serve(2, "{}");
  ASSERT_TRUE(a && b);
  Outcome o = run({"--run-dir=" + dir_});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("several agents under " + dir_ + "/status (host IDs 1, 2)"));
  // Both endpoints must go before the next run, which expects to find no socket at all.
  a.reset();
  b.reset();

  o = run({"--run-dir=" + dir_});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("no agent status socket under " + dir_ + "/status"));

  o = run({"--run-dir=" + dir_, "--host-id=5"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("no agent status socket at " + path(5)));

  // The dead socket and the plain file below stay in the directory, so from here on each run names
  // its host instead of relying on discovery.
  leaveDeadSocket(path(6));
  o = run({"--run-dir=" + dir_, "--host-id=6"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("connection refused at " + path(6)));

  std::ofstream(path(7)) << "not a socket";
  o = run({"--run-dir=" + dir_, "--host-id=7"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr(path(7) + " is not a socket"));

  // Something listens but never answers.
  {
    // Listening without ever accepting is enough for the connection to succeed, as the kernel
    // queues it. The tool then waits for a reply and must give up after its timeout of 0.2
    // seconds.
    fd::UniqueFd mute(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path(8).c_str(), path(8).size() + 1);
    ASSERT_EQ(::bind(mute.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(mute.Get(), 4), 0);
    o = run({"--run-dir=" + dir_, "--host-id=8", "--timeout=0.2"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("the agent did not answer at " + path(8) + " within 0.2 s"));
  }

  // An error reply.
  auto c = serve(9, R"({"error":"unknown request"})");
  ASSERT_TRUE(c);
  o = run({"--run-dir=" + dir_, "--host-id=9"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("answered with an error: unknown request"));

  auto d = serve(10, "not json");
  ASSERT_TRUE(d);
  o = run({"--run-dir=" + dir_, "--host-id=10"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("not a JSON object"));
}

TEST_F(StatusToolTest, SaysPermissionDenied) {
  auto e = serve(3, "{}");
  ASSERT_TRUE(e);
  ::chmod(path(3).c_str(), 0);
  // Connecting to a Unix socket needs write permission on its file, which mode 0 denies to
  // everyone but root.
  if (::geteuid() != 0) {
    const Outcome o = run({"--run-dir=" + dir_, "--host-id=3"});
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("permission denied at " + path(3)));
    return;
  }
  // Root is never denied: ask as nobody instead, who may reach the socket but not use it.
  for (const std::string& p : {dir_, dir_ + "/status"}) {
    ::chmod(p.c_str(), 0755);
  }
  // Carries the tool's error text from the child to the parent, because a failed expectation in
  // the child would not count in the parent's test run.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child only runs the tool and reports. It leaves through _exit, so the fixture's destructor
  // does not run there and remove the directory the parent still uses.
  if (child == 0) {
    ::close(fds[0]);
    // The group has to change first, since a process that has given up root may no longer change
    // it. Status 3 keeps a failure here apart from the tool's own 0, 1 and 2.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    const Outcome o = run({"--run-dir=" + dir_, "--host-id=3"});
    (void)::write(fds[1], o.err.data(), o.err.size());
    ::_exit(o.status);
  }
  ::close(fds[1]);
  std::string err;
  char buf[512];
  // Reads until end of file, which comes only because the parent has closed its own write end.
  // Draining the pipe before waiting also means that a long message cannot block the child.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    err.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so this is checked before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(err, HasSubstr("permission denied at " + path(3)));
}

}  // namespace
}  // namespace qz::status_tool
