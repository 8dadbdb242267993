#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/DateTime.h"

namespace qb {

// Ordinals of every enumeration below are what the wire and the database carry.
enum class TRateDisplay : uint8_t { rdBytesPerSec = 0, rdBitsPerSec = 1 };

enum class TValueFormat : uint8_t { vfAuto = 0, vfKilo = 1, vfMega = 2, vfGiga = 3, vfTera = 4 };

enum class TDBKeepRecords : uint8_t {
    krOneWeek = 0,
    krOneMonth = 1,
    krThreeMonths = 2,
    krSixMonths = 3,
    krOneYear = 4,
    krIndefinitely = 5,
    krOneDay = 6,
};

// Rights of a limited console session.
enum class TLimitedEnabled : uint8_t {
    leRuleAdd = 0,
    leRuleEdit,
    leRuleRemove,
    leRuleReset,
    leRuleMove,
    leQuotaAdd,
    leQuotaEdit,
    leQuotaRemove,
    leQuotaBoost,
    leViewQuotaManager,
    leViewReportGlobal,
    leViewReportLive,
    leViewEventLog,  // 12
};

// A set of TLimitedEnabled held in 16 bits: bit n is member n. Bits above the
// last member are kept as they came (the wire carries the whole mask).
class TLimitedEnabledSet {
public:
    constexpr TLimitedEnabledSet() = default;
    constexpr explicit TLimitedEnabledSet(uint16_t bits) : bits_(bits) {}
    constexpr TLimitedEnabledSet(std::initializer_list<TLimitedEnabled> members) {
        for (TLimitedEnabled m : members) Include(m);
    }

    constexpr bool Contains(TLimitedEnabled m) const { return (bits_ & Bit(m)) != 0; }
    constexpr void Include(TLimitedEnabled m) { bits_ = static_cast<uint16_t>(bits_ | Bit(m)); }
    constexpr void Exclude(TLimitedEnabled m) { bits_ = static_cast<uint16_t>(bits_ & ~Bit(m)); }
    constexpr bool IsEmpty() const { return bits_ == 0; }
    constexpr uint16_t Bits() const { return bits_; }
    friend constexpr bool operator==(TLimitedEnabledSet, TLimitedEnabledSet) = default;

private:
    static constexpr uint16_t Bit(TLimitedEnabled m) {
        return static_cast<uint16_t>(1u << static_cast<unsigned>(m));
    }
    uint16_t bits_ = 0;
};

// 1 = Monday ... 7 = Sunday, and 1 ... 31.
using TDayOfWeek = uint8_t;
using TDayOfMonth = uint8_t;
constexpr bool IsValidDayOfWeek(int day) { return day >= 1 && day <= 7; }
constexpr bool IsValidDayOfMonth(int day) { return day >= 1 && day <= 31; }
// "Monday" ... "Sunday"; "1st", "2nd", "3rd", "4th" ... "21st", "22nd" ... "31st".
// Out-of-range days give an empty text.
std::string DayOfWeekText(int day);
std::string DayOfMonthText(int day);

// Detection protocols switched off: protocol numbers 0-247.
constexpr int kMaxDPIProtocol = 247;
using TDPIProtocolSet = std::bitset<kMaxDPIProtocol + 1>;
// Members ascending as a comma list of decimals ("3,5,44"); empty set -> "".
std::string DPISetToString(const TDPIProtocolSet& set);
// Splits the comma text, converts every item strictly to an integer (EConvertError
// otherwise), takes it as 8 bits and keeps it when it is at most 247.
TDPIProtocolSet DPISetFromString(std::string_view text);

// How displays render dates and decimals. The defaults are the C locale with
// ISO dates ("2024-03-07") and 24-hour times ("18:05"); the console may
// install its own.
struct TDisplayLocale {
    char decimal_separator = '.';
    std::function<std::string(TDateTime)> short_date;  // empty: "yyyy-mm-dd"
    std::function<std::string(TDateTime)> short_time;  // empty: "hh:nn"

    std::string ShortDate(TDateTime value) const;
    std::string ShortTime(TDateTime value) const;
};

// The value -> text rules of every display. These are pure: all inputs are
// arguments; TCommonSettings forwards to them with its own properties.
//
// A value already divided by its unit: no fraction "%.0f", below 10 "%.2f",
// below 100 "%.1f", else "%.0f"; then a space and the unit.
std::string FormatNumber(double value, std::string_view unit, char decimal_separator = '.');
// Decimal units: kb, Mb, Gb, Tb; vfAuto below 1,000 counts "bit"/"bits".
std::string FormatBits(TValueFormat format, uint64_t bits, bool simple_data = false,
                       char decimal_separator = '.');
// Binary units (kB = 1,024 ...); vfAuto picks the unit by decimal thresholds,
// so 1,000 bytes read 0.98 kB.
std::string FormatBytes(TValueFormat format, uint64_t bytes, bool simple_data = false,
                        char decimal_separator = '.');

// Special values of a rate in bytes per second; any value >= 1 is a limit.
constexpr int32_t kRateUnlimited = 0;
constexpr int32_t kRateBlocked = -1;
constexpr int32_t kRateSuspended = -2;

struct TRateFormatOptions {
    TRateDisplay display = TRateDisplay::rdBytesPerSec;
    TValueFormat format = TValueFormat::vfAuto;
    bool simple_data = false;
    char decimal_separator = '.';
};
// An in/out rate pair: "Unlimited", "Blocked" and "Suspended" by name (tested on
// the in value, as the rate pair does); otherwise each direction formatted,
// " : " between two different ones, and "/s" unless simple_data.
std::string FormatRatePair(int32_t rate_in, int32_t rate_out, const TRateFormatOptions& options);

// Thresholds in megabytes, formatted as byte counts; " : " when they differ.
std::string FormatThresholdPair(int32_t in_mb, int32_t out_mb, TValueFormat size_format,
                                bool simple_data = false, char decimal_separator = '.');

// 0 -> "None"; unless simple_data "Today", "Yesterday", "Tomorrow"; else the
// short date. `today` is the current local date (any time of day is ignored).
std::string FormatDateRelative(TDateTime date, TDateTime today, bool simple_data,
                               const TDisplayLocale& locale = {});
// 0 -> "None"; unless simple_data "Today 18:05" etc.; else short date, space,
// short time.
std::string FormatDateTimeRelative(TDateTime value, TDateTime today, bool simple_data,
                                   const TDisplayLocale& locale = {});
// 0 -> ""; "Today", "Yesterday", else "N days ago".
std::string FormatAgoRelative(TDateTime date, TDateTime today);

}  // namespace qb
