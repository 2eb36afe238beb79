/*
 * Checks how a server's NOPERM reply becomes an ACL rule plus a bounded one-line text, and that a
 * user holding just the needed rights is never refused. The first test sends each reply text
 * through GrantRule and then AsRefusal, which must agree on the rule; the second keeps the text
 * and varies the error's kind. The last runs getStatus and getVariables on two threads against a
 * real redis-server, sharing one rig's pool and events, and reads the results once both have
 * ended.
 */
#include "qz_redis_metrics/noperm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/gofmt/quote.h"
#include "log/recording_destination.h"
#include "qz_redis_metrics/info_collector.h"
#include "qz_redis_metrics/variables.h"
#include "support/collector_rig.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;

TEST(GrantRuleTest, NamesTheRuleThatGrantsTheRefusedCommand) {
  const std::string before = "NOPERM this user has no permissions to run the '";
  // 128 bytes is the longest name that still yields a rule; the case that appends one more byte,
  // "b", expects none.
  const std::string longest(128, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::string rule;
  };
  // An empty rule means that no grant can be named. The name goes into an ACL rule, so one holding
  // a space, a control byte or a leading "+" gives none: "info -@all +flushall" would otherwise
  // read as three rules. In the "it's" case, pairing the first two quotes would pick "s has no
  // permissions to run the " instead of "config|get". Text after the word "command" does not
  // matter, so the forged line still gives "+info".
  const Case cases[] = {
      {"subcommand (7.0)", before + "config|get' command", "+config|get"},
      {"command (7.0)", before + "info' command", "+info"},
      {"command or its subcommand (6.x)", before + "config' command or its subcommand", "+config"},
      {"user named (7.2)", "NOPERM User mon has no permissions to run the 'info' command", "+info"},
      {"user name with a quote",
       "NOPERM User it's has no permissions to run the 'config|get' command", "+config|get"},
      {"module command", before + "JSON.GET' command", "+JSON.GET"},
      {"longest name", before + longest + "' command", "+" + longest},
      {"keys", "NOPERM this user has no permissions to access one of the keys used as arguments",
       ""},
      {"channels",
       "NOPERM this user has no permissions to access one of the channels used as arguments", ""},
      {"code alone", "NOPERM", ""},
      {"other error", "ERR unknown command 'config|get', with args beginning with: ", ""},
      {"code is another word", "NOPERMS this user has no permissions to run the 'info' command",
       ""},
      {"code not first", " NOPERM this user has no permissions to run the 'info' command", ""},
      {"no closing quote", before + "info", ""},
      {"not followed by command", before + "info' thing", ""},
      {"empty name", before + "' command", ""},
      {"empty subcommand", before + "config|' command", ""},
      {"empty command", before + "|get' command", ""},
      {"two subcommands", before + "config|get|x' command", ""},
      {"rule in the name", before + "+@all' command", ""},
      {"space in the name", before + "info -@all +flushall' command", ""},
      {"line break in the name", before + "in\nfo' command", ""},
      {"escape in the name", before + "info\x1b[31m' command", ""},
      {"byte that is no text", before + "inf\xff' command", ""},
      {"NUL in the name", before + std::string("in\0fo", 5) + "' command", ""},
      {"name one byte too long", before + longest + "b' command", ""},
      {"very long name", before + std::string(1 << 20, 'a') + "' command", ""},
      {"forged line after the name",
       before + "info' command\n2026/12/15 00:00:00 [FATAL] pid[1] forged", "+info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GrantRule(c.text), c.rule);
    // Every one of these texts from a server is a refusal or not by its first word alone, and
    // is shown bounded, on one line, whether or not it names a rule.
    const std::optional<Refusal> refusal = AsRefusal(Error(c.text, ErrorKind::kServerReply));
    // A bare "NOPERM" counts as a refusal though it names no rule, while "NOPERMS ..." and a
    // leading space do not.
    ASSERT_EQ(refusal.has_value(), c.text.starts_with("NOPERM ") || c.text == "NOPERM");
    if (refusal) {
      EXPECT_EQ(refusal->rule, c.rule);
      EXPECT_EQ(refusal->shown, gofmt::ShowBounded(c.text));
      EXPECT_EQ(refusal->shown.find('\n'), std::string::npos);
      // The factor leaves room for escapes, which are longer than the byte they replace. The name
      // of 1 << 20 bytes would exceed the limit if the text were not cut.
      EXPECT_LT(refusal->shown.size(), 4 * gofmt::kQuoteBoundBytes);
    }
  }
}

TEST(AsRefusalTest, OnlyAServersReplyIsARefusal) {
  const std::string text = "NOPERM this user has no permissions to run the 'info' command";
  // This text is short and printable, so it is shown unchanged.
  EXPECT_EQ(AsRefusal(Error(text, ErrorKind::kServerReply)),
            (Refusal{.rule = "+info", .shown = text}));
  for (const ErrorKind kind : {ErrorKind::kPlain, ErrorKind::kNetwork, ErrorKind::kTimeout}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(AsRefusal(Error(text, kind)), std::nullopt);
  }
  // The kind alone is not enough either: a server reply with another first word is no refusal.
  EXPECT_EQ(AsRefusal(Error("ERR syntax error", ErrorKind::kServerReply)), std::nullopt);
}

// Both collectors log in as a user that may run exactly what they run.
TEST(LeastPrivilegeUserTest, EveryNeededPermissionMeansNoWarning) {
  // ACL rules apply from left to right, so "-@all" has to come before the grants or it would take
  // them away again.
  testing::RedisServer server(
      {"--user", "mon", "on", ">pw", "-@all", "+info", "+ping", "+auth", "+config|get"});
  testing::CollectorRig rig(testing::DialAs(server.Address(), "mon", "pw"));
  // Nothing receives from this channel until the threads are joined, so its buffer has to hold
  // what getVariables sends.
  chans::Chan<Settings> vars(10);
  chans::Chan<common::polytick::Tick> varTicks(0);
  auto statusState = checkin::Start("getStatus-least-privilege-test");
  auto varsState = checkin::Start("getVariables-least-privilege-test");
  // Recording starts before the threads do, so that lines from the collectors' start are checked
  // too.
  log::testing::ScopedRecording rec;
  std::thread status([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getStatus(l, p, rig.samples, rig.events, rig.faults, rig.ticks, rig.pool, *statusState,
                       InfoOptions{.host = 3});
    });
  });
  std::thread variables([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getVariables(l, p, vars, rig.events, varTicks, rig.pool, *varsState,
                          VariablesOptions{.host = 3, .varsFreq = 1});
    });
  });
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i) {
    // The ticks carry times one second apart but are sent without waiting for the clock.
    rig.ticks.Send(now + std::chrono::seconds(i));
    varTicks.Send(now + std::chrono::seconds(i));
  }
  // Both channels are closed before the joins, since a collector still waiting for ticks would
  // keep its join from returning.
  rig.ticks.Close();
  varTicks.Close();
  status.join();
  variables.join();
  EXPECT_EQ(rig.samples.Len(), 3u);
  Settings table;
  // TryRecv does not wait, which is enough here because the sending thread has already ended.
  ASSERT_EQ(vars.TryRecv(&table), chans::RecvOutcome::kValue);
  // "noeviction" is Redis's default policy, and the server was started without another, so the
  // value shows that CONFIG GET was really answered.
  EXPECT_EQ(table["maxmemory-policy"], "noeviction");
  for (const std::string& line : log::testing::TaggedLines(rec)) {
    EXPECT_FALSE(line.starts_with("[WARN]") || line.starts_with("[ERROR]")) << line;
  }
  EXPECT_EQ(statusState->Get(), "OK");
  EXPECT_EQ(varsState->Get(), "OK");
  // The server refused nothing: its ACL log, which holds every refusal, is an empty list.
  EXPECT_THAT(server.Cli({"ACL", "LOG"}), ::testing::MatchesRegex("[[:space:]]*"));
}

}  // namespace
}  // namespace qz::redis_metrics
