#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// Local wall-clock date and time without zone, as a day count with fraction
// from 1899-12-30 00:00. 0 means "no date"; a whole number is a day without
// time. For values before the epoch the integer part is the day and the
// absolute fraction the time of day.
using TDateTime = double;

struct TDateParts {
    int year = 1899;
    int month = 12;
    int day = 30;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

constexpr double kMSecsPerDay = 86400000.0;
constexpr double kSecsPerDay = 86400.0;

bool IsValidDate(int year, int month, int day);
int DaysInMonth(int year, int month);

// Throw EConvertError for values out of range.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond = 0);
TDateTime EncodeDateTime(const TDateParts& parts);
TDateParts DecodeDateTime(TDateTime value);

// 1 = Monday ... 7 = Sunday.
int DayOfTheWeek(TDateTime value);

// Whole day part (time stripped) and time part of a value.
TDateTime DateOf(TDateTime value);
TDateTime TimeOf(TDateTime value);

// Current local date and time, and today at midnight.
TDateTime Now();
TDateTime Today();

// Conversions to and from the system clock in local time.
TDateTime FromUnixLocal(int64_t unix_seconds);
int64_t ToUnixLocal(TDateTime value);

// "yyyy-mm-dd"
std::string FormatISODate(TDateTime value);
// "yyyy-mm-ddThh:nn:ss" (separator 'T') or "yyyy-mm-dd hh:nn:ss" (' ').
std::string FormatISODateTime(TDateTime value, char separator = 'T');

// Accept "yyyy-mm-dd"; nullopt on anything else.
std::optional<TDateTime> ParseISODate(std::string_view text);
// Accept a date, optionally followed by 'T' or ' ' and "hh:nn[:ss[.zzz]]".
std::optional<TDateTime> ParseISODateTime(std::string_view text);

}  // namespace qb
