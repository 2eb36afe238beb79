#pragma once

#include <string>

namespace qz::redis_metrics {

// OptionsMarkdown renders the options the usage screen shows as a Markdown table (option,
// default, description), in name order, straight from the option registry. It registers the
// options itself, so it must run in a process that has not registered them yet.
std::string OptionsMarkdown();

}  // namespace qz::redis_metrics
