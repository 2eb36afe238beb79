#pragma once

// Invariant checks for fuzz targets: a broken invariant aborts, which libFuzzer reports as a
// crash together with the input that caused it.

#include <cstdio>
#include <cstdlib>

namespace qz::testing {

inline void FuzzCheck(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace qz::testing
