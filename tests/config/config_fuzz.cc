// libFuzzer entry for the configuration sources: the command-line grammar, the environment
// variables and the JSON configuration files with their number rule, over options of every
// type. Whatever the input, parsing returns a value or an error; and every option that ends up
// set reads back its own text form unchanged, since that text is what the agent reports and
// what the service hands back to it.
//
// Input layout: one mode byte (0: JSON file contents, 1: command-line arguments, 2: environment
// entries), then the text; arguments and entries are separated by NUL bytes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "support/fuzz_check.h"

namespace {

using namespace std::chrono_literals;
using qz::testing::FuzzCheck;

std::vector<std::string> splitNul(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const int mode = data[0] % 3;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The file option would let the input name any file of the machine running the fuzzer.
  if (text.find("config-file") != std::string_view::npos) {
    return 0;
  }

  std::ostringstream out;
  qz::config::Config cfg;
  cfg.Name = "qz-redis-metrics";
  cfg.Version = "1.7.199";
  cfg.EnvPrefix = "QZ";
  cfg.SetOutput(out);
  cfg.SetExit([](int) {});
  std::vector<std::string> environment;
  if (mode == 2) {
    environment = splitNul(text);
  }
  cfg.SetEnvironment([&environment] { return environment; });

  bool flag = false;
  int64_t level = 4;
  uint64_t host = 0;
  double rate = 1;
  std::string token;
  std::chrono::nanoseconds timeout = 5s;
  cfg.BoolVar(flag, "fetch-config", true, "fetch");
  cfg.Int64Var(level, "log-level", 4, "level");
  cfg.Uint64Var(host, "host-id", 0, "host");
  cfg.Float64Var(rate, "robust-rate", 1, "rate");
  cfg.StringVar(token, "api-token", "", "token");
  cfg.DurationVar(timeout, "robust-timeout", 5s, "timeout");

  qz::Result<void> result;
  if (mode == 0) {
    result = cfg.readJsonBuffer(text);
  } else if (mode == 1) {
    result = cfg.Parse(splitNul(text));
  } else {
    result = cfg.Parse(std::vector<std::string>{});
  }
  if (!result) {
    FuzzCheck(!result.error().Message().empty(), "an error says what went wrong");
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> set;
  cfg.Visit([&set](const qz::config::Flag& f) { set.emplace_back(f.Name(), f.String()); });
  for (const auto& [name, text] : set) {
    FuzzCheck(cfg.Set(name, text).has_value(), "an option takes its own text form");
    FuzzCheck(cfg.Lookup(name)->String() == text, "the text form reads back unchanged");
  }
  return 0;
}
