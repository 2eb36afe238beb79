#include "core/http/proxy.h"
#include "core/http/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qz::http {
namespace {

using ::testing::HasSubstr;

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

TEST(DefaultTransportTest, FollowsTheEnvironmentUntilNetSetup) {
  const auto& proxy = DefaultTransport()->Options().Proxy;
  EXPECT_EQ(proxy.Mode, ProxyMode::kEnvironment);
  EXPECT_FALSE(DefaultTransport()->Options().RootsPEM);
}

}  // namespace
}  // namespace qz::http
