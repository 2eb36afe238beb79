/*
 * Formats a band's two bounds as fixed-point text, in stored order and without validating them.
 */
#include "afd/model/interval/interval.h"

#include "core/gofmt/number.h"

namespace qz::afd::model::interval {

std::string Interval::String() const {
  return "(" + gofmt::FormatFixed(lower_, 6) + ", " + gofmt::FormatFixed(upper_, 6) + ")";
}

}  // namespace qz::afd::model::interval
