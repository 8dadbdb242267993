#pragma once

// The system's connection table, through its netlink interface: the marks
// the nfqueue driver gives connections it hands back to the system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qb {

// Clears the `mask` bits of the mark of every connection (IPv4 and IPv6)
// that has any of them set, at most `limit` connections. The number of
// connections cleared, or nullopt with the reason in `error` when the table
// cannot be read. A connection that ends meanwhile is no error.
std::optional<size_t> ClearConnectionMarks(uint32_t mask, std::string* error,
                                           size_t limit = 1000000);

// The number of connections whose mark has any of the `mask` bits set.
std::optional<size_t> CountConnectionMarks(uint32_t mask, std::string* error);

}  // namespace qb
