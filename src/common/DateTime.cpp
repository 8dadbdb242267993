/*
 * Converts between TDateTime values and calendar parts, the system clock and ISO 8601 text. Dates
 * become a day count from 1970-01-01 through DaysFromCivil and CivilFromDays, then are shifted by
 * kEpochOffset to the 1899-12-30 epoch. Times are milliseconds divided by kMSecsPerDay. Before the
 * epoch the time is subtracted rather than added, so the integer part stays the day and the
 * absolute fraction the time; encoding, decoding and parsing all keep that rule.
 */
#include "common/DateTime.h"

#include <chrono>
#include <cmath>
#include <ctime>

#include "common/Error.h"

namespace qb {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so that the leap day falls at the end of a year; January and
    // February belong to the previous year.
    y -= m <= 2;
    // Floor division for negative years: era is the 400-year cycle and yoe the year within it,
    // 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day of the year counted from March 1. For m = 3, d = 1 it gives 0; for m = 1 the month
    // index is 10, and (1530 + 2) / 5 gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // The day within the era: a leap day is added for every 4 years and dropped for every 100.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: z = 0 gives 1970-01-01 and z = -25569 gives 1899-12-30.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 belong to the following civil year.
    year = static_cast<int>(y + (m <= 2));
    month = static_cast<int>(m);
    day = static_cast<int>(d);
}

// Days from 1970-01-01 to 1899-12-30.
constexpr int64_t kEpochOffset = -25569;

// Reads exactly count decimal digits starting at pos. It returns false, leaving out untouched, if
// the text is too short or any character is not a digit. Callers pass at most 9 digits, so v stays
// within int.
bool ParseDigits(std::string_view text, size_t pos, size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

}  // namespace

bool IsValidDate(int year, int month, int day) {
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= DaysInMonth(year, month);
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month 0 or 13 gives 0, which makes IsValidDate reject every day.
    if (month < 1 || month > 12) return 0;
    // For example, 1900 is not a leap year but 2000 is.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

TDateTime EncodeDate(int year, int month, int day) {
    if (!IsValidDate(year, month, day)) {
        throw EConvertError(Format("Invalid argument to date encode (%d-%d-%d)", year, month, day));
    }
    // For example, 1970-01-01 gives 0 - (-25569) = 25569, and 1899-12-30 gives 0.
    return static_cast<double>(
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
        kEpochOffset);
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        millisecond < 0 || millisecond > 999) {
        throw EConvertError("Invalid argument to time encode");
    }
    // For example, 12:00:00 gives 43200000 / 86400000 = 0.5.
    return ((hour * 3600.0 + minute * 60.0 + second) * 1000.0 + millisecond) / kMSecsPerDay;
}

TDateTime EncodeDateTime(const TDateParts& p) {
    TDateTime date = EncodeDate(p.year, p.month, p.day);
    TDateTime time = EncodeTime(p.hour, p.minute, p.second, p.millisecond);
    // For example, date -1 and time 0.25 give -1.25: day 1899-12-29 at 06:00.
    return date >= 0 ? date + time : date - time;
}

TDateParts DecodeDateTime(TDateTime value) {
    TDateParts p;
    double whole = std::trunc(value);
    // fabs keeps the time positive before the epoch: -1.25 gives whole -1 and frac 0.25, so
    // 1899-12-29 06:00.
    double frac = std::fabs(value - whole);
    // Rounds to the nearest millisecond; a fraction within half a millisecond of 1 becomes
    // 86400000.
    auto ms = static_cast<int64_t>(std::llround(frac * kMSecsPerDay));
    if (ms >= static_cast<int64_t>(kMSecsPerDay)) {
        // Rounding reached midnight: belongs to the next day.
        ms = 0;
        // The step moves away from zero, matching the sign convention: -1.9999999999 becomes day
        // -2 at 00:00.
        whole += value >= 0 ? 1 : -1;
    }
    CivilFromDays(static_cast<int64_t>(whole) + kEpochOffset, p.year, p.month, p.day);
    p.millisecond = static_cast<int>(ms % 1000);
    int64_t secs = ms / 1000;
    p.second = static_cast<int>(secs % 60);
    p.minute = static_cast<int>((secs / 60) % 60);
    p.hour = static_cast<int>(secs / 3600);
    return p;
}

int DayOfTheWeek(TDateTime value) {
    // 1899-12-30 was a Saturday (6).
    auto days = static_cast<int64_t>(std::floor(value));
    // Adding 7 before the second modulo keeps the result non-negative for negative days. For
    // example, value 0 gives 5, returned as 6 (Saturday), and value 2 gives 0, returned as 1
    // (Monday).
    int64_t dow = ((days + 5) % 7 + 7) % 7;  // 0 = Monday
    return static_cast<int>(dow) + 1;
}

TDateTime DateOf(TDateTime value) { return std::trunc(value); }

TDateTime TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

TDateTime FromUnixLocal(int64_t unix_seconds) {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm_local {};
    localtime_r(&t, &tm_local);
    TDateParts p;
    p.year = tm_local.tm_year + 1900;
    p.month = tm_local.tm_mon + 1;
    p.day = tm_local.tm_mday;
    p.hour = tm_local.tm_hour;
    p.minute = tm_local.tm_min;
    // A leap second (tm_sec 60) is clamped because EncodeTime accepts only 0..59; milliseconds
    // keep their default of 0.
    p.second = tm_local.tm_sec > 59 ? 59 : tm_local.tm_sec;
    return EncodeDateTime(p);
}

int64_t ToUnixLocal(TDateTime value) {
    TDateParts p = DecodeDateTime(value);
    struct tm tm_local {};
    tm_local.tm_year = p.year - 1900;
    tm_local.tm_mon = p.month - 1;
    tm_local.tm_mday = p.day;
    tm_local.tm_hour = p.hour;
    tm_local.tm_min = p.minute;
    tm_local.tm_sec = p.second;
    // -1 lets mktime decide whether daylight saving time applies; milliseconds of the value are
    // dropped.
    tm_local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm_local));
}

TDateTime Now() {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto secs = duration_cast<seconds>(now.time_since_epoch()).count();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    // FromUnixLocal gives whole seconds only, so the millisecond part of the clock is added as a
    // fraction of a day.
    return FromUnixLocal(secs) + static_cast<double>(ms) / kMSecsPerDay;
}

TDateTime Today() { return DateOf(Now()); }

namespace {

// Writes value (0 <= value < 10^width) as exactly `width` digits at out.
char* PutDigits(char* out, int value, int width) {
    // Fills from the rightmost digit and pads with zeros: 7 at width 2 becomes "07".
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

}  // namespace

// Large replies write several dates per item, so the common years are formatted
// by hand rather than through printf.
std::string FormatISODate(TDateTime value) {
    TDateParts p = DecodeDateTime(value);
    // PutDigits needs 0 <= value < 10^width, so years outside 0..9999 go through Format.
    if (p.year < 0 || p.year > 9999) return Format("%04d-%02d-%02d", p.year, p.month, p.day);
    // Exactly "yyyy-mm-dd"; no terminator is needed because the string is built from the range
    // buf..out.
    char buf[10];
    char* out = PutDigits(buf, p.year, 4);
    *out++ = '-';
    out = PutDigits(out, p.month, 2);
    *out++ = '-';
    out = PutDigits(out, p.day, 2);
    return std::string(buf, out);
}

std::string FormatISODateTime(TDateTime value, char separator) {
    TDateParts p = DecodeDateTime(value);
    if (p.year < 0 || p.year > 9999) {
        return Format("%04d-%02d-%02d%c%02d:%02d:%02d", p.year, p.month, p.day, separator, p.hour,
                      p.minute, p.second);
    }
    // Exactly "yyyy-mm-ddThh:nn:ss".
    char buf[19];
    char* out = PutDigits(buf, p.year, 4);
    *out++ = '-';
    out = PutDigits(out, p.month, 2);
    *out++ = '-';
    out = PutDigits(out, p.day, 2);
    *out++ = separator;
    out = PutDigits(out, p.hour, 2);
    *out++ = ':';
    out = PutDigits(out, p.minute, 2);
    *out++ = ':';
    out = PutDigits(out, p.second, 2);
    return std::string(buf, out);
}

std::optional<TDateTime> ParseISODate(std::string_view text) {
    int y = 0, m = 0, d = 0;
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    if (!ParseDigits(text, 0, 4, y) || !ParseDigits(text, 5, 2, m) || !ParseDigits(text, 8, 2, d)) {
        return std::nullopt;
    }
    // The digits alone accept month 13 or April 31. IsValidDate rejects those, so EncodeDate never
    // throws here.
    if (!IsValidDate(y, m, d)) return std::nullopt;
    return EncodeDate(y, m, d);
}

std::optional<TDateTime> ParseISODateTime(std::string_view text) {
    if (text.size() < 10) return std::nullopt;
    auto date = ParseISODate(text.substr(0, 10));
    if (!date) return std::nullopt;
    // A bare date is a whole day. A trailing separator with nothing after it leaves t empty and
    // fails the length check below.
    if (text.size() == 10) return date;
    if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
    std::string_view t = text.substr(11);
    int h = 0, mi = 0, s = 0, ms = 0;
    // "hh:nn" needs 5 characters; "12:30" is accepted with 0 seconds.
    if (t.size() < 5 || t[2] != ':' || !ParseDigits(t, 0, 2, h) || !ParseDigits(t, 3, 2, mi)) {
        return std::nullopt;
    }
    size_t pos = 5;
    if (pos < t.size()) {
        if (t[pos] != ':' || !ParseDigits(t, pos + 1, 2, s)) return std::nullopt;
        pos += 3;
        if (pos < t.size()) {
            if (t[pos] != '.' && t[pos] != ',') return std::nullopt;
            // The fraction takes all remaining characters: ".5" gives 500 ms, and ".123456" gives
            // 123 ms by truncation, not rounding.
            size_t digits = t.size() - pos - 1;
            if (digits == 0 || digits > 9) return std::nullopt;
            int frac = 0;
            if (!ParseDigits(t, pos + 1, digits, frac)) return std::nullopt;
            // Keep milliseconds only.
            while (digits > 3) {
                frac /= 10;
                --digits;
            }
            while (digits < 3) {
                frac *= 10;
                ++digits;
            }
            ms = frac;
        }
    }
    // The ranges are checked here, so EncodeTime never throws; ms is at most 999 by construction.
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    // Before the epoch the time of day is the absolute fraction (as in EncodeDateTime).
    const TDateTime time = EncodeTime(h, mi, s, ms);
    return *date >= 0 ? *date + time : *date - time;
}

}  // namespace qb
