#pragma once

#include <cstddef>
#include <cstdint>

namespace qb {

// Fixed 32-bit non-cryptographic hash over raw bytes. Its values are stored
// (adapter IDs) and sent to consoles, so the function must never change: every
// run, build and version gives the same value for the same bytes.
uint32_t HashBytes(const void* data, size_t n);

}  // namespace qb
