#pragma once

// A Config wired for tests: output to a string, exit recorded instead of taken, an
// environment the test chooses, and a temporary directory for configuration files.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace qz::config::testing {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    cfg_.Name = "qz-test";
    cfg_.Version = "9.8.7";
    cfg_.Synopsis = "a test agent";
    cfg_.EnvPrefix = "QZ";
    cfg_.SetOutput(out_);
    cfg_.SetExit([this](int status) { exitStatus_ = status; });
    cfg_.SetEnvironment([this] {
      ++environmentReads_;
      return environment_;
    });
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  // WriteFile puts a file into the test's directory and returns its path.
  std::string WriteFile(const std::string& name, const std::string& contents) {
    const std::filesystem::path p = dir_ / name;
    std::ofstream f(p, std::ios::binary);
    f << contents;
    return p.string();
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  Config cfg_;
  std::ostringstream out_;
  std::optional<int> exitStatus_;
  std::vector<std::string> environment_;
  int environmentReads_ = 0;
  std::filesystem::path dir_;
};

}  // namespace qz::config::testing
