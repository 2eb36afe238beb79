#pragma once

// Reply values of the Redis protocol and the conversions the collectors use. Plain values.

#include <string>
#include <vector>

#include "core/error/error.h"

namespace qz::redis {

// One reply of the server. Server error replies are not values: commands return them as an
// Error of kind kServerReply whose text is the server's message.
struct Reply {
  enum class Type { kString, kStatus, kInteger, kNil, kArray, kOther };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus, and the text form of kOther (doubles, big numbers)
  long long integer = 0;
  std::vector<Reply> elements;  // kArray
};

// Reply to text: bulk strings and status texts become text; anything else is an error.
// An incoming error passes through unchanged.
Result<std::string> String(const Result<Reply>& reply);
// Reply to a list of texts: the elements must be bulk strings (a null element becomes an
// empty text); anything else is an error. An incoming error passes through unchanged.
Result<std::vector<std::string>> Strings(const Result<Reply>& reply);

}  // namespace qz::redis
