#pragma once

// An address group's lookup tables: which of its entries comes first in
// list order among those that match an IP and a hardware address, without
// testing the entries one by one. Plain single addresses sit in hash tables
// and plain ranges become sorted segments that carry the first position
// covering them. The entries those tables cannot answer for (inverted
// entries, local host, domain names, other groups) are tested in list order
// by the caller, and only those before the best position the tables found.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "common/Groups.h"
#include "lib/IPUtil.h"

namespace qb {

class TGroupAddrIndex {
public:
    // Replaces the tables with the entries' (copied: the index keeps no
    // pointers into the list).
    void Build(const TGroupAddrList& entries);

    // Position of the first entry that matches (ip, hw), -1 when none does.
    // `test(position)` decides an entry the tables cannot answer for, with
    // the entry's own Inverted applied; it is called in list order and never
    // for an entry after a match the tables found.
    template <class TTest>
    int32_t Find(const TIPAddr& ip, const THWAddr& hw, TTest&& test) const {
        int32_t best = any_;
        if (!ips_.empty()) {
            const auto found = ips_.find(ip);
            if (found != ips_.end()) best = std::min(best, found->second);
        }
        if (!hws_.empty()) {
            const auto found = hws_.find(hw);
            if (found != hws_.end()) best = std::min(best, found->second);
        }
        if (!segments_.empty()) {
            const auto after =
                std::upper_bound(segments_.begin(), segments_.end(), ip,
                                 [](const TIPAddr& a, const TSegment& s) { return a < s.start; });
            if (after != segments_.begin()) best = std::min(best, std::prev(after)->position);
        }
        for (const int32_t position : tested_) {
            if (position >= best) break;
            if (test(position)) return position;
        }
        return best == kNone ? -1 : best;
    }

private:
    static constexpr int32_t kNone = std::numeric_limits<int32_t>::max();

    // From `start` up to the next segment's start the first range covering
    // the addresses is at `position` (kNone: no range covers them). IPv4
    // addresses sort before IPv6 ones, so one sorted list holds both.
    struct TSegment {
        TIPAddr start;
        int32_t position = kNone;
    };

    int32_t any_ = kNone;                       // the first atAny entry
    std::unordered_map<TIPAddr, int32_t> ips_;  // address -> first position
    std::unordered_map<THWAddr, int32_t> hws_;
    std::vector<TSegment> segments_;
    std::vector<int32_t> tested_;  // ascending
};

}  // namespace qb
