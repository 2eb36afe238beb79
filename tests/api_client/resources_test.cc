// Every resource operation against the fake API: method, path, query, body, and what is
// decoded from the answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_client/api_client.h"
#include "api_client/internal/request.h"
#include "support/fake_api.h"

namespace qz::api_client {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Drives the client's resource calls against test servers and compares both directions: the
// request that arrived, and the data or error the call returned. Each test starts its server
// first, because the client needs the server's address. The table tests run one call at a time and
// fetch the recorded request by a running number starting at 1, so a row must cause exactly one
// request. The decoding and ping tests instead choose the server's answer before they call.
std::shared_ptr<Client> clientOf(const testing::FakeApi& api) {
  return NewClient("tok",
                   {.Transport = std::make_shared<http::LogTransport>(), .BaseURI = api.BaseURI()});
}

// One row's expected request. The path leaves out the prefix that the loop adds back, the query
// has no leading question mark, and the body is plain text even for the compressed series call.
struct Sent {
  std::string method;
  std::string path;   // after /api/v2
  std::string query;  // raw
  std::string body;   // as received, gzip undone
};

TEST(ResourcesTest, EachOperationSendsItsRequest) {
  testing::FakeApi api;
  const auto client = clientOf(api);
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> call;
    Sent want;
  };
  // Reduces results with different Data types to their Err, so that all calls fit the one
  // std::function signature of the table.
  const auto err = [](const auto& r) { return r.Err; };
  // The lambdas below capture by reference, so these two records must stay alive until the loop
  // has run the calls.
  const Agent agent{.Agent = "qz"};
  const Host host{.ID = 3, .Name = "h"};
  const std::vector<Case> cases = {
      {"agents list",
       [&] { return err(client->Agents.List(7)); },
       {"GET", "/hosts/7/agents", "", ""}},
      {"agents list with bin set",
       [&] { return err(client->Agents.List(7, "a b&c")); },
       {"GET", "/hosts/7/agents", "binSet=a+b%26c", ""}},
      {"agents put",
       [&] { return err(client->Agents.Put(7, {agent})); },
       {"PUT", "/hosts/7/agents", "", "[" + *internal::MarshalJson(agent) + "]\n"}},
      {"check-in",
       [&] { return err(client->Agents.CheckIn(7, "qz", AgentStatus{.Pid = 5})); },
       {"POST", "/hosts/7/agents/qz/checkin", "",
        R"({"pid":5,"version":"","started":0,"sha":"","ts":0,"tasks":null})"
        "\n"}},
      {"list commands",
       [&] { return err(client->Agents.ListCommands(7, "qz")); },
       {"GET", "/hosts/7/agents/qz/commands", "", ""}},
      {"update command",
       [&] {
         // The id is sent twice: 11 is taken from the Command as the last path segment and also
         // stays in the body.
         return err(client->Agents.UpdateCommand(7, "qz", Command{.Id = 11, .Result = "ok"}));
       },
       {"PUT", "/hosts/7/agents/qz/commands/11", "",
        R"({"id":11,"command":"","result":"ok"})"
        "\n"}},
      {"set config",
       [&] {
         // JSON bodies end in a line feed, which is part of the comparison; the compressed series
         // row is the exception and has none.
         return err(client->Agents.SetConfig(7, "qz", {{"k", "v"}}));
       },
       {"PUT", "/hosts/7/agents/qz/config", "", "{\"k\":\"v\"}\n"}},
      {"get config",
       [&] { return err(client->Agents.GetConfig(7, "qz")); },
       {"GET", "/hosts/7/agents/qz/config", "", ""}},
      {"get current config",
       [&] { return err(client->Agents.GetCurrentConfig(7, "qz")); },
       {"GET", "/hosts/7/agents/qz/config/current", "", ""}},
      {"report config",
       [&] {
         // No version is passed here, yet version=1 is expected in the query and not in the body.
         return err(client->Agents.ReportConfig(
             7, "qz",
             ConfigData{.Elems =
                            std::map<std::string, ConfigElem>{{"api-token", {"****", true}}}}));
       },
       {"PUT", "/hosts/7/agents/qz/config/current", "version=1",
        R"({"Elems":{"api-token":{"Value":"****","Sensitive":true}}})"
        "\n"}},
      {"send profile",
       [&] { return err(client->Agents.SendProfile(7, "qz", "cpu", "abc")); },
       {"POST", "/hosts/7/agents/qz/profiles/cpu", "", "\"YWJj\"\n"}},
      {"create event",
       [&] { return err(client->Events.Create(Event{.UUID = "u"})); },
       {"POST", "/events", "", *MarshalEventLine(Event{.UUID = "u"})}},
      {"list hosts",
       [&] {
         // Both filter sets merge into one query. parent occurs in each and the later set wins, so
         // 9 is dropped and only parent=-1 is sent.
         return err(client->Hosts.List(
             {{{"type", "redis"}, {"parent", std::uint64_t{9}}}, {{"parent", std::int64_t{-1}}}}));
       },
       {"GET", "/hosts", "parent=-1&type=redis", ""}},
      {"create host",
       [&] { return err(client->Hosts.Create(host)); },
       {"POST", "/hosts", "", *internal::MarshalJson(host) + "\n"}},
      {"host config",
       [&] { return err(client->Hosts.GetConfig(3)); },
       {"GET", "/hosts/3/config", "", ""}},
      {"get credentials",
       [&] { return err(client->Hosts.GetCredentials(3, "redis")); },
       {"GET", "/hosts/3/credentials", "type=redis", ""}},
      {"set credentials",
       [&] {
         // The type travels in the query alone; the body holds just the credential map.
         return err(client->Hosts.SetCredentials(3, "redis", {{"pass", "pw"}}));
       },
       {"PUT", "/hosts/3/credentials", "type=redis", "{\"pass\":\"pw\"}\n"}},
      {"modify properties",
       [&] {
         // z is written before a to show that the caller's key order reaches the wire instead of
         // being sorted.
         return err(client->Hosts.ModifyProperties(3, internal::Json{{"z", 1}, {"a", 2}}));
       },
       {"PUT", "/hosts/3", "", "{\"z\":1,\"a\":2}\n"}},
      {"report variables",
       [&] {
         return err(client->Hosts.ReportVariables(3, {{"maxmemory", "0"}}));
       },
       {"PUT", "/hosts/3/variables", "", "{\"maxmemory\":\"0\"}\n"}},
      {"add series",
       [&] { return err(client->Metrics.AddSeries({{.Host = 3}})); },
       {"POST", "/metrics/series", "", "[{\"host\":3,\"metrics\":null}]\n"}},
      {"add series compressed",
       [&] { return err(client->Metrics.AddSeriesCompressed({{.Host = 3}})); },
       {"POST", "/metrics/series", "", "[{\"host\":3,\"metrics\":null}]"}},
      {"ping", [&] { return err(client->Ping.Ping()); }, {"HEAD", "/ping", "", ""}},
      {"auth ping", [&] { return err(client->Ping.AuthPing()); }, {"HEAD", "/ping", "auth=1", ""}},
      {"create query",
       [&] { return err(client->Queries.Create(Query{.Id = 5})); },
       {"POST", "/queries", "", "{\"id\":\"5\",\"created\":0,\"type\":\"\",\"digest\":\"\"}\n"}},
      {"bulk create queries",
       [&] { return err(client->Queries.BulkCreate({Query{.Id = 5}})); },
       {"PUT", "/queries", "", "[{\"id\":\"5\",\"created\":0,\"type\":\"\",\"digest\":\"\"}]\n"}},
      {"add samples",
       [&] {
         QuerySample s;
         // Text is sent as base64, so the bytes abc become YWJj. The other members keep their
         // defaults to show that empty fields are written out, the query id as the string "0" and
         // unset lists as null.
         s.Text = "abc";
         return err(client->Queries.AddSamples({s}));
       },
       {"POST", "/queries/samples", "",
        R"([{"query":"0","db":"","user":"","origin":"","host":0,"ts":0,"latency":0,)"
        R"("text":"YWJj","truncated":false,"warnings":null,"FailedRules":null}])"
        "\n"}},
      {"list samples",
       [&] { return err(client->Queries.ListSamples({})); },
       {"GET", "/queries/samples", "from=0&host=&query=0&until=0", ""}},
      {"list samples with every filter",
       [&] {
         // Hosts {1, 2} are joined with a comma, which is then escaped to 1%2C2. The row above
         // shows the defaults: from, host, query and until are sent even when empty or zero, while
         // nest and limit are left out.
         return err(client->Queries.ListSamples(
             {.Query = 4, .Hosts = {1, 2}, .From = 10, .Until = 20, .NestText = true, .Limit = 5}));
       },
       {"GET", "/queries/samples", "from=10&host=1%2C2&limit=5&nest=text&query=4&until=20", ""}},
      // Texts put into a path or a query cannot change the resource a call addresses.
      {"escaped agent name",
       [&] { return err(client->Agents.CheckIn(7, "a/b?c", {})); },
       {"POST", "/hosts/7/agents/a%2Fb%3Fc/checkin", "",
        R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})"
        "\n"}},
      {"escaped credential type",
       [&] { return err(client->Hosts.GetCredentials(3, "r&x=1")); },
       {"GET", "/hosts/3/credentials", "type=r%26x%3D1", ""}},
  };
  // Counts requests, not rows: a row that sent two would make the following rows compare against
  // the wrong request.
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto failure = c.call();
    // The message is streamed only when the check fails, so failure is dereferenced only when it
    // holds an error.
    EXPECT_FALSE(failure) << failure->Message();
    const auto got = api.AwaitRequest(++n);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Method, c.want.method);
    // The path is compared still escaped: a/b?c has to arrive as a%2Fb%3Fc.
    EXPECT_EQ(got->Path, "/api/v2" + c.want.path);
    EXPECT_EQ(got->Query, c.want.query);
    // The server does not read GET bodies; their length shows what was sent.
    if (got->Method != "GET" && got->Method != "HEAD") {
      EXPECT_EQ(got->Body, c.want.body);
    }
  }
}

TEST(ResourcesTest, GetsWithAnEmptyObjectBody) {
  // The same {} answers all rows, so each call must accept an object without a data key and report
  // no error.
  testing::RawServer server(testing::RawServer::Mode::kReplyAndClose,
                            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  // The address ends in /api while the request lines below expect /api/v2; the client adds the
  // version part itself.
  const auto client = NewClient("tok", {.Transport = std::make_shared<http::LogTransport>(),
                                        .BaseURI = server.URL() + "/api"});
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> call;
    std::string requestLine;
    // True if the GET carries {} and a line feed as its body, false if it has neither a body nor a
    // Content-Length header.
    bool emptyObject;
  };
  const std::vector<Case> cases = {
      {"agent config", [&] { return client->Agents.GetConfig(1, "a").Err; },
       "GET /api/v2/hosts/1/agents/a/config HTTP/1.1", true},
      {"current config", [&] { return client->Agents.GetCurrentConfig(1, "a").Err; },
       "GET /api/v2/hosts/1/agents/a/config/current HTTP/1.1", true},
      {"credentials", [&] { return client->Hosts.GetCredentials(1, "redis").Err; },
       "GET /api/v2/hosts/1/credentials?type=redis HTTP/1.1", true},
      {"hosts", [&] { return client->Hosts.List().Err; }, "GET /api/v2/hosts HTTP/1.1", true},
      {"host config", [&] { return client->Hosts.GetConfig(1).Err; },
       "GET /api/v2/hosts/1/config HTTP/1.1", false},
      {"agents", [&] { return client->Agents.List(1).Err; }, "GET /api/v2/hosts/1/agents HTTP/1.1",
       false},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
    const std::string raw = *server.AwaitRequest(++n);
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), c.requestLine);
    if (c.emptyObject) {
      // 3 is the two braces plus the line feed.
      EXPECT_NE(raw.find("\r\nContent-Length: 3\r\n"), std::string::npos);
      // The last 7 bytes are the 4 that end the headers and the 3 of the body, so nothing may
      // follow the object.
      EXPECT_EQ(raw.substr(raw.size() - 7), "\r\n\r\n{}\n");
    } else {
      // Searching for the bare header name also rules out a Content-Length of 0.
      EXPECT_EQ(raw.find("Content-Length"), std::string::npos);
      EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");
    }
  }
}

TEST(ResourcesTest, DecodesTheAnswers) {
  testing::FakeApi api;
  api.SetHandler([](const testing::RecordedRequest& r) {
    // The method matters here: a PUT to the same path must fall through to the text map at the
    // end, which is what Put decodes.
    if (r.Method == "GET" && r.Path.ends_with("/agents")) {
      return testing::FakeReply{.Body =
                                    R"({"data":[{"agent":"qz","running":true},{"agent":"x"}]})"};
    }
    if (r.Path.ends_with("/commands")) {
      return testing::FakeReply{.Body = R"({"data":[{"id":4,"command":"restart"}]})"};
    }
    if (r.Path == "/api/v2/hosts" && r.Method == "GET") {
      return testing::FakeReply{.Body = R"({"data":[{"id":9,"name":"db1","tags":["a"]}]})"};
    }
    // Reached only when the method is not GET, so this answers Create.
    if (r.Path == "/api/v2/hosts") {
      return testing::FakeReply{.Status = 201, .Body = R"({"id":10,"name":"new"})"};
    }
    if (r.Path.ends_with("/samples")) {
      // Samples come as a bare array, without the data wrapper of the lists above. The second
      // record has neither query nor text, so missing keys must be tolerated.
      return testing::FakeReply{.Body = R"([{"query":"3","text":"YWJj"},{"db":"d"}])"};
    }
    return testing::FakeReply{.Body = R"({"k":"v"})"};
  });
  const auto client = clientOf(api);

  const auto agents = client->Agents.List(1);
  ASSERT_TRUE(agents.Ok());
  ASSERT_EQ(agents.Data.size(), 2u);
  // Comparing the whole record also checks that fields absent from the answer keep their defaults.
  EXPECT_EQ(agents.Data[0], (Agent{.Agent = "qz", .Running = true}));
  EXPECT_EQ(agents.Data[1].Agent, "x");

  const auto commands = client->Agents.ListCommands(1, "qz");
  EXPECT_THAT(commands.Data, ElementsAre(Command{.Id = 4, .Command = "restart"}));

  const auto hosts = client->Hosts.List();
  ASSERT_EQ(hosts.Data.size(), 1u);
  EXPECT_EQ(hosts.Data[0].Name, "db1");
  EXPECT_EQ(hosts.Data[0].Tags, std::vector<std::string>{"a"});

  const auto created = client->Hosts.Create(Host{.Name = "new"});
  ASSERT_TRUE(created.Ok());
  EXPECT_EQ(created.Response->StatusCode, 201);
  // The host was sent without an id, so 10 can only come from the answer.
  EXPECT_EQ(created.Data.ID, 10u);

  const auto samples = client->Queries.ListSamples({});
  ASSERT_EQ(samples.Data.size(), 2u);
  EXPECT_EQ(samples.Data[0].Query, 3u);
  EXPECT_EQ(samples.Data[0].Text, "abc");
  EXPECT_EQ(samples.Data[1].Database, "d");

  // These calls match none of the handler's special cases and get its final {"k":"v"}.
  EXPECT_THAT(client->Agents.GetConfig(1, "qz").Data, ElementsAre(Pair("k", "v")));
  EXPECT_THAT(client->Agents.Put(1, {}).Data, ElementsAre(Pair("k", "v")));
  EXPECT_THAT(client->Agents.SetConfig(1, "qz", {}).Data, ElementsAre(Pair("k", "v")));
  EXPECT_THAT(client->Hosts.GetCredentials(1, "redis").Data, ElementsAre(Pair("k", "v")));
  EXPECT_TRUE(client->Agents.ReportConfig(1, "qz", {}).Ok());
}

TEST(ResourcesTest, CredentialsNeedAType) {
  testing::FakeApi api;
  const auto client = clientOf(api);
  const auto get = client->Hosts.GetCredentials(1, "");
  const auto set = client->Hosts.SetCredentials(1, "", {{"a", "b"}});
  for (const auto& err : {get.Err, set.Err}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, ErrEmptyHostType);
    EXPECT_EQ(err->Message(), "empty host type");
  }
  // With an empty type the call ends before sending, so there is an error but no response; the
  // request count of 0 below confirms it.
  EXPECT_FALSE(get.Response);
  EXPECT_FALSE(set.Response);
  EXPECT_TRUE(get.Data.empty());
  EXPECT_EQ(api.RequestCount(), 0u);
}

TEST(ResourcesTest, PingSucceedsOnlyOn200) {
  testing::FakeApi api;
  const auto client = clientOf(api);
  struct Case {
    int status;
    std::optional<std::string> err;
  };
  // 204 and 202 count as failures although they are 2xx codes. The error text is the code followed
  // by its reason phrase.
  const Case cases[] = {{200, std::nullopt},
                        {204, "HTTP Status Code: 204 No Content"},
                        {202, "HTTP Status Code: 202 Accepted"},
                        {401, "HTTP Status Code: 401 Unauthorized"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    api.SetReply({.Status = c.status});
    // Both pings finish before the loop body runs, and the reply set above serves both.
    for (const auto& r : {client->Ping.Ping(), client->Ping.AuthPing()}) {
      // Turning the error into optional text lets one comparison cover success and failure.
      EXPECT_EQ(r.Err ? std::optional<std::string>(r.Err->Message()) : std::nullopt, c.err);
      // A failed ping still carries its response, so a caller can read the status beside the
      // error.
      ASSERT_TRUE(r.Response);
      EXPECT_EQ(r.Response->StatusCode, c.status);
    }
  }
}

}  // namespace
}  // namespace qz::api_client
