/*
 * Runs FilterSample over a table of cases, each pairing a set of options with one sample, and
 * compares the whole result with the sample expected. Small helpers build the options: nothing
 * set, text disabled with a whitelist of query ids, or comment-only mode. The expected sample is a
 * copy of the input with just Text and Truncated replaced, so a filter that changed Database or
 * SampleError would fail as well.
 */
#include "agents/metricagent/samples/sample_filter.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace qz::metricagent::samples {
namespace {

using api_client::QuerySample;

PrivacyOptions plain() { return {}; }

// An id missing from the whitelist counts as not listed: with {{2, true}}, query 1 loses its text.
PrivacyOptions disabled(std::map<uint64_t, bool> whitelist = {}) {
  return PrivacyOptions{.DisableSamplingText = true, .SampleTextWhitelist = std::move(whitelist)};
}

// Comment-only mode as start-up sets it: the disable switch comes with it.
PrivacyOptions comments(const std::string& pattern, std::map<uint64_t, bool> whitelist = {}) {
  PrivacyOptions o{.DisableSamplingText = true,
                   .SampleTextWhitelist = std::move(whitelist),
                   .SampleOnlyComments = true};
  // "*" leaves CommentPattern null, which keeps all comments. It cannot be compiled as a pattern,
  // because a regular expression may not start with a repetition.
  if (pattern != "*") {
    o.CommentPattern = std::make_shared<re2::RE2>(pattern);
  }
  return o;
}

TEST(FilterSampleTest, RemovesOrReducesTheTextAsTheOptionsDemand) {
  struct Case {
    std::string name;
    PrivacyOptions options;
    uint64_t query;
    std::optional<std::string> text;
    std::optional<std::string> want;  // nullopt: no text leaves
  };
  const std::string tagged = "GET user:1 /* app=web env=prod */";
  const Case cases[] = {
      {"no options keep the text", plain(), 1, tagged, tagged},
      {"the marker is never sent", plain(), 1, "/**/", std::nullopt},
      {"the marker in comment mode", comments("*"), 1, "/**/", std::nullopt},
      {"the marker whitelisted", disabled({{1, true}}), 1, "/**/", std::nullopt},
      {"an empty text is removed", plain(), 1, "", std::nullopt},
      {"no text stays none", plain(), 1, std::nullopt, std::nullopt},
      {"disabled, not listed", disabled({{2, true}}), 1, tagged, std::nullopt},
      {"disabled, listed", disabled({{1, true}}), 1, tagged, tagged},
      {"star keeps all comments", comments("*"), 1, "GET k /* app=x */", "/*  app=x */"},
      {"star without comments", comments("*"), 1, "GET k", std::nullopt},
      {"an empty comment is no comment", comments("*"), 1, "GET k /**/ x", std::nullopt},
      {"several comments are joined", comments("*"), 1, "SELECT /* a */ 1 /* b */", "/*  a  b */"},
      {"a pattern's match is framed", comments(R"(app=\w+)"), 1, "GET k /* app=x */",
       "/* app=x */"},
      {"the leftmost match is taken", comments(R"(\w+=\w+)"), 1, tagged, "/* app=web */"},
      {"a pattern without a match", comments("trace=\\w+"), 1, tagged, std::nullopt},
      {"an empty match keeps nothing", comments("z*"), 1, tagged, std::nullopt},
      {"a match that is a whole comment stays as it is", comments(R"(/\*.*\*/)"), 1,
       "GET k /* app=x */", "/*  app=x */"},
      {"a match that only opens a comment is closed", comments(R"(/\* +app)"), 1,
       "GET k /* app=x */", "/*  app */"},
      {"the whitelist does not lift the reduction", comments("*", {{1, true}}), 1,
       "GET k /* app=x */", "/*  app=x */"},
      {"comment mode does not drop unlisted queries", comments("*", {{2, true}}), 1,
       "GET k /* app=x */", "/*  app=x */"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuerySample s;
    s.Query = c.query;
    s.Text = c.text;
    // Starts out true in all cases, so that clearing the flag can be told from leaving it alone.
    s.Truncated = true;
    s.Database = "0";
    s.SampleError = "e";
    QuerySample want = s;
    want.Text = c.want;
    // The text is untouched only when it goes out whole; every other outcome clears the flag.
    want.Truncated = c.want == c.text && c.text && !c.text->empty() && *c.text != "/**/";
    FilterSample(s, c.options);
    EXPECT_EQ(s, want);
  }
}

}  // namespace
}  // namespace qz::metricagent::samples
