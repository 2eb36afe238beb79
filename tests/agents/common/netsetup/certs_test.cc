#include "agents/common/netsetup/certs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/panic/panic.h"

namespace qz::common::netsetup {
namespace {

std::string systemBundle() {
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EmbeddedRootsTest, HoldTheSystemBundleOfTheBuild) {
  const std::string_view pem = EmbeddedRootsPEM();
  ASSERT_FALSE(pem.empty());
  EXPECT_TRUE(pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos);
  const std::size_t count = CountPEMCertificates(pem);
  EXPECT_GT(count, 50u);
  const std::string system = systemBundle();
  if (!system.empty()) {
    EXPECT_EQ(count, CountPEMCertificates(system));
  }
}

TEST(EmbeddedRootsTest, LoadOnceAndKeepEveryCertificate) {
  const std::string& first = LoadEmbeddedRoots();
  EXPECT_EQ(&first, &LoadEmbeddedRoots());
  EXPECT_EQ(CountPEMCertificates(first), CountPEMCertificates(EmbeddedRootsPEM()));
}

TEST(RootsFromPEMTest, SkipsDamagedBlocksAndCrashesWhenNothingIsLeft) {
  const std::string_view pem = EmbeddedRootsPEM();
  const std::size_t firstEnd = pem.find("-----END CERTIFICATE-----") + 25;
  const std::string one(pem.substr(0, firstEnd));
  const std::string damaged =
      "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(CountPEMCertificates(RootsFromPEM("junk\n" + damaged + one + "\ntrailer")), 1u);

  for (const std::string& bad : {std::string(), std::string("hello"), damaged}) {
    SCOPED_TRACE(bad);
    try {
      (void)RootsFromPEM(bad);
      ADD_FAILURE() << "no crash";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "invalid PEM");
    }
  }
}

}  // namespace
}  // namespace qz::common::netsetup
