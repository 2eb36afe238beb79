// libFuzzer entry: random bytes as a sniffer's stream, decoded sample by sample and passed
// through the privacy filter, as the relay does.
//
// Input layout: one mode byte (0: no privacy options; 1: text disabled, query 1 whitelisted;
// 2: comments only, all of them; 3: comments only, a pattern), then the stream.

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agents/metricagent/samples/sample_filter.h"
#include "agents/metricagent/samples/sample_stream.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

qz::metricagent::samples::PrivacyOptions options(std::uint8_t mode) {
  qz::metricagent::samples::PrivacyOptions o;
  switch (mode % 4) {
    case 1:
      o.DisableSamplingText = true;
      o.SampleTextWhitelist = {{1, true}};
      break;
    case 2:
      o.DisableSamplingText = true;
      o.SampleOnlyComments = true;
      break;
    case 3: {
      static const auto pattern = std::make_shared<re2::RE2>(R"(app=\w+)");
      o.DisableSamplingText = true;
      o.SampleOnlyComments = true;
      o.CommentPattern = pattern;
      break;
    }
    default:
      break;
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const qz::metricagent::samples::PrivacyOptions privacy = options(data[0]);
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t pos = 0;
  // Small reads, so that messages cross read boundaries.
  qz::metricagent::samples::SampleStreamReader reader(
      [&](std::span<char> buf) -> qz::Result<size_t> {
        const size_t n = std::min({buf.size(), stream.size() - pos, size_t{97}});
        std::copy_n(stream.data() + pos, n, buf.data());
        pos += n;
        return n;
      });
  qz::api_client::QuerySample s;
  while (reader.Next(&s)) {
    const std::optional<std::string> before = s.Text;
    qz::metricagent::samples::FilterSample(s, privacy);
    check(!s.Text || !s.Text->empty());
    check(!s.Text || *s.Text != "/**/");
    if (privacy.SampleOnlyComments && s.Text) {
      // Only comments leave in comment-only mode.
      check(s.Text->starts_with("/*") && s.Text->ends_with("*/"));
      check(!s.Truncated);
    }
    if (privacy.DisableSamplingText && !privacy.SampleOnlyComments && s.Query != 1) {
      check(!s.Text);
    }
    if (s.Truncated) {
      check(s.Text == before);
    }
  }
  return 0;
}
