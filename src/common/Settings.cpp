/*
 * Implements the shared settings object and the text formatting the console uses for days, DPI
 * protocol sets, sizes, rates and dates. Free functions format from explicit inputs; the Format*
 * members of TCommonSettings forward to them with the object's own simple_data_, size and rate
 * formats and display locale, and take the current time from Current(). TEmailSettings and
 * TFilterItem check text as it is set, and TFilterList keeps its items distinct by comparing their
 * AsString forms. The property tables at the end define the published fields, and their setters
 * range-check integers before they reach the typed setters, raising EConvertError for values out
 * of range.
 */
#include "common/Settings.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/Error.h"
#include "common/Ordinal.h"
#include "common/TextUtil.h"

namespace qb {
namespace {

// With no format given, to_chars writes plain decimal digits; 24 chars hold the 20 digits of the
// largest uint64_t.
std::string UIntText(uint64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// Fixed-point text in the C locale, then the wanted decimal separator.
std::string FixedText(double v, int precision, char decimal_separator) {
    char buf[64];
    // to_chars ignores the locale and always writes '.', which is then swapped: 2.5 with precision
    // 2 and ',' gives "2,50".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    std::string out(buf, res.ptr);
    if (decimal_separator != '.') {
        for (char& c : out) {
            if (c == '.') c = decimal_separator;
        }
    }
    return out;
}

std::string TwoDigits(int v) {
    char buf[8];
    // Pads to two digits, so 7 becomes "07".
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
    // A day outside 1..7 gives an empty text instead of throwing; day 1 is Monday, hence the day -
    // 1 index.
    if (!IsValidDayOfWeek(day)) return {};
    return kNames[day - 1];
}

std::string DayOfMonthText(int day) {
    if (!IsValidDayOfMonth(day)) return {};
    const char* suffix = "th";
    // 11, 12 and 13 keep "th" whatever their last digit: 21 gives "21st", 12 gives "12th", 23
    // gives "23rd".
    if (day < 11 || day > 13) {
        switch (day % 10) {
            case 1:
                suffix = "st";
                break;
            case 2:
                suffix = "nd";
                break;
            case 3:
                suffix = "rd";
                break;
            default:
                break;
        }
    }
    return UIntText(static_cast<uint64_t>(day)) + suffix;
}

std::string DPISetToString(const TDPIProtocolSet& set) {
    std::string out;
    // Lists set bits in ascending order with a bare comma: bits 3 and 17 give "3,17", and an empty
    // set gives "".
    for (size_t i = 0; i < set.size(); ++i) {
        if (!set.test(i)) continue;
        if (!out.empty()) out += ',';
        out += UIntText(i);
    }
    return out;
}

TDPIProtocolSet DPISetFromString(std::string_view text) {
    TDPIProtocolSet set;
    for (const std::string& item : TDelimiter::Split(text)) {
        // Strict integer conversion: optional sign, decimal digits, nothing else.
        std::string_view digits = item;
        // from_chars does not accept a leading '+', so it is stripped here; a '-' right after it
        // ("+-5") is refused by the check below.
        const bool plus = !digits.empty() && digits.front() == '+';
        if (plus) digits.remove_prefix(1);
        int64_t value = 0;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // digits.empty() catches "" and a lone "+", the ptr test refuses trailing text such as
        // "12a", and values beyond int64_t fail through the error code.
        if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size() ||
            (plus && digits.front() == '-')) {
            throw EConvertError(Format("'%s' is not a valid integer value", item.c_str()));
        }
        // Taken as 8 bits: 300 is 44, -1 is 255.
        auto as_byte = static_cast<uint8_t>(static_cast<uint64_t>(value) & 0xFFu);
        // The range test sees the wrapped byte; a byte above kMaxDPIProtocol is dropped without an
        // error.
        if (as_byte <= kMaxDPIProtocol) set.set(as_byte);
    }
    return set;
}

std::string TDisplayLocale::ShortDate(TDateTime value) const {
    // Without a callback the date falls back to the ISO form, and ShortTime below falls back to
    // 24-hour "HH:MM", for example "09:05".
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
    // Whole values print with no decimals at any size; fractions get 2 decimals below 10, 1 below
    // 100 and none from 100 up: 1.5 gives "1.50 kB", 12.34 gives "12.3 kB", 512.7 gives "513 kB".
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
    // simple_data gives the raw count with no unit, such as "1500", and ignores format.
    if (simple_data) return UIntText(bits);
    const auto v = static_cast<double>(bits);
    // vfAuto picks a decimal unit from the size of the count: 1,500,000 bits selects vfMega and
    // prints "1.50 Mb".
    if (format == TValueFormat::vfAuto) {
        if (bits < 1000ull) return CountText("bit", static_cast<int64_t>(bits));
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
    // Any format that is not Kilo, Mega or Giga reaches default and is shown in terabits.
    switch (format) {
        case TValueFormat::vfKilo:
            return FormatNumber(v / 1e3, "kb", decimal_separator);
        case TValueFormat::vfMega:
            return FormatNumber(v / 1e6, "Mb", decimal_separator);
        case TValueFormat::vfGiga:
            return FormatNumber(v / 1e9, "Gb", decimal_separator);
        default:
            return FormatNumber(v / 1e12, "Tb", decimal_separator);
    }
}

std::string FormatBytes(TValueFormat format, uint64_t bytes, bool simple_data,
                        char decimal_separator) {
    if (simple_data) return UIntText(bytes);
    const auto v = static_cast<double>(bytes);
    if (format == TValueFormat::vfAuto) {
        // The unit follows decimal thresholds while the division stays binary.
        if (bytes < 1000ull) return CountText("byte", static_cast<int64_t>(bytes));
        // Example: 1,500,000 bytes selects MB but is divided by 1048576, giving "1.43 MB"; 1000
        // bytes gives "0.98 kB", and 999,999 bytes gives "977 kB".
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
        case TValueFormat::vfKilo:
            return FormatNumber(v / kKibi, "kB", decimal_separator);
        case TValueFormat::vfMega:
            return FormatNumber(v / kMebi, "MB", decimal_separator);
        case TValueFormat::vfGiga:
            return FormatNumber(v / kGibi, "GB", decimal_separator);
        default:
            return FormatNumber(v / kTebi, "TB", decimal_separator);
    }
}

std::string FormatRatePair(int32_t rate_in, int32_t rate_out, const TRateFormatOptions& options) {
    // The special codes are tested on rate_in only, and their word replaces the whole text, so
    // rate_out is not shown for them.
    switch (rate_in) {
        case kRateUnlimited:
            return "Unlimited";
        case kRateBlocked:
            return "Blocked";
        case kRateSuspended:
            return "Suspended";
        default:
            break;
    }
    auto one = [&](int32_t rate) {
        // Other negative values are never stored; show them as 0 rather than
        // as a huge unsigned number.
        const uint64_t bytes = rate > 0 ? static_cast<uint64_t>(rate) : 0;
        if (options.display == TRateDisplay::rdBitsPerSec) {
            // Bits are bytes times 8, done in 64 bits, then scaled by decimal units: 125000
            // bytes/s becomes 1,000,000 bits, shown as "1 Mb/s" under vfAuto.
            return FormatBits(options.format, bytes * 8, options.simple_data,
                              options.decimal_separator);
        }
        return FormatBytes(options.format, bytes, options.simple_data, options.decimal_separator);
    };
    std::string out = one(rate_in);
    // The second value appears only when the directions differ: in bytes with vfAuto, (1000, 2000)
    // gives "0.98 kB : 1.95 kB/s". In simple mode there is no "/s", so the text is "1000 : 2000".
    if (rate_out != rate_in) out += " : " + one(rate_out);
    if (!options.simple_data) out += "/s";
    return out;
}

std::string FormatThresholdPair(int32_t in_mb, int32_t out_mb, TValueFormat size_format,
                                bool simple_data, char decimal_separator) {
    auto one = [&](int32_t mb) {
        // Thresholds are megabytes and are scaled to bytes in 64 bits, so 4096 MB does not
        // overflow; zero or negative values format as a zero byte count.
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
    // 0 means no date and prints "None" in both modes; simple_data skips the relative words, so
    // that mode always gives the locale's plain date.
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
    // The arguments are in the reverse order from the other two formatters, so a past date gives a
    // positive offset: a date two days back gives "2 days ago".
    const double offset = DayOffset(today, date);
    if (offset == 0) return "Today";
    if (offset == 1) return "Yesterday";
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(offset));
    return std::string(buf, res.ptr) + " days ago";
}

// --- TEmailSettings ---

namespace {

void RequireNoControlChars(std::string_view value, const char* what) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // Refuses bytes below 0x20 and DEL, which includes CR and LF that would break a mail
        // header line; bytes from 0x80 up pass.
        if (u < 0x20 || u == 0x7F) {
            throw ESoftException(Format("The %s must not contain control characters", what));
        }
    }
}

}  // namespace

void TEmailSettings::SetServName(std::string value) {
    RequireNoControlChars(value, "mail server name");
    serv_name_ = std::move(value);
}

void TEmailSettings::SetFromAddr(std::string value) {
    RequireNoControlChars(value, "sender address");
    // Empty text is accepted and leaves no sender; otherwise IsEnvelopeAddress must accept it.
    // Either throw happens before the assignment, so the old value stays.
    if (!value.empty() && !IsEnvelopeAddress(value)) {
        throw ESoftException(
            Format("The sender address \"%s\" is not a valid e-mail address", value.c_str()));
    }
    from_addr_ = std::move(value);
}

void TEmailSettings::SetFromName(std::string value) {
    RequireNoControlChars(value, "sender name");
    from_name_ = std::move(value);
}

bool TEmailSettings::operator==(const TEmailSettings& other) const {
    // The eight fields are compared as stored, so a changed AuthPass alone makes two settings
    // unequal.
    return enabled_ == other.enabled_ && serv_name_ == other.serv_name_ &&
           from_addr_ == other.from_addr_ && from_name_ == other.from_name_ &&
           auth_type_ == other.auth_type_ && auth_user_ == other.auth_user_ &&
           auth_pass_ == other.auth_pass_ && conn_type_ == other.conn_type_;
}

std::string TEmailSettings::ServerHost() const {
    // Without ':' find returns npos and substr keeps the whole name; "host:587" gives "host".
    return serv_name_.substr(0, serv_name_.find(':'));
}

uint16_t TEmailSettings::ServerPort() const {
    const size_t colon = serv_name_.find(':');
    // No colon means port 25. "host:587" gives 587, while "host:", "host:x", "host:0" and anything
    // above 65535 raise EConvertError.
    if (colon == std::string::npos) return 25;
    const std::string_view text = std::string_view(serv_name_).substr(colon + 1);
    unsigned value = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size() ||
        value < 1 || value > 65535) {
        throw EConvertError(
            Format("'%s' is not a valid mail server port", std::string(text).c_str()));
    }
    return static_cast<uint16_t>(value);
}

// --- TFilterItem, TFilterList ---

namespace {

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

// TFilterList compares items by this text, so two inputs that parse to the same ends count as the
// same range.
std::string TFilterItem::AsString() const { return low_.AsString() + "-" + high_.AsString(); }

namespace {

// The default IPv6 ranges are written in a short form ("fe80:" for fe80::,
// nine groups for the high end) that databases hold as well; these ends read
// as they always have. Every other end must be a well-formed address.
TIPAddr ParseRangeEnd(std::string_view text) {
    static const std::pair<std::string_view, std::string_view> kLegacyEnds[] = {
        {"fe80:", "fe80::"},
        {"fc00:", "fc00::"},
        {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    // Only an exact match of the whole end text is replaced; any other spelling, even one
    // differing by case, goes straight to TIPAddr::Parse.
    for (const auto& [legacy, address] : kLegacyEnds) {
        if (text == legacy) return TIPAddr::Parse(address);
    }
    return TIPAddr::Parse(text);
}

}  // namespace

void TFilterItem::SetAsString(std::string_view text) {
    text = TrimBlanks(text);
    // Splits at the first '-'. IP addresses contain no dash, so IPv4 and IPv6 ends both split
    // cleanly.
    const size_t dash = text.find('-');
    // Without "-" the low end is the empty text before it, which does not parse.
    const std::string_view low =
        dash == std::string_view::npos ? std::string_view() : TrimBlanks(text.substr(0, dash));
    const std::string_view high =
        dash == std::string_view::npos ? text : TrimBlanks(text.substr(dash + 1));
    // Both ends are parsed into locals before either is stored, so if parsing throws, the item
    // keeps its old range.
    TIPAddr new_low = ParseRangeEnd(low);
    TIPAddr new_high = ParseRangeEnd(high);
    low_ = new_low;
    high_ = new_high;
}

bool TFilterList::Contains(std::string_view as_string) const {
    // A linear scan over the AsString forms; each AddUnique costs one pass over the list.
    for (const auto& existing : *this) {
        if (existing->AsString() == as_string) return true;
    }
    return false;
}

bool TFilterList::AddUnique(const TFilterItem& item) {
    if (Contains(item.AsString())) return false;
    // Stores a copy, so the caller's item stays its own.
    Add(std::make_unique<TFilterItem>(item));
    return true;
}

bool TFilterList::AddUnique(std::string_view text) {
    TFilterItem item;
    // Parses before touching the list; text that does not parse throws and the list is unchanged.
    item.SetAsString(text);
    return AddUnique(item);
}

void TFilterList::LoadFromXML(TXMLReader& reader, const std::string& name) {
    TRemotableList<TFilterItem>::LoadFromXML(reader, name);
    // Walks backwards and drops any item whose text matches an earlier one, so the first
    // occurrence survives, and deleting at i shifts none of the unvisited lower indices: A,B,A,B
    // loads as A,B.
    for (int i = Count() - 1; i > 0; --i) {
        const std::string text = Item(i).AsString();
        for (int j = 0; j < i; ++j) {
            if (Item(j).AsString() == text) {
                Delete(i);
                break;
            }
        }
    }
}

const std::vector<std::string>& TFilterList::DefaultRanges() {
    // The IPv6 entries use the short forms that ParseRangeEnd maps to full addresses.
    static const std::vector<std::string> kRanges = {
        "10.0.0.0-10.255.255.255",
        "172.16.0.0-172.31.255.255",
        "192.168.0.0-192.168.255.255",
        "169.254.0.0-169.254.255.255",
        "fe80:-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "fc00:-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    };
    return kRanges;
}

bool TFilterList::operator==(const TFilterList& other) const {
    // Order counts: the same ranges in a different order are unequal.
    if (Count() != other.Count()) return false;
    for (int i = 0; i < Count(); ++i) {
        if (Item(i).AsString() != other.Item(i).AsString()) return false;
    }
    return true;
}

// --- TCommonSettings ---

TCommonSettings::TCommonSettings() = default;
TCommonSettings::~TCommonSettings() = default;

void TCommonSettings::SetWeekBeginsOn(int value) {
    // Values outside 1..7 throw before the field changes; the cast below depends on that check.
    if (!IsValidDayOfWeek(value)) {
        throw ESoftException(Format("First day of the week must be from 1 to 7 (%d)", value));
    }
    week_begins_on_ = static_cast<TDayOfWeek>(value);
}

void TCommonSettings::SetMonthBeginsOn(int value) {
    if (!IsValidDayOfMonth(value)) {
        throw ESoftException(Format("First day of the month must be from 1 to 31 (%d)", value));
    }
    month_begins_on_ = static_cast<TDayOfMonth>(value);
}

void TCommonSettings::AssignAll(const TCommonSettings& source) {
    // Without this guard the filter list would be cleared and then copied from itself, losing
    // every range.
    if (&source == this) return;
    Assign(source);
    filter_list_.Clear();
    // Each range is re-added through AddUnique, so duplicates in the source appear once in the
    // copy.
    for (const auto& item : source.filter_list_) filter_list_.AddUnique(*item);
    web_page_header_ = source.web_page_header_;
    web_page_footer_ = source.web_page_footer_;
    web_page_usage_ = source.web_page_usage_;
    max_streams_per_rule_ = source.max_streams_per_rule_;
    max_streams_ = source.max_streams_;
    queue_fairness_ = source.queue_fairness_;
    queue_target_ = source.queue_target_;
}

std::unique_ptr<TCommonSettings> TCommonSettings::MaskedCopy(const std::string& mask) const {
    // The three secrets are overwritten after a full copy, so every other setting matches and the
    // original object is untouched.
    auto copy = std::make_unique<TCommonSettings>();
    copy->AssignAll(*this);
    copy->SetUserPassword(mask);
    copy->SetLimitedPassword(mask);
    copy->Email().SetAuthPass(mask);
    return copy;
}

std::string TCommonSettings::VersionString() const { return version_string_; }
std::string TCommonSettings::RunTimeDBPath() const { return run_time_db_path_; }
uint64_t TCommonSettings::RunTimeDBSize() const { return run_time_db_size_; }
void TCommonSettings::SetVersionString(std::string value) { version_string_ = std::move(value); }
void TCommonSettings::SetRunTimeDBPath(std::string value) { run_time_db_path_ = std::move(value); }
void TCommonSettings::SetRunTimeDBSize(uint64_t value) { run_time_db_size_ = value; }

std::string TCommonSettings::FormatBits(TValueFormat format, uint64_t bits) const {
    return qb::FormatBits(format, bits, simple_data_, display_locale_.decimal_separator);
}

std::string TCommonSettings::FormatBytes(TValueFormat format, uint64_t bytes) const {
    return qb::FormatBytes(format, bytes, simple_data_, display_locale_.decimal_separator);
}

std::string TCommonSettings::FormatSize(uint64_t bytes) const {
    // Sizes use size_format_; FormatRate below uses rate_format_ and rate_display_ instead.
    return FormatBytes(size_format_, bytes);
}

std::string TCommonSettings::FormatRate(int32_t rate_in, int32_t rate_out) const {
    TRateFormatOptions options;
    options.display = rate_display_;
    options.format = rate_format_;
    options.simple_data = simple_data_;
    options.decimal_separator = display_locale_.decimal_separator;
    return FormatRatePair(rate_in, rate_out, options);
}

std::string TCommonSettings::FormatThreshold(int32_t in_mb, int32_t out_mb) const {
    return FormatThresholdPair(in_mb, out_mb, size_format_, simple_data_,
                               display_locale_.decimal_separator);
}

std::string TCommonSettings::FormatDate(TDateTime date) const {
    // Current() is read on each call, so "Today" or "Yesterday" follow the clock at formatting
    // time, not when the settings were loaded.
    return FormatDateRelative(date, Current(), simple_data_, display_locale_);
}

std::string TCommonSettings::FormatDateTime(TDateTime value) const {
    return FormatDateTimeRelative(value, Current(), simple_data_, display_locale_);
}

std::string TCommonSettings::FormatAgo(TDateTime date) const {
    return FormatAgoRelative(date, Current());
}

// --- property tables ---

namespace {

int32_t CheckedRange(int32_t value, int32_t low, int32_t high, const char* property) {
    // Both bounds are inclusive: 0 for WeekBeginsOn raises "0 is not a valid value of
    // WeekBeginsOn".
    if (value < low || value > high) {
        throw EConvertError(Format("%d is not a valid value of %s", value, property));
    }
    return value;
}

}  // namespace

const TPropertyTable& TEmailSettings::ClassProperties() {
    using S = TEmailSettings;
    static const TPropertyTable table =
        DefineProperties<S>("TEmailSettings", TRemotable::ClassProperties())
            .Boolean("Enabled", &S::Enabled, &S::SetEnabled)
            .String("ServName", &S::ServName, &S::SetServName)
            .String("FromAddr", &S::FromAddr, &S::SetFromAddr)
            .String("FromName", &S::FromName, &S::SetFromName)
            .Integer(
                "AuthType", [](const S& s) { return Ordinal(s.AuthType()); },
                [](S& s, int32_t v) {
                    // CheckedOrdinal takes the last enumerator as the upper bound, so adding a
                    // member after it needs this bound moved too.
                    s.SetAuthType(CheckedOrdinal(v, TAuthType::atSASL, "AuthType"));
                })
            .String("AuthUser", &S::AuthUser, &S::SetAuthUser)
            .String("AuthPass", &S::AuthPass, &S::SetAuthPass)
            .Integer(
                "ConnType", [](const S& s) { return Ordinal(s.ConnType()); },
                [](S& s, int32_t v) {
                    s.SetConnType(CheckedOrdinal(v, TConnType::ctTLS, "ConnType"));
                });
    return table;
}

const TPropertyTable& TFilterItem::ClassProperties() {
    using S = TFilterItem;
    static const TPropertyTable table =
        DefineProperties<S>("TFilterItem", TRemotable::ClassProperties())
            .String("AsString", &S::AsString, &S::SetAsString);
    return table;
}

const TPropertyTable& TCommonSettings::ClassProperties() {
    using S = TCommonSettings;
    // The multi-line web page texts travel as lists of lines, split with SplitLines when written
    // and joined with JoinLines when read back.
    static const TPropertyTable table =
        DefineProperties<S>("TCommonSettings", TRemotable::ClassProperties())
            .Integer(
                "WeekBeginsOn", [](const S& s) { return int32_t{s.WeekBeginsOn()}; },
                [](S& s, int32_t v) { s.SetWeekBeginsOn(CheckedRange(v, 1, 7, "WeekBeginsOn")); })
            .Integer(
                "MonthBeginsOn", [](const S& s) { return int32_t{s.MonthBeginsOn()}; },
                [](S& s, int32_t v) {
                    // The table checks the range before the setter's own check, so peers get
                    // EConvertError rather than ESoftException for a value such as 0 or 32.
                    s.SetMonthBeginsOn(CheckedRange(v, 1, 31, "MonthBeginsOn"));
                })
            .Integer(
                "RateDisplay", [](const S& s) { return Ordinal(s.RateDisplay()); },
                [](S& s, int32_t v) {
                    s.SetRateDisplay(CheckedOrdinal(v, TRateDisplay::rdBitsPerSec, "RateDisplay"));
                })
            .Integer(
                "RateFormat", [](const S& s) { return Ordinal(s.RateFormat()); },
                [](S& s, int32_t v) {
                    s.SetRateFormat(CheckedOrdinal(v, TValueFormat::vfTera, "RateFormat"));
                })
            .Integer(
                "SizeFormat", [](const S& s) { return Ordinal(s.SizeFormat()); },
                [](S& s, int32_t v) {
                    s.SetSizeFormat(CheckedOrdinal(v, TValueFormat::vfTera, "SizeFormat"));
                })
            .Boolean("SimpleData", &S::SimpleData, &S::SetSimpleData)
            .Boolean("FilterUsed", &S::FilterUsed, &S::SetFilterUsed)
            .List("FilterList", &S::filter_list_)
            .String("UserPassword", &S::UserPassword, &S::SetUserPassword)
            // The ranges the console's settings dialog offers.
            .Integer("MaxQueueSize", &S::MaxQueueSize,
                     [](S& s, int32_t v) {
                         // The bounds come from kMinMaxQueueSize and kMaxMaxQueueSize; a value
                         // outside them is refused before the setter runs.
                         s.SetMaxQueueSize(
                             CheckedRange(v, kMinMaxQueueSize, kMaxMaxQueueSize, "MaxQueueSize"));
                     })
            .Boolean("DontQueueACK", &S::DontQueueACK, &S::SetDontQueueACK)
            .Integer("FloodThreshold", &S::FloodThreshold,
                     [](S& s, int32_t v) {
                         // FloodThreshold and FloodPadding share the same 0..kMaxFloodBytes range.
                         s.SetFloodThreshold(CheckedRange(v, 0, kMaxFloodBytes, "FloodThreshold"));
                     })
            .Integer("FloodPadding", &S::FloodPadding,
                     [](S& s, int32_t v) {
                         s.SetFloodPadding(CheckedRange(v, 0, kMaxFloodBytes, "FloodPadding"));
                     })
            .String("DPIOffString", &S::DPIOffString, &S::SetDPIOffString)
            .Boolean("EnableWebInfo", &S::EnableWebInfo, &S::SetEnableWebInfo)
            .Integer(
                "WebInfoPortNo", [](const S& s) { return int32_t{s.WebInfoPortNo()}; },
                [](S& s, int32_t v) {
                    // The range check comes before the narrowing cast, so 70000 is refused instead
                    // of wrapping to 4464.
                    s.SetWebInfoPortNo(
                        static_cast<uint16_t>(CheckedRange(v, 0, 65535, "WebInfoPortNo")));
                })
            .StringList(
                "WebPageHeader", [](const S& s) { return SplitLines(s.WebPageHeader()); },
                [](S& s, std::vector<std::string> v) { s.SetWebPageHeader(JoinLines(v)); })
            .StringList(
                "WebPageFooter", [](const S& s) { return SplitLines(s.WebPageFooter()); },
                [](S& s, std::vector<std::string> v) { s.SetWebPageFooter(JoinLines(v)); })
            .StringList(
                "WebPageUsage", [](const S& s) { return SplitLines(s.WebPageUsage()); },
                [](S& s, std::vector<std::string> v) { s.SetWebPageUsage(JoinLines(v)); })
            .Integer(
                "DBKeepRecords", [](const S& s) { return Ordinal(s.DBKeepRecords()); },
                [](S& s, int32_t v) {
                    // The last allowed ordinal is krOneDay, so it bounds the accepted values.
                    s.SetDBKeepRecords(
                        CheckedOrdinal(v, TDBKeepRecords::krOneDay, "DBKeepRecords"));
                })
            .Object("Email", &S::email_)
            .String("RecvLabel", &S::RecvLabel, &S::SetRecvLabel)
            .String("SendLabel", &S::SendLabel, &S::SetSendLabel)
            .String("LimitedPassword", &S::LimitedPassword, &S::SetLimitedPassword)
            .Integer(
                "LimitedEnabledSet",
                [](const S& s) { return int32_t{s.LimitedEnabledSet().Bits()}; },
                [](S& s, int32_t v) {
                    // The set travels as its 16 bits, and values outside 0..65535 are refused
                    // before the cast.
                    s.SetLimitedEnabledSet(TLimitedEnabledSet(
                        static_cast<uint16_t>(CheckedRange(v, 0, 0xFFFF, "LimitedEnabledSet"))));
                })
            .String("RunTimeDBPath", &S::RunTimeDBPath, &S::SetRunTimeDBPath)
            .UInt64("RunTimeDBSize", &S::RunTimeDBSize, &S::SetRunTimeDBSize)
            .String("VersionString", &S::VersionString, &S::SetVersionString)
            // Ours, after the others; a peer that leaves them out (0) keeps
            // the described queueing with the default target.
            .Boolean("QueueFairness", &S::QueueFairness, &S::SetQueueFairness)
            .Integer("QueueTarget", &S::QueueTarget, [](S& s, int32_t v) {
                // 0 maps to kDefaultQueueTarget instead of being range-checked; any other value
                // must lie in 1..kMaxQueueTarget.
                s.SetQueueTarget(v == 0 ? kDefaultQueueTarget
                                        : CheckedRange(v, 1, kMaxQueueTarget, "QueueTarget"));
            });
    return table;
}

}  // namespace qb
