#pragma once

// The core's schedules, stored in SCHEDULE (one CHAR(24) column per day),
// and the job that switches scheduled rules on and off by them.

#include <memory>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/Rule.h"
#include "common/Schedules.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreScheduleItem : public TCommonScheduleItem {};

class TCoreScheduleList : public TCoreManagedObjectList<TCoreScheduleItem> {
public:
    explicit TCoreScheduleList(TSQLiteDBEx& db) : TCoreManagedObjectList(db) {}

    // Sets every schedule's Active to the flag of the day and hour of `now`
    // (local time).
    void UpdateActive(TDateTime now) REQUIRES(this);

protected:
    std::string GetTableName() const override { return "SCHEDULE"; }
    std::vector<std::string> GetFieldNames() const override;
    void BindParams(const TCoreScheduleItem& item) override;
    std::unique_ptr<TCoreScheduleItem> CreateItemFromRow() override;
};

class TCoreRuleList;

// Whether the date binding of a scheduled rule lets it run at `now` (local
// time). vtMonthly with a day the month does not have holds on the month's
// last day; a day below 1 never holds.
bool ValidityHolds(const TCommonRuleItem& rule, TDateTime now);

// Switches every scheduled rule on or off by its date binding and its
// schedule's hour at `now` (local time); rules that are not scheduled are not
// touched. The new Enabled is kept in memory only (the stored ENABLED keeps
// what the administrator saved); when a rule was switched, the rule cache is
// cleared, since a rule switched on may take flows cached on a later one. A rule
// naming a schedule that does not exist ends the pass with ESoftException;
// the rules after it keep what they had. Caller holds both lists, the rules
// first.
void ApplySchedules(TCoreRuleList& rules, TCoreScheduleList& schedules, TDateTime now)
    REQUIRES(rules, schedules);

}  // namespace qb
