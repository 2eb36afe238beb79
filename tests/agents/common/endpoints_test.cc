/*
 * Pins down how connection candidates are built, ranked, pruned and logged. An endpoint and a
 * binding string expand into host and port pairs, each pair expands into user and password
 * choices, and the scores put the closest candidates first. A failed attempt may then clear later
 * candidates, and passwords are masked before an endpoint is logged. The helper steps are checked
 * through tables of cases, the whole chain through the order of its results, so changing one score
 * weight can break both kinds of test.
 */
#include "agents/common/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/recording_destination.h"

namespace qz::common {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// "host:port" of each endpoint, for compact comparisons of candidate lists.
std::vector<std::string> hostPorts(const std::vector<Endpoint>& list) {
  // IPv6 hosts are joined without brackets, so "::1" with port 6379 becomes "::1:6379". That is
  // good enough for comparing lists but is not a parseable address.
  std::vector<std::string> out;
  for (const Endpoint& e : list) {
    out.push_back(EndpointValue(e, "host") + ":" + EndpointValue(e, "port"));
  }
  return out;
}

// The level tag and message of each recorded line.
std::vector<std::string> tagged(log::testing::ScopedRecording& rec) {
  return log::testing::TaggedLines(rec);
}

// Has a local host and no credentials. The local host matters to the scores: keeping it earns 8
// here, where keeping an ordinary host name earns 256.
const Endpoint kDefault = {{"host", "localhost"}, {"port", "6379"}};

// Follows one endpoint through the whole chain: generated order first, then the score of each
// candidate, then the order after ranking. The middle step explains why the last differs from the
// first.
TEST(EndpointVariationsTest, DefaultEndpointWithOneBindingIsTriedInScoreOrder) {
  const std::vector<Endpoint> generated = EndpointVariations(kDefault, "127.0.0.1:6380");
  EXPECT_THAT(hostPorts(generated),
              ElementsAre("localhost:6379", "127.0.0.1:6379", "127.0.0.1:6380", "::1:6379",
                          "::1:6380", "localhost:6380"));

  std::vector<uint32_t> scores;
  for (const Endpoint& v : generated) {
    const std::vector<Endpoint> creds = credentialVariations(v, {""}, {""});
    // Stops the test before creds[0] if the list is empty. One entry is expected because the
    // endpoint has no password and the extra user and password are both empty, which adds nothing
    // new.
    ASSERT_EQ(creds.size(), 1u);
    scores.push_back(endpointScoreAPI(kDefault, creds[0]));
  }
  EXPECT_THAT(scores, ElementsAre(57, 51, 50, 49, 48, 56));

  const std::vector<Endpoint> ordered =
      PrioritizedEndpointVariations(kDefault, "127.0.0.1:6380", {""}, {""});
  EXPECT_THAT(hostPorts(ordered), ElementsAre("localhost:6379", "localhost:6380", "127.0.0.1:6379",
                                              "127.0.0.1:6380", "::1:6379", "::1:6380"));
  for (const Endpoint& e : ordered) {
    EXPECT_EQ(EndpointValue(e, "user"), "");
    EXPECT_EQ(EndpointValue(e, "pass"), "");
  }
}

TEST(EndpointVariationsTest, VariesHostsAndPortsByBinding) {
  struct Case {
    std::string name;
    Endpoint e;
    std::string binding;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no binding: the endpoint itself", kDefault, "", {"localhost:6379"}},
      {"no binding and no port: nothing", {{"host", "localhost"}}, "", {}},
      {"binding on the endpoint's own port adds only hosts",
       kDefault,
       "127.0.0.1:6379",
       {"localhost:6379", "127.0.0.1:6379", "::1:6379"}},
      {"ordinary host keeps its name and gains the binding's hosts",
       {{"host", "db.internal"}, {"port", "6379"}},
       "10.0.0.5:7000",
       {"db.internal:6379", "db.internal:7000", "10.0.0.5:6379", "10.0.0.5:7000"}},
      {"wildcard binding stands for the local addresses",
       {{"host", "10.1.1.1"}, {"port", "6379"}},
       "0.0.0.0:6380",
       {"10.1.1.1:6379", "10.1.1.1:6380", "127.0.0.1:6379", "127.0.0.1:6380", "::1:6379",
        "::1:6380", "localhost:6379", "localhost:6380"}},
      {"port 4567 ignored among several bindings",
       kDefault,
       "127.0.0.1:4567,127.0.0.1:6380",
       {"localhost:6379", "127.0.0.1:6379", "127.0.0.1:6380", "::1:6379", "::1:6380",
        "localhost:6380"}},
      {"port 4567 kept as the only binding",
       kDefault,
       "127.0.0.1:4567",
       {"localhost:6379", "127.0.0.1:6379", "127.0.0.1:4567", "::1:6379", "::1:4567",
        "localhost:4567"}},
      {"no host in the endpoint: only the binding's hosts",
       {{"port", "6379"}},
       "127.0.0.1:6380",
       {"127.0.0.1:6379", "127.0.0.1:6380", "::1:6379", "::1:6380", "localhost:6379",
        "localhost:6380"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ElementsAreArray compares positions too, so the generated order is part of what is promised,
    // not just the set of candidates.
    EXPECT_THAT(hostPorts(EndpointVariations(c.e, c.binding)), ElementsAreArray(c.want));
  }
}

// Only host and port may differ between variations. A key the generator knows nothing about, such
// as "x", has to survive, since later steps read further keys like "source" from the endpoint.
TEST(EndpointVariationsTest, VariationsKeepOtherKeys) {
  const Endpoint e = {{"host", "localhost"}, {"port", "6379"}, {"pass", "pw"}, {"x", "y"}};
  for (const Endpoint& v : EndpointVariations(e, "127.0.0.1:6380")) {
    EXPECT_EQ(EndpointValue(v, "pass"), "pw");
    EXPECT_EQ(EndpointValue(v, "x"), "y");
  }
  // Variation overlays its second argument on the first: "port" is replaced, "db" is added and the
  // remaining keys stay.
  EXPECT_EQ(
      Variation(e, {{"port", "1"}, {"db", "0"}}),
      (Endpoint{{"host", "localhost"}, {"port", "1"}, {"pass", "pw"}, {"x", "y"}, {"db", "0"}}));
}

TEST(EndpointVariationsTest, HostVariations) {
  struct Case {
    std::string name;
    std::vector<std::string> want;
  };
  // The name is both the input and the trace label. A local name comes first in its own list,
  // followed by the other two local forms. Wildcards and the bracketed "[::1]" are replaced by the
  // three local forms and do not appear themselves, and an ordinary host yields only itself.
  const Case cases[] = {
      {"", {}},
      {"db.internal", {"db.internal"}},
      {"10.0.0.1", {"10.0.0.1"}},
      {"localhost", {"localhost", "127.0.0.1", "::1"}},
      {"127.0.0.1", {"127.0.0.1", "::1", "localhost"}},
      {"::1", {"::1", "127.0.0.1", "localhost"}},
      {"0.0.0.0", {"127.0.0.1", "::1", "localhost"}},
      {"%", {"127.0.0.1", "::1", "localhost"}},
      {"[::1]", {"127.0.0.1", "::1", "localhost"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hostVariations(c.name), c.want);
  }
}

TEST(EndpointVariationsTest, ParseBindings) {
  struct Case {
    std::string in;
    std::vector<hostport> want;
  };
  // An entry is split at its last colon, so "a:1:2" is host "a:1" with port "2". Entries without a
  // colon or with an empty port are skipped, but an empty host is kept. The port ends at the first
  // non-digit, turning "12x" into "12", and brackets around an IPv6 host stay.
  const Case cases[] = {
      {"", {}},
      {"127.0.0.1:6380", {{"127.0.0.1", "6380"}}},
      {"[::1]:6379,0.0.0.0:7000", {{"[::1]", "6379"}, {"0.0.0.0", "7000"}}},
      {"nohost,host:,:1", {{"", "1"}}},
      {"a:1:2", {{"a:1", "2"}}},
      {"a:12x", {{"a", "12"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseBindings(c.in), c.want);
  }
}

TEST(EndpointVariationsTest, CredentialVariations) {
  const Endpoint base = {{"host", "h"}, {"port", "1"}};
  // Builds the expected endpoints on the same base, so the comparisons cover the complete endpoint
  // and not just its credentials.
  auto with = [&base](std::string user, std::string pass) {
    return Variation(base, {{"user", std::move(user)}, {"pass", std::move(pass)}});
  };
  // A password is tried first as given, then without.
  EXPECT_THAT(credentialVariations(with("", "pw"), {""}, {""}),
              ElementsAre(with("", "pw"), with("", "")));
  // No credentials: only the extra ones.
  EXPECT_THAT(credentialVariations(base, {""}, {""}), ElementsAre(with("", "")));
  // Users are the outer loop, passwords the inner.
  EXPECT_THAT(credentialVariations(with("bob", "pw"), {"", "bob"}, {"pw", ""}),
              ElementsAre(with("bob", "pw"), with("bob", ""), with("", "pw"), with("", "")));
}

// Fixes the weights for an ordinary configured host. The terms are written as host + port +
// credentials so that a failing row shows which part moved.
TEST(EndpointScoreTest, ScoreAPI) {
  const Endpoint configured = {{"host", "db.internal"}, {"port", "6379"}, {"pass", "pw"}};
  struct Case {
    std::string name;
    Endpoint e;
    Endpoint c;
    uint32_t want;
  };
  // Host: 256 if kept, 192 for another name, 64 for IPv4, 0 for IPv6. Port: 1 if kept.
  // Credentials: 48 if unchanged, 32 with just the password dropped, 16 for another user without
  // password, 0 for another user with the configured password. The last row uses the small scale
  // of a local host, 8 + 1 + 48 = 57.
  const Case cases[] = {
      {"identical", configured, configured, 256 + 1 + 48},
      {"password dropped", configured, Variation(configured, {{"pass", ""}}), 256 + 1 + 32},
      {"other user without password", configured,
       Variation(configured, {{"user", "x"}, {"pass", ""}}), 256 + 1 + 16},
      {"other user with password", configured, Variation(configured, {{"user", "x"}}), 256 + 1},
      {"host name", configured, Variation(configured, {{"host", "other"}}), 192 + 1 + 48},
      {"IPv4 address", configured, Variation(configured, {{"host", "10.0.0.1"}}), 64 + 1 + 48},
      {"IPv6 address", configured, Variation(configured, {{"host", "::1"}, {"port", "1"}}), 48},
      {"confusing configured host", kDefault, Variation(kDefault, {{"host", "localhost"}}), 57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpointScoreAPI(c.e, c.c), c.want);
  }
}

TEST(EndpointScoreTest, HostOrCredentialsDominateByConfiguredHost) {
  // An ordinary configured host outranks every other host, even without the password.
  const Endpoint ordinary = {{"host", "db.internal"}, {"port", "6379"}, {"pass", "pw"}};
  const std::vector<Endpoint> list =
      PrioritizedEndpointVariations(ordinary, "127.0.0.1:6380", {""}, {""});
  // Four hosts (db.internal and the three local forms), two ports and two passwords make 16. The
  // check also protects the indexing below.
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list[0], Variation(ordinary, {{"user", ""}}));
  // The weakest db.internal candidate, with neither port nor password kept, scores 256 + 0 + 32 =
  // 288. The best other one, localhost:6379 with the password, reaches only 192 + 1 + 48 = 241.
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EndpointValue(list[i], "host"), "db.internal");
  }

  // A local configured host is as good as any local address: keeping the password matters
  // more than keeping the host.
  const Endpoint local = {{"host", "localhost"}, {"port", "6379"}, {"pass", "pw"}};
  const std::vector<Endpoint> localList =
      PrioritizedEndpointVariations(local, "127.0.0.1:6380", {""}, {""});
  // The configured host is already one of the three local forms, so there are 3 hosts, 2 ports and
  // 2 passwords, 12 in all.
  ASSERT_EQ(localList.size(), 12u);
  // The weakest candidate that keeps the password, ::1:6380, scores 48. The best without it,
  // localhost:6379, scores 8 + 1 + 32 = 41 and therefore opens the second half at index 6.
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EndpointValue(localList[i], "pass"), "pw");
  }
  EXPECT_EQ(hostPorts(localList)[6], "localhost:6379");
}

TEST(EndpointScoreTest, HostPortMatchesBinding) {
  struct Case {
    std::string binding, host, port;
    BindingMatch want;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", "6379", {true, true, true}},
      {"127.0.0.1:6379", "localhost", "6379", {true, true, true}},
      {"127.0.0.1:6379", "::1", "6380", {true, false, false}},
      {"0.0.0.0:6379", "127.0.0.1", "6379", {true, true, true}},
      {"[::]:6379", "localhost", "6379", {true, true, true}},
      {"10.0.0.1:6379, 127.0.0.1:6380", "127.0.0.1", "6379", {true, true, false}},
      {"10.0.0.1:6379", "10.0.0.1", "6379", {true, true, true}},
      {"10.0.0.1:6379", "10.0.0.2", "6379", {false, true, false}},
      // 71915 is 6379 in 16 bits: it matches the binding's port but is no valid port.
      {"127.0.0.1:6379", "127.0.0.1", "71915", {true, false, false}},
      {"127.0.0.1:6379", "127.0.0.1", "x", {true, false, false}},
      {"garbage, ,", "127.0.0.1", "6379", {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding + " " + c.host + ":" + c.port);
    EXPECT_EQ(hostPortMatchesBinding(c.binding, c.host, c.port), c.want);
  }
}

TEST(EndpointScoreTest, ScoreBinding) {
  struct Case {
    std::string binding, host, port;
    uint32_t want;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", "6379", 1 + 16 + 32},
      {"127.0.0.1:6379", "::1", "6379", 1 + 8 + 32},
      {"127.0.0.1:6379", "localhost", "6380", 4},
      {"10.0.0.1:6379", "10.0.0.1", "6379", 1 + 2 + 32},
      {"10.0.0.1:6379", "10.0.0.2", "6379", 1},
      {"10.0.0.1:6379", "10.0.0.2", "6380", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binding + " " + c.host + ":" + c.port);
    EXPECT_EQ(endpointScoreBinding(c.binding, {{"host", c.host}, {"port", c.port}}), c.want);
  }
}

// Runs the same endpoint twice with only "source" changed, so a different winner can come from
// nothing else.
TEST(EndpointScoreTest, BindingScoreCountsOnlyForEnvironmentCredentials) {
  Endpoint e = kDefault;
  e["source"] = "environment";
  EXPECT_EQ(hostPorts(PrioritizedEndpointVariations(e, "127.0.0.1:6380", {""}, {""}))[0],
            "127.0.0.1:6380");
  e["source"] = "host";
  EXPECT_EQ(hostPorts(PrioritizedEndpointVariations(e, "127.0.0.1:6380", {""}, {""}))[0],
            "localhost:6379");
}

TEST(EndpointScoreTest, NothingConfiguredKeepsGenerationOrder) {
  // Sorted, "localhost" would come first; with nothing configured there is nothing to be
  // close to, so the order stays as generated.
  EXPECT_THAT(hostPorts(PrioritizedEndpointVariations({}, "127.0.0.1:6380", {""}, {""})),
              ElementsAre("127.0.0.1:6380", "::1:6380", "localhost:6380"));
  // With neither an endpoint nor a binding there is no host or port to build from, so the result
  // is empty and not one blank candidate.
  EXPECT_TRUE(PrioritizedEndpointVariations({}, "", {""}, {""}).empty());
}

TEST(PruneEndpointsTest, RemovesLaterCandidatesThatCannotWork) {
  // Repeats hosts and ports in different combinations. Entries 0 and 2 share a:1 and differ only
  // in password, which shows that pruning looks at the address and ignores credentials.
  const std::vector<Endpoint> list = {
      {{"host", "a"}, {"port", "1"}, {"pass", "pw"}},
      {{"host", "b"}, {"port", "1"}},
      {{"host", "a"}, {"port", "1"}, {"pass", ""}},
      {{"host", "a"}, {"port", "2"}},
      {{"host", "b"}, {"port", "2"}},
  };
  struct Case {
    std::string name;
    size_t failed;
    Error err;
    std::vector<bool> kept;
  };
  // The kind of the error decides, not its text, so a plain error reading "connection refused"
  // clears nothing. A time-out or a server reply does not rule out the other candidates. The
  // failed slot itself stays filled, as do the ones before it: a refusal at index 2 leaves index 0
  // in place although both are a:1.
  const Case cases[] = {
      {"name look-up: same host, any port",
       0,
       Error("dial tcp: lookup a: Name or service not known", ErrorKind::kNetworkDNS),
       {true, true, false, false, true}},
      {"refused: same host and port",
       0,
       Error("dial tcp a:1: connect: connection refused", ErrorKind::kNetworkRefused),
       {true, true, false, true, true}},
      {"refused later: earlier ones stay",
       2,
       Error("connection refused", ErrorKind::kNetworkRefused),
       {true, true, true, true, true}},
      {"time-out prunes nothing",
       0,
       Error("i/o timeout", ErrorKind::kTimeout),
       {true, true, true, true, true}},
      {"server reply prunes nothing",
       0,
       Error("NOAUTH", ErrorKind::kServerReply),
       {true, true, true, true, true}},
      {"plain error with the words prunes nothing",
       0,
       Error("connection refused"),
       {true, true, true, true, true}},
      {"index past the end", 9, Error("x", ErrorKind::kNetworkDNS), {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pruning empties a slot instead of erasing it, so indexes stay valid for a caller that is
    // walking the list. Each case needs fresh slots because the call changes them in place.
    std::vector<std::optional<Endpoint>> slots(list.begin(), list.end());
    PruneEndpoints(slots, c.failed, c.err);
    ASSERT_EQ(slots.size(), list.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(slots[i].has_value(), c.kept[i]) << "slot " << i;
      // EXPECT_EQ does not end the test, so an unexpectedly empty slot must be skipped here before
      // it is dereferenced.
      if (slots[i]) {
        EXPECT_EQ(*slots[i], list[i]);
      }
    }
  }
}

TEST(PruneEndpointsTest, LogsWhatItPrunesAt) {
  log::testing::ScopedRecording rec(6);
  std::vector<std::optional<Endpoint>> slots = {Endpoint{{"host", "a"}, {"port", "1"}}};
  PruneEndpoints(slots, 0, Error("x", ErrorKind::kNetworkDNS));
  // Works on the same slot as the call before, which relies on a failed candidate not being
  // cleared by its own error. A DNS failure is logged with the host alone, a refusal with host and
  // port, matching what each one prunes by.
  PruneEndpoints(slots, 0, Error("x", ErrorKind::kNetworkRefused));
  EXPECT_THAT(tagged(rec), ElementsAre("[DEBUG] DNS error trying to connect to a",
                                       "[DEBUG] Connection refused trying to connecto to a:1"));
}

TEST(MaskTest, PasswordNeverShows) {
  struct Case {
    std::string name;
    Endpoint e;
    std::string maskedPass, dsn;
  };
  // A set password becomes four stars, an empty or absent one three, so a log reader can tell
  // whether one was given without seeing its value or length. Absent parts leave their separators
  // in place, as in ":***@h:/".
  const Case cases[] = {
      {"set",
       {{"user", "u"}, {"pass", "s3cret"}, {"host", "h"}, {"port", "1"}, {"db", "d"}},
       "****",
       "u:****@h:1/d"},
      {"empty", {{"pass", ""}, {"host", "h"}, {"port", "1"}}, "***", ":***@h:1/"},
      {"absent", {{"host", "h"}}, "***", ":***@h:/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Endpoint masked = MaskPass(c.e);
    EXPECT_EQ(EndpointValue(masked, "pass"), c.maskedPass);
    // Puts the real password back on both sides before comparing. This also covers the absent
    // case, where masking adds a "pass" value that the input did not have.
    EXPECT_EQ(Variation(masked, {{"pass", EndpointValue(c.e, "pass")}}),
              Variation(c.e, {{"pass", EndpointValue(c.e, "pass")}}))
        << "only the password changes";
    EXPECT_EQ(LoggingDSN(c.e), c.dsn);
  }
}

TEST(ConnLogTest, FailureAndSuccessLines) {
  log::testing::ScopedRecording rec(4);
  const Endpoint e = {{"user", ""}, {"pass", "s3cret"}, {"host", "127.0.0.1"}, {"port", "6379"}};
  // The first text goes before the masked endpoint and the second after the error message, so the
  // caller supplies the wording around a fixed middle part.
  LogConnFailure(
      "connection failed for ", "; will try up to 3 variations", e,
      Error("dial tcp 127.0.0.1:6379: connect: connection refused", ErrorKind::kNetworkRefused));
  LogConnFailure("(variation 2) failed for ", "", e,
                 Error("WRONGPASS invalid password", ErrorKind::kServerReply));
  LogConnFailure("p ", "", e, Error("EOF"));
  // Variation 0 means the endpoint as configured and is logged without a "(variation N)" prefix; 3
  // gets one.
  LogConnSuccess(e, 0);
  LogConnSuccess(e, 3);
  EXPECT_THAT(
      tagged(rec),
      ElementsAre("[WARN] connection failed for :****@127.0.0.1:6379/ with *net.OpError: dial "
                  "tcp 127.0.0.1:6379: connect: connection refused; will try up to 3 variations",
                  "[WARN] (variation 2) failed for :****@127.0.0.1:6379/ with redis.Error: "
                  "WRONGPASS invalid password",
                  "[WARN] p :****@127.0.0.1:6379/ with *errors.errorString: EOF",
                  "[INFO] authenticated with creds :****@127.0.0.1:6379/",
                  "[INFO] (variation 3) authenticated with creds :****@127.0.0.1:6379/"));
  // Searches the complete recorded lines, so a password would also be noticed outside the tag and
  // message compared above.
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret")));
  }
}

TEST(ConnLogTest, ErrorTypeNames) {
  struct Case {
    ErrorKind kind;
    std::string_view want;
  };
  // The four network kinds, time-outs included, share one type name, so the name in a log line
  // cannot tell a DNS failure from a refusal; the message has to.
  const Case cases[] = {
      {ErrorKind::kNetwork, "*net.OpError"},        {ErrorKind::kNetworkDNS, "*net.OpError"},
      {ErrorKind::kNetworkRefused, "*net.OpError"}, {ErrorKind::kTimeout, "*net.OpError"},
      {ErrorKind::kServerReply, "redis.Error"},     {ErrorKind::kPlain, "*errors.errorString"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ErrorTypeName(Error("x", c.kind)), c.want);
  }
}

}  // namespace
}  // namespace qz::common
