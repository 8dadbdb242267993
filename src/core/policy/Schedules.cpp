#include "core/policy/Schedules.h"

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

}  // namespace qb
