// The wiring of the status board: what the endpoint in use and a failed connection round
// leave on it.
#include "qz_redis_metrics/agent_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/status/board.h"

namespace qz::redis_metrics {
namespace {

// Feeds the process-wide status board through its two wiring functions and reads the result back
// as snapshots. The first test passes endpoints with errors to the connect observer, the second
// notes an endpoint in use. Both then record an API error that quotes a password seen earlier, so
// masking has to outlast the call that supplied the password. The tests share one board, so each
// check reads a field written just before it.
TEST(ConnectErrorObserverTest, BoardShowsTheMaskedEndpointAndTheError) {
  struct Case {
    std::string_view name;
    common::Endpoint endpoint;
    Error err;
    std::string want;
  };
  // Three stars stand for an endpoint without a password, four for one that has it. Text holding
  // control characters is shown quoted, with \r\n escaped.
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
    const agentstatus::Snapshot snap = agentstatus::Process().Snap();
    ASSERT_TRUE(snap.lastConnectError);
    EXPECT_EQ(*snap.lastConnectError, c.want);
    EXPECT_TRUE(snap.lastConnectErrorTime);
  }
  // The passwords of the endpoints tried stay out of every later text.
  agentstatus::Process().RecordApiError("GET /x: pw-wrong");
  // pw-wrong came with the first case, two endpoints before the latest, so the board must remember
  // earlier passwords too.
  EXPECT_EQ(agentstatus::Process().Snap().lastApiError, "GET /x: ****");
}

TEST(NoteRedisEndpointTest, BoardShowsTheEndpointMaskedAndNeverItsPassword) {
  NoteRedisEndpoint({{"host", "10.0.0.7"}, {"port", "6380"}, {"pass", "pw-in-use"}});
  // No connection failed here, so noting the endpoint must by itself make its password known to
  // the board.
  agentstatus::Process().RecordApiError("GET /y: pw-in-use");
  const agentstatus::Snapshot snap = agentstatus::Process().Snap();
  EXPECT_EQ(snap.redisEndpoint, ":****@10.0.0.7:6380/");
  EXPECT_EQ(snap.lastApiError, "GET /y: ****");
}

}  // namespace
}  // namespace qz::redis_metrics
