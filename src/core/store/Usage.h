#pragma once

// The usage reports: per-day totals (grouped) and per-stream per-day rows
// (ungrouped) read from DAY_USAGE, filtered by rule, stream and day. They read
// only what is booked: callers that want the latest bytes flush the rule
// list's counters first.

#include <cstdint>

#include "common/DateTime.h"
#include "common/Types.h"
#include "common/Usage.h"
#include "core/store/SQLiteDB.h"

namespace qb {

// Which rows a report covers. 0 for rule_id or stream_id means any; the day
// counts only when limit is set.
struct TUsageFilter {
    uint32_t rule_id = 0;
    uint32_t stream_id = 0;
    TDateTime day = 0;
    bool limit = false;
};

class TCoreUsageGroupedItem : public TCommonUsageGroupedItem {};
class TCoreUsageUngroupedItem : public TCommonUsageUngroupedItem {};

// One row per day: the sums over the streams the filter lets through.
class TCoreUsageGroupedList : public TRemotableList<TCoreUsageGroupedItem> {
public:
    // Appends the rows in the database's order. Takes the database lock.
    virtual void Fill(TSQLiteDBEx& db, const TUsageFilter& filter);
};

// One row per stream and day.
class TCoreUsageUngroupedList : public TRemotableList<TCoreUsageUngroupedItem> {
public:
    // Appends the rows in the database's order. Takes the database lock.
    virtual void Fill(TSQLiteDBEx& db, const TUsageFilter& filter);
};

}  // namespace qb
