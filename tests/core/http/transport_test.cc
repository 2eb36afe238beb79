// The transport against real peers on loopback: the fake API over HTTP and HTTPS, raw
// servers that misbehave, tinyproxy and microsocks.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http/client.h"
#include "core/http/transport.h"
#include "support/fake_api.h"
#include "support/proxies.h"
#include "support/redis_server.h"
#include "support/string_reader.h"

namespace qz::http {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Checks what a transport returns and what its peer saw. Tests build a request, often with get(),
// pass it to RoundTrip on a LogTransport, or to Do on an HttpClient, and compare the result with
// the requests, connections or log lines recorded by a local server or proxy. AwaitRequest(n)
// counts from 1 over the life of one peer, so a test that reuses a peer has to keep track of how
// many requests have already reached it. The 20 s here is the whole-request limit where that limit
// is not under test, long enough for a specific error or a shorter phase limit to show first.
constexpr std::chrono::seconds kGenerous{20};

// Takes the options by value, so a test can pass the same object again after changing a field
// without affecting the transport it built before.
std::shared_ptr<LogTransport> transportWith(TransportOptions options = {}) {
  return std::make_shared<LogTransport>(std::move(options));
}

// Parses proxy text against a made-up environment instead of the process's own. The lookup owns
// its copy of the map, and a missing name reads as an empty string, so unset and empty variables
// look alike to the parser.
ProxyConfig proxyOf(std::string_view text, std::map<std::string, std::string> env = {}) {
  auto config = ProxyFromText(text, [env = std::move(env)](std::string_view name) {
    const auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  });
  // A parse failure is recorded without stopping the test, because the fatal ASSERT macros cannot
  // be used in a function that returns a value. The default config then stands in.
  EXPECT_TRUE(config) << text;
  return config ? *config : ProxyConfig{};
}

// Leaves headers and body for the caller; tests that need HEAD, POST or an invalid method
// overwrite Method afterwards.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.Method = "GET";
  r.URL = std::move(url);
  return r;
}

class FailingReader final : public Reader {
 public:
  // Fails on the first call without touching the buffer, so the request has no body bytes to send
  // before the error appears.
  Result<std::size_t> Read(std::span<char>) override { return Fail("disk on fire"); }
};

// Records the warnings a transport hands its logger.
class Warnings {
 public:
  // The logger captures this object by pointer, so the Warnings must outlive every transport that
  // was given it. The lock lets the logger be called from a thread other than the test's.
  Logger Sink() {
    return [this](std::string_view message) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(message);
    };
  }
  // Returns a copy made under the lock, so the caller can inspect it while more lines arrive.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

TEST(TransportTest, SendsTheRequestAndReadsTheResponse) {
  testing::FakeApi api;
  // The same name is sent twice in lower case to show that repeated headers are kept as separate
  // values in arrival order, under the canonical spelling "X-Other".
  api.SetReply({.Status = 201,
                .Body = R"({"ok":true})",
                .Headers = {{"X-Qz-Meta-Count", "3"}, {"x-other", "1"}, {"x-other", "2"}}});
  HttpRequest r;
  r.Method = "PUT";
  r.URL = api.URL() + "/api/v2/hosts/7?version=1";
  r.Headers = {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}};
  r.Body = "{\"a\":1}\n";
  auto resp = transportWith()->RoundTrip(std::move(r), kGenerous);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Status, "201 Created");
  EXPECT_EQ(resp->Body, R"({"ok":true})");
  EXPECT_EQ(resp->Get("x-qz-meta-count"), "3");
  EXPECT_THAT(resp->Headers.at("X-Other"), ElementsAre("1", "2"));

  auto got = api.AwaitRequest(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Method, "PUT");
  EXPECT_EQ(got->Path, "/api/v2/hosts/7");
  EXPECT_EQ(got->Query, "version=1");
  EXPECT_EQ(got->Header("Authorization"), "Bearer t0k");
  EXPECT_EQ(got->Header("Content-Type"), "application/json");
  // The body {"a":1} is 7 bytes and its newline makes 8. The length is known up front, so the
  // request must not be chunked.
  EXPECT_EQ(got->Header("Content-Length"), "8");
  EXPECT_FALSE(got->HasHeader("Expect"));
  EXPECT_FALSE(got->HasHeader("Transfer-Encoding"));
  EXPECT_EQ(got->Body, "{\"a\":1}\n");
}

TEST(TransportTest, WritesTheRequestHeadAsGiven) {
  // A raw server keeps the bytes as they came, so header order, spacing and escaping can be
  // checked, which a parsed request would hide.
  testing::RawServer server(testing::RawServer::Mode::kReplyAndClose,
                            "HTTP/1.1 204 No Content\r\n\r\n");
  HttpRequest r = get(server.URL() + "/a%2Fb?q=1");
  // The empty value is a case of its own: curl treats a header line with nothing after the colon
  // as a request to drop that header, so it has to be passed in another form to be sent at all.
  r.Headers = {{"User-Agent", "ua/1"}, {"X-Empty", ""}, {"Authorization", "Bearer t"}};
  r.Body = "{}\n";
  auto resp = transportWith()->RoundTrip(std::move(r), kGenerous);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 204);
  const std::string raw = *server.AwaitRequest(1);
  // The escaped slash must stay %2F; decoding it would turn one path segment into two.
  EXPECT_THAT(raw, StartsWith("GET /a%2Fb?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nUser-Agent: ua/1\r\nX-Empty:\r\nAuthorization: Bearer t\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nContent-Length: 3\r\n"));
  // curl's own defaults that the caller did not ask for stay out.
  EXPECT_THAT(raw, AllOf(Not(HasSubstr("Expect:")), Not(HasSubstr("Accept:")),
                         Not(HasSubstr("Content-Type:"))));
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n{}\n"));
}

TEST(TransportTest, GzipResponsesAreDecompressed) {
  testing::FakeApi api;
  const std::string big(5000, 'x');
  api.SetReply({.Body = "{\"v\":\"" + big + "\"}"});
  auto resp = transportWith()->RoundTrip(get(api.URL() + "/z"), kGenerous);
  ASSERT_TRUE(resp) << resp.error().Message();
  // The header still says gzip although Body is already decompressed, so callers must not
  // decompress again on the strength of it.
  EXPECT_EQ(resp->Get("Content-Encoding"), "gzip");
  EXPECT_EQ(resp->Body, "{\"v\":\"" + big + "\"}");
  EXPECT_EQ(api.AwaitRequest(1)->Header("Accept-Encoding"), "gzip");
}

TEST(TransportTest, StreamedBodiesGoChunkedAndAreClosedOnce) {
  testing::FakeApi api;
  // The counter is shared because the reader moves into the request and is destroyed out of the
  // test's reach. It also carries over to the second request, which is why 2 is expected there.
  const auto closes = std::make_shared<std::atomic<int>>(0);
  HttpRequest r;
  r.Method = "POST";
  r.URL = api.URL() + "/log";
  r.Headers = {{"Content-Type", "text/plain"}};
  r.BodyStream = std::make_unique<testing::StringReader>("line one\nline two\n", closes, 7);
  auto resp = transportWith()->RoundTrip(std::move(r), kGenerous);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto got = api.AwaitRequest(1);
  // A stream has no length known in advance, so chunked framing replaces Content-Length.
  EXPECT_EQ(got->Header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(got->HasHeader("Content-Length"));
  EXPECT_EQ(got->Body, "line one\nline two\n");
  EXPECT_EQ(closes->load(), 1);

  // Also when nothing could be sent at all.
  HttpRequest refused;
  refused.Method = "POST";
  // Relies on nothing listening on the free port: the connection is refused before any of the body
  // is read, yet the stream must still be closed.
  refused.URL = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  refused.BodyStream = std::make_unique<testing::StringReader>("x", closes, 7);
  EXPECT_FALSE(transportWith()->RoundTrip(std::move(refused), kGenerous));
  EXPECT_EQ(closes->load(), 2);
}

TEST(TransportTest, AFailingBodySourceFailsTheRequestWithItsError) {
  testing::FakeApi api;
  HttpRequest r;
  r.Method = "POST";
  r.URL = api.URL() + "/log";
  r.BodyStream = std::make_unique<FailingReader>();
  auto resp = transportWith()->RoundTrip(std::move(r), kGenerous);
  ASSERT_FALSE(resp);
  // The reader's own message must come through unchanged, not a general message about an aborted
  // transfer.
  EXPECT_EQ(resp.error().Message(), "disk on fire");
}

TEST(TransportTest, HeadAndDiscardedBodiesEndWithTheHead) {
  // The body announced here never comes: only a caller that reads it waits for it.
  testing::RawServer server(testing::RawServer::Mode::kReplyAndHold,
                            "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-A: b\r\n\r\nabc");
  HttpRequest head = get(server.URL() + "/ping");
  // A HEAD response has no body even when Content-Length says 100, so the transport must not wait
  // for one.
  head.Method = "HEAD";
  auto h = transportWith()->RoundTrip(std::move(head), kGenerous);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->StatusCode, 200);
  EXPECT_EQ(h->Get("X-A"), "b");
  EXPECT_THAT(*server.AwaitRequest(1), StartsWith("HEAD /ping HTTP/1.1\r\n"));

  HttpRequest discard = get(server.URL() + "/checkin");
  // For a GET the 100 bytes really are due, and only 3 arrive. With this flag the call succeeds at
  // the end of the head and Body stays empty, instead of running into the 20 s limit.
  discard.DiscardResponseBody = true;
  auto d = transportWith()->RoundTrip(std::move(discard), kGenerous);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->StatusCode, 200);
  EXPECT_EQ(d->Body, "");
}

TEST(TransportTest, RefusesBadRequestsBeforeConnecting) {
  testing::RawServer server(testing::RawServer::Mode::kSilent);
  struct Case {
    std::string name;
    HttpRequest request;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"bad url", get("http://h:x/"), R"(parse "http://h:x/": invalid port ":x" after host)"});
  cases.push_back({"scheme", get("ftp://127.0.0.1/"), R"(unsupported protocol scheme "ftp")"});
  cases.push_back({"no host", get("http:///path"), "http: no Host in request URL"});
  HttpRequest injected = get(server.URL() + "/");
  // Sent as is, the line break would end the Authorization header and start a second one, X-Evil.
  // The expected error names the header but leaves out its value, which keeps the token out of
  // messages.
  injected.Headers = {{"Authorization", "Bearer secret\r\nX-Evil: 1"}};
  cases.push_back({"header value", std::move(injected),
                   R"(net/http: invalid header field value for "Authorization")"});
  HttpRequest badName = get(server.URL() + "/");
  badName.Headers = {{"Bad Name", "v"}};
  cases.push_back(
      {"header name", std::move(badName), R"(net/http: invalid header field name "Bad Name")"});
  HttpRequest badMethod = get(server.URL() + "/");
  // A space in the method would shift the parts of the request line, so "GET /x" must be rejected
  // as a method.
  badMethod.Method = "GET /x";
  cases.push_back({"method", std::move(badMethod), R"(net/http: invalid method "GET /x")"});
  // The loop takes the cases by non-const reference because each request is moved out of its case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = transportWith()->RoundTrip(std::move(c.request), kGenerous);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), c.want);
  }
  // Three of the cases point at this server, so a single connection would show that validation
  // came too late.
  EXPECT_FALSE(server.AwaitConnections(1, 0ms));
}

TEST(TransportTest, MalformedResponsesAreErrors) {
  struct Case {
    std::string name;
    std::string reply;
  };
  // Each reply breaks a different stage. The first announces 100 bytes and delivers 5 before the
  // close; "hello there" has no status line and could pass for HTTP/0.9 in a lenient client; "zz"
  // is not a hexadecimal chunk size.
  const Case cases[] = {
      {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":"},
      {"no response", ""},
      {"not http", "hello there\r\n\r\n"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"broken chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"},
      {"bad status code", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawServer server(testing::RawServer::Mode::kReplyAndClose, c.reply);
    auto resp = transportWith()->RoundTrip(get(server.URL() + "/"), kGenerous);
    // The streamed text is evaluated only when the expectation fails, that is when resp holds a
    // response, so Status is not read from an error.
    EXPECT_FALSE(resp) << resp->Status;
  }
}

TEST(TransportTest, StatusTextComesFromTheServerOrTheStandardPhrase) {
  struct Case {
    std::string reply;
    int code;
    std::string status;
  };
  // The second reply has no reason phrase, so the standard one for 404 is filled in; "Oops" shows
  // that a server's own wording is kept. In the last case the interim 100 is skipped and the
  // status comes from the final response.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\n", 418, "418 I'm a teapot"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Oops\r\nContent-Length: 2\r\n\r\n{}", 500,
       "500 Oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    testing::RawServer server(testing::RawServer::Mode::kReplyAndClose, c.reply);
    auto resp = transportWith()->RoundTrip(get(server.URL() + "/"), kGenerous);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, c.code);
    EXPECT_EQ(resp->Status, c.status);
  }
}

TEST(TransportTest, AHugeBodyIsRefusedAtTheLimit) {
  testing::FakeApi api;
  api.SetReply({.Body = std::string(3u << 20, 'a'), .ContentType = "application/octet-stream"});
  TransportOptions options;
  // The limit is 1048576 bytes against a body of 3145728, and the call fails instead of returning
  // a shortened body. Raising the limit to 4 MiB below lets the same body through whole.
  options.MaxResponseBodyBytes = 1u << 20;
  auto resp = transportWith(options)->RoundTrip(get(api.URL() + "/"), kGenerous);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "response body larger than 1048576 bytes");

  options.MaxResponseBodyBytes = 4u << 20;
  auto fits = transportWith(options)->RoundTrip(get(api.URL() + "/"), kGenerous);
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->Body.size(), 3u << 20);
}

// ---- time-outs ----

TransportOptions shortTimeouts() {
  TransportOptions o;
  // All three phases get the same limit, far below the 20 s for the whole request, so the error
  // text alone tells which phase ran out.
  o.ConnectTimeout = 300ms;
  o.TLSHandshakeTimeout = 300ms;
  o.ResponseHeaderTimeout = 300ms;
  return o;
}

TEST(TransportTest, EachPhaseHasItsOwnTimeout) {
  Warnings warnings;
  TransportOptions options = shortTimeouts();
  options.Warn = warnings.Sink();
  testing::RawServer silent(testing::RawServer::Mode::kSilent);
  struct Case {
    std::string name;
    std::string url;
  };
  // The name doubles as the expected message. The silent server never answers, so an https URL
  // stalls in the handshake, while a plain http one gets its request out and stalls waiting for
  // the head.
  const Case cases[] = {
      {"TLS handshake timeout after 300ms", silent.URL("https") + "/"},
      {"timeout awaiting response headers after 300ms", silent.URL("http") + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = transportWith(options)->RoundTrip(get(c.url), kGenerous);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(), c.name);
    EXPECT_EQ(resp.error().Kind(), ErrorKind::kTimeout);
  }
  // Only the whole-request time-out cancels with warnings.
  EXPECT_THAT(warnings.Lines(), ::testing::IsEmpty());
}

// A listener whose accept queue is full: further connection attempts get no answer.
class FullListener {
 public:
  FullListener() {
    // The address is zeroed, so it asks for port 0 and the kernel picks a free one; getsockname
    // reads the choice back into addr, which the filling connections then use as their target.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Nothing ever accepts these connections, so they use up the smallest backlog. They are
    // non-blocking because an attempt that gets no answer would otherwise hang the constructor.
    for (int i = 0; i < 8; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(c);
    }
  }
  // The fillers stay open until here, since closing them earlier could give up their places in the
  // queue.
  ~FullListener() {
    for (const int c : fillers_) {
      ::close(c);
    }
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(TransportTest, ConnectingHasATimeout) {
  FullListener full;
  auto resp =
      transportWith(shortTimeouts())
          ->RoundTrip(get("http://127.0.0.1:" + std::to_string(full.Port()) + "/"), kGenerous);
  ASSERT_FALSE(resp);
  // How a full queue behaves depends on the platform. If the attempt fails in some other way than
  // by time-out, the test is skipped, as the time-out was never exercised.
  if (resp.error().Kind() != ErrorKind::kTimeout) {
    GTEST_SKIP() << "this network stack answers connections to a full queue: "
                 << resp.error().Message();
  }
  EXPECT_EQ(resp.error().Message(), "connect timed out after 300ms");
}

TEST(TransportTest, TheWholeRequestTimeoutCancelsWithWarnings) {
  Warnings warnings;
  testing::FakeApi api;
  api.SetReply({.Hang = true});
  TransportOptions options;
  // Raised far above the 400 ms given to RoundTrip, so that the whole-request limit fires and not
  // the one for response headers.
  options.ResponseHeaderTimeout = 30s;
  options.Warn = warnings.Sink();
  auto resp = transportWith(options)->RoundTrip(get(api.URL() + "/api/v2/hosts/1?x=1"), 400ms);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(),
            "request cancelled after 400ms (time-out exceeded while awaiting headers)");
  EXPECT_EQ(resp.error().Kind(), ErrorKind::kTimeout);
  const auto lines = warnings.Lines();
  // One warning comes before the cancellation and one after it. Both give the path and query only,
  // without scheme and host.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(Cancelling request with uri "/api/v2/hosts/1?x=1")");
  // The elapsed time varies from run to run, so its number and unit are matched by pattern. The
  // question mark is escaped to be taken literally.
  EXPECT_THAT(lines[1], MatchesRegex(R"(Request with uri "/api/v2/hosts/1\?x=1")"
                                     R"( successfully cancelled after [0-9.]+(ns|µs|ms|s))"));

  // A body that never ends is cut off the same way.
  testing::RawServer slow(testing::RawServer::Mode::kReplyAndHold,
                          "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"");
  TransportOptions holding;
  // The same recorder is used again, so index 2 below is the first warning of this second request.
  holding.Warn = warnings.Sink();
  auto cut = transportWith(holding)->RoundTrip(get(slow.URL() + "/b"), 400ms);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            "request cancelled after 400ms (time-out exceeded while reading body)");
  EXPECT_THAT(warnings.Lines().at(2), HasSubstr(R"(Cancelling request with uri "/b")"));
}

// ---- TLS ----

TEST(TransportTest, TrustsExactlyTheGivenRoots) {
  testing::FakeApi api({.TLS = true});
  api.SetReply({.Body = "{}"});
  TransportOptions trusting;
  // Only this option differs between the two calls; the second transport is built without it and
  // has to reject the same server.
  trusting.RootsPEM = api.CAPEM();
  auto ok = transportWith(trusting)->RoundTrip(get(api.URL() + "/"), kGenerous);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Body, "{}");

  // The operating system's roots do not know the test CA.
  auto refused = transportWith()->RoundTrip(get(api.URL() + "/"), kGenerous);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("certificate"));
  // The refused call fails during the handshake, before any request is sent, so the count stays at
  // the one that succeeded.
  EXPECT_EQ(api.RequestCount(), 1u);
}

// ---- proxies ----

TEST(TransportTest, GoesThroughAnHTTPProxy) {
  testing::Tinyproxy proxy;
  testing::FakeApi api;
  TransportOptions options;
  options.Proxy = proxyOf(proxy.URL());
  auto resp = transportWith(options)->RoundTrip(get(api.URL() + "/via/http"), kGenerous);
  ASSERT_TRUE(resp) << resp.error().Message();
  // The proxy adds Via when it forwards, which proves that the request did not go straight to the
  // API.
  EXPECT_THAT(api.AwaitRequest(1)->Header("Via"), HasSubstr("tinyproxy"));

  // An https target goes through a CONNECT tunnel, with TLS end to end.
  testing::FakeApi tlsApi({.TLS = true});
  // The proxy setting stays in place and only the test CA is added. Inside the tunnel the proxy
  // cannot add a Via header, so its own log serves as the proof.
  options.RootsPEM = tlsApi.CAPEM();
  auto tunnelled = transportWith(options)->RoundTrip(get(tlsApi.URL() + "/via/connect"), kGenerous);
  ASSERT_TRUE(tunnelled) << tunnelled.error().Message();
  EXPECT_EQ(tlsApi.AwaitRequest(1)->Path, "/via/connect");
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT"));
}

TEST(TransportTest, GoesThroughASOCKS5Proxy) {
  testing::FakeApi api;
  testing::Microsocks open;
  TransportOptions options;
  options.Proxy = proxyOf("socks5://" + open.Address());
  auto resp = transportWith(options)->RoundTrip(get(api.URL() + "/open"), kGenerous);
  ASSERT_TRUE(resp) << resp.error().Message();

  testing::Microsocks guarded("agent", "s3cret");
  options.Proxy = proxyOf("socks5://agent:s3cret@" + guarded.Address());
  auto authed = transportWith(options)->RoundTrip(get(api.URL() + "/authed"), kGenerous);
  ASSERT_TRUE(authed) << authed.error().Message();

  options.Proxy = proxyOf("socks5://agent:wrong@" + guarded.Address());
  auto refused = transportWith(options)->RoundTrip(get(api.URL() + "/refused"), kGenerous);
  ASSERT_FALSE(refused);
  // The proxy password comes from the configured URL and must not turn up in error text.
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("wrong")));
  options.Proxy = proxyOf("socks5://" + guarded.Address());
  EXPECT_FALSE(transportWith(options)->RoundTrip(get(api.URL() + "/anonymous"), kGenerous));

  std::vector<std::string> paths;
  for (const auto& r : api.Requests()) {
    paths.push_back(r.Path);
  }
  // Neither rejected attempt reached the API, so a proxy failure does not fall back to a direct
  // connection.
  EXPECT_THAT(paths, ElementsAre("/open", "/authed"));
}

TEST(TransportTest, AutoUsesTheSOCKSProxyOfTheEnvironmentWithItsBypassList) {
  testing::FakeApi api;
  testing::Microsocks socks("u", "p");
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreePort());
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool ok;
  };
  const Case cases[] = {
      {"bare address with credentials", {{"ALL_PROXY", "u:p@" + socks.Address()}}, true},
      {"dead proxy", {{"ALL_PROXY", dead}}, false},
      {"dead proxy bypassed", {{"ALL_PROXY", dead}, {"NO_PROXY", "127.0.0.0/8"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions options;
    options.Proxy = proxyOf("auto", c.env);
    auto resp = transportWith(options)->RoundTrip(get(api.URL() + "/"), kGenerous);
    // The outcome can be wrong in either direction, so the message reads the error only when there
    // is one.
    EXPECT_EQ(resp.has_value(), c.ok) << (resp ? "" : resp.error().Message());
  }
}

// A host name other than "localhost" that resolves to a loopback address, if there is one.
std::optional<std::string> loopbackHostName() {
  // The buffer starts zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || std::string_view(name) == "localhost") {
    return std::nullopt;
  }
  addrinfo hints{};
  // Restricting the lookup to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) {
    return std::nullopt;
  }
  const auto* addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
  const bool loopback = (ntohl(addr->sin_addr.s_addr) >> 24) == 127;
  ::freeaddrinfo(res);
  return loopback ? std::optional<std::string>(name) : std::nullopt;
}

TEST(TransportTest, AutoWithoutSOCKSFollowsTheHTTPProxyVariables) {
  testing::Tinyproxy proxy;
  testing::FakeApi api;
  TransportOptions options;
  options.Proxy = proxyOf("auto", {{"HTTP_PROXY", proxy.URL()}});
  // Loopback addresses never go through an environment proxy.
  auto direct = transportWith(options)->RoundTrip(get(api.URL() + "/direct"), kGenerous);
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_FALSE(api.AwaitRequest(1)->HasHeader("Via"));

  const auto host = loopbackHostName();
  // The direct half has already been checked by now; only the proxied half depends on how this
  // machine is named.
  if (!host) {
    GTEST_SKIP() << "no host name of this machine resolves to a loopback address";
  }
  // Uses a name in place of the address, because a literal loopback address would bypass the proxy
  // again.
  const std::string url = "http://" + *host + ":" + std::to_string(api.Port()) + "/proxied";
  auto proxied = transportWith(options)->RoundTrip(get(url), kGenerous);
  ASSERT_TRUE(proxied) << proxied.error().Message();
  EXPECT_THAT(api.AwaitRequest(2)->Header("Via"), HasSubstr("tinyproxy"));
}

// Sets an environment variable for one test.
class ScopedEnv {
 public:
  // Keeps the name pointer without copying it, so the name must live as long as the object, as
  // string literals do. The old value is copied, since setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was unset before is removed again, which is not the same as setting it to an
    // empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TransportTest, DirectIgnoresTheProcessProxyVariables) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  // curl reads this variable in lower case only, while it accepts the others in both cases. Any of
  // them taking effect would send the request to a dead port.
  ScopedEnv a("http_proxy", dead);
  ScopedEnv b("HTTPS_PROXY", dead);
  ScopedEnv c("ALL_PROXY", dead);
  ScopedEnv d("all_proxy", dead);
  testing::FakeApi api;
  auto resp = transportWith()->RoundTrip(get(api.URL() + "/"), kGenerous);
  ASSERT_TRUE(resp) << resp.error().Message();
}

// ---- clients ----

TEST(HttpClientTest, WrapsErrorsAndHandsRedirectsToThePolicy) {
  testing::FakeApi api;
  api.SetHandler([](const testing::RecordedRequest& r) {
    if (r.Path == "/moved") {
      return testing::FakeReply{.Status = 302, .Headers = {{"Location", "/elsewhere"}}};
    }
    return testing::FakeReply{.Status = 302};
  });
  // The policy refuses whatever it is shown, so a result without an error means that it was not
  // consulted.
  const HttpClient client(transportWith(), 10s, [](const HttpResponse&) {
    return std::optional<Error>(Error("no redirects here"));
  });
  HttpResult moved = client.Do(get(api.URL() + "/moved"));
  // A refused redirect sets both fields: the 302 stays readable next to the error. A transport
  // failure, as in the last part of this test, sets Err alone.
  ASSERT_TRUE(moved.Response);
  EXPECT_EQ(moved.Response->StatusCode, 302);
  ASSERT_TRUE(moved.Err);
  EXPECT_EQ(moved.Err->Message(), "Get \"" + api.URL() + "/moved\": no redirects here");
  // The count of one shows that the client did not request /elsewhere.
  EXPECT_EQ(api.RequestCount(), 1u);

  // Without a Location there is nothing to refuse.
  HttpResult bare = client.Do(get(api.URL() + "/bare"));
  ASSERT_TRUE(bare.Response);
  EXPECT_FALSE(bare.Err);

  const std::string refusedURL = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/x";
  HttpRequest post = get(refusedURL);
  post.Method = "POST";
  HttpResult refused = client.Do(std::move(post));
  EXPECT_FALSE(refused.Response);
  ASSERT_TRUE(refused.Err);
  EXPECT_THAT(refused.Err->Message(), StartsWith("Post \"" + refusedURL + "\": "));
  // The added method and URL prefix must not hide the kind of the underlying error.
  EXPECT_EQ(refused.Err->Kind(), ErrorKind::kNetworkRefused);
}

TEST(HttpClientTest, UsesTheDefaultTransportOfTheMomentWhenGivenNone) {
  testing::FakeApi api;
  // The default transport is shared by the whole process, so it is put back at the end. The checks
  // in between are EXPECT, because a failed ASSERT would return before the restore.
  const auto saved = DefaultTransport();
  // Built before either replacement and still affected by both, so the default is looked up at
  // each request and not stored at construction.
  const HttpClient client;
  TransportOptions deadProxy;
  deadProxy.Proxy = proxyOf("socks5://127.0.0.1:" + std::to_string(testing::FreePort()));
  SetDefaultTransport(transportWith(std::move(deadProxy)));
  EXPECT_FALSE(client.Do(get(api.URL() + "/")).Response);
  SetDefaultTransport(transportWith());
  EXPECT_TRUE(client.Do(get(api.URL() + "/")).Response);
  SetDefaultTransport(saved);
}

TEST(TransportConcurrencyTest, ManyTasksShareOneTransport) {
  testing::FakeApi api;
  api.SetHandler([](const testing::RecordedRequest& r) {
    return testing::FakeReply{.Body = "{\"path\":\"" + r.Path + "\"}"};
  });
  const auto transport = transportWith();
  constexpr int kTasks = 6;
  constexpr int kEach = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The task number is copied because the loop goes on changing it. Everything else is captured
    // by reference, which holds because all threads are joined before those locals go away.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = transport->RoundTrip(get(api.URL() + path), kGenerous);
        // The server echoes the path, so a response handed to the wrong task shows up as a
        // mismatch. Threads only count successes, and the totals of 6 x 10 = 60 are checked after
        // the join.
        if (resp && resp->Body == "{\"path\":\"" + path + "\"}") {
          ++ok;
        }
      }
    });
  }
  for (auto& t : tasks) {
    t.join();
  }
  EXPECT_EQ(ok.load(), kTasks * kEach);
  EXPECT_EQ(api.RequestCount(), static_cast<std::size_t>(kTasks * kEach));
}

}  // namespace
}  // namespace qz::http
