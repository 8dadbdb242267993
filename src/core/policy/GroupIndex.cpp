#include "core/policy/GroupIndex.h"

#include <cstring>
#include <optional>
#include <queue>
#include <utility>

namespace qb {

namespace {

// The address right after `a` in the order of TIPAddr: the next number of
// its version; after 255.255.255.255 comes ::. Nothing after the last IPv6
// address.
std::optional<TIPAddr> Successor(const TIPAddr& a) {
    if (a.IsIPv4()) {
        uint32_t value = a.V4Addr();
        uint8_t bytes[4];
        std::memcpy(bytes, &value, 4);
        for (int i = 3; i >= 0; --i) {
            if (++bytes[i] != 0) {
                std::memcpy(&value, bytes, 4);
                return TIPAddr(value);
            }
        }
        return TIPAddr(TIn6_addr{});
    }
    TIn6_addr next = a.V6Addr();
    for (int i = 15; i >= 0; --i) {
        if (++next.bytes[static_cast<size_t>(i)] != 0) return TIPAddr(next);
    }
    return std::nullopt;
}

struct TRange {
    TIPAddr low;
    TIPAddr high;
    int32_t position;
};

}  // namespace

void TGroupAddrIndex::Build(const TGroupAddrList& entries) {
    any_ = kNone;
    ips_.clear();
    hws_.clear();
    segments_.clear();
    tested_.clear();
    std::vector<TRange> ranges;
    for (int32_t i = 0; i < entries.Count(); ++i) {
        const TGroupAddrItem& entry = *entries.Items(i);
        const TRuleAddrType type = entry.AddrType();
        if (type == TRuleAddrType::atAny) {
            // Matches whatever Inverted says.
            any_ = std::min(any_, i);
        } else if (entry.Inverted()) {
            tested_.push_back(i);
        } else if (type == TRuleAddrType::atSingleIPv4 || type == TRuleAddrType::atSingleIPv6) {
            ips_.emplace(entry.Addr(), i);  // an earlier duplicate keeps its place
        } else if (type == TRuleAddrType::atSingleHW) {
            hws_.emplace(entry.HWAddr(), i);
        } else if (type == TRuleAddrType::atRangeIPv4 || type == TRuleAddrType::atRangeIPv6) {
            // Ends of two versions, or the wrong way round, hold no address.
            if (entry.Addr().Ver() == entry.AddrLast().Ver() && entry.Addr() <= entry.AddrLast()) {
                ranges.push_back({entry.Addr(), entry.AddrLast(), i});
            }
        } else {
            tested_.push_back(i);
        }
    }
    if (ranges.empty()) return;

    // Every address where the set of covering ranges may change: a range's
    // first address and the one after its last.
    std::vector<TIPAddr> starts;
    starts.reserve(ranges.size() * 2);
    for (const TRange& r : ranges) {
        starts.push_back(r.low);
        if (const std::optional<TIPAddr> next = Successor(r.high)) starts.push_back(*next);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::sort(ranges.begin(), ranges.end(),
              [](const TRange& a, const TRange& b) { return a.low < b.low; });

    // Sweep: the ranges begun so far, first position on top; those that
    // ended before the current start leave the top when they reach it.
    const auto later = [](const TRange* a, const TRange* b) { return a->position > b->position; };
    std::priority_queue<const TRange*, std::vector<const TRange*>, decltype(later)> open(later);
    size_t next_range = 0;
    for (const TIPAddr& start : starts) {
        while (next_range < ranges.size() && ranges[next_range].low <= start) {
            open.push(&ranges[next_range++]);
        }
        while (!open.empty() && open.top()->high < start) open.pop();
        const int32_t position = open.empty() ? kNone : open.top()->position;
        const int32_t before = segments_.empty() ? kNone : segments_.back().position;
        if (position != before) segments_.push_back({start, position});
    }
    segments_.shrink_to_fit();
}

}  // namespace qb
