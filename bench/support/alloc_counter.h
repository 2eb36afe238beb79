#pragma once

// Counts every heap allocation of the benchmark process (the global operator new is replaced
// in alloc_counter.cc), so that a benchmark can report how many its measured loop made. A
// benchmark that links this library counts every allocation of its process.

#include <cstdint>

namespace qz::bench {

int64_t AllocationCount();

}  // namespace qz::bench
