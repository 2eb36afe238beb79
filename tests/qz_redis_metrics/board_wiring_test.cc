// The wiring of the status board: what a failed connection round and a failed API call leave
// on it, and the warning that names the token option when the service refuses the token.
#include "qz_redis_metrics/board_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "agents/board/board.h"
#include "agents/board/endpoint.h"
#include "agents/metricagent/settings.h"
#include "api_client/api_client.h"
#include "log/recording_destination.h"
#include "support/fake_api.h"
#include "support/loop_thread.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Uses lstat, so a symbolic link at the path does not count as a socket even when it points to
// one. A missing path makes lstat fail and gives false.
bool isSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Opened as soon as the options are known, the endpoint moves when the stored configuration
// changed run-dir, and the stop removes the socket where it is.
TEST(StatusEndpointWiringTest, OpensEarlyAndMovesWithTheRunDirectory) {
  const std::string dir = testing::TempDir("qz-wiring-");
  // The settings are shared by the whole process and held here by reference, so the edits to
  // RunDir below are what the wiring calls read.
  metricagent::Settings& settings = metricagent::Current();
  settings.host.HostID = 5;
  settings.host.RunDir = dir + "/early";
  testing::LoopThread loop;
  OpenStatusEndpointEarly(loop.Loop());
  // The socket path follows from the run directory, the agent name and the host ID, so changing
  // RunDir alone is enough to move the endpoint.
  const std::string early = board::SocketPath(dir + "/early", "qz-redis-metrics", 5);
  EXPECT_TRUE(isSocket(early));
  EXPECT_EQ(board::Process().Snap().waitingFor,
            "waiting for the configuration stored at the service API");

  // Stands in for a stored configuration that changes run-dir after the early open. The second
  // call has to notice the new value and give up the old socket.
  settings.host.RunDir = dir + "/stored";
  StartStatusEndpoint(loop.Loop(), common::polytick::New(loop.Loop(), std::chrono::seconds(1),
                                                         std::chrono::seconds(1)));
  const std::string stored = board::SocketPath(dir + "/stored", "qz-redis-metrics", 5);
  EXPECT_TRUE(isSocket(stored));
  EXPECT_FALSE(std::filesystem::exists(early));
  EXPECT_EQ(board::Process().Snap().waitingFor, "waiting for credentials from the service API");

  StopStatusEndpoint();
  // Checked before remove_all, which would delete the socket anyway and hide a stop that left it
  // behind.
  EXPECT_FALSE(std::filesystem::exists(stored));
  std::filesystem::remove_all(dir);
}

TEST(ConnectErrorObserverTest, BoardShowsTheMaskedEndpointAndTheError) {
  struct Case {
    std::string_view name;
    common::Endpoint endpoint;
    Error err;
    std::string want;
  };
  // The mask has four asterisks when the endpoint carries a password and three when it has none.
  // In the last case the message ends in a line break, so it is expected quoted with the break
  // escaped, and the password it echoes is masked too.
  const Case cases[] = {
      {"refused password",
       {{"host", "127.0.0.1"}, {"port", "6390"}, {"pass", "pw-wrong"}, {"user", ""}, {"db", ""}},
       Error("WRONGPASS invalid username-password pair or user is disabled.",
             ErrorKind::kServerReply),
       ":****@127.0.0.1:6390/ with redis.Error: WRONGPASS invalid username-password pair or "
       "user is disabled."},
      {"no password, refused connection",
       {{"host", "::1"}, {"port", "6391"}},
       Error("dial tcp [::1]:6391: connect: connection refused", ErrorKind::kNetworkRefused),
       ":***@::1:6391/ with *net.OpError: dial tcp [::1]:6391: connect: connection refused"},
      {"password echoed by the server",
       {{"host", "db"}, {"port", "6392"}, {"pass", "pw-echoed"}},
       Error("ERR unknown password pw-echoed\r\n", ErrorKind::kServerReply),
       ":****@db:6392/ with redis.Error: \"ERR unknown password ****\\r\\n\""},
  };
  const metricagent::RoundFailureObserver observe = ConnectErrorObserver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observe(c.endpoint, c.err);
    const board::Snapshot snap = board::Process().Snap();
    // An assertion rather than an expectation, because the next line dereferences the optional.
    ASSERT_TRUE(snap.lastConnectError);
    EXPECT_EQ(*snap.lastConnectError, c.want);
    EXPECT_TRUE(snap.lastConnectErrorTime);
  }
  // The passwords of the endpoints tried stay out of every later text.
  board::Process().RecordApiError("GET /x: pw-wrong");
  // pw-wrong came from the first case, and two other endpoints were observed since, so a password
  // must stay masked after later rounds replace the endpoint.
  EXPECT_EQ(board::Process().Snap().lastApiError, "GET /x: ****");
}

// No connection fails here: noting the endpoint must by itself be enough to have its password
// masked in later API errors.
TEST(NoteRedisEndpointTest, BoardShowsTheEndpointMaskedAndNeverItsPassword) {
  NoteRedisEndpoint({{"host", "10.0.0.7"}, {"port", "6380"}, {"pass", "pw-in-use"}});
  board::Process().RecordApiError("GET /y: pw-in-use");
  const board::Snapshot snap = board::Process().Snap();
  EXPECT_EQ(snap.redisEndpoint, ":****@10.0.0.7:6380/");
  EXPECT_EQ(snap.lastApiError, "GET /y: ****");
}

TEST(WatchApiErrorsTest, ARefusedTokenIsNamedOnTheBoardAndOnceInTheLog) {
  log::testing::ScopedRecording rec;
  testing::FakeApi api;
  const auto client = api_client::NewClient("tok-refused", {.BaseURI = api.BaseURI()});
  WatchApiErrors();
  constexpr std::string_view kNote =
      "the service API refused the token given by the option api-token";
  struct Step {
    int status;
    std::string wantText;  // the board's last API error
    bool wantWarning;      // a warning naming the token option is logged
  };
  // The steps depend on their order. The first 401 warns, the second is a repeat and stays quiet,
  // the 503 ends the run of refusals, and the last 401 therefore warns again. The board carries
  // the note on each 401, warned or not.
  const Step steps[] = {
      {401, "POST /events: HTTP Status Code: 401 Unauthorized (" + std::string(kNote) + ")", true},
      {401, "POST /events: HTTP Status Code: 401 Unauthorized (" + std::string(kNote) + ")", false},
      {503, "POST /events: HTTP Status Code: 503 Service Unavailable", false},
      {401, "POST /events: HTTP Status Code: 401 Unauthorized (" + std::string(kNote) + ")", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    // The recording keeps growing over the steps, so the count taken before the call marks where
    // this step's lines begin. With one line recorded so far, only lines from index 1 on are
    // compared.
    const size_t before = log::testing::TaggedLines(rec).size();
    api.SetReply({.Status = s.status, .Body = "{}"});
    EXPECT_FALSE(client->Events.Create(api_client::Event{}).Ok());
    EXPECT_EQ(board::Process().Snap().lastApiError, s.wantText);
    const auto lines = log::testing::TaggedLines(rec);
    std::vector<std::string> added(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                   lines.end());
    if (s.wantWarning) {
      // Comparing the whole vector also proves that a single warning was logged. The log puts the
      // note before the call error, while the board puts it after, in brackets.
      EXPECT_EQ(added, std::vector<std::string>{"[WARN] " + std::string(kNote) +
                                                ": POST /events: HTTP Status Code: 401 "
                                                "Unauthorized"});
    } else {
      EXPECT_THAT(added, IsEmpty());
    }
  }
  // The hook is global to the process, so it is cleared to keep failed calls in later tests from
  // reaching it.
  api_client::OnCallError = nullptr;
  // Covers every recorded line, not just the warnings: the option may be named in the log, but the
  // token's value may not appear.
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("tok-refused")));
  }
}

}  // namespace
}  // namespace qz::redis_metrics
