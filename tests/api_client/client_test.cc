// The client core against the fake API and raw servers on loopback: URL, headers, bodies,
// compression, status mapping, redirects, time-outs and bad responses.

#include "api_client/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_client/internal/request.h"
#include "log/recording_destination.h"
#include "support/fake_api.h"
#include "support/redis_server.h"
#include "support/string_reader.h"

namespace qz::api_client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

// The tests search hook texts, error messages and log lines for this value, so it has to be
// distinctive enough that finding it can only mean a leak of the token.
constexpr std::string_view kToken = "tok-3f9a-SECRET";

// A client of the fake API on a transport of its own (trusting the fake's CA over TLS), whose
// warnings go to the log as the agent's do.
std::shared_ptr<Client> clientOf(const testing::FakeApi& api, ClientOptions options = {}) {
  // A transport is built here only when the caller brought none. A test that passes its own, as
  // AHugeResponseIsRefused does for its size limit, gets neither the Warn function nor the CA from
  // here and must set up what it needs itself.
  if (!options.Transport) {
    http::TransportOptions t;
    t.Warn = [](std::string_view message) { log::Warn(message); };
    if (api.URL().starts_with("https")) {
      t.RootsPEM = api.CAPEM();
    }
    options.Transport = std::make_shared<http::LogTransport>(std::move(t));
  }
  // Any BaseURI in the passed options is overwritten, so callers can vary the time-out or the
  // transport but not the server.
  options.BaseURI = api.BaseURI();
  return NewClient(std::string(kToken), std::move(options));
}

// A raw server offers just its URL, so "/api" is appended by hand. Request paths then start with
// "/api/v2" as they do against the fake. No Warn function is set on this transport.
std::shared_ptr<Client> clientOf(const testing::RawServer& server) {
  return NewClient(std::string(kToken), {.Transport = std::make_shared<http::LogTransport>(),
                                         .BaseURI = server.URL() + "/api"});
}

TEST(ClientTest, SendsTheHeadersToTheVersionedURL) {
  testing::FakeApi api;
  const auto client = clientOf(api);
  const AgentStatus status{.Pid = 1, .Version = "1.7.199"};
  // The first two arguments end up in the path checked below: host 7 and the agent name give
  // /hosts/7/agents/qz-redis-metrics/checkin.
  const auto r = client->Agents.CheckIn(7, "qz-redis-metrics", status);
  ASSERT_TRUE(r.Ok()) << r.Err->Message();
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->StatusCode, 200);

  // Requests are counted from 1. The result is asserted before it is dereferenced, so a request
  // that never arrives fails the test instead of crashing it.
  const auto got = api.AwaitRequest(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Method, "POST");
  EXPECT_EQ(got->Path, "/api/v2/hosts/7/agents/qz-redis-metrics/checkin");
  EXPECT_EQ(got->Query, "");
  EXPECT_EQ(got->Header("Accept"), "application/json");
  EXPECT_EQ(got->Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(got->Header("Pragma"), "no-cache");
  EXPECT_EQ(got->Header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(got->Header("User-Agent"), "orvasta-api-client/v0.2.4");
  EXPECT_EQ(got->Header("Content-Type"), "application/json");
  // The check-in goes out as plain JSON. Compression is chosen per call, as with SendLog and
  // AddSeriesCompressed further down.
  EXPECT_FALSE(got->HasHeader("Content-Encoding"));
  // One line feed after the JSON, and only one.
  EXPECT_EQ(got->Body, R"({"pid":1,"version":"1.7.199","started":0,"sha":"","ts":0,"tasks":null})"
                       "\n");
  // ElementsAre demands exactly these five entries in this order. Content-Type was sent with the
  // request but is not among them, because it depends on the body of the single call and not on
  // the client.
  EXPECT_THAT(client->Headers,
              ElementsAre(Pair("Accept", "application/json"),
                          Pair("Authorization", "Bearer " + std::string(kToken)),
                          Pair("Cache-Control", "no-cache, no-store"), Pair("Pragma", "no-cache"),
                          Pair("User-Agent", "orvasta-api-client/v0.2.4")));
}

TEST(ClientTest, LibrarySettingsAreReadAtEachCall) {
  testing::FakeApi api;
  const std::string savedBase = BaseURI;
  const std::string savedVersion = ApiVersion;
  // The client is made without a BaseURI and before the two globals change, so the path below can
  // only come out right if both are read during the call.
  const auto client = NewClient("t", {.Transport = std::make_shared<http::LogTransport>()});
  BaseURI = api.URL() + "/base";
  ApiVersion = "v9";
  EXPECT_TRUE(client->Events.Create(Event{}).Ok());
  // Both settings are global, so they are put back at once, before the checks, and later tests see
  // the usual values whatever the checks find.
  BaseURI = savedBase;
  ApiVersion = savedVersion;
  // The URL is put together as base, version, path: "/base" from BaseURI, "/v9" from ApiVersion
  // and "/events" from the call.
  EXPECT_EQ(api.AwaitRequest(1)->Path, "/base/v9/events");
  EXPECT_EQ(kDefaultBaseURI, "https://api.orvasta.com/api");
  EXPECT_EQ(savedVersion, "v2");
}

TEST(ClientTest, StreamBodiesAreCompressedOrSentChunkedAsMarked) {
  testing::FakeApi api;
  const auto client = clientOf(api);
  // One character repeated 20000 times shrinks to a tiny gzip stream, which leaves a wide margin
  // for the size check below.
  const std::string text(20000, 'L');

  // SendLog marks its stream for compression.
  const auto closes = std::make_shared<std::atomic<int>>(0);
  // The reader is handed over by unique_ptr and is out of the test's reach afterwards. The shared
  // counter is what still tells how often it was closed.
  ASSERT_TRUE(
      client->Agents.SendLog(7, "a", 12, std::make_unique<testing::StringReader>(text, closes)).Ok());
  auto log = api.AwaitRequest(1);
  EXPECT_EQ(log->Path, "/api/v2/hosts/7/agents/a/log");
  EXPECT_EQ(log->Query, "id=12");
  EXPECT_EQ(log->Header("Content-Type"), "text/plain");
  EXPECT_EQ(log->Header("Content-Encoding"), "gzip");
  // The length is that of the compressed body and must stay below 20000 / 10 = 2000 bytes. If the
  // header were missing, std::stoul would throw on the empty text and the test would fail too.
  EXPECT_LT(std::stoul(log->Header("Content-Length")), text.size() / 10);
  // The recorded body equals the original text although the request was marked gzip, so the fake
  // unpacks bodies before it records them. A test of the compressed bytes themselves needs a
  // RawServer.
  EXPECT_EQ(log->Body, text);
  EXPECT_EQ(closes->load(), 1);

  // A stream not marked for compression goes as it is, chunked, and is closed once.
  ASSERT_TRUE(internal::MakeRequest(
                  *client, "POST", "/raw", nullptr,
                  stream(std::make_unique<testing::StringReader>(text, closes), "text/csv", false),
                  nullptr)
                  .Ok());
  auto raw = api.AwaitRequest(2);
  EXPECT_EQ(raw->Header("Content-Type"), "text/csv");
  EXPECT_FALSE(raw->HasHeader("Content-Encoding"));
  EXPECT_EQ(raw->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(raw->Body, text);
  // The counter is shared with the first stream: one close from the log upload and one from this
  // call. A count of 3 would mean that a stream was closed twice.
  EXPECT_EQ(closes->load(), 2);
}

TEST(ClientTest, CompressedJsonHasNoLineFeedAndIsRealGzip) {
  // A raw server is used because it keeps the request as the bytes that came in, with the body
  // still compressed. The canned reply has an empty body, which counts as success.
  testing::RawServer server(testing::RawServer::Mode::kReplyAndClose,
                            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const auto client = clientOf(server);
  const std::vector<HostMetrics> series{{.Host = 7}};
  ASSERT_TRUE(client->Metrics.AddSeriesCompressed(series).Ok());
  const std::string request = *server.AwaitRequest(1);
  EXPECT_THAT(request, StartsWith("POST /api/v2/metrics/series HTTP/1.1\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Encoding: gzip\r\n"));
  EXPECT_THAT(request, HasSubstr("\r\nContent-Type: application/json\r\n"));
  // The headers end at the first blank line. Its four bytes, CR LF CR LF, are skipped so that the
  // body starts at its first gzip byte.
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  ASSERT_GE(body.size(), 2u);
  // A gzip stream starts with the bytes 1f 8b, so this rules out a body that carries the header
  // but was never compressed.
  EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");
  // The unpacked text ends with the closing bracket, in contrast to the check-in body, which ends
  // with a line feed.
  EXPECT_EQ(testing::Gunzip(body), R"([{"host":7,"metrics":null}])");
}

TEST(ClientTest, CompressionLevelIsAppliedOrFailsBeforeSending) {
  testing::FakeApi api;
  const auto client = clientOf(api);
  const std::vector<HostMetrics> series{{.Host = 1}};
  // The level may change the size of the body but never its content, so the loop after this one
  // expects the same document for the five levels.
  for (const int level : {-2, -1, 0, 1, 9}) {
    SCOPED_TRACE(level);
    client->SetCompressionLevel(level);
    EXPECT_TRUE(client->Metrics.AddSeriesCompressed(series).Ok());
  }
  // This loop would pass with no requests at all. The count of 5 at the end of the test makes sure
  // that it had something to check.
  for (const auto& r : api.Requests()) {
    EXPECT_EQ(r.Body, R"([{"host":1,"metrics":null}])");
  }
  // Setting a bad level reports nothing here. The error comes out of the next call that
  // compresses.
  client->SetCompressionLevel(12);
  const auto closes = std::make_shared<std::atomic<int>>(0);
  const auto bad = client->Agents.SendLog(1, "a", 1, std::make_unique<testing::StringReader>("x", closes));
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err->Message(), "gzip: invalid compression level: 12");
  EXPECT_FALSE(bad.Response);
  // The client owns the stream from the moment of the call, so it must close it even when the call
  // fails before anything is sent.
  EXPECT_EQ(closes->load(), 1);
  // Five requests come from the loop over the levels. A sixth would mean that the failed upload
  // reached the server.
  EXPECT_EQ(api.RequestCount(), 5u);
}

TEST(ClientTest, AnUnencodableBodyFailsBeforeAnythingIsSent) {
  testing::FakeApi api;
  const auto client = clientOf(api);
  // JSON has no form for NaN, so the encoding fails and the error is returned without a Response,
  // since no server was asked.
  const auto event = client->Events.Create(Event{.Score = std::nan("")});
  ASSERT_TRUE(event.Err);
  EXPECT_EQ(event.Err->Message(), "json: unsupported value: NaN");
  EXPECT_FALSE(event.Response);
  QuerySample sample;
  // HUGE_VAL is positive infinity with IEEE doubles, hence "+Inf" in the message.
  sample.Latency = HUGE_VAL;
  EXPECT_EQ(client->Queries.AddSamples({sample}).Err->Message(), "json: unsupported value: +Inf");
  EXPECT_EQ(api.RequestCount(), 0u);
}

TEST(ClientTest, StatusesAbove299AreErrorsAndTheBodyIsStillDecoded) {
  testing::FakeApi api;
  const auto client = clientOf(api);
  struct Case {
    testing::FakeReply reply;
    // Without a value the call must succeed; otherwise this is the whole error message.
    std::optional<std::string> err;
    StringMap data;
  };
  // The limit lies between 299, still a success, and 301, an error. The 500 shows that an error
  // and decoded data can come together, and the 404 that an undecodable HTML body does not replace
  // the status error. The 301 carries no Location header and gets the ordinary status text, unlike
  // the 302 in RedirectsAreRefusedNotFollowed.
  const Case cases[] = {
      {{.Status = 200, .Body = R"({"log-level":"6"})"}, std::nullopt, {{"log-level", "6"}}},
      {{.Status = 204}, std::nullopt, {}},
      {{.Status = 299, .Body = R"({"a":"b"})"}, std::nullopt, {{"a", "b"}}},
      {{.Status = 500, .Body = R"({"error":"db down"})"},
       "HTTP Status Code: 500 Internal Server Error",
       {{"error", "db down"}}},
      {{.Status = 404, .Body = "<html>not json</html>", .ContentType = "text/html"},
       "HTTP Status Code: 404 Not Found",
       {}},
      {{.Status = 301}, "HTTP Status Code: 301 Moved Permanently", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.Status);
    api.SetReply(c.reply);
    const auto r = client->Agents.GetConfig(1, "a");
    ASSERT_TRUE(r.Response);
    EXPECT_EQ(r.Response->StatusCode, c.reply.Status);
    // Turning the error into an optional string lets one comparison cover success, failure and the
    // wording.
    EXPECT_EQ(r.Err ? std::optional<std::string>(r.Err->Message()) : std::nullopt, c.err);
    EXPECT_EQ(r.Data, c.data);
  }
}

// The hook hears of every failed call, with its path but not its query and with the status
// of the answer; successful calls leave it alone.
TEST(ClientTest, FailedCallsReachTheErrorHook) {
  testing::FakeApi api;
  const auto client = clientOf(api);
  std::vector<std::string> heard;
  // The hook is global and holds a reference to the local vector, so it must be removed before
  // this function returns.
  OnCallError = [&heard](std::string_view method, std::string_view path, const Error& err,
                         int statusCode) {
    heard.push_back(std::string(method) + " " + std::string(path) + ": " + err.Message() + " [" +
                    std::to_string(statusCode) + "]");
  };
  api.SetReply({.Status = 200, .Body = "{}"});
  EXPECT_TRUE(client->Hosts.GetCredentials(7, "redis").Ok());
  api.SetReply({.Status = 503, .Body = "{}"});
  EXPECT_FALSE(client->Hosts.GetCredentials(7, "redis").Ok());
  api.SetReply({.Status = 401, .Body = "{}"});
  EXPECT_FALSE(client->Events.Create(Event{}).Ok());
  // Nothing is expected to listen on the free port, so the connection fails and there is no answer
  // whose status could be reported. The hook then gets 0.
  const auto unreachable =
      NewClient(std::string(kToken),
                {.Transport = std::make_shared<http::LogTransport>(),
                 .BaseURI = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/api"});
  EXPECT_FALSE(unreachable->Hosts.GetCredentials(7, "redis").Ok());
  // The hook goes before the first ASSERT, which returns from the function when it fails and would
  // leave the hook with a dangling reference.
  OnCallError = nullptr;
  // Four calls were made and the first succeeded, so three are heard, in the order of the calls.
  ASSERT_EQ(heard.size(), 3u);
  // The path is the one inside the API, without the "/api/v2" that the base URI and the version
  // add.
  EXPECT_EQ(heard[0], "GET /hosts/7/credentials: HTTP Status Code: 503 Service Unavailable [503]");
  EXPECT_EQ(heard[1], "POST /events: HTTP Status Code: 401 Unauthorized [401]");
  // The text of a failed connection is not fixed here, so only the start and the status are
  // compared.
  EXPECT_THAT(heard[2], StartsWith("GET /hosts/7/credentials: "));
  EXPECT_THAT(heard[2], EndsWith(" [0]"));
  for (const std::string& h : heard) {
    EXPECT_THAT(h, Not(HasSubstr(std::string(kToken))));
  }
}

TEST(ClientTest, RedirectsAreRefusedNotFollowed) {
  testing::FakeApi api;
  // Just the first path redirects. A client that followed it would get the second reply, and both
  // the data and the request count would give it away.
  api.SetHandler([&api](const testing::RecordedRequest& r) {
    if (r.Path == "/api/v2/hosts/1/config") {
      // The body is valid JSON on purpose: had it been decoded, Data would not be empty.
      return testing::FakeReply{.Status = 302,
                                .Body = R"({"should":"not be read"})",
                                .Headers = {{"Location", api.URL() + "/elsewhere"}}};
    }
    return testing::FakeReply{.Body = R"({"followed":"yes"})"};
  });
  const auto client = clientOf(api);
  const auto r = client->Hosts.GetConfig(1);
  ASSERT_TRUE(r.Err);
  // The message names the URL that was asked for, not the target of the redirect.
  EXPECT_EQ(
      r.Err->Message(),
      "Get \"" + api.BaseURI() + "/v2/hosts/1/config\": api-client does not follow HTTP redirects");
  // Unlike a failed connection, a refused redirect did bring an answer, so the Response is there
  // along with the error.
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->StatusCode, 302);
  EXPECT_TRUE(r.Data.empty());
  EXPECT_EQ(api.RequestCount(), 1u);
}

TEST(ClientTest, MetaComesFromTheResponseHeaders) {
  testing::FakeApi api;
  // The lower-case name must come out as "Count": the prefix is matched without regard to case and
  // cut off, and the rest is capitalised. X-Other lacks the prefix and is left out.
  api.SetReply({.Status = 200, .Headers = {{"x-qz-meta-count", "3"}, {"X-Other", "1"}}});
  const auto r = clientOf(api)->Ping.Ping();
  ASSERT_TRUE(r.Ok()) << r.Err->Message();
  EXPECT_THAT(r.Response->Meta(), ElementsAre(Pair("Count", "3")));
}

TEST(ClientTest, BadResponsesNeverCrashOrHang) {
  struct Case {
    std::string name;
    std::string reply;
    bool ok;  // the call succeeds (with nothing decoded) or fails
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The lengths decide which layer fails. "not json!" is 9 bytes and announced as 9, so it arrives
  // whole, and a body that merely cannot be decoded still counts as success. The early close
  // announces 50 bytes but sends 5, which is a failed transfer and so an error.
  const Case cases[] = {
      {"not json", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot json!", true},
      {"cut json", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n{\"a\":\"", true},
      {"wrong shape", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n[1,2,3]", true},
      {"deep nesting",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(deep.size()) + "\r\n\r\n" + deep,
       true},
      {"connection closed early", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"a\":", false},
      {"garbage", "\x01\x02\x03 garbage\r\n\r\n", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawServer server(testing::RawServer::Mode::kReplyAndClose, c.reply);
    const auto r = clientOf(server)->Hosts.GetCredentials(1, "redis");
    EXPECT_EQ(r.Ok(), c.ok) << (r.Err ? r.Err->Message() : "");
    EXPECT_TRUE(r.Data.empty());
  }
}

TEST(ClientTest, AHugeResponseIsRefused) {
  testing::FakeApi api;
  // The body is 3 MiB of text plus 8 bytes of JSON around it, about three times the limit of 1 MiB
  // (1048576 bytes) set below.
  api.SetReply({.Body = "{\"k\":\"" + std::string(3u << 20, 'v') + "\"}"});
  http::TransportOptions t;
  t.MaxResponseBodyBytes = 1u << 20;
  const auto r = clientOf(api, {.Transport = std::make_shared<http::LogTransport>(t)})
                     ->Agents.GetConfig(1, "a");
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err->Message(), HasSubstr("response body larger than 1048576 bytes"));
  EXPECT_TRUE(r.Data.empty());
}

TEST(ClientTest, ASilentAPICostsAtMostTheTimeoutAndTheTokenIsNeverLogged) {
  // The recording starts before the client is used, so that the line counts below cover the whole
  // test.
  log::testing::ScopedRecording rec(6);
  testing::FakeApi api;
  api.SetReply({.Hang = true});
  // The short time-out overrides the default of the options. clientOf still adds the transport,
  // since none is given here.
  const auto client = clientOf(api, {.Timeout = 300ms});
  const auto r = client->Agents.GetConfig(1, "qz-redis-metrics");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(r.Err->Message(), "Get \"" + api.BaseURI() +
                                  "/v2/hosts/1/agents/qz-redis-metrics/config\": request "
                                  "cancelled after 300ms (time-out exceeded while awaiting "
                                  "headers)");
  // The fake hangs before it sends any header, so there is nothing to build a Response from.
  EXPECT_FALSE(r.Response);
  const auto lines = rec.Lines();
  // Exactly two lines are expected, one when the cancelling starts and one when it is done. The
  // first shows the path of the request without the host.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(
      lines[0],
      HasSubstr(R"(Cancelling request with uri "/api/v2/hosts/1/agents/qz-redis-metrics/config")"));
  EXPECT_THAT(lines[1], HasSubstr("successfully cancelled after"));

  // Other failures log nothing; none of the texts carries the token.
  testing::RawServer dead(testing::RawServer::Mode::kReplyAndClose, "");
  std::vector<std::string> errors{r.Err->Message()};
  errors.push_back(clientOf(dead)->Events.Create(Event{}).Err->Message());
  // Sent as it is, the line break in this token would end the Authorization header and start
  // another. The call must fail instead, with a message that names the header but not its value.
  const auto injected = NewClient("tok\r\nX-Injected: 1", {.BaseURI = api.BaseURI()});
  errors.push_back(injected->Ping.AuthPing().Err->Message());
  EXPECT_THAT(errors.back(), HasSubstr(R"(invalid header field value for "Authorization")"));
  for (const std::string& text : errors) {
    // Two tokens are in play, so both are searched for: the shared one and the start of the one
    // with the line break.
    EXPECT_THAT(text, Not(HasSubstr(kToken)));
    EXPECT_THAT(text, Not(HasSubstr("tok\r")));
  }
  // The count is unchanged since the time-out, so the two later failures added no line.
  EXPECT_EQ(rec.Lines().size(), 2u);
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kToken)));
  }
}

TEST(ClientTest, AClientMadeBeforeNetworkSetUpUsesTheTransportItSetsUp) {
  testing::FakeApi api;
  const auto saved = http::DefaultTransport();
  // No transport is given, so the client has to look up the default one at each call. If it kept
  // the one found here, the two replacements below would have no effect on it.
  const auto client = NewClient("t", {.BaseURI = api.BaseURI()});
  // Nothing is expected to listen on this port, so a request that goes through the proxy must
  // fail.
  auto deadProxy = http::ProxyFromText("socks5://127.0.0.1:" + std::to_string(testing::FreePort()));
  ASSERT_TRUE(deadProxy);
  http::TransportOptions viaDeadProxy;
  viaDeadProxy.Proxy = std::move(*deadProxy);
  http::SetDefaultTransport(std::make_shared<http::LogTransport>(std::move(viaDeadProxy)));
  // The failure proves that the transport installed after the client was made is in use, because
  // the fake itself is up.
  EXPECT_FALSE(client->Ping.Ping().Ok());
  http::SetDefaultTransport(std::make_shared<http::LogTransport>());
  EXPECT_TRUE(client->Ping.Ping().Ok());
  // The default transport is global, so the saved one is put back for the tests that follow.
  http::SetDefaultTransport(saved);
  // Only the second ping arrived; the first ended at the dead proxy.
  EXPECT_EQ(api.RequestCount(), 1u);
}

TEST(ClientTest, WorksOverTLS) {
  // The fake's URL now starts with https, which makes clientOf hand its CA to the transport.
  // Without it the certificate would not be trusted.
  testing::FakeApi api({.TLS = true});
  api.SetReply({.Body = R"({"user":"default","pass":"pw"})"});
  const auto r = clientOf(api)->Hosts.GetCredentials(1, "redis");
  ASSERT_TRUE(r.Ok()) << r.Err->Message();
  EXPECT_EQ(r.Data, (StringMap{{"pass", "pw"}, {"user", "default"}}));
  EXPECT_EQ(api.AwaitRequest(1)->Header("Authorization"), "Bearer " + std::string(kToken));
}

// A credential written as a JSON boolean or number is read as its text: {"tls": true} must
// not vanish and leave the agent speaking plain text.
TEST(ClientTest, CredentialsWrittenAsBooleansAndNumbersAreKept) {
  testing::FakeApi api;
  api.SetReply({.Body = R"({"host":"h","port":6380,"tls":true,"user":null,"list":[1]})"});
  const auto r = clientOf(api)->Hosts.GetCredentials(1, "redis");
  ASSERT_TRUE(r.Ok()) << r.Err->Message();
  // The number and the boolean become their JSON text. A null keeps its key with an empty value,
  // while the list has no text form and its key is dropped.
  EXPECT_EQ(r.Data, (StringMap{{"host", "h"}, {"port", "6380"}, {"tls", "true"}, {"user", ""}}));
}

}  // namespace
}  // namespace qz::api_client
