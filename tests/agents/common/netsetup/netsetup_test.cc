/*
 * Runs NetSetup with different proxy texts and override flags, then inspects the process-wide
 * default transport it leaves behind. Most checks read that transport's Options(), and one sends a
 * request through it to a local TLS server. Because the whole process shares the default
 * transport, the fixture saves it before each test and puts it back afterwards.
 */
#include "agents/common/netsetup/netsetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agents/common/netsetup/certs.h"
#include "core/http/client.h"
#include "log/recording_destination.h"
#include "support/fake_api.h"

namespace qz::common::netsetup {
namespace {

using http::DefaultTransport;
using http::LogTransport;
using http::ProxyMode;
using http::ProxyServer;
using http::SetDefaultTransport;
using http::TransportOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The map moves into the returned function, which therefore owns its variables. A name that is not
// in the map reads as an empty string, the same as one set to nothing.
http::GetenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Restores the process's default transport after a test that runs NetSetup.
class NetSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = DefaultTransport(); }
  void TearDown() override { SetDefaultTransport(saved_); }

  // Also the baseline for pointer comparisons: a different pointer means NetSetup installed a new
  // transport.
  std::shared_ptr<LogTransport> saved_;
};

TEST_F(NetSetupTest, MakesTheDefaultTransportFromTheProxyText) {
  NetSetupOptions options;
  // Names another proxy than the explicit text below, so the resulting host shows which source was
  // used.
  options.Getenv = envOf({{"ALL_PROXY", "127.0.0.1:1"}});
  options.Transport.ConnectTimeout = std::chrono::milliseconds(1234);
  ASSERT_TRUE(NetSetup("socks5://u:p@socks.example", false, options));
  // Holding the pointer keeps the options behind `got` alive after a later NetSetup replaces the
  // default.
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

  // ALL_PROXY is still set here, so empty text means a direct connection and not a lookup in the
  // environment.
  ASSERT_TRUE(NetSetup("", false, options));
  EXPECT_EQ(DefaultTransport()->Options().Proxy.Mode, ProxyMode::kDirect);
}

TEST_F(NetSetupTest, OverrideTrustsTheEmbeddedRoots) {
  ASSERT_TRUE(NetSetup("", true));
  const auto& roots = DefaultTransport()->Options().RootsPEM;
  ASSERT_TRUE(roots);
  EXPECT_EQ(CountPEMCertificates(*roots), CountPEMCertificates(EmbeddedRootsPEM()));
  // Without this, two empty bundles would pass the comparison above.
  EXPECT_GT(CountPEMCertificates(*roots), 0u);
}

TEST_F(NetSetupTest, AnErrorChangesNothing) {
  // A keyword in the wrong case, a port of zero and an address without a scheme.
  for (const std::string_view text : {"AUTO", "socks5://h:0", "127.0.0.1:8080"}) {
    SCOPED_TRACE(text);
    auto result = NetSetup(text, true);
    EXPECT_FALSE(result);
    EXPECT_EQ(DefaultTransport(), saved_);
  }
}

TEST_F(NetSetupTest, OverrideRefusesServersOnlyTheSystemCouldVouchFor) {
  // The fake API's certificate comes from a test CA that the embedded roots do not hold.
  testing::FakeApi api({.TLS = true});
  ASSERT_TRUE(NetSetup("", true));
  http::HttpRequest request;
  request.Method = "GET";
  request.URL = api.URL() + "/";
  auto refused = DefaultTransport()->RoundTrip(std::move(request), std::chrono::seconds(20));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("certificate"));
  // The handshake failed first, so the request never reached the server.
  EXPECT_EQ(api.RequestCount(), 0u);
}

TEST_F(NetSetupTest, TheTransportWarnsThroughTheLog) {
  log::testing::ScopedRecording rec(4);
  ASSERT_TRUE(NetSetup("", false));
  // Refers into the current default transport, so use it only before the next NetSetup.
  const auto& warn = DefaultTransport()->Options().Warn;
  ASSERT_TRUE(warn);
  warn("Cancelling request with uri \"/x\"");
  ASSERT_EQ(rec.Lines().size(), 1u);
  EXPECT_THAT(rec.Lines()[0], HasSubstr("[WARN] "));
  EXPECT_THAT(rec.Lines()[0], HasSubstr("] Cancelling request with uri \"/x\"\n"));

  // A logger the caller gives is kept.
  std::vector<std::string> got;
  NetSetupOptions options;
  options.Transport.Warn = [&got](std::string_view m) { got.emplace_back(m); };
  ASSERT_TRUE(NetSetup("", false, options));
  DefaultTransport()->Options().Warn("w");
  EXPECT_THAT(got, ElementsAre("w"));
  // Still the one line from the first warning: the caller's logger replaces the log instead of
  // adding to it.
  EXPECT_EQ(rec.Lines().size(), 1u);
}

}  // namespace
}  // namespace qz::common::netsetup
