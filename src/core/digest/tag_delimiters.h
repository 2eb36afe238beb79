#pragma once

// Setting the tag delimiters of the query digest from the option "tag-delimiters".

#include <string_view>

#include "core/error/error.h"

namespace qz::digest {

// SetTagDelimiters sets TagDelimiters (core/digest/digest.h) from the value of the option
// "tag-delimiters": its first byte separates a tag's name from its value, its second byte ends
// a value, further bytes are ignored. A value shorter than two bytes is rejected and changes
// nothing. Safe to call from any task, though it is meant for start-up.
Result<void> SetTagDelimiters(std::string_view value);

}  // namespace qz::digest
