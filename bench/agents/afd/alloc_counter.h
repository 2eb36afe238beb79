#pragma once

// Counts every heap allocation of the benchmark process (the global operator new is replaced
// in alloc_counter.cc), so that a benchmark can report how many its measured loop made.

#include <cstdint>

int64_t AllocationCount();
