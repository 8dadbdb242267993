#include "common/Settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/Error.h"

namespace qb {
namespace {

std::string UIntText(uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// Fixed-point text in the C locale, then the wanted decimal separator.
std::string FixedText(double v, int precision, char decimal_separator) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    std::string out(buf, res.ptr);
    if (decimal_separator != '.') {
        for (char& c : out) {
            if (c == '.') c = decimal_separator;
        }
    }
    return out;
}

// "1 bit", "500 bits": the plural of the two unit words only needs an "s".
std::string CountUnits(uint64_t n, const char* word) {
    std::string out = UIntText(n) + " " + word;
    if (n != 1) out += 's';
    return out;
}

std::string TwoDigits(int v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

constexpr double kKibi = 1024.0;
constexpr double kMebi = 1048576.0;
constexpr double kGibi = 1073741824.0;
constexpr double kTebi = 1099511627776.0;

}  // namespace

std::string DayOfWeekText(int day) {
    static constexpr const char* kNames[7] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                              "Friday", "Saturday", "Sunday"};
    if (!IsValidDayOfWeek(day)) return {};
    return kNames[day - 1];
}

std::string DayOfMonthText(int day) {
    if (!IsValidDayOfMonth(day)) return {};
    const char* suffix = "th";
    if (day < 11 || day > 13) {
        switch (day % 10) {
            case 1: suffix = "st"; break;
            case 2: suffix = "nd"; break;
            case 3: suffix = "rd"; break;
            default: break;
        }
    }
    return UIntText(static_cast<uint64_t>(day)) + suffix;
}

std::string DPISetToString(const TDPIProtocolSet& set) {
    std::string out;
    for (size_t i = 0; i < set.size(); ++i) {
        if (!set.test(i)) continue;
        if (!out.empty()) out += ',';
        out += UIntText(i);
    }
    return out;
}

TDPIProtocolSet DPISetFromString(std::string_view text) {
    TDPIProtocolSet set;
    auto trim = [](std::string_view s) {
        while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
        while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
        return s;
    };
    text = trim(text);
    if (text.empty()) return set;
    size_t pos = 0;
    while (true) {
        size_t comma = text.find(',', pos);
        std::string_view item = trim(text.substr(pos, comma == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : comma - pos));
        // Strict integer conversion; a leading "+" is accepted as the usual
        // conversion does.
        std::string_view digits = item;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        int64_t value = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size() ||
            (digits.size() != item.size() && digits.front() == '-')) {
            throw EConvertError(
                Format("'%s' is not a valid integer value", std::string(item).c_str()));
        }
        auto as_byte = static_cast<uint8_t>(static_cast<uint64_t>(value) & 0xFFu);
        if (as_byte <= kMaxDPIProtocol) set.set(as_byte);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return set;
}

std::string TDisplayLocale::ShortDate(TDateTime value) const {
    if (short_date) return short_date(value);
    return FormatISODate(value);
}

std::string TDisplayLocale::ShortTime(TDateTime value) const {
    if (short_time) return short_time(value);
    TDateParts p = DecodeDateTime(value);
    return TwoDigits(p.hour) + ":" + TwoDigits(p.minute);
}

std::string FormatNumber(double value, std::string_view unit, char decimal_separator) {
    int precision = 0;
    if (value != std::floor(value)) {
        if (value < 10) {
            precision = 2;
        } else if (value < 100) {
            precision = 1;
        }
    }
    std::string out = FixedText(value, precision, decimal_separator);
    out += ' ';
    out += unit;
    return out;
}

std::string FormatBits(TValueFormat format, uint64_t bits, bool simple_data,
                       char decimal_separator) {
    if (simple_data) return UIntText(bits);
    const auto v = static_cast<double>(bits);
    if (format == TValueFormat::vfAuto) {
        if (bits < 1000ull) return CountUnits(bits, "bit");
        if (bits < 1000000ull) {
            format = TValueFormat::vfKilo;
        } else if (bits < 1000000000ull) {
            format = TValueFormat::vfMega;
        } else if (bits < 1000000000000ull) {
            format = TValueFormat::vfGiga;
        } else {
            format = TValueFormat::vfTera;
        }
    }
    switch (format) {
        case TValueFormat::vfKilo: return FormatNumber(v / 1e3, "kb", decimal_separator);
        case TValueFormat::vfMega: return FormatNumber(v / 1e6, "Mb", decimal_separator);
        case TValueFormat::vfGiga: return FormatNumber(v / 1e9, "Gb", decimal_separator);
        default: return FormatNumber(v / 1e12, "Tb", decimal_separator);
    }
}

std::string FormatBytes(TValueFormat format, uint64_t bytes, bool simple_data,
                        char decimal_separator) {
    if (simple_data) return UIntText(bytes);
    const auto v = static_cast<double>(bytes);
    if (format == TValueFormat::vfAuto) {
        // The unit follows decimal thresholds while the division stays binary.
        if (bytes < 1000ull) return CountUnits(bytes, "byte");
        if (bytes < 1000000ull) {
            format = TValueFormat::vfKilo;
        } else if (bytes < 1000000000ull) {
            format = TValueFormat::vfMega;
        } else if (bytes < 1000000000000ull) {
            format = TValueFormat::vfGiga;
        } else {
            format = TValueFormat::vfTera;
        }
    }
    switch (format) {
        case TValueFormat::vfKilo: return FormatNumber(v / kKibi, "kB", decimal_separator);
        case TValueFormat::vfMega: return FormatNumber(v / kMebi, "MB", decimal_separator);
        case TValueFormat::vfGiga: return FormatNumber(v / kGibi, "GB", decimal_separator);
        default: return FormatNumber(v / kTebi, "TB", decimal_separator);
    }
}

std::string FormatRatePair(int32_t rate_in, int32_t rate_out, const TRateFormatOptions& options) {
    switch (rate_in) {
        case kRateUnlimited: return "Unlimited";
        case kRateBlocked: return "Blocked";
        case kRateSuspended: return "Suspended";
        default: break;
    }
    auto one = [&](int32_t rate) {
        // Other negative values are never stored; show them as 0 rather than
        // as a huge unsigned number.
        const uint64_t bytes = rate > 0 ? static_cast<uint64_t>(rate) : 0;
        if (options.display == TRateDisplay::rdBitsPerSec) {
            return FormatBits(options.format, bytes * 8, options.simple_data,
                              options.decimal_separator);
        }
        return FormatBytes(options.format, bytes, options.simple_data, options.decimal_separator);
    };
    std::string out = one(rate_in);
    if (rate_out != rate_in) out += " : " + one(rate_out);
    if (!options.simple_data) out += "/s";
    return out;
}

std::string FormatThresholdPair(int32_t in_mb, int32_t out_mb, TValueFormat size_format,
                                bool simple_data, char decimal_separator) {
    auto one = [&](int32_t mb) {
        const uint64_t bytes = mb > 0 ? static_cast<uint64_t>(mb) * 1048576ull : 0;
        return FormatBytes(size_format, bytes, simple_data, decimal_separator);
    };
    std::string out = one(in_mb);
    if (out_mb != in_mb) out += " : " + one(out_mb);
    return out;
}

namespace {

// -1 yesterday, 0 today, 1 tomorrow, anything else otherwise.
double DayOffset(TDateTime value, TDateTime today) { return DateOf(value) - DateOf(today); }

}  // namespace

std::string FormatDateRelative(TDateTime date, TDateTime today, bool simple_data,
                               const TDisplayLocale& locale) {
    if (date == 0) return "None";
    if (!simple_data) {
        const double offset = DayOffset(date, today);
        if (offset == 0) return "Today";
        if (offset == -1) return "Yesterday";
        if (offset == 1) return "Tomorrow";
    }
    return locale.ShortDate(date);
}

std::string FormatDateTimeRelative(TDateTime value, TDateTime today, bool simple_data,
                                   const TDisplayLocale& locale) {
    if (value == 0) return "None";
    if (!simple_data) {
        const double offset = DayOffset(value, today);
        if (offset == 0) return "Today " + locale.ShortTime(value);
        if (offset == -1) return "Yesterday " + locale.ShortTime(value);
        if (offset == 1) return "Tomorrow " + locale.ShortTime(value);
    }
    return locale.ShortDate(value) + " " + locale.ShortTime(value);
}

std::string FormatAgoRelative(TDateTime date, TDateTime today) {
    if (date == 0) return {};
    const double offset = DayOffset(today, date);
    if (offset == 0) return "Today";
    if (offset == 1) return "Yesterday";
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(offset));
    return std::string(buf, res.ptr) + " days ago";
}

}  // namespace qb
