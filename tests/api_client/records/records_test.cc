/*
 * Checks how the API records turn into JSON and back. MarshalJson writes a record, and its text is
 * compared byte for byte; ParseJson turns a text into a document, from which ReadJson fills a
 * record and ReadDataList a list. Reading works on top of the values the target already holds, so
 * several tests start from a filled record to see what survives. One full sample and its JSON text
 * form a matched pair that serves both directions. The remaining tests cover Base64, the rule for
 * explaining a sample and the metadata taken from response headers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "api_client/records/internal/json.h"
#include "api_client/records/internal/records_json.h"
#include "api_client/records/queries.h"
#include "api_client/records/response.h"

namespace qz::api_client {
namespace {

using internal::Json;
using internal::MarshalJson;
using ::testing::ElementsAre;
using ::testing::Pair;

// Identifiers use the whole 64-bit range, and this value would be rounded if it passed through a
// double.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// This sample and kFullSampleJson describe the same record, so a change to one needs the same
// change in the other. It is written, read back and also used as a filled target for partial
// reads.
QuerySample fullSample() {
  QuerySample s;
  s.Query = kMaxU64;
  s.Database = "d";
  s.User = "u";
  s.Origin = "o";
  s.Host = 3;
  s.Ts = 4;
  s.Latency = 0.25;
  // The text is present but empty, which is written as "". An absent text is written as null, as
  // the case "sample without text" shows.
  s.Text = "";
  s.Truncated = true;
  s.SampleError = "e";
  s.SampleWarnings = 2;
  // Filtered is a 32-bit float and must be written as 0.1. Widened to a double first, it would
  // come out as 0.10000000149011612.
  s.Explain = Explain{.Id = 1,
                      .SelectType = "SIMPLE",
                      .Table = "t",
                      .Type = "ALL",
                      .Rows = 10,
                      .Filtered = 0.1f,
                      .Extra = "x"};
  // The key "z" stands before "a" on purpose: the plan has to keep the order of its keys, not sort
  // them. The "<" shows that strings inside a plan are escaped as well.
  s.Plan = Json::parse(R"({"z":1,"a":[true,null,"<"],"f":2.5})");
  s.Warnings = std::vector<QueryWarning>{{.Level = "Note", .Code = 1003, .Message = "m"}};
  // The empty entry in the middle is written as null and must keep its place. The last rule has no
  // message, so that key is left out of its object.
  s.FailedRules = std::vector<std::optional<RuleResult>>{RuleResult{.Id = "r1", .Message = "bad"},
                                                         std::nullopt, RuleResult{.Id = "r2"}};
  s.ExplainError = ExplainError{.Code = -1, .Message = "no"};
  s.ConnectionId = "c9";
  return s;
}

// The query identifier is a quoted decimal while the host is a bare number, and FailedRules is the
// one key here that starts with a capital.
constexpr std::string_view kFullSampleJson =
    R"({"query":"18446744073709551615","db":"d","user":"u","origin":"o","host":3,"ts":4,)"
    R"("latency":0.25,"text":"","truncated":true,"sampleerror":"e","samplewarnings":2,)"
    R"("explain":{"id":1,"selectType":"SIMPLE","table":"t","partitions":"","type":"ALL",)"
    R"("possibleKeys":"","key":"","keyLen":0,"ref":"","rows":10,"filtered":0.1,"extra":"x"},)"
    R"("plan":{"z":1,"a":[true,null,"\u003c"],"f":2.5},)"
    R"("warnings":[{"level":"Note","code":1003,"message":"m"}],)"
    R"("FailedRules":[{"id":"r1","message":"bad"},null,{"id":"r2"}],)"
    R"("explainError":{"code":-1,"message":"no"},"connectionId":"c9"})";

TEST(RecordJsonTest, WritesEachRecordByteExactly) {
  struct Case {
    std::string name;
    // A function instead of a value lets one table hold records of different types. Some of the
    // lambdas refer to the locals below, which therefore have to live until the loop has run.
    std::function<Result<std::string>()> marshal;
    std::string want;
  };
  const AgentStatus status{
      .Pid = 42,
      .Version = "1.7.199",
      .Started = 1700000000,
      .Sha = "abc",
      .Ts = 1700000060,
      .Tasks = std::vector<AgentTaskStatus>{{.Name = "checkin", .Status = "OK", .Ts = 1700000059}}};
  QuerySample abc;
  abc.Text = "abc";
  Host withOptions;
  // This makes the list present but empty, which is written as [], while a host without a list has
  // null. Options are treated differently: when empty, the key is missing altogether.
  withOptions.Tags.emplace();
  withOptions.Options = {{"a", "b"}};
  // The expectations fix the order of the keys and the treatment of empty values. An absent list
  // is written as null and an empty one as [], so a check-in without tasks differs from one that
  // reports none.
  const Case cases[] = {
      {"check-in status", [&] { return MarshalJson(status); },
       R"({"pid":42,"version":"1.7.199","started":1700000000,"sha":"abc","ts":1700000060,)"
       R"("tasks":[{"name":"checkin","status":"OK","event":"","ts":1700000059}]})"},
      {"check-in without tasks", [] { return MarshalJson(AgentStatus{}); },
       R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})"},
      {"check-in with an empty task list",
       [] { return MarshalJson(AgentStatus{.Tasks = std::vector<AgentTaskStatus>{}}); },
       R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":[]})"},
      {"agent",
       [] {
         // IsSupervisor, Enabled and NeedsRestart are left unset, yet their keys are expected with
         // false: an agent's zero values are not omitted.
         return MarshalJson(Agent{.Agent = "qz",
                                  .OsHost = 1,
                                  .TargetHost = 2,
                                  .Version = "v",
                                  .CurrentVersion = "c",
                                  .CDNPath = "p",
                                  .Checksum = "s",
                                  .AutoUpgrade = true,
                                  .Running = true,
                                  .Active = true,
                                  .CommandsPending = -3,
                                  .Status = "up",
                                  .LastSuccessTs = 5,
                                  .LastErrorTs = 6,
                                  .LastErrorDesc = "d",
                                  .LastErrorEvent = "e",
                                  .LastSeen = 7});
       },
       R"({"agent":"qz","osHost":1,"targetHost":2,"version":"v","currentVersion":"c",)"
       R"("cdnPath":"p","checksum":"s","autoUpgrade":true,"isSupervisor":false,"running":true,)"
       R"("enabled":false,"active":true,"needsRestart":false,"commandsPending":-3,)"
       R"("status":"up","lastSuccessTs":5,"lastErrorTs":6,"lastErrorDesc":"d",)"
       R"("lastErrorEvent":"e","lastSeen":7})"},
      {"command", [] { return MarshalJson(Command{.Id = 9, .Command = "restart"}); },
       R"({"id":9,"command":"restart","result":""})"},
      {"configuration",
       [] {
         // The elements are given out of order, but the map sorts its keys, so "api-token" is
         // written first.
         return MarshalJson(ConfigData{.Elems = std::map<std::string, ConfigElem>{
                                           {"log-level", {.Value = "4"}},
                                           {"api-token", {.Value = "****", .Sensitive = true}}}});
       },
       R"({"Elems":{"api-token":{"Value":"****","Sensitive":true},)"
       R"("log-level":{"Value":"4","Sensitive":false}}})"},
      {"configuration without elements", [] { return MarshalJson(ConfigData{}); },
       R"({"Elems":null})"},
      {"host", [] { return MarshalJson(Host{}); },
       R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,)"
       R"("name":"","type":"","description":"","status":0,"tags":null,"os":"","arch":"",)"
       R"("discovered":0})"},
      {"host with options", [&] { return MarshalJson(withOptions); },
       R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,)"
       R"("name":"","type":"","description":"","status":0,"tags":[],"os":"","arch":"",)"
       R"("options":{"a":"b"},"discovered":0})"},
      {"metrics",
       [] {
         // The second series has no points, which must give null and not drop the key.
         return MarshalJson(std::vector<HostMetrics>{
             {.Host = 7,
              .Metrics = std::vector<MetricSeries>{
                  {.Name = "redis.x",
                   .StartTs = 100,
                   .Points = std::vector<MetricPoint>{{.X = 100, .Y = 1.5}}},
                  {.Name = "redis.y"}}}});
       },
       R"([{"host":7,"metrics":[{"name":"redis.x","startts":100,"points":[{"X":100,"Y":1.5}]},)"
       R"({"name":"redis.y","startts":0,"points":null}]}])"},
      {"query", [] { return MarshalJson(Query{.Id = 5}); },
       R"({"id":"5","created":0,"type":"","digest":""})"},
      {"sample with text abc", [&] { return MarshalJson(abc); },
       R"({"query":"0","db":"","user":"","origin":"","host":0,"ts":0,"latency":0,)"
       R"("text":"YWJj","truncated":false,"warnings":null,"FailedRules":null})"},
      {"sample without text", [] { return MarshalJson(QuerySample{}); },
       R"({"query":"0","db":"","user":"","origin":"","host":0,"ts":0,"latency":0,)"
       R"("text":null,"truncated":false,"warnings":null,"FailedRules":null})"},
      {"sample with everything", [] { return MarshalJson(fullSample()); },
       std::string(kFullSampleJson)},
      {"dictionary",
       [] {
         // The keys are written in sorted order, whatever the order here.
         return MarshalJson(StringMap{{"b", "<2>"}, {"a", "1"}});
       },
       R"({"a":"1","b":"\u003c2\u003e"})"},
      {"any value",
       [] { return MarshalJson(Json::parse(R"({"k":[1,-2,18446744073709551615,0.5,"s"]})")); },
       R"({"k":[1,-2,18446744073709551615,0.5,"s"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.marshal();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RecordJsonTest, FloatsWithoutAJSONFormFailTheEncoding) {
  QuerySample nan;
  nan.Latency = std::nan("");
  QuerySample inf;
  // The infinity sits in a 32-bit float inside an optional member, so the error has to find its
  // way out of a nested record.
  inf.Explain = Explain{.Filtered = std::numeric_limits<float>::infinity()};
  // Here the bad value lies three levels down, in a point of a series of a host. One such value
  // fails the whole text, and the message names the value but not its position.
  const std::vector<HostMetrics> metrics{
      {.Metrics = std::vector<MetricSeries>{
           {.Points = std::vector<MetricPoint>{{.Y = -std::numeric_limits<double>::infinity()}}}}}};
  EXPECT_EQ(MarshalJson(nan).error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(MarshalJson(inf).error().Message(), "json: unsupported value: +Inf");
  EXPECT_EQ(MarshalJson(metrics).error().Message(), "json: unsupported value: -Inf");
  EXPECT_EQ(MarshalJson(Json(std::nan(""))).error().Message(), "json: unsupported value: NaN");
}

TEST(RecordJsonTest, Float32TakesItsOwnShortestForm) {
  struct Case {
    float in;
    std::string_view want;
  };
  // The digits are the fewest that identify the 32-bit value: a third needs 0.33333334, where a
  // double takes 16 digits. The exponent form is used for very small and very large values as with
  // doubles, and negative zero keeps its sign.
  const Case cases[] = {{0.1f, "0.1"},
                        {100.0f, "100"},
                        {1.0f / 3, "0.33333334"},
                        {1e-7f, "1e-7"},
                        {3.4028235e38f, "3.4028235e+38"},
                        {-0.0f, "-0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    // The text is appended to the string, so each case starts with an empty one.
    ASSERT_TRUE(internal::AppendFloat32(out, c.in));
    EXPECT_EQ(out, c.want);
  }
}

TEST(RecordJsonTest, AnyValueIsWrittenWithoutRecursion) {
  // Far deeper than a call stack could take if each level were a call.
  constexpr int kDepth = 200000;
  Json root = Json::array();
  // The pointer follows the innermost array. It stays valid because each array gets a single
  // element, so no element is moved after the pointer was taken.
  Json* leaf = &root;
  for (int i = 0; i < kDepth; ++i) {
    leaf->push_back(Json::array());
    leaf = &leaf->back();
  }
  auto text = MarshalJson(root);
  ASSERT_TRUE(text);
  // There are 200000 nested arrays and the root, each with two brackets and nothing else: 2 *
  // 200001 = 400002 characters.
  EXPECT_EQ(text->size(), 2u * (kDepth + 1));
  EXPECT_EQ(text->substr(0, 3), "[[[");
}

TEST(RecordJsonTest, ReadsSamplesBackUnchanged) {
  auto doc = internal::ParseJson(kFullSampleJson);
  ASSERT_TRUE(doc);
  QuerySample got;
  internal::ReadJson(*doc, got);
  EXPECT_EQ(got, fullSample());
  // Writing the record again must give the original text, which would also reveal a plan whose
  // keys changed their order on reading.
  EXPECT_EQ(*MarshalJson(got), kFullSampleJson);
}

// Each record's table drives both directions: what is written reads back as the same value,
// for every record, also the ones the agent only sends.
TEST(RecordJsonTest, EveryRecordReadsBackWhatItWrites) {
  // The lambda is generic, so that one check serves the different record types.
  const auto roundTrip = [](const auto& record) {
    auto text = MarshalJson(record);
    EXPECT_TRUE(text);
    auto doc = internal::ParseJson(*text);
    EXPECT_TRUE(doc) << *text;
    // The parameter is a const reference, so its type has to be stripped before a fresh record can
    // be made. That record starts out empty, and a member that was not written or not read makes
    // the comparison fail.
    std::remove_cvref_t<decltype(record)> got{};
    internal::ReadJson(*doc, got);
    EXPECT_EQ(got, record) << *text;
  };
  // The values test the edges: the largest identifier, a negative status and an empty tag, which
  // must not be dropped from the list.
  Host host{.ID = kMaxU64, .UUID = "u", .Status = -2, .Tags = std::vector<std::string>{"a", ""}};
  host.Options = {{"k", "v"}};
  {
    SCOPED_TRACE("host");
    roundTrip(host);
  }
  {
    SCOPED_TRACE("agent");
    roundTrip(Agent{.Agent = "qz",
                    .OsHost = 1,
                    .NeedsRestart = true,
                    .CommandsPending = -3,
                    .LastSeen = 4294967295u});
  }
  {
    SCOPED_TRACE("check-in");
    // A negative process number checks that the member is read as a signed one.
    roundTrip(
        AgentStatus{.Pid = -1, .Tasks = std::vector<AgentTaskStatus>{{.Name = "t", .Ts = 9}}});
  }
  {
    SCOPED_TRACE("configuration");
    roundTrip(ConfigData{.Elems = std::map<std::string, ConfigElem>{
                             {"api-token", {.Value = "****", .Sensitive = true}}}});
    // Elements that are absent are written as null and must come back as absent, not as an empty
    // map.
    roundTrip(ConfigData{});
  }
  {
    SCOPED_TRACE("metrics");
    roundTrip(HostMetrics{
        .Host = 7,
        .Metrics = std::vector<MetricSeries>{
            {.Name = "m", .StartTs = 3, .Points = std::vector<MetricPoint>{{.X = 1, .Y = -0.5}}}}});
  }
  {
    SCOPED_TRACE("query and command");
    roundTrip(Query{.Id = kMaxU64, .Created = 2, .Type = "t", .Digest = "d"});
    roundTrip(Command{.Id = 3, .Command = "c", .Result = "r"});
  }
  {
    SCOPED_TRACE("samples");
    roundTrip(fullSample());
    roundTrip(QuerySample{});
  }
}

// Optional members: null makes them absent, a value of another kind leaves them as they are,
// and a list entry that is not null is read as a rule whatever it holds.
TEST(RecordJsonTest, OptionalMembersTakeNullAndIgnoreOtherKinds) {
  Host host{.Tags = std::vector<std::string>{"kept"}};
  // An object is not a list, so the tags the host already had must stay.
  internal::ReadJson(*internal::ParseJson(R"({"tags":{"a":1}})"), host);
  EXPECT_EQ(host.Tags, std::vector<std::string>{"kept"});
  // A real list replaces the old tags. The 5 is not a string but keeps its place as an empty tag,
  // so the later entries would not shift.
  internal::ReadJson(*internal::ParseJson(R"({"tags":["x",5]})"), host);
  EXPECT_EQ(host.Tags, (std::vector<std::string>{"x", ""}));
  internal::ReadJson(*internal::ParseJson(R"({"tags":null})"), host);
  EXPECT_FALSE(host.Tags);

  // Starting from a filled sample makes the difference visible between a member left alone and one
  // that was reset.
  QuerySample sample = fullSample();
  // The list [1] is not an explain object and {} is not a list of warnings, so both members keep
  // their values, while the null removes the explain error. Among the rules, 5 becomes an empty
  // rule and null an absent one.
  internal::ReadJson(*internal::ParseJson(R"({"explain":[1],"warnings":{},"explainError":null,)"
                                          R"("FailedRules":[5,null,{"id":"r"}]})"),
                     sample);
  EXPECT_EQ(sample.Explain, fullSample().Explain);
  EXPECT_EQ(sample.Warnings, fullSample().Warnings);
  EXPECT_FALSE(sample.ExplainError);
  EXPECT_EQ(sample.FailedRules, (std::vector<std::optional<RuleResult>>{RuleResult{}, std::nullopt,
                                                                        RuleResult{.Id = "r"}}));
}

TEST(RecordJsonTest, ReadingSkipsWhatDoesNotFitAndKeepsTheRest) {
  // A value is skipped when it does not fit its member: -1 for an unsigned number, 7 for a string,
  // 1.5 for an integer. The same 4294967296 is kept as targetHost, which has 64 bits, and skipped
  // as lastSeen, which has 32.
  auto doc = internal::ParseJson(
      R"({"agent":"a","osHost":-1,"targetHost":4294967296,"version":7,"running":true,)"
      R"("commandsPending":-5,"lastSeen":4294967296,"lastErrorTs":1.5,"status":null,)"
      R"("unknown":{"x":[1,2]}})");
  ASSERT_TRUE(doc);
  // The status is filled beforehand to show that null leaves a plain string as it was.
  Agent agent{.Status = "kept"};
  internal::ReadJson(*doc, agent);
  EXPECT_EQ(agent, (Agent{.Agent = "a",
                          .TargetHost = 4294967296,
                          .Running = true,
                          .CommandsPending = -5,
                          .Status = "kept"}));

  QuerySample sample;
  // Text that is not valid Base64 leaves the member absent and does not stop the database name
  // from being read.
  internal::ReadJson(*internal::ParseJson(R"({"query":5,"db":"x","text":"not base64!"})"), sample);
  EXPECT_EQ(sample.Query, 0u);  // the identifier must be a quoted decimal
  EXPECT_EQ(sample.Database, "x");
  EXPECT_FALSE(sample.Text);

  StringMap map{{"old", "1"}};
  internal::ReadJson(*internal::ParseJson(R"({"a":"1","b":2,"c":null})"), map);
  // Reading adds to the map and keeps the old entry. A null becomes an empty string, but the
  // number is skipped, unlike in GetCredentials, where numbers are kept as text.
  EXPECT_THAT(map, ElementsAre(Pair("a", "1"), Pair("c", ""), Pair("old", "1")));
}

TEST(RecordJsonTest, ListingsAreReadFromTheirDataWrapper) {
  std::vector<Host> hosts;
  internal::ReadDataList(
      *internal::ParseJson(R"({"data":[{"id":1,"tags":["a","b"],"options":{"k":"v"}},{"id":2}]})"),
      hosts);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].ID, 1u);
  EXPECT_EQ(hosts[0].Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hosts[0].Options.at("k"), "v");
  EXPECT_EQ(hosts[1].ID, 2u);
  EXPECT_FALSE(hosts[1].Tags);

  // The list has an entry beforehand, so that the next two reads can tell "left alone" from
  // "emptied".
  std::vector<Command> commands{{.Id = 9}};
  // Without a "data" key there is no listing, and the old entries stay.
  internal::ReadDataList(*internal::ParseJson(R"({"other":[]})"), commands);
  EXPECT_EQ(commands.size(), 1u);
  // A null under "data" is a listing without entries, so the list is emptied.
  internal::ReadDataList(*internal::ParseJson(R"({"data":null})"), commands);
  EXPECT_TRUE(commands.empty());
}

TEST(ParseJsonTest, RefusesMalformedAndDeeplyNestedTexts) {
  EXPECT_TRUE(internal::ParseJson(R"({"a":[1,2,{"b":null}]})"));
  // A depth of 500 has to be accepted, while 5000 is refused below, so the limit lies somewhere
  // between the two.
  EXPECT_TRUE(internal::ParseJson(std::string(500, '[') + std::string(500, ']')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(internal::ParseJson("\"" + std::string(5000, '[') + "\\\"\""));
  // Besides cut, foreign and empty text, two documents in a row and a string with invalid UTF-8
  // are refused. The deep text is well formed and fails for its depth alone.
  for (const std::string& bad :
       {std::string("{\"a\":"), std::string("<html>"), std::string(""), std::string("{} {}"),
        std::string(5000, '[') + std::string(5000, ']'), std::string("\"\xff\"")}) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_FALSE(internal::ParseJson(bad));
  }
}

TEST(Base64Test, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string_view bytes, text;
  };
  // The lengths cover the three kinds of padding: one byte left over gives two "=", two bytes give
  // one, and a multiple of three gives none. The bytes ff fe fd bring in "/", which the URL
  // variant of the alphabet does not have.
  const Case cases[] = {{"", ""},
                        {"a", "YQ=="},
                        {"ab", "YWI="},
                        {"abc", "YWJj"},
                        {"\xff\xfe\xfd", "//79"},
                        {"hello, world", "aGVsbG8sIHdvcmxk"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::Base64(c.bytes), c.text);
    // The decoder returns an optional, so the empty text must give a present, empty string and not
    // a failure.
    EXPECT_EQ(internal::DecodeBase64(c.text), std::string(c.bytes));
  }
  // The refused texts lack their padding, go on after it, have too much of it, hold a character
  // outside the alphabet or start with padding.
  for (const std::string_view bad : {"YQ", "YQ=a", "Y===", "YW*j", "=YWJ"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(internal::DecodeBase64(bad));
  }
}

TEST(CanExplainTest, NeedsTheWholeTextAndNoError) {
  struct Case {
    std::string name;
    QuerySample sample;
    bool want;
  };
  // An empty text counts as no text. A truncated one is refused even though it looks complete
  // here, because the flag decides and not the content.
  const Case cases[] = {
      {"text", {.Text = "GET k"}, true},
      {"no text", {}, false},
      {"empty text", {.Text = ""}, false},
      {"truncated", {.Text = "GET k", .Truncated = true}, false},
      {"error", {.Text = "GET k", .SampleError = "boom"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sample.CanExplain(), c.want);
  }
}

TEST(ApiResponseTest, MetaTakesTheQzMetaFields) {
  ApiResponse r;
  // A header can have several values, and only the first is taken, so "3" is expected and not "4".
  // The prefix is cut off and the rest, such as "Host-Id", keeps its hyphen.
  r.Header = {{"X-Qz-Meta-Count", {"3", "4"}},
              {"X-Qz-Meta-Host-Id", {"7"}},
              {"X-Other", {"1"}},
              {"Content-Type", {"application/json"}}};
  EXPECT_THAT(r.Meta(), ElementsAre(Pair("Count", "3"), Pair("Host-Id", "7")));
  // A response without headers gives an empty map, so callers need no check of their own.
  EXPECT_TRUE(ApiResponse{}.Meta().empty());
}

}  // namespace
}  // namespace qz::api_client
