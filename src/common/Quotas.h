#pragma once

// Quotas as the console and the core both see them: a volume threshold per
// period with the rate to use before and after it is reached, the calendar
// windows of the periods, the texts that describe a quota and the time left
// in its period, and the per-stream quota state the core reports.
//
// The property tables are the wire contract; their order is fixed, and
// enumerations travel as their ordinals (an ordinal beyond the last member is
// refused with EConvertError).

#include <cstdint>
#include <string>

#include "common/DateTime.h"
#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/Settings.h"
#include "common/Types.h"

namespace qb {

// Ordinals are stored in QUOTA.PERIOD; keep the order.
enum class TQuotaPeriod : uint8_t {
    qpPerHour,
    qpPerDay,
    qpPerWeek,
    qpPerMonth,
    qpIndefinite,
    qpPerMin,
};

// qcEither: either direction reaching its threshold uses the quota up;
// qcSum: the two directions' used fractions add up.
enum class TQuotaCountMethod : uint8_t { qcEither, qcSum };

// A period window of whole days, both ends inclusive.
struct TQuotaWindow {
    TDateTime first = 0;
    TDateTime last = 0;
};

// The week period around `today` (a date): it begins on week_begins_on
// (1 = Monday ... 7 = Sunday) and lasts seven days.
TQuotaWindow WeekWindow(TDateTime today, int week_begins_on);
// The month period around `today`: it begins on day month_begins_on (1..31)
// of a month, or on the month's last day when the month is shorter. The start
// day is clamped to the current month before today is compared with it, so
// today always lies inside its own window.
TQuotaWindow MonthWindow(TDateTime today, int month_begins_on);

// Published: ID, Name, InitialRate, ReducedRate, SmoothDrop, Threshold,
// Period, Hours, Minutes, WeekBeginsOn, MonthBeginsOn, CountMethod.
class TCommonQuotaItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    static constexpr uint32_t kMaxHours = 24;
    static constexpr uint32_t kMaxMinutes = 60;

    const TRuleRateValue& InitialRate() const { return initial_rate_; }
    TRuleRateValue& InitialRate() { return initial_rate_; }
    const TRuleRateValue& ReducedRate() const { return reduced_rate_; }
    TRuleRateValue& ReducedRate() { return reduced_rate_; }
    // Megabytes per period, In and Out.
    const TVolumeThreshold& Threshold() const { return threshold_; }
    TVolumeThreshold& Threshold() { return threshold_; }
    bool SmoothDrop() const { return smooth_drop_; }
    void SetSmoothDrop(bool value) { smooth_drop_ = value; }
    TQuotaPeriod Period() const { return period_; }
    void SetPeriod(TQuotaPeriod value) { period_ = value; }
    // Length of a qpPerHour period in hours.
    uint32_t Hours() const { return hours_; }
    void SetHours(uint32_t value) { hours_ = value; }
    // Length of a qpPerMin period in minutes.
    uint32_t Minutes() const { return minutes_; }
    void SetMinutes(uint32_t value) { minutes_ = value; }
    // 1 = Monday ... 7 = Sunday.
    uint8_t WeekBeginsOn() const { return week_begins_on_; }
    void SetWeekBeginsOn(uint8_t value) { week_begins_on_ = value; }
    // 1..31.
    uint8_t MonthBeginsOn() const { return month_begins_on_; }
    void SetMonthBeginsOn(uint8_t value) { month_begins_on_ = value; }
    TQuotaCountMethod CountMethod() const { return count_method_; }
    void SetCountMethod(TQuotaCountMethod value) { count_method_ = value; }

    // The settings whose formats and clock the texts use.
    virtual const TCommonSettings& GetSettings() const = 0;

    // Raises ESoftException unless Hours is 1-24, Minutes 1-60, WeekBeginsOn
    // 1-7 and MonthBeginsOn 1-31. The core checks every quota it stores.
    void Validate() const;

    // The formatted threshold and the period: "100 MB per 6 hours".
    std::string ToString() const;
    // The windows of this quota's week and month periods around `today`.
    TQuotaWindow WeekWindow(TDateTime today) const;
    TQuotaWindow MonthWindow(TDateTime today) const;

private:
    TRuleRateValue initial_rate_;
    TRuleRateValue reduced_rate_;
    TVolumeThreshold threshold_;
    bool smooth_drop_ = false;
    TQuotaPeriod period_ = TQuotaPeriod::qpPerDay;
    uint32_t hours_ = 1;
    uint32_t minutes_ = 5;
    uint8_t week_begins_on_ = 1;
    uint8_t month_begins_on_ = 1;
    TQuotaCountMethod count_method_ = TQuotaCountMethod::qcEither;
};

// The quota's text, and " +" with the boost's formatted threshold unless the
// boost is empty (both 0).
std::string BoostedText(const TCommonQuotaItem& quota, const TVolumeThreshold& boost);
// The time left until the quota's current period ends, "<count> — <end>", by
// the settings' clock and formats; "Never" for qpIndefinite.
std::string ResetText(const TCommonQuotaItem& quota);

// The quota state of one stream. Published after ID (the stream's ID):
// RecvBytes, SendBytes, UsedValue, RateValue.
class TCommonQuotaStreamUsageItem : public TIdentifiedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    // Volume counted in the current period.
    uint64_t RecvBytes() const { return recv_bytes_; }
    void SetRecvBytes(uint64_t value) { recv_bytes_ = value; }
    uint64_t SendBytes() const { return send_bytes_; }
    void SetSendBytes(uint64_t value) { send_bytes_ = value; }
    // The used fraction: 1.0 = the quota is used up.
    double UsedValue() const { return used_value_; }
    void SetUsedValue(double value) { used_value_ = value; }
    // The rate the stream gets.
    const TRuleRateValue& RateValue() const { return rate_value_; }
    TRuleRateValue& RateValue() { return rate_value_; }

private:
    uint64_t recv_bytes_ = 0;
    uint64_t send_bytes_ = 0;
    double used_value_ = 0;
    TRuleRateValue rate_value_;
};

class TCommonQuotaStreamUsageList : public TIdentifiedList<TCommonQuotaStreamUsageItem> {};

// A stream's QuotaUsage: the used fraction as a rounded percentage, clamped
// to 0..4294967295; not a number gives the maximum.
uint32_t QuotaUsagePercent(double used_value);

}  // namespace qb
