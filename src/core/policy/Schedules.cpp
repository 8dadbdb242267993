/*
 * Maps the SCHEDULE table's seven day columns onto schedule items, each column holding one day's
 * 24-character hour text, and switches scheduled rules by them. ApplySchedules first refreshes
 * every schedule's Active for the current day and hour. It then sets each scheduled rule's Enabled
 * from its date binding and its schedule's flag, and clears the rule cache once if any rule
 * changed.
 */
#include "core/policy/Schedules.h"

#include "core/policy/Rule.h"

namespace qb {

namespace {

// The day columns, Monday first.
constexpr const char* kDayColumns[TCommonScheduleItem::kDays] = {"MON", "TUE", "WED", "THU",
                                                                 "FRI", "SAT", "SUN"};

}  // namespace

std::vector<std::string> TCoreScheduleList::GetFieldNames() const {
    return {std::begin(kDayColumns), std::end(kDayColumns)};
}

void TCoreScheduleList::BindParams(const TCoreScheduleItem& item) {
    TCoreManagedObjectList::BindParams(item);
    // Days are numbered 1 to kDays, so day - 1 picks the column, and day 1 is MON.
    for (int day = 1; day <= TCommonScheduleItem::kDays; ++day) {
        DB().BindText(kDayColumns[day - 1], item.DayText(day));
    }
}

// A day text of another length than 24 (a damaged row) is refused by the
// item, which fails the load.
std::unique_ptr<TCoreScheduleItem> TCoreScheduleList::CreateItemFromRow() {
    std::unique_ptr<TCoreScheduleItem> item = TCoreManagedObjectList::CreateItemFromRow();
    for (int day = 1; day <= TCommonScheduleItem::kDays; ++day) {
        item->SetDayText(day, DB().GetFieldAsString(kDayColumns[day - 1]));
    }
    return item;
}

void TCoreScheduleList::UpdateActive(TDateTime now) {
    const int day = DayOfTheWeek(now);
    const int hour = DecodeDateTime(now).hour;
    for (const auto& schedule : *this) schedule->SetActive(schedule->Hour(day, hour));
}

bool ValidityHolds(const TCommonRuleItem& rule, TDateTime now) {
    switch (rule.ValidityType()) {
        case TRuleValidityType::vtAlways:
            return true;
        case TRuleValidityType::vtBefore:
            return now < rule.ValidityDate();
        case TRuleValidityType::vtAfter:
            return now >= rule.ValidityDate();
        // The binding's date value is taken as a day of the month: 31 in a 30-day month holds on
        // the 30th, 15.7 holds only on the 15th, and 0 or NaN never holds.
        case TRuleValidityType::vtMonthly: {
            const double wanted = rule.ValidityDate();
            if (!(wanted >= 1)) return false;  // NaN included
            const TDateParts today = DecodeDateTime(now);
            const int last = DaysInMonth(today.year, today.month);
            if (wanted > last) return today.day == last;
            return today.day == static_cast<int>(wanted);
        }
    }
    // A validity type outside these cases never holds.
    return false;
}

void ApplySchedules(TCoreRuleList& rules, TCoreScheduleList& schedules, TDateTime now) {
    schedules.UpdateActive(now);
    bool changed = false;
    for (const auto& rule : rules) {
        if (!rule->Scheduled()) continue;
        const bool valid = ValidityHolds(*rule, now);
        const bool enabled = valid && schedules.ItemByID(rule->ScheduleID())->Active();
        // This records whether any rule flipped, so the cache is cleared at most once per pass.
        changed = changed || enabled != rule->Enabled();
        rule->SetEnabled(enabled);
    }
    // A rule turned on must take the flows cached on the rules after it.
    if (changed) rules.ClearCache();
}

}  // namespace qb
