#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTime.h"
#include "common/Remoting.h"
#include "common/Types.h"
#include "lib/IPUtil.h"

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

// Mail settings of the notifications.
class TEmailSettings : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    enum class TAuthType : uint8_t { atNone = 0, atAuth = 1, atSASL = 2 };
    enum class TConnType : uint8_t { ctRegular = 0, ctStartTLS = 1, ctTLS = 2 };

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value) { enabled_ = value; }
    // Host, optionally ":" and a port. The three texts that end up in the SMTP
    // dialogue and the mail headers refuse control characters (ESoftException).
    const std::string& ServName() const { return serv_name_; }
    void SetServName(std::string value);
    const std::string& FromAddr() const { return from_addr_; }
    void SetFromAddr(std::string value);
    const std::string& FromName() const { return from_name_; }
    void SetFromName(std::string value);
    TAuthType AuthType() const { return auth_type_; }
    void SetAuthType(TAuthType value) { auth_type_ = value; }
    const std::string& AuthUser() const { return auth_user_; }
    void SetAuthUser(std::string value) { auth_user_ = std::move(value); }
    // A secret: never logged.
    const std::string& AuthPass() const { return auth_pass_; }
    void SetAuthPass(std::string value) { auth_pass_ = std::move(value); }
    TConnType ConnType() const { return conn_type_; }
    void SetConnType(TConnType value) { conn_type_ = value; }

    // ServName up to the first ":" (all of it without one).
    std::string ServerHost() const;
    // The decimal number after the first ":"; 25 without one. A port that is
    // not a number from 1 to 65535 raises EConvertError.
    uint16_t ServerPort() const;

    bool operator==(const TEmailSettings& other) const;

private:
    bool enabled_ = false;
    std::string serv_name_;
    std::string from_addr_;
    std::string from_name_;
    TAuthType auth_type_ = TAuthType::atNone;
    std::string auth_user_;
    std::string auth_pass_;
    TConnType conn_type_ = TConnType::ctRegular;
};

// One address range whose traffic the LAN filter lets pass untouched.
class TFilterItem : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    TFilterItem() = default;
    TFilterItem(const TIPAddr& low, const TIPAddr& high) : low_(low), high_(high) {}

    const TIPAddr& Low() const { return low_; }
    const TIPAddr& High() const { return high_; }

    // "low-high" without spaces.
    std::string AsString() const;
    // Trims, splits at the first "-", trims and parses both ends. Text without
    // "-" raises EConvertError "Unrecoginised IP address format ()", because
    // the low end is then parsed from an empty text.
    void SetAsString(std::string_view text);

    bool Contains(const TIPAddr& addr) const { return TIPAddr::InRange(addr, low_, high_); }

private:
    TIPAddr low_;
    TIPAddr high_;
};

// The ranges of the LAN filter, in the order they were added, without two
// items of the same text.
class TFilterList : public TRemotableList<TFilterItem> {
public:
    const TFilterItem& Item(int index) const { return *Items(index); }

    // Adds a copy of the range unless an item with the same AsString is
    // present; true when it was added.
    bool AddUnique(const TFilterItem& item);
    // Parses the text (EConvertError as TFilterItem::SetAsString) and adds it
    // unless present.
    bool AddUnique(std::string_view text);
    bool Contains(std::string_view as_string) const;

    // Reads the list as every remotable list does, then drops repeated ranges.
    void LoadFromXML(TXMLReader& reader, const std::string& name) override;

    // The six private and link-local ranges of IPv4 and IPv6.
    static const std::vector<std::string>& DefaultRanges();

    // Same ranges in the same order.
    bool operator==(const TFilterList& other) const;
};

// How many streams one rule, and all rules together, track by default. The
// token tick and the dequeue round visit every stream every 10 ms, so the
// limits also bound that work.
inline constexpr int32_t kDefaultStreamsPerRuleLimit = 4'096;
inline constexpr int32_t kDefaultStreamsLimit = 8'192;
// What the settings accept: frames queued per stream, and the short-frame
// flood threshold and padding in bytes.
inline constexpr int32_t kMinMaxQueueSize = 100;
inline constexpr int32_t kMaxMaxQueueSize = 100'000;
inline constexpr int32_t kMaxFloodBytes = 1'500;
// The delay target of a connection's queue with fair queueing, milliseconds.
inline constexpr int32_t kDefaultQueueTarget = 5;
inline constexpr int32_t kMaxQueueTarget = 10'000;

// The settings object both programs share: what the administrator configures
// globally, and the display formats every screen, report, page and mail uses.
// The core's subclass stores and applies it (core/Settings.h).
//
// Published properties, in this order (the wire contract): WeekBeginsOn,
// MonthBeginsOn, RateDisplay, RateFormat, SizeFormat, SimpleData, FilterUsed,
// FilterList, UserPassword, MaxQueueSize, DontQueueACK, FloodThreshold,
// FloodPadding, DPIOffString, EnableWebInfo, WebInfoPortNo, WebPageHeader,
// WebPageFooter, WebPageUsage, DBKeepRecords, Email, RecvLabel, SendLabel,
// LimitedPassword, LimitedEnabledSet, RunTimeDBPath, RunTimeDBSize,
// VersionString, QueueFairness, QueueTarget (0 or left out: the default).
// Enumerations and the rights set travel as their ordinals and bit mask;
// values outside their range are refused with EConvertError.
class TCommonSettings : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    TCommonSettings();
    ~TCommonSettings() override;
    TCommonSettings(const TCommonSettings&) = delete;
    TCommonSettings& operator=(const TCommonSettings&) = delete;

    TDayOfWeek WeekBeginsOn() const { return week_begins_on_; }
    // 1..7; anything else raises ESoftException.
    void SetWeekBeginsOn(int value);
    TDayOfMonth MonthBeginsOn() const { return month_begins_on_; }
    // 1..31; anything else raises ESoftException.
    void SetMonthBeginsOn(int value);
    TRateDisplay RateDisplay() const { return rate_display_; }
    void SetRateDisplay(TRateDisplay value) { rate_display_ = value; }
    TValueFormat RateFormat() const { return rate_format_; }
    void SetRateFormat(TValueFormat value) { rate_format_ = value; }
    TValueFormat SizeFormat() const { return size_format_; }
    void SetSizeFormat(TValueFormat value) { size_format_ = value; }
    bool SimpleData() const { return simple_data_; }
    void SetSimpleData(bool value) { simple_data_ = value; }
    bool FilterUsed() const { return filter_used_; }
    void SetFilterUsed(bool value) { filter_used_ = value; }
    const TFilterList& FilterList() const { return filter_list_; }
    TFilterList& FilterList() { return filter_list_; }
    // A secret: never logged; sent masked to limited sessions.
    const std::string& UserPassword() const { return user_password_; }
    void SetUserPassword(std::string value) { user_password_ = std::move(value); }
    int32_t MaxQueueSize() const { return max_queue_size_; }
    void SetMaxQueueSize(int32_t value) { max_queue_size_ = value; }
    bool DontQueueACK() const { return dont_queue_ack_; }
    void SetDontQueueACK(bool value) { dont_queue_ack_ = value; }
    int32_t FloodThreshold() const { return flood_threshold_; }
    void SetFloodThreshold(int32_t value) { flood_threshold_ = value; }
    int32_t FloodPadding() const { return flood_padding_; }
    void SetFloodPadding(int32_t value) { flood_padding_ = value; }
    // The switched-off detection protocols as text ("3,5,44") and as a set.
    std::string DPIOffString() const { return DPISetToString(dpi_off_); }
    void SetDPIOffString(std::string_view value) { dpi_off_ = DPISetFromString(value); }
    const TDPIProtocolSet& DPIOffSet() const { return dpi_off_; }
    void SetDPIOffSet(const TDPIProtocolSet& value) { dpi_off_ = value; }
    bool EnableWebInfo() const { return enable_web_info_; }
    void SetEnableWebInfo(bool value) { enable_web_info_ = value; }
    uint16_t WebInfoPortNo() const { return web_info_port_no_; }
    void SetWebInfoPortNo(uint16_t value) { web_info_port_no_ = value; }
    // Whole texts of the user pages' header, footer and usage template (lines
    // ended by CR LF). On the wire they are string lists.
    const std::string& WebPageHeader() const { return web_page_header_; }
    void SetWebPageHeader(std::string value) { web_page_header_ = std::move(value); }
    const std::string& WebPageFooter() const { return web_page_footer_; }
    void SetWebPageFooter(std::string value) { web_page_footer_ = std::move(value); }
    const std::string& WebPageUsage() const { return web_page_usage_; }
    void SetWebPageUsage(std::string value) { web_page_usage_ = std::move(value); }
    TDBKeepRecords DBKeepRecords() const { return db_keep_records_; }
    void SetDBKeepRecords(TDBKeepRecords value) { db_keep_records_ = value; }
    const TEmailSettings& Email() const { return email_; }
    TEmailSettings& Email() { return email_; }
    const std::string& RecvLabel() const { return recv_label_; }
    void SetRecvLabel(std::string value) { recv_label_ = std::move(value); }
    const std::string& SendLabel() const { return send_label_; }
    void SetSendLabel(std::string value) { send_label_ = std::move(value); }
    // A secret like UserPassword; empty means no limited session.
    const std::string& LimitedPassword() const { return limited_password_; }
    void SetLimitedPassword(std::string value) { limited_password_ = std::move(value); }
    TLimitedEnabledSet LimitedEnabledSet() const { return limited_enabled_set_; }
    void SetLimitedEnabledSet(TLimitedEnabledSet value) { limited_enabled_set_ = value; }
    // The most streams one rule, and all rules together, track; frames of
    // further addresses share their rule's stream "---". Stored by the core
    // like every setting, but not published: the wire's property list stays
    // as it is until the console edits them.
    int32_t MaxStreamsPerRule() const { return max_streams_per_rule_; }
    void SetMaxStreamsPerRule(int32_t value) { max_streams_per_rule_ = value; }
    int32_t MaxStreams() const { return max_streams_; }
    void SetMaxStreams(int32_t value) { max_streams_ = value; }
    // Inside a stream, connections queued apart and served in turn with a
    // delay target per connection (milliseconds, 1..kMaxQueueTarget on the
    // wire).
    bool QueueFairness() const { return queue_fairness_; }
    void SetQueueFairness(bool value) { queue_fairness_ = value; }
    int32_t QueueTarget() const { return queue_target_; }
    void SetQueueTarget(int32_t value) { queue_target_ = value; }

    // Run-time values: the base keeps what is set; the core overrides the
    // getters with live values, so a value read from the wire is ignored there.
    virtual std::string VersionString() const;
    virtual std::string RunTimeDBPath() const;
    virtual uint64_t RunTimeDBSize() const;
    virtual void SetVersionString(std::string value);
    virtual void SetRunTimeDBPath(std::string value);
    virtual void SetRunTimeDBSize(uint64_t value);

    // Copies every property from source, the filter ranges and the page texts
    // included (Assign copies scalars and the mail settings only). Run-time
    // values are copied as source reports them.
    void AssignAll(const TCommonSettings& source);
    // A full copy whose three passwords (UserPassword, LimitedPassword and the
    // mail password) read mask; for writing the settings to a limited session
    // without touching the live object.
    std::unique_ptr<TCommonSettings> MaskedCopy(const std::string& mask) const;

    // --- formatting with these settings ---
    std::string FormatBits(TValueFormat format, uint64_t bits) const;
    std::string FormatBytes(TValueFormat format, uint64_t bytes) const;
    // FormatBytes with SizeFormat.
    std::string FormatSize(uint64_t bytes) const;
    // A rule's in/out rate in bytes per second (special values by name); a
    // rate value object passes as its TIOValuePair.
    std::string FormatRate(int32_t rate_in, int32_t rate_out) const;
    std::string FormatRate(const TIOValuePair& rate) const {
        return FormatRate(rate.In(), rate.Out());
    }
    // A volume threshold, In and Out in megabytes.
    std::string FormatThreshold(int32_t in_mb, int32_t out_mb) const;
    std::string FormatThreshold(const TVolumeThreshold& threshold) const {
        return FormatThreshold(threshold.In(), threshold.Out());
    }
    std::string FormatDate(TDateTime date) const;
    std::string FormatDateTime(TDateTime value) const;
    std::string FormatAgo(TDateTime date) const;

    // Where "now" comes from for the relative dates (and, in the core, for the
    // retention cut-off). Default: the local wall clock.
    void SetClock(std::function<TDateTime()> clock) { clock_ = std::move(clock); }
    TDateTime Current() const { return clock_ ? clock_() : Now(); }
    const TDisplayLocale& DisplayLocale() const { return display_locale_; }
    void SetDisplayLocale(TDisplayLocale locale) { display_locale_ = std::move(locale); }

private:
    TDayOfWeek week_begins_on_ = 1;
    TDayOfMonth month_begins_on_ = 1;
    TRateDisplay rate_display_ = TRateDisplay::rdBytesPerSec;
    TValueFormat rate_format_ = TValueFormat::vfAuto;
    TValueFormat size_format_ = TValueFormat::vfAuto;
    bool simple_data_ = false;
    bool filter_used_ = false;
    TFilterList filter_list_;
    std::string user_password_;
    int32_t max_queue_size_ = 500;
    bool dont_queue_ack_ = true;
    int32_t flood_threshold_ = 0;
    int32_t flood_padding_ = 0;
    TDPIProtocolSet dpi_off_;
    bool enable_web_info_ = false;
    uint16_t web_info_port_no_ = 80;
    std::string web_page_header_;
    std::string web_page_footer_;
    std::string web_page_usage_;
    TDBKeepRecords db_keep_records_ = TDBKeepRecords::krSixMonths;
    TEmailSettings email_;
    std::string recv_label_ = "Received";
    std::string send_label_ = "Sent";
    std::string limited_password_;
    TLimitedEnabledSet limited_enabled_set_;
    int32_t max_streams_per_rule_ = kDefaultStreamsPerRuleLimit;
    int32_t max_streams_ = kDefaultStreamsLimit;
    bool queue_fairness_ = false;
    int32_t queue_target_ = kDefaultQueueTarget;
    std::string run_time_db_path_;
    uint64_t run_time_db_size_ = 0;
    std::string version_string_;

    std::function<TDateTime()> clock_;
    TDisplayLocale display_locale_;
};

}  // namespace qb
