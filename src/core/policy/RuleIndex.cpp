/*
 * Builds and queries an index of rule positions, split into parts keyed by adapter and direction
 * class. Build files each rule into one part per direction class it takes, under a table of single
 * addresses, a list of ranges or an always-checked list. It then sorts each part's ranges and
 * records their running maximum, swaps the new parts in and records the list's count. FirstMatch
 * calls Gather, which finds the frame's own adapter part and the adapter-0 part. Gather collects
 * their address hits into hits_, sorted and without duplicates, and leaves the parts in
 * parts_found_ for merging with their always lists.
 */
#include "core/policy/RuleIndex.h"

#include "core/policy/Rule.h"

namespace qb {

namespace {

// How a rule is filed: anNone puts it in the part's always list.
enum class TAnchor : uint8_t { anNone, anSingle, anRange };

TAnchor AnchorOf(const TRuleAddr& addr) {
    // An inverted address takes frames that lack it, so it cannot narrow the candidates by
    // address.
    if (addr.Inverted()) return TAnchor::anNone;
    switch (addr.AddrType()) {
        case TRuleAddrType::atSingleIPv4:
        case TRuleAddrType::atSingleIPv6:
            return TAnchor::anSingle;
        case TRuleAddrType::atRangeIPv4:
        case TRuleAddrType::atRangeIPv6:
            return TAnchor::anRange;
        default:
            return TAnchor::anNone;
    }
}

}  // namespace

// Class 2 holds any direction other than received or sent; only rdAny rules are filed there.
uint32_t TRuleIndex::DirectionClass(uint32_t frame_direction) {
    if (frame_direction == kFrameReceived) return 0;
    if (frame_direction == kFrameSent) return 1;
    return 2;
}

// Both Build's keys and Gather's lookups go through this, so a single IPv4 address hashes to the
// same key on both sides.
TIPAddr TRuleIndex::Normal(const TIPAddr& ip) { return ip.IsIPv4() ? TIPAddr(ip.V4Addr()) : ip; }

void TRuleIndex::Clear() {
    parts_.clear();
    // -1 equals no list count, so Covers fails and frames walk the list until the next Build.
    count_ = -1;
}

void TRuleIndex::Build(const TCoreRuleList& list) {
    // Filled locally and swapped in at the end, so parts_ keeps the previous index while this one
    // is built.
    std::unordered_map<uint64_t, TPart> parts;
    const int count = list.Count();
    for (int position = 0; position < count; ++position) {
        const TCoreRuleItem& rule = *list.Items(position);
        // Forward, the source address holds the frame's source; reversed (a
        // rule of either direction) its destination. Either way a rule that
        // names an address takes only frames that carry it at one end.
        // A single address narrows more than a range.
        const TRuleAddr* anchor = nullptr;
        TAnchor kind = TAnchor::anNone;
        // Kind is the outer loop, so any single address beats any range, and within a kind the
        // source beats the destination. Example: a range source with a single destination is filed
        // under the destination.
        for (const TAnchor wanted : {TAnchor::anSingle, TAnchor::anRange}) {
            for (const TRuleAddr* addr : {&rule.SrcAddr(), &rule.DstAddr()}) {
                if (anchor == nullptr && AnchorOf(*addr) == wanted) {
                    anchor = addr;
                    kind = wanted;
                }
            }
        }
        // At most three classes: rdAny rules go into all of them, so a frame of any direction
        // class finds them.
        uint32_t classes[3];
        int class_count = 0;
        switch (rule.Direction()) {
            case TRuleDirection::rdIn:
                classes[class_count++] = 0;
                break;
            case TRuleDirection::rdOut:
                classes[class_count++] = 1;
                break;
            case TRuleDirection::rdAny:
                classes[class_count++] = 0;
                classes[class_count++] = 1;
                classes[class_count++] = 2;
                break;
        }
        for (int c = 0; c < class_count; ++c) {
            // PartKey keeps the class in the low two bits, so the three classes of one adapter
            // never share a key.
            TPart& part = parts[PartKey(rule.AdapterID(), classes[c])];
            switch (kind) {
                case TAnchor::anSingle:
                    part.singles[Normal(anchor->Addr())].push_back(position);
                    break;
                case TAnchor::anRange:
                    part.ranges.push_back({anchor->Addr(), anchor->AddrLast(), position});
                    break;
                case TAnchor::anNone:
                    // Positions are pushed in rising order, so every always list and singles
                    // vector stays ascending.
                    part.always.push_back(position);
                    break;
            }
        }
    }
    for (auto& [key, part] : parts) {
        std::stable_sort(part.ranges.begin(), part.ranges.end(),
                         [](const TRange& a, const TRange& b) { return a.first < b.first; });
        part.max_last.reserve(part.ranges.size());
        for (const TRange& range : part.ranges) {
            // Example: ranges [1-10], [3-5], [4-20] give max_last 10, 10, 20.
            part.max_last.push_back(
                part.max_last.empty() ? range.last : std::max(part.max_last.back(), range.last));
        }
    }
    parts_.swap(parts);
    // Covers compares this count with the list's, so positions from an older list are not used.
    count_ = count;
}

void TRuleIndex::CollectRanges(const TPart& part, const TIPAddr& ip, std::vector<int32_t>& out) {
    // The ranges that start at or before ip; going back from the last of
    // them, none before the point where the running maximum falls below ip
    // reaches it.
    auto it = std::upper_bound(part.ranges.begin(), part.ranges.end(), ip,
                               [](const TIPAddr& a, const TRange& r) { return a < r.first; });
    // Example with the ranges above and ip 12: upper_bound leaves k at 3, range [4-20] is taken,
    // then max_last[1] is 10 < 12 and the walk stops. For ip 4 all three ranges are taken.
    for (auto k = static_cast<size_t>(it - part.ranges.begin()); k > 0; --k) {
        if (part.max_last[k - 1] < ip) break;
        if (!(part.ranges[k - 1].last < ip)) out.push_back(part.ranges[k - 1].position);
    }
}

void TRuleIndex::CollectHits(const TPart& part, const TIPAddr& src, const TIPAddr& dst) {
    if (!part.singles.empty()) {
        if (const auto it = part.singles.find(src); it != part.singles.end()) {
            hits_.insert(hits_.end(), it->second.begin(), it->second.end());
        }
        // Skipped when both ends are equal, as the same lookup would add the same positions again.
        if (!(dst == src)) {
            if (const auto it = part.singles.find(dst); it != part.singles.end()) {
                hits_.insert(hits_.end(), it->second.begin(), it->second.end());
            }
        }
    }
    if (!part.ranges.empty()) {
        CollectRanges(part, src, hits_);
        if (!(dst == src)) CollectRanges(part, dst, hits_);
    }
}

void TRuleIndex::Gather(const TFrameInfo& frame) {
    hits_.clear();
    // Reset so FirstMatch merges only the always lists of this frame's parts.
    parts_found_[0] = parts_found_[1] = nullptr;
    const uint32_t direction = DirectionClass(frame.direction);
    const TIPAddr src = Normal(frame.src_ip_addr);
    const TIPAddr dst = Normal(frame.dst_ip_addr);
    int found = 0;
    auto gather_part = [&](uint32_t adapter) {
        const auto it = parts_.find(PartKey(adapter, direction));
        if (it == parts_.end()) return;
        parts_found_[found++] = &it->second;
        CollectHits(it->second, src, dst);
    };
    gather_part(frame.adapter_id);
    // Adapter-0 rules apply to every adapter; a frame of adapter 0 already looked that part up.
    if (frame.adapter_id != 0) gather_part(0);
    // A range rule can be hit by both the source and the destination. The two parts' hits also
    // arrive unordered, so they are sorted and made unique for FirstMatch's merge.
    if (hits_.size() > 1) {
        std::sort(hits_.begin(), hits_.end());
        hits_.erase(std::unique(hits_.begin(), hits_.end()), hits_.end());
    }
}

std::vector<int32_t> TRuleIndex::Candidates(const TFrameInfo& frame) {
    std::vector<int32_t> out;
    // Returning false makes FirstMatch go on, so every candidate is collected.
    FirstMatch(frame, [&out](int position) {
        out.push_back(position);
        return false;
    });
    return out;
}

}  // namespace qb
