#pragma once

// The rule index: for a decoded frame, the positions of the rules that can
// take it, in list order, so that a frame no cached flow answers tests a
// handful of rules instead of the whole list.
//
// The rules are split by adapter (0: every adapter) and by the frame
// directions they take (received, sent, other). Within a part, a rule that
// names one address (source or destination, not inverted) can only take a
// frame that carries that address at one end: single addresses sit in a hash
// table, ranges in a list sorted by their first address with the running
// maximum of their last, and every other rule (any address, inverted
// addresses, local host, hardware addresses, groups, domain names) in an
// ordered list that is always checked. The candidates of the frame's parts
// are merged by position; the matcher still tests each with every condition,
// so the first candidate that takes the frame is the rule a walk of the whole
// list would find. Frames without an IP header are not indexed: their rules'
// addresses do not count, so they walk the list.
//
// Built from the whole list after every change, then swapped in; its
// positions are those of the list it was built from.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/base/Types.h"
#include "core/engine/Frame.h"
#include "lib/IPUtil.h"

namespace qb {

class TCoreRuleList;

class TRuleIndex {
public:
    // Indexes the list's rules at their current positions.
    void Build(const TCoreRuleList& list) REQUIRES(list);
    void Clear();

    // Whether the index answers for the frame of a list of `count` rules.
    bool Covers(const TFrameInfo& frame, int count) const {
        return frame.HasIP() && count == count_;
    }

    // Calls try_rule(position) for every candidate of the frame in ascending
    // position until it returns true; returns that position, or -1.
    template <class F>
    int FirstMatch(const TFrameInfo& frame, F&& try_rule);

    // Positions of the frame's candidates, ascending (tests, benchmarks).
    std::vector<int32_t> Candidates(const TFrameInfo& frame);

private:
    struct TRange {
        TIPAddr first;
        TIPAddr last;
        int32_t position;
    };
    struct TPart {
        std::unordered_map<TIPAddr, std::vector<int32_t>> singles;
        std::vector<TRange> ranges;     // by first address
        std::vector<TIPAddr> max_last;  // the greatest last address of ranges[0..i]
        std::vector<int32_t> always;    // ascending
    };

    static uint64_t PartKey(uint32_t adapter_id, uint32_t direction_class) {
        return (uint64_t{adapter_id} << 2) | direction_class;
    }
    static uint32_t DirectionClass(uint32_t frame_direction);
    // Equal addresses give equal bytes (an IPv4 address compares by its first
    // four bytes only).
    static TIPAddr Normal(const TIPAddr& ip);
    // The addressed candidates of the part for the frame, into hits_.
    void CollectHits(const TPart& part, const TIPAddr& src, const TIPAddr& dst);
    static void CollectRanges(const TPart& part, const TIPAddr& ip, std::vector<int32_t>& out);
    // The frame's parts (at most two) into parts_found_; hits_ sorted, unique.
    void Gather(const TFrameInfo& frame);

    std::unordered_map<uint64_t, TPart> parts_;
    int count_ = -1;
    // Scratch of the current query (the matcher runs under the list lock).
    std::vector<int32_t> hits_;
    const TPart* parts_found_[2] = {nullptr, nullptr};
};

template <class F>
int TRuleIndex::FirstMatch(const TFrameInfo& frame, F&& try_rule) {
    Gather(frame);
    static const std::vector<int32_t> kNone;
    const std::vector<int32_t>& a = parts_found_[0] ? parts_found_[0]->always : kNone;
    const std::vector<int32_t>& b = parts_found_[1] ? parts_found_[1]->always : kNone;
    size_t h = 0, i = 0, j = 0;
    constexpr int32_t kEnd = INT32_MAX;
    for (;;) {
        const int32_t next_h = h < hits_.size() ? hits_[h] : kEnd;
        const int32_t next_a = i < a.size() ? a[i] : kEnd;
        const int32_t next_b = j < b.size() ? b[j] : kEnd;
        const int32_t next = std::min(next_h, std::min(next_a, next_b));
        if (next == kEnd) return -1;
        // A position sits in one list only: the parts hold other rules.
        if (next == next_h) {
            ++h;
        } else if (next == next_a) {
            ++i;
        } else {
            ++j;
        }
        if (try_rule(static_cast<int>(next))) return next;
    }
}

}  // namespace qb
