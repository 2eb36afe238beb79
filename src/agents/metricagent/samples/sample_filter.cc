#include "agents/metricagent/samples/sample_filter.h"

#include <re2/re2.h>

#include <span>
#include <string>

#include "core/digest/digest.h"

namespace qz::metricagent::samples {
namespace {

void removeText(api_client::QuerySample& s) {
  s.Text.reset();
  s.Truncated = false;
}

bool whitelisted(const PrivacyOptions& o, uint64_t query) {
  const auto it = o.SampleTextWhitelist.find(query);
  return it != o.SampleTextWhitelist.end() && it->second;
}

// The comments of the text, or the part of them the pattern picks; empty when nothing is to
// be kept. The digest runs in place, so it gets its own copy of the text.
std::string commentsOf(std::string text, const re2::RE2* pattern) {
  const digest::DigestResult d = digest::Digest(std::span<char>(text.data(), text.size()),
                                                digest::SqlDigestFlags::kCollectComments);
  if (!d.comments || d.comments->empty()) {
    return {};
  }
  if (pattern == nullptr) {
    return *d.comments;
  }
  re2::StringPiece match;
  if (!pattern->Match(*d.comments, 0, d.comments->size(), re2::RE2::UNANCHORED, &match, 1) ||
      match.empty()) {
    return {};
  }
  std::string out(match.data(), match.size());
  if (!out.starts_with("/*")) {
    out.insert(0, "/* ");
  }
  if (!out.ends_with("*/")) {
    out.append(" */");
  }
  return out;
}

}  // namespace

void FilterSample(api_client::QuerySample& sample, const PrivacyOptions& options) {
  // In comment-only mode the text is reduced below whatever the whitelist says, so the
  // disable switch (which start-up turns on along with the pattern) does not remove it here.
  if (!options.SampleOnlyComments && options.DisableSamplingText &&
      !whitelisted(options, sample.Query)) {
    removeText(sample);
    return;
  }
  if (!sample.Text || sample.Text->empty() || *sample.Text == kSecretQueryText) {
    removeText(sample);
    return;
  }
  if (!options.SampleOnlyComments) {
    return;
  }
  std::string comments = commentsOf(std::move(*sample.Text), options.CommentPattern.get());
  sample.Truncated = false;
  if (comments.empty()) {
    sample.Text.reset();
  } else {
    sample.Text = std::move(comments);
  }
}

}  // namespace qz::metricagent::samples
