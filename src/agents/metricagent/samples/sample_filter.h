#pragma once

// The privacy filter that every query sample passes before it leaves the host: it removes the
// query text, or reduces it to the comments written in it, as the agent's options demand.
//
// FilterSample is a pure function of the sample and the options; calls from several tasks are
// safe as long as each filters its own sample. The options are read only.

#include <cstdint>
#include <map>
#include <memory>

#include "api_client/records/queries.h"

namespace re2 {
class RE2;
}

namespace qz::metricagent::samples {

// The privacy options, as start-up derives them from "disable-sampling-text",
// "sample-text-whitelist" and "query-comment-pattern".
struct PrivacyOptions {
  bool DisableSamplingText = false;
  // Query identifiers whose text may be sent although DisableSamplingText is set.
  std::map<uint64_t, bool> SampleTextWhitelist{};
  // Texts are reduced to their comments (a comment pattern is set).
  bool SampleOnlyComments = false;
  // Which part of the comments is kept; null keeps them all ("*").
  std::shared_ptr<const re2::RE2> CommentPattern{};
};

// The text that marks a sample whose text was withheld at the source.
inline constexpr std::string_view kSecretQueryText = "/**/";

// FilterSample applies the options to the sample in place:
//  - without SampleOnlyComments, the text is removed when DisableSamplingText is set and the
//    query is not whitelisted;
//  - an empty text and the marker "/**/" are removed;
//  - with SampleOnlyComments, every remaining text is replaced by its comments, or by the
//    leftmost match of CommentPattern in them (framed as a comment), or removed when there is
//    nothing to keep. The whitelist does not lift this: in comment-only mode full text never
//    leaves.
// Removing a text leaves no text at all; whenever the text is removed or reduced, Truncated
// becomes false. Nothing else in the sample changes.
void FilterSample(api_client::QuerySample& sample, const PrivacyOptions& options);

}  // namespace qz::metricagent::samples
