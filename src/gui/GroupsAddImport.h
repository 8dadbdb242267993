#pragma once

// Reading group entries from a text file of addresses, one a line: a MAC
// address, an IPv4 or IPv6 range ("A - B"), a network ("A/prefix"), a single
// address or a host name. No Qt here.

#include <memory>
#include <string_view>
#include <vector>

#include "common/Groups.h"

namespace qb {

struct TGroupTextImport {
    std::vector<std::unique_ptr<TGroupAddrItem>> items;
    // Lines that are none of the above; empty lines are not counted.
    int skipped = 0;
};

TGroupTextImport ParseGroupText(std::string_view text);

}  // namespace qb
