#pragma once

// Usage of the list's streams: booking the bytes they counted to HOUR_USAGE
// and DAY_USAGE, the live usage the console shows, and every rule's figures
// for the metrics endpoint. Nothing here is kept between calls: it reads and
// takes the streams' counters.
//
// Locking: every call takes the list lock itself, in turns (core/policy/
// RuleTurns.h), and writes to the database without it, so that the packet
// path never waits for a flush.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "core/policy/RuleItem.h"
#include "core/policy/Stream.h"

namespace qb {

class TCoreRuleList;

// One rule's figures for the metrics endpoint, copied out of the list.
struct TRuleMetrics {
    uint32_t id = 0;
    std::string name;
    TRuleTraffic traffic;
    uint64_t streams = 0;
    uint64_t receive_rate = 0;  // bytes per second, summed over the streams
    uint64_t send_rate = 0;
    uint64_t queued_frames = 0;
    uint64_t queued_bytes = 0;
};

struct TCoreLiveUsage {
    std::unique_ptr<TCoreLiveUsageList> items;
    uint64_t in_total = 0;  // bytes per second over every active stream
    uint64_t out_total = 0;
};

class TRuleUsage {
public:
    // See TCoreRuleList::FlushUsage, LiveUsage and CollectMetrics.
    static void FlushUsage(TCoreRuleList& list, TDateTime now);
    static TCoreLiveUsage LiveUsage(TCoreRuleList& list, uint32_t max_items);
    static std::vector<TRuleMetrics> CollectMetrics(TCoreRuleList& list);
};

}  // namespace qb
