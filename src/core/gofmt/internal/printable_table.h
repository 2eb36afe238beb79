#pragma once

// The table behind IsPrint: sorted, disjoint, inclusive ranges of the printable code points
// above U+007F. It is generated; see gen_printable_table.py.

#include <cstddef>

namespace qz::gofmt::internal {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

extern const CodeRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

}  // namespace qz::gofmt::internal
