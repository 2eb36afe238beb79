// The agent binary's start-up: options from every source, informational options, required
// options, logging destination, the instance lock and the derived settings, with the exit
// statuses and messages users see.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/redis_server.h"
#include "support/secrets.h"

namespace qz::redis_metrics {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Env = std::map<std::string, std::optional<std::string>>;

// Reads a file until it holds `text` (the agent writes it from another process).
std::string waitForFileText(const std::string& path, const std::string& text) {
  std::string content;
  for (int i = 0; i < 1000 && content.find(text) == std::string::npos; ++i) {
    std::ifstream in(path);
    content.assign(std::istreambuf_iterator<char>(in), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return content;
}

class StartupTest : public ::testing::Test {
 protected:
  StartupTest() : dir_(testing::TempDir("qz-startup-")) {}
  ~StartupTest() override { std::filesystem::remove_all(dir_); }

  // Arguments that get an agent past the required options, logging to standard error, with
  // its lock and run directory in the test's directory, reading no configuration file and
  // asking no service for its configuration (the service API is tested on its own).
  std::vector<std::string> base(const std::string& hostId = "7") {
    return {"--api-token=tok",
            "--host-id=" + hostId,
            "--log-type=stderr",
            "--lock-dir=" + dir_ + "/lock",
            "--run-dir=" + dir_ + "/run",
            "--config-file=",
            "--fetch-config=false",
            "--api-uri=http://127.0.0.1:9/api"};
  }
  static std::vector<std::string> plus(std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(StartupTest, VersionOnlyFromTheCommandLine) {
  testing::ChildProcess version(QZ_AGENT_BINARY, {"--version"});
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Stdout(), "qz-redis-metrics version 1.7.199\n");
  testing::ChildProcess fromEnv(QZ_AGENT_BINARY, {"--config-file="}, Env{{"QZ_VERSION", "true"}});
  EXPECT_EQ(fromEnv.Wait(), 1);
  EXPECT_EQ(fromEnv.Stdout(), "");
}

TEST_F(StartupTest, InformationalOptions) {
  testing::ChildProcess build(QZ_AGENT_BINARY, {"--build-version", "--config-file="});
  EXPECT_EQ(build.Wait(), 0);
  EXPECT_THAT(build.Stdout(),
              MatchesRegex("built .* with GNU .* for Linux-.* from [0-9a-f]{40}\n"));

  testing::ChildProcess lic(QZ_AGENT_BINARY, {"--license", "--config-file="});
  EXPECT_EQ(lic.Wait(), 0);
  EXPECT_THAT(lic.Stdout(), HasSubstr("libhiredis"));
  EXPECT_THAT(lic.Stdout(), HasSubstr("terms of service"));

  // help-secret wins over license and shows the hidden options.
  testing::ChildProcess secret(QZ_AGENT_BINARY, {"--help-secret", "--license", "--config-file="});
  EXPECT_EQ(secret.Wait(), 0);
  EXPECT_THAT(secret.Stdout(), HasSubstr("-robust-rate"));
  EXPECT_THAT(secret.Stdout(), Not(HasSubstr("libhiredis")));

  testing::ChildProcess help(QZ_AGENT_BINARY, {"--help", "--config-file="});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_THAT(help.Stdout(), Not(HasSubstr("-robust-rate")));
  EXPECT_THAT(help.Stdout(), HasSubstr("The bindings given to qz-redis-query for this host"));
}

TEST_F(StartupTest, RequiredOptionsAndBadInputEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string message;
  };
  const Case cases[] = {
      {{"--config-file="}, {}, "] pid["},
      {{"--config-file="}, {}, "[FATAL] pid["},
      {{"--config-file="}, {}, "api-token flag required.\n"},
      {{"--config-file=", "--api-token=t"}, {}, "host-id flag required.\n"},
      {{"--config-file=", "--api-token=t", "--host-id=0"},
       {},
       "host-id flag required. host-id 0 is not a host ID\n"},
      {{"--config-file="},
       {{"QZ_API_TOKEN", "t"}, {"QZ_HOST_ID", "x"}},
       "host-id flag required.\n"},
      {{"--config-file=", "--nope"}, {}, "flag provided but not defined: -nope\n"},
      {{"--config-file=", "--host-id"}, {}, "flag needs an argument: -host-id\n"},
      {{"--config-file=", "--tag-delimiters=x"}, {}, "tag-delimiters"},
      {plus(base(), {"--log-type=bogus"}), {}, "illegal value for --log-type:bogus\n"},
      {plus(base(), {"--query-comment-pattern=("}),
       {},
       "Invalid query-comment-pattern regexp \"(\" : missing ): ("},
      {plus(base(), {"--binding=ns1@(127.0.0.1:6379)"}),
       {},
       "invalid binding namespace ns1@(127.0.0.1:6379)\n"},
      {plus(base(), {"--log-type=file", "--log-dir=/proc/nonexistent"}), {}, "[FATAL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::ChildProcess agent(QZ_AGENT_BINARY, c.args, c.env);
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_THAT(agent.Stderr(), HasSubstr(c.message));
    EXPECT_EQ(agent.Stdout(), "");
  }
  // A file that is not JSON, or holds a fraction where an integer option is expected.
  for (const std::string content : {"{not json", "[1]", "{\"host-id\": 1.5}"}) {
    SCOPED_TRACE(content);
    const std::string file = writeFile("bad.conf", content);
    testing::ChildProcess agent(QZ_AGENT_BINARY, {"--api-token=t", "--config-file=" + file});
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_THAT(agent.Stderr(), HasSubstr("[FATAL]"));
  }
}

// A fatal start-up message is one log line with its date, time and tag, and nothing follows
// it: a reader of the log (or the journal) sees the whole reason on the line that says FATAL.
TEST_F(StartupTest, FatalStartUpMessageIsOneLogLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--config-file=", "--api-token=t", "--host-id=0"},
       "host-id flag required\\. host-id 0 is not a host ID"},
      {{"--config-file=", "--api-token=t"}, "host-id flag required\\."},
      // A value that holds a line feed cannot start a line of its own.
      {plus(base(), {"--log-type=bo\n2027/01/04 12:00:00 [INFO] gus"}),
       "illegal value for --log-type:bo\\\\n2027/01/04 12:00:00 \\[INFO\\] gus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::ChildProcess agent(QZ_AGENT_BINARY, c.args);
    EXPECT_EQ(agent.Wait(), 1);
    EXPECT_THAT(agent.Stderr(), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[FATAL\\] "
                                             "pid\\[[0-9]+\\] " +
                                             c.message + "\n"));
  }
}

// A log directory that cannot hold the fault files that the host's agents share is named in
// one warning at start-up, with what is wrong with it.
TEST_F(StartupTest, AnUnusableFaultDirectoryIsOneWarningAtStartUp) {
  // Root has every right on a directory; a plain file where the directory should be stops
  // root too.
  const std::string notDir = writeFile("logs", "a file, not a directory");
  testing::ChildProcess agent(QZ_AGENT_BINARY, plus(base(), {"--log-dir=" + notDir}));
  const std::string warning = "[WARN] pid[" + std::to_string(agent.Pid()) + "] fault directory " +
                              notDir +
                              ": not a directory; fault files are neither written nor read "
                              "there, so faults are not shared with the other agents of this "
                              "host\n";
  ASSERT_TRUE(agent.WaitForStderr(warning)) << agent.Stderr();
  // The tracker keeps naming its failing call at every tick; the advice stays one line.
  const std::string perTick = "[WARN] pid[" + std::to_string(agent.Pid()) + "] open " + notDir;
  ASSERT_TRUE(agent.WaitForStderr(perTick));
  const std::string out = agent.Stderr();
  size_t count = 0;
  for (size_t at = out.find(warning); at != std::string::npos; at = out.find(warning, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << out;
}

TEST_F(StartupTest, SourcesTakePrecedenceInOrder) {
  const std::string first = writeFile(
      "first.conf",
      R"({"aggr-uri": "file1:1", "run-dir": "/file1", "lock-dir": "/file1", "log-level": 5})");
  const std::string second = writeFile(
      "second.conf", R"({"run-dir": "/file2", "pid-dir": "/file2", "lock-dir": "/file2"})");
  testing::ChildProcess agent(
      QZ_AGENT_BINARY,
      {"--help", "--aggr-uri=cli:1", "--config-file=" + first + "," + second,
       "--proxy-uri=http://user:secret@proxy:3128", "--api-token=tok"},
      Env{{"QZ_AGGR_URI", "env:1"}, {"QZ_RUN_DIR", "/env"}});
  EXPECT_EQ(agent.Wait(), 0);
  const std::string out = agent.Stdout();
  const std::string current = out.substr(out.find("Current value"));
  EXPECT_THAT(current, HasSubstr("-aggr-uri                    \"cli:1\""));
  EXPECT_THAT(current, HasSubstr("-run-dir                     \"/env\""));
  EXPECT_THAT(current, HasSubstr("-lock-dir                    \"/file1\""));
  EXPECT_THAT(current, HasSubstr("-log-level                   \"5\""));
  // Secrets are masked: the token and the proxy credentials.
  EXPECT_THAT(current, HasSubstr("-api-token                   \"****\""));
  EXPECT_THAT(current, HasSubstr("-proxy-uri                   \"****\""));
  testing::ExpectNoSecrets("the usage screen", out, {"user:secret", "tok\""});
  testing::ExpectNoSecrets("standard error", agent.Stderr(), {"user:secret", "tok\""});
}

TEST_F(StartupTest, OneInstancePerHostId) {
  testing::ChildProcess first(QZ_AGENT_BINARY, base("7"));
  ASSERT_TRUE(first.WaitForStderr("starting"));
  EXPECT_THAT(first.Stderr(),
              ContainsRegex("\\[INFO\\] pid\\[[0-9]+\\] qz-redis-metrics version 1.7.199 on host 7 "
                            "starting \\(binding \\), sending to 127.0.0.1:8034 and "
                            "http://127.0.0.1:9/api\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/lock/qz-redis-metrics_7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0440u);

  testing::ChildProcess second(QZ_AGENT_BINARY, base("7"));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Stderr(), "another instance appears to be running\n");

  testing::ChildProcess other(QZ_AGENT_BINARY, base("8"));
  EXPECT_TRUE(other.WaitForStderr("on host 8 starting"));

  testing::ChildProcess supervised(QZ_AGENT_BINARY, base("7"), Env{{"__QZ_SUPERVISOR", "1"}});
  EXPECT_TRUE(supervised.WaitForStderr("on host 7 starting"));
}

// Only a lock held by a live process means another instance: a lock that cannot be opened
// is reported with its path and the reason.
TEST_F(StartupTest, LockThatCannotBeOpenedIsReportedWithItsReason) {
  const std::string lockFile = dir_ + "/lock/qz-redis-metrics_7";
  std::filesystem::create_directories(lockFile);
  testing::ChildProcess agent(QZ_AGENT_BINARY, base("7"));
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_THAT(agent.Stderr(), ContainsRegex("\\[FATAL\\] pid\\[[0-9]+\\] cannot take the instance "
                                            "lock: open " +
                                            lockFile + ": Is a directory\n"));
  EXPECT_THAT(agent.Stderr(), Not(HasSubstr("another instance")));
}

// A lock file left by a run as root, which another user may not open.
TEST_F(StartupTest, LockLeftByRootIsReportedToAnotherUser) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the agent as user nobody";
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/lock").c_str(), 0755), 0);
  const std::string lockFile = dir_ + "/lock/qz-redis-metrics_7";
  ASSERT_EQ(::close(::open(lockFile.c_str(), O_CREAT | O_RDONLY, 0400)), 0);
  testing::ChildProcess agent(
      "/usr/bin/setpriv",
      plus({"--reuid=nobody", "--regid=nogroup", "--clear-groups", QZ_AGENT_BINARY}, base("7")));
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_THAT(agent.Stderr(), HasSubstr("cannot take the instance lock: open " + lockFile +
                                        ": Permission denied\n"));
  EXPECT_THAT(agent.Stderr(), Not(HasSubstr("another instance")));
}

// Host IDs pass a million; written as a JSON number in a file, one is read as its digits.
TEST_F(StartupTest, LargeHostIdFromAFile) {
  const std::string file = writeFile("agent.conf", R"({"host-id": 1234567})");
  std::vector<std::string> args = base();
  std::erase(args, "--host-id=7");
  std::erase(args, "--config-file=");
  args.push_back("--config-file=" + file);
  testing::ChildProcess agent(QZ_AGENT_BINARY, args);
  EXPECT_TRUE(agent.WaitForStderr("on host 1234567 starting")) << agent.Stderr();
}

// Keys that are not options are named in one warning: in the log once it is set up, or before
// the FATAL line of a start-up that ends earlier.
TEST_F(StartupTest, KeysThatAreNotOptionsAreNamed) {
  const std::string misspelt =
      writeFile("misspelt.conf", R"({"api_token": "t", "host_id": 7, "redis-password": "x"})");
  testing::ChildProcess failing(QZ_AGENT_BINARY, {"--config-file=" + misspelt});
  EXPECT_EQ(failing.Wait(), 1);
  const std::string warning =
      "[WARN] pid[" + std::to_string(failing.Pid()) +
      "] ignoring configuration keys that are not options: \"api_token\", \"host_id\", "
      "\"redis-password\" in " +
      misspelt + "\n";
  const std::string err = failing.Stderr();
  EXPECT_THAT(err, HasSubstr(warning));
  EXPECT_LT(err.find(warning), err.find("api-token flag required.\n"));

  const std::string extra = writeFile("extra.conf", R"({"redis-password": "x"})");
  std::filesystem::create_directory(dir_ + "/logs");
  std::vector<std::string> args = base();
  std::erase(args, "--config-file=");
  testing::ChildProcess started(
      QZ_AGENT_BINARY,
      plus(args, {"--config-file=" + extra, "--log-type=file", "--log-dir=" + dir_ + "/logs"}));
  const std::string log = waitForFileText(dir_ + "/logs/qz-redis-metrics_7.log", "starting");
  EXPECT_THAT(log, HasSubstr("ignoring configuration keys that are not options: "
                             "\"redis-password\" in " +
                             extra + "\n"));
  EXPECT_EQ(started.Stderr(), "");
}

// An aggregator address that cannot be used is a configuration error: the sender says why
// and the agent ends with status 1.
TEST_F(StartupTest, UnusableAggregatorAddressEndsWithStatusOne) {
  testing::ChildProcess agent(QZ_AGENT_BINARY, plus(base(), {"--aggr-uri=nonsense"}));
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_THAT(agent.Stderr(),
              ContainsRegex("[0-9][0-9]:[0-9][0-9]:[0-9][0-9] unable to create client for "
                            "nonsense : address nonsense: missing port in address\n"));
}

// Text lines over a local stream socket are refused at start-up, with one FATAL line and
// status 1, before the sender could fail at every restart; the binary protocol over the same
// socket starts.
TEST_F(StartupTest, TextProtocolOverAStreamSocketIsRefusedAtStartup) {
  const std::string socket = dir_ + "/aggregator.sock";
  testing::ChildProcess agent(QZ_AGENT_BINARY,
                              plus(base(), {"--aggr-bin-proto=false", "--aggr-uri=" + socket}));
  EXPECT_EQ(agent.Wait(), 1);
  const std::string err = agent.Stderr();
  size_t fatal = 0;
  for (size_t at = err.find("[FATAL]"); at != std::string::npos; at = err.find("[FATAL]", at + 1)) {
    ++fatal;
  }
  EXPECT_EQ(fatal, 1u) << err;
  EXPECT_THAT(err, ContainsRegex("\\[FATAL\\] pid\\[[0-9]+\\] plain over unix socket not yet "
                                 "supported\n"));
  // No crash report, no stack frame, no sign of the agent having started.
  EXPECT_THAT(err, Not(HasSubstr("[robustly]")));
  EXPECT_THAT(err, Not(HasSubstr("\t")));
  EXPECT_THAT(err, Not(HasSubstr("panic")));
  EXPECT_THAT(err, Not(HasSubstr(" starting (binding")));
  EXPECT_EQ(agent.Stdout(), "");

  testing::ChildProcess binary(QZ_AGENT_BINARY, plus(base(), {"--aggr-uri=" + socket}));
  EXPECT_TRUE(binary.WaitForStderr("sending to " + socket + " and")) << binary.Stderr();
  EXPECT_THAT(binary.Stderr(), Not(HasSubstr("[FATAL]")));
}

TEST_F(StartupTest, LogFileIsNamedAfterAgentAndHost) {
  std::filesystem::create_directory(dir_ + "/logs");
  testing::ChildProcess agent(QZ_AGENT_BINARY,
                              plus(base("1234"), {"--log-type=file", "--log-dir=" + dir_ + "/logs",
                                                  "--binding=127.0.0.1:6379,[::1]:6379"}));
  const std::string content = waitForFileText(dir_ + "/logs/qz-redis-metrics_1234.log", "starting");
  EXPECT_THAT(content, HasSubstr("on host 1234 starting (binding 127.0.0.1:6379,[::1]:6379)"));
  EXPECT_EQ(agent.Stderr(), "");
}

TEST_F(StartupTest, SupervisorStreamsGoToTheLog) {
  std::filesystem::create_directory(dir_ + "/logs");
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // The supervisor hands its pipes over as descriptors 3 and 4.
  testing::ChildProcess agent(QZ_AGENT_BINARY,
                              plus(base("55"), {"--log-type=file", "--log-dir=" + dir_ + "/logs"}),
                              Env{{"__QZ_SUPERVISOR", "streams:1"}}, {{3, out[0]}, {4, err[0]}});
  ::close(out[0]);
  ::close(err[0]);
  const std::string line = "hello from the supervisor\r\n";
  EXPECT_EQ(::write(out[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(::write(err[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // Each stream has a reader of its own, so the two lines may arrive in either order.
  const std::string log = dir_ + "/logs/qz-redis-metrics_55.log";
  waitForFileText(log, "(stdout)");
  const std::string content = waitForFileText(log, "(stderr)");
  EXPECT_THAT(content, ContainsRegex("\\[WARN\\] pid\\[[0-9]+\\] \\(stdout\\)  hello from the "
                                     "supervisor\n"));
  EXPECT_THAT(content, HasSubstr("(stderr)  hello from the supervisor\n"));
  ::close(out[1]);
  ::close(err[1]);
}

}  // namespace
}  // namespace qz::redis_metrics
