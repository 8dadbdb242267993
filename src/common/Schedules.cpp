/*
 * Keeps a schedule as seven rows of 24 booleans, one row per day, and publishes each day as a
 * 24-character text. The property table binds Mon..Sun to GetDay/SetDay instances whose template
 * argument is the day number, so reading or writing a day property goes through DayText or
 * SetDayText. Both call CheckDay before indexing hours_. Hour and SetHour reach single cells with
 * the same day check plus an hour check.
 */
#include "common/Schedules.h"

#include "common/Error.h"

namespace qb {

namespace {

// A day property's getter and setter for day (1 = Monday).
template <int Day>
std::string GetDay(const TCommonScheduleItem& item) {
    return item.DayText(Day);
}

template <int Day>
void SetDay(TCommonScheduleItem& item, const std::string& text) {
    item.SetDayText(Day, text);
}

}  // namespace

const TPropertyTable& TCommonScheduleItem::ClassProperties() {
    using S = TCommonScheduleItem;
    // The chained calls fix the order of the day properties after Active; moving a line changes
    // the order in which peers see them.
    static const TPropertyTable table =
        DefineProperties<S>("TCommonScheduleItem", TManagedItem::ClassProperties())
            .Boolean("Active", &S::Active, &S::SetActive)
            .String("Mon", &GetDay<1>, &SetDay<1>)
            .String("Tue", &GetDay<2>, &SetDay<2>)
            .String("Wed", &GetDay<3>, &SetDay<3>)
            .String("Thu", &GetDay<4>, &SetDay<4>)
            .String("Fri", &GetDay<5>, &SetDay<5>)
            .String("Sat", &GetDay<6>, &SetDay<6>)
            .String("Sun", &GetDay<7>, &SetDay<7>);
    return table;
}

void TCommonScheduleItem::CheckDay(int day) {
    if (day < 1 || day > kDays) throw EListError(Format("%d is not a day of the week", day));
}

bool TCommonScheduleItem::Hour(int day, int hour) const {
    CheckDay(day);
    if (hour < 0 || hour >= kHours) throw EListError(Format("%d is not an hour of the day", hour));
    // day is 1-based, so day - 1 picks the row: Sunday (7) reads hours_[6].
    return hours_[static_cast<size_t>(day - 1)][static_cast<size_t>(hour)];
}

void TCommonScheduleItem::SetHour(int day, int hour, bool on) {
    CheckDay(day);
    if (hour < 0 || hour >= kHours) throw EListError(Format("%d is not an hour of the day", hour));
    hours_[static_cast<size_t>(day - 1)][static_cast<size_t>(hour)] = on;
}

std::string TCommonScheduleItem::DayText(int day) const {
    CheckDay(day);
    // Starting from all '0' means only the hours that are on need writing: Monday with hours 8 and
    // 9 on gives "000000001100000000000000".
    std::string text(kHours, '0');
    const auto& hours = hours_[static_cast<size_t>(day - 1)];
    for (size_t h = 0; h < hours.size(); ++h) {
        if (hours[h]) text[h] = '1';
    }
    return text;
}

void TCommonScheduleItem::SetDayText(int day, std::string_view text) {
    CheckDay(day);
    if (text.size() != kHours) {
        throw ESoftException(Format(
            "A day of a schedule needs 24 characters, one per hour (%zu given)", text.size()));
    }
    auto& hours = hours_[static_cast<size_t>(day - 1)];
    // Only '0' means off, so "x" or a blank in the text switches its hour on.
    for (size_t h = 0; h < hours.size(); ++h) hours[h] = text[h] != '0';
}

}  // namespace qb
