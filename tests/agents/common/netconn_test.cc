#include "agents/common/netconn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/certs.h"

namespace qz::common {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

GetenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

URL mustParse(std::string_view text) {
  auto url = ParseURL(text);
  EXPECT_TRUE(url) << text << ": " << url.error().Message();
  return url ? *url : URL{};
}

TEST(ParseURLTest, SplitsTheParts) {
  const URL u = mustParse("HTTPS://user:p%40ss@Api.Example.com:8443/api/v2/x%20y?a=1&b=2#frag");
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_TRUE(u.HasUser);
  EXPECT_EQ(u.User, "user");
  EXPECT_TRUE(u.HasPassword);
  EXPECT_EQ(u.Password, "p@ss");
  EXPECT_EQ(u.Host, "Api.Example.com:8443");
  EXPECT_EQ(u.Hostname(), "Api.Example.com");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.Path, "/api/v2/x%20y");
  EXPECT_EQ(u.RawQuery, "a=1&b=2");
  EXPECT_EQ(u.Fragment, "frag");
  EXPECT_EQ(u.RequestURI(), "/api/v2/x%20y?a=1&b=2");

  const URL v6 = mustParse("http://[::1]:6379");
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_EQ(v6.Port(), "6379");
  EXPECT_EQ(v6.RequestURI(), "/");

  // Bytes that may not stand raw in a request line are escaped; escapes are kept.
  EXPECT_EQ(mustParse("http://h/a b/\"q\"?x=a b").RequestURI(), "/a%20b/%22q%22?x=a%20b");
  EXPECT_EQ(mustParse("localhost:3128").Opaque, "3128");
  EXPECT_EQ(mustParse("AUTO").Path, "AUTO");
}

TEST(ParseURLTest, RejectsMalformedText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"127.0.0.1:3128",
       R"(parse "127.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h:abc", R"(parse "http://h:abc": invalid port ":abc" after host)"},
      {"http://exa mple", R"(parse "http://exa mple": invalid character " " in host name)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://a b@h", R"(parse "http://a b@h": net/url: invalid userinfo)"},
      // The password is never shown.
      {"socks5://me:secret@h:bad",
       R"(parse "socks5://me:xxxxx@h:bad": invalid port ":bad" after host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseURL(c.in);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(), c.want);
  }
}

TEST(ProxyFromTextTest, ReadsProxyURLs) {
  struct Case {
    std::string_view in;
    ProxyServer want;
  };
  const Case cases[] = {
      {"http://proxy.example:3128", {.Scheme = "http", .Host = "proxy.example", .Port = 3128}},
      {"http://proxy.example", {.Scheme = "http", .Host = "proxy.example", .Port = 80}},
      {"https://proxy.example", {.Scheme = "https", .Host = "proxy.example", .Port = 443}},
      {"http://u:p%40ss@10.0.0.1:8080",
       {.Scheme = "http",
        .Host = "10.0.0.1",
        .Port = 8080,
        .HasAuth = true,
        .User = "u",
        .Password = "p@ss"}},
      {"socks5://user:pass@socks.example",
       {.Scheme = "socks5",
        .Host = "socks.example",
        .Port = 1080,
        .HasAuth = true,
        .User = "user",
        .Password = "pass"}},
      {"socks://h:1081", {.Scheme = "socks5", .Host = "h", .Port = 1081}},
      {"SOCKS5://[::1]:9050", {.Scheme = "socks5", .Host = "::1", .Port = 9050}},
      {"socks5://onlyuser@h:1",
       {.Scheme = "socks5", .Host = "h", .Port = 1, .HasAuth = true, .User = "onlyuser"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto config = ProxyFromText(c.in, envOf({}));
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->Mode, ProxyMode::kServer);
    ASSERT_TRUE(config->Server);
    EXPECT_EQ(*config->Server, c.want);
    // The proxy is used for every host, loopback included.
    auto chosen = config->For(mustParse("http://127.0.0.1:1/"));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, c.want);
  }
}

TEST(ProxyFromTextTest, EmptyTextIsDirectWhateverTheEnvironment) {
  auto config = ProxyFromText("", envOf({{"HTTP_PROXY", "http://p:1"}, {"ALL_PROXY", "p:2"}}));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Mode, ProxyMode::kDirect);
  auto chosen = config->For(mustParse("http://api.example/"));
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(*chosen);
}

TEST(ProxyFromTextTest, RejectsBadProxyTexts) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"AUTO", "unknown scheme "},
      {"ftp://h:21", "unknown scheme ftp"},
      {"localhost:3128", "unknown scheme localhost"},
      {"127.0.0.1:3128",
       R"(parse "127.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"socks5://h:0", "proxy: invalid port in h:0"},
      {"socks5://h:70000", "proxy: invalid port in h:70000"},
      {"socks5://:1080", "proxy: invalid Host :1080"},
      {"socks5://ho$t:1080", "proxy: invalid Host ho$t:1080"},
      {"socks5:///path", "proxy: invalid URL"},
      {"socks5:opaque", "proxy: invalid URL"},
      {"http://", "proxy: invalid URL"},
      {"http://h:65536", "proxy: invalid port in h:65536"},
      {"http://user:hunter2@h:x", R"(parse "http://user:xxxxx@h:x": invalid port ":x" after host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto config = ProxyFromText(c.in, envOf({}));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Message(), c.want);
  }
}

TEST(SOCKS5FromURLTest, RefusesOtherSchemes) {
  auto server = SOCKS5FromURL(mustParse("http://h:1"));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Message(), "proxy: unknown scheme: http");
  EXPECT_EQ(SOCKS5FromURL(mustParse("h")).error().Message(), "proxy: invalid URL");
}

TEST(ProxyFromTextTest, AutoTakesTheFirstUsableSOCKSVariable) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    ProxyServer want;
  };
  const Case cases[] = {
      {"bare host and port",
       {{"ALL_PROXY", "127.0.0.1:1081"}},
       {.Scheme = "socks5", .Host = "127.0.0.1", .Port = 1081}},
      {"SOCKS_SERVER first",
       {{"SOCKS_SERVER", "s1:1"}, {"ALL_PROXY", "s2:2"}},
       {.Scheme = "socks5", .Host = "s1", .Port = 1}},
      {"unusable value skipped",
       {{"SOCKS_SERVER", "http://web:3128"}, {"ALL_PROXY", "socks5://s2"}},
       {.Scheme = "socks5", .Host = "s2", .Port = 1080}},
      {"lower case all_proxy",
       {{"all_proxy", "u:pw@s3:3"}},
       {.Scheme = "socks5",
        .Host = "s3",
        .Port = 3,
        .HasAuth = true,
        .User = "u",
        .Password = "pw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = ProxyFromText("auto", envOf(c.env));
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->Mode, ProxyMode::kServer);
    ASSERT_TRUE(config->Server);
    EXPECT_EQ(*config->Server, c.want);
  }
}

TEST(ProxyFromTextTest, AutoBypassesNoProxyHostsOfTheSOCKSProxy) {
  for (const std::string var : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(var);
    auto config = ProxyFromText(
        "auto", envOf({{"ALL_PROXY", "s:1080"},
                       {var, " internal.example, *.corp.example,10.0.0.0/8,192.168.1.5,::1 "}}));
    ASSERT_TRUE(config);
    struct Case {
      std::string_view url;
      bool proxied;
    };
    const Case cases[] = {
        {"http://internal.example/", false},   {"http://a.internal.example/", false},
        {"http://corp.example/", false},       {"http://x.corp.example/", false},
        {"http://10.20.30.40/", false},        {"http://192.168.1.5/", false},
        {"http://[::1]:80/", false},           {"http://192.168.1.6/", true},
        {"http://notinternal.example/", true}, {"http://api.example/", true},
        {"http://127.0.0.1/", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      auto chosen = config->For(mustParse(c.url));
      ASSERT_TRUE(chosen);
      EXPECT_EQ(chosen->has_value(), c.proxied);
    }
  }
}

TEST(ProxyFromTextTest, AutoWithoutSOCKSUsesTheHTTPProxyVariables) {
  auto config = ProxyFromText("auto", envOf({{"HTTPS_PROXY", "proxy.example:3128"},
                                             {"http_proxy", "http://plain:8080"},
                                             {"NO_PROXY", "skip.example"}}));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Mode, ProxyMode::kEnvironment);
  auto https = config->For(mustParse("https://api.example/api/v2/events"));
  ASSERT_TRUE(https && *https);
  EXPECT_EQ(**https, (ProxyServer{.Scheme = "http", .Host = "proxy.example", .Port = 3128}));
  auto http = config->For(mustParse("http://api.example/"));
  ASSERT_TRUE(http && *http);
  EXPECT_EQ(**http, (ProxyServer{.Scheme = "http", .Host = "plain", .Port = 8080}));
  auto skipped = config->For(mustParse("https://skip.example/"));
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
}

TEST(EnvironmentHTTPProxyTest, DecidesPerRequest) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string_view url;
    std::optional<std::string> wantHost;  // none: direct
  };
  const std::map<std::string, std::string> both = {{"HTTP_PROXY", "hp:1"}, {"HTTPS_PROXY", "sp:2"}};
  const auto with = [&both](std::string k, std::string v) {
    auto env = both;
    env[k] = v;
    return env;
  };
  const Case cases[] = {
      {"https", both, "https://api.example/", "sp"},
      {"http", both, "http://api.example/", "hp"},
      {"upper case wins", with("https_proxy", "lower:3"), "https://api.example/", "sp"},
      {"lower case alone", {{"https_proxy", "lower:3"}}, "https://api.example/", "lower"},
      {"no variable", {}, "https://api.example/", std::nullopt},
      {"localhost", both, "http://localhost:8080/", std::nullopt},
      {"loopback v4", both, "http://127.0.0.9/", std::nullopt},
      {"loopback v6", both, "http://[::1]/", std::nullopt},
      {"no_proxy star", with("NO_PROXY", "*"), "https://api.example/", std::nullopt},
      {"domain and below", with("NO_PROXY", "example.com"), "https://a.example.com/", std::nullopt},
      {"domain itself", with("NO_PROXY", "example.com"), "https://example.com/", std::nullopt},
      {"suffix is not a domain", with("NO_PROXY", "example.com"), "https://badexample.com/", "sp"},
      {"leading dot: below only", with("NO_PROXY", ".example.com"), "https://example.com/", "sp"},
      {"star dot: below only", with("NO_PROXY", "*.example.com"), "https://example.com/", "sp"},
      {"star dot below", with("NO_PROXY", "*.example.com"), "https://a.example.com/", std::nullopt},
      {"port matches", with("NO_PROXY", "example.com:8443"), "https://example.com:8443/",
       std::nullopt},
      {"port differs", with("NO_PROXY", "example.com:8443"), "https://example.com/", "sp"},
      {"network", with("NO_PROXY", "10.0.0.0/8"), "http://10.9.8.7/", std::nullopt},
      {"address", with("NO_PROXY", "10.1.1.1"), "http://10.1.1.2/", "hp"},
      {"case folded", with("NO_PROXY", "EXAMPLE.com"), "https://Api.Example.COM/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rule = EnvironmentHTTPProxy::FromEnvironment(envOf(c.env));
    auto chosen = rule.For(mustParse(c.url));
    ASSERT_TRUE(chosen) << chosen.error().Message();
    if (c.wantHost) {
      ASSERT_TRUE(*chosen);
      EXPECT_EQ((*chosen)->Host, *c.wantHost);
    } else {
      EXPECT_FALSE(*chosen);
    }
  }
}

TEST(EnvironmentHTTPProxyTest, UnusableVariablesFailTheRequestsTheyApplyTo) {
  const auto cgi = EnvironmentHTTPProxy::FromEnvironment(
      envOf({{"HTTP_PROXY", "hp:1"}, {"REQUEST_METHOD", "GET"}}));
  auto refused = cgi.For(mustParse("http://api.example/"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("CGI"));

  const auto ftp = EnvironmentHTTPProxy::FromEnvironment(envOf({{"HTTPS_PROXY", "ftp://x:21"}}));
  auto unsupported = ftp.For(mustParse("https://api.example/"));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Message(), R"(unsupported proxy scheme "ftp")");
  // A bypassed host never looks at the variable.
  auto local = ftp.For(mustParse("https://localhost/"));
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);
}

TEST(CanonicalHeaderKeyTest, CapitalisesEachWord) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {{"x-qz-meta-host-id", "X-Qz-Meta-Host-Id"},
                        {"CONTENT-TYPE", "Content-Type"},
                        {"etag", "Etag"},
                        {"with space", "with space"},
                        {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(URLErrorOpTest, CapitalisesTheMethod) {
  EXPECT_EQ(URLErrorOp("POST"), "Post");
  EXPECT_EQ(URLErrorOp("GET"), "Get");
  EXPECT_EQ(URLErrorOp("HEAD"), "Head");
}

// Restores the process's default transport after a test that runs NetSetup.
class NetSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = DefaultTransport(); }
  void TearDown() override { SetDefaultTransport(saved_); }

  std::shared_ptr<logTransport> saved_;
};

TEST_F(NetSetupTest, MakesTheDefaultTransportFromTheProxyText) {
  NetSetupOptions options;
  options.Getenv = envOf({{"ALL_PROXY", "127.0.0.1:1"}});
  options.Transport.ConnectTimeout = std::chrono::milliseconds(1234);
  ASSERT_TRUE(NetSetup("socks5://u:p@socks.example", false, options));
  const auto transport = DefaultTransport();
  ASSERT_NE(transport, saved_);
  const TransportOptions& got = transport->Options();
  ASSERT_TRUE(got.Proxy.Server);
  EXPECT_EQ(*got.Proxy.Server, (ProxyServer{.Scheme = "socks5",
                                            .Host = "socks.example",
                                            .Port = 1080,
                                            .HasAuth = true,
                                            .User = "u",
                                            .Password = "p"}));
  EXPECT_EQ(got.ConnectTimeout, std::chrono::milliseconds(1234));
  EXPECT_FALSE(got.RootsPEM);

  ASSERT_TRUE(NetSetup("auto", false, options));
  ASSERT_TRUE(DefaultTransport()->Options().Proxy.Server);
  EXPECT_EQ(DefaultTransport()->Options().Proxy.Server->Host, "127.0.0.1");

  ASSERT_TRUE(NetSetup("", false, options));
  EXPECT_EQ(DefaultTransport()->Options().Proxy.Mode, ProxyMode::kDirect);
}

TEST_F(NetSetupTest, DefaultTimeoutsAreTheDocumentedOnes) {
  ASSERT_TRUE(NetSetup("", false));
  const TransportOptions& got = DefaultTransport()->Options();
  EXPECT_EQ(got.ConnectTimeout, std::chrono::seconds(30));
  EXPECT_EQ(got.KeepAlive, std::chrono::seconds(30));
  EXPECT_EQ(got.TLSHandshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(got.ResponseHeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(DefaultClient().Timeout(), std::chrono::seconds(60));
}

TEST_F(NetSetupTest, OverrideTrustsTheEmbeddedRoots) {
  ASSERT_TRUE(NetSetup("", true));
  const auto& roots = DefaultTransport()->Options().RootsPEM;
  ASSERT_TRUE(roots);
  EXPECT_EQ(CountPEMCertificates(*roots), CountPEMCertificates(EmbeddedRootsPEM()));
  EXPECT_GT(CountPEMCertificates(*roots), 0u);
}

TEST_F(NetSetupTest, AnErrorChangesNothing) {
  for (const std::string_view text : {"AUTO", "socks5://h:0", "127.0.0.1:8080"}) {
    SCOPED_TRACE(text);
    auto result = NetSetup(text, true);
    EXPECT_FALSE(result);
    EXPECT_EQ(DefaultTransport(), saved_);
  }
}

TEST(DefaultTransportTest, FollowsTheEnvironmentUntilNetSetup) {
  const auto& proxy = DefaultTransport()->Options().Proxy;
  EXPECT_EQ(proxy.Mode, ProxyMode::kEnvironment);
  EXPECT_FALSE(DefaultTransport()->Options().RootsPEM);
}

}  // namespace
}  // namespace qz::common
