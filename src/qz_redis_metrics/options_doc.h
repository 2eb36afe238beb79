#pragma once

#include <string>

namespace qz::redis_metrics {

// OptionsMarkdown renders the options the usage screen shows as a Markdown table (option,
// default, description), in name order, straight from the option registry. The first call of
// it or of OptionsMan registers the options, so it must run in a process that has not
// registered them otherwise.
std::string OptionsMarkdown();

// OptionsMan renders the same options, in the same order and with the same defaults and
// descriptions, as the roff body of a manual page's OPTIONS section: one tagged paragraph per
// option.
std::string OptionsMan();

}  // namespace qz::redis_metrics
