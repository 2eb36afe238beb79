#pragma once

// Random identifiers for events and fault files.
//
// Rand is safe to call from any task at the same time; it keeps no state.

#include <cstddef>
#include <string>

namespace qz::uuid {

// Rand reads `bytes` bytes from the kernel's cryptographically secure random source and
// returns them as lower-case hexadecimal, two characters a byte: 32 characters by default.
// The text has no hyphens and no version bits. The source is not expected to fail once the
// system has booted; should it fail anyway, the bytes it did not deliver stay zero rather
// than the caller getting an error.
std::string Rand(std::size_t bytes = 16);

}  // namespace qz::uuid
