#pragma once

// Schedules: the hours of the week during which a scheduled rule is on.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/Types.h"

namespace qb {

// Published, in this order: ID, Name, Active, Mon, Tue, Wed, Thu, Fri, Sat,
// Sun. A day is a text of 24 characters, one per hour from 0 to 23: "1" for
// an hour that is on and "0" for one that is off when written; any character
// other than "0" switches its hour on when read.
class TCommonScheduleItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    static constexpr int kDays = 7;
    static constexpr int kHours = 24;

    // Whether the current hour is on; set by the core.
    bool Active() const { return active_; }
    void SetActive(bool value) { active_ = value; }

    // day 1 = Monday ... 7 = Sunday; hour 0..23. Outside those raises
    // EListError.
    bool Hour(int day, int hour) const;
    void SetHour(int day, int hour, bool on);

    std::string DayText(int day) const;
    // A text that is not exactly 24 characters long is refused with
    // ESoftException and the day stays as it was: the core never guesses
    // the hours a short or long text meant.
    void SetDayText(int day, std::string_view text);

private:
    static void CheckDay(int day);

    bool active_ = false;
    std::array<std::array<bool, kHours>, kDays> hours_{};
};

}  // namespace qb
