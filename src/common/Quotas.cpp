/*
 * Computes the calendar windows of week and month quota periods and publishes the properties of a
 * quota and of a stream's usage, range-checking the ordinal and day fields. It also builds the
 * texts shown for a quota: its threshold and period, its boosted form, and the time left in its
 * period. ResetText reads the clock through the quota's GetSettings and picks the period's end by
 * Period: the end of the current hour, the end of today, the last day of the week or month window,
 * or now plus the minute count. The window functions take the start day as an argument, and the
 * quota's WeekWindow and MonthWindow pass in their own.
 */
#include "common/Quotas.h"

#include <cmath>
#include <limits>

#include "common/Error.h"
#include "common/Ordinal.h"
#include "common/TextUtil.h"

namespace qb {
namespace {

// The start day of a month period in the given month: the configured day, or
// the month's last day when the month is shorter.
TDateTime MonthStart(int year, int month, int month_begins_on) {
    // Clamping to DaysInMonth moves a start of 31 to 30 in a 30-day month. The max with 1 keeps a
    // start of 0 from encoding day 0.
    const int day = std::min(month_begins_on, DaysInMonth(year, month));
    return EncodeDate(year, month, std::max(day, 1));
}

void PreviousMonth(int& year, int& month) {
    // January steps back to December of the previous year.
    if (--month < 1) {
        month = 12;
        --year;
    }
}

void NextMonth(int& year, int& month) {
    // December steps forward to January of the next year.
    if (++month > 12) {
        month = 1;
        ++year;
    }
}

// Whole units between two moments, truncated towards zero.
int64_t WholeUnits(TDateTime from, TDateTime to, double units_per_day) {
    // A millisecond of slack so that an exact boundary is not lost to rounding.
    return static_cast<int64_t>((to - from) * units_per_day + 1.0 / 86400000.0 * units_per_day);
}

}  // namespace

TQuotaWindow WeekWindow(TDateTime today, int week_begins_on) {
    TDateTime day = DateOf(today);
    // When today's weekday comes before the start weekday, the current period began in the
    // previous calendar week, so the search steps back seven days. For example, with start 3 and
    // today a Monday (1), the previous week's day 3 begins the window that contains today.
    if (DayOfTheWeek(day) < week_begins_on) day -= 7;
    // Subtracting the weekday minus one lands on that week's Monday, and the start day is then an
    // offset from it.
    const TDateTime monday = day - (DayOfTheWeek(day) - 1);
    TQuotaWindow window;
    window.first = monday + (week_begins_on - 1);
    window.last = window.first + 6;
    return window;
}

TQuotaWindow MonthWindow(TDateTime today, int month_begins_on) {
    const TDateParts parts = DecodeDateTime(today);
    int year = parts.year;
    int month = parts.month;
    TQuotaWindow window;
    TDateTime next = 0;
    // The start day is clamped to this month before the comparison. With MonthBeginsOn 31 in a
    // 30-day month, day 30 is already the start, so the window begins today rather than last
    // month.
    if (parts.day < std::min(month_begins_on, DaysInMonth(year, month))) {
        next = MonthStart(year, month, month_begins_on);
        // Today falls before this month's start, so the window runs from the previous month's
        // start to the day before this month's start.
        PreviousMonth(year, month);
        window.first = MonthStart(year, month, month_begins_on);
    } else {
        window.first = MonthStart(year, month, month_begins_on);
        NextMonth(year, month);
        next = MonthStart(year, month, month_begins_on);
    }
    // The window ends on the day before the next period begins, and that day is inclusive.
    window.last = next - 1;
    return window;
}

const TPropertyTable& TCommonQuotaItem::ClassProperties() {
    using Q = TCommonQuotaItem;
    static const TPropertyTable table =
        DefineProperties<Q>("TCommonQuotaItem", TManagedItem::ClassProperties())
            .Object("InitialRate", &Q::initial_rate_)
            .Object("ReducedRate", &Q::reduced_rate_)
            .Boolean("SmoothDrop", &Q::smooth_drop_)
            .Object("Threshold", &Q::threshold_)
            .Integer(
                "Period", [](const Q& q) { return Ordinal(q.Period()); },
                [](Q& q, int32_t v) {
                    // Only ordinals from 0 up to qpPerMin's are accepted. Any other value raises
                    // EConvertError before the quota changes.
                    q.SetPeriod(CheckedOrdinal(v, TQuotaPeriod::qpPerMin, "Period"));
                })
            .Cardinal("Hours", &Q::hours_)
            .Cardinal("Minutes", &Q::minutes_)
            .Integer(
                "WeekBeginsOn", [](const Q& q) { return static_cast<int32_t>(q.WeekBeginsOn()); },
                [](Q& q, int32_t v) {
                    // The wire value is checked before it is narrowed to 8 bits, so 263 is refused
                    // rather than wrapping to 7.
                    if (v < 1 || v > 7) {
                        throw EConvertError(Format("%d is not a valid value of WeekBeginsOn", v));
                    }
                    q.SetWeekBeginsOn(static_cast<uint8_t>(v));
                })
            .Integer(
                "MonthBeginsOn", [](const Q& q) { return static_cast<int32_t>(q.MonthBeginsOn()); },
                [](Q& q, int32_t v) {
                    if (v < 1 || v > 31) {
                        throw EConvertError(Format("%d is not a valid value of MonthBeginsOn", v));
                    }
                    q.SetMonthBeginsOn(static_cast<uint8_t>(v));
                })
            .Integer(
                "CountMethod", [](const Q& q) { return Ordinal(q.CountMethod()); },
                [](Q& q, int32_t v) {
                    q.SetCountMethod(CheckedOrdinal(v, TQuotaCountMethod::qcSum, "CountMethod"));
                });
    return table;
}

void TCommonQuotaItem::Validate() const {
    // Hours, Minutes and the two start days reach the quota through setters and Cardinal wire
    // fields that do no checking of their own, so their ranges are enforced here.
    if (hours_ < 1 || hours_ > kMaxHours) {
        throw ESoftException(Format("The hours of a quota must be between 1 and %u",
                                    static_cast<unsigned>(kMaxHours)));
    }
    if (minutes_ < 1 || minutes_ > kMaxMinutes) {
        throw ESoftException(Format("The minutes of a quota must be between 1 and %u",
                                    static_cast<unsigned>(kMaxMinutes)));
    }
    if (week_begins_on_ < 1 || week_begins_on_ > 7) {
        throw ESoftException("The first day of a quota's week must be between 1 and 7");
    }
    if (month_begins_on_ < 1 || month_begins_on_ > 31) {
        throw ESoftException("The first day of a quota's month must be between 1 and 31");
    }
}

std::string TCommonQuotaItem::ToString() const {
    std::string period;
    // Only qpPerHour and qpPerMin show a length, taken from Hours or Minutes. The other periods
    // use fixed words.
    switch (period_) {
        case TQuotaPeriod::qpPerHour:
            period = "per " + CountText("hour", hours_);
            break;
        case TQuotaPeriod::qpPerDay:
            period = "per day";
            break;
        case TQuotaPeriod::qpPerWeek:
            period = "per week";
            break;
        case TQuotaPeriod::qpPerMonth:
            period = "per month";
            break;
        case TQuotaPeriod::qpIndefinite:
            period = "indefinitely";
            break;
        case TQuotaPeriod::qpPerMin:
            period = "per " + CountText("minute", minutes_);
            break;
    }
    return GetSettings().FormatThreshold(threshold_) + " " + period;
}

TQuotaWindow TCommonQuotaItem::WeekWindow(TDateTime today) const {
    return qb::WeekWindow(today, week_begins_on_);
}

TQuotaWindow TCommonQuotaItem::MonthWindow(TDateTime today) const {
    return qb::MonthWindow(today, month_begins_on_);
}

std::string BoostedText(const TCommonQuotaItem& quota, const TVolumeThreshold& boost) {
    std::string text = quota.ToString();
    if (boost.IsEmpty()) return text;
    return text + " +" + quota.GetSettings().FormatThreshold(boost);
}

std::string ResetText(const TCommonQuotaItem& quota) {
    const TCommonSettings& settings = quota.GetSettings();
    const TDateTime now = settings.Current();
    const TDateTime today = DateOf(now);
    // This is one millisecond in days. Each period end is the last millisecond before the next
    // period, so it formats as that period's final moment.
    constexpr double kOneMs = 1.0 / kMSecsPerDay;
    auto text = [](const std::string& count, const std::string& end) {
        return count + " \u2014 " + end;
    };
    switch (quota.Period()) {
        case TQuotaPeriod::qpPerHour: {
            const TDateParts parts = DecodeDateTime(now);
            // The hour period ends at the last millisecond of the current clock hour, whatever
            // Hours is set to. For example, at 14:20:30 the end is 14:59:59.999, and 39 whole
            // minutes remain.
            const TDateTime end = today + EncodeTime(parts.hour, 59, 59, 999);
            return text(CountText("minute", WholeUnits(now, end, 1440)),
                        settings.FormatDateTime(end));
        }
        case TQuotaPeriod::qpPerDay: {
            // The day ends at today's last millisecond. At 18:30, 5 whole hours remain.
            const TDateTime end = today + 1 - kOneMs;
            return text(CountText("hour", WholeUnits(now, end, 24)), settings.FormatDateTime(end));
        }
        case TQuotaPeriod::qpPerWeek:
        case TQuotaPeriod::qpPerMonth: {
            const TQuotaWindow window = quota.Period() == TQuotaPeriod::qpPerWeek
                                            ? quota.WeekWindow(today)
                                            : quota.MonthWindow(today);
            // Days are counted from today's date to the window's last day, so on that last day the
            // count is 0.
            return text(CountText("day", static_cast<int64_t>(window.last - today)),
                        settings.FormatDate(window.last));
        }
        case TQuotaPeriod::qpIndefinite:
            return "Never";
        case TQuotaPeriod::qpPerMin: {
            // A minute period is reported as a full period starting now, not as the remainder of a
            // running one.
            const TDateTime end = now + quota.Minutes() * 60.0 / kSecsPerDay;
            return text(CountText("minute", quota.Minutes()), settings.FormatDateTime(end));
        }
    }
    // This is reached only when Period holds a value outside the enumeration.
    return "Never";
}

const TPropertyTable& TCommonQuotaStreamUsageItem::ClassProperties() {
    using U = TCommonQuotaStreamUsageItem;
    static const TPropertyTable table =
        DefineProperties<U>("TCommonQuotaStreamUsageItem", TIdentifiedItem::ClassProperties())
            .UInt64("RecvBytes", &U::recv_bytes_)
            .UInt64("SendBytes", &U::send_bytes_)
            .Float("UsedValue", &U::used_value_)
            .Object("RateValue", &U::rate_value_);
    return table;
}

uint32_t QuotaUsagePercent(double used_value) {
    constexpr double kMax = std::numeric_limits<uint32_t>::max();
    // NaN compares false with every value, so it is caught first and reported as the maximum.
    if (std::isnan(used_value)) return std::numeric_limits<uint32_t>::max();
    const double percent = std::round(used_value * 100.0);
    // Zero, negative values and negative infinity give 0. Positive infinity and values past the
    // 32-bit range give the maximum. For example, 0.4567 rounds to 46.
    if (!(percent > 0)) return 0;
    if (percent >= kMax) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(percent);
}

}  // namespace qb
