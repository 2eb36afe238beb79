#pragma once

namespace qz::redis_metrics {

// One line written by the build: build time, compiler, platform, and the 40-character source
// revision as its last word.
const char* BuildDescription();

}  // namespace qz::redis_metrics
