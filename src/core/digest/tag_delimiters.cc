/*
 * Checks the option text before the shared delimiter pair is replaced, returning bad input as an
 * error value.
 */
#include "core/digest/tag_delimiters.h"

#include <string>
#include <string_view>

#include "core/digest/digest.h"

namespace qz::digest {

Result<void> SetTagDelimiters(std::string_view value) {
  if (value.size() < 2) {
    return Fail("invalid tag-delimiters \"" + std::string(value) +
                "\": need two bytes, a name/value separator and a tag separator");
  }
  // The size check keeps both indexes in range; ":;x" stores ':' and ';'.
  internal::StoreTagDelimiters(value[0], value[1]);
  return {};
}

}  // namespace qz::digest
