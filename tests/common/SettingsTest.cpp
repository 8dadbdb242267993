/*
 * Checks the common settings code by expected outputs. Its free formatting functions turn byte and
 * bit counts, rate pairs, thresholds, dates, weekday and month-day numbers and protocol sets into
 * display text. TCommonSettings and TEmailSettings are checked for the order in which their
 * properties are published, for XML round trips, for masked copies, for range checks when loading
 * and setting, and for formatting driven by their own options. Filter ranges and e-mail server
 * names are checked for parsing. Each test builds its own objects, so the tests share no state.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "common/Error.h"
#include "common/RemotableTestUtil.h"
#include "common/Remoting.h"
#include "common/Settings.h"
#include "common/Streaming.h"
#include "common/Types.h"

namespace qb {
namespace {

using testutil::LoadFromItem;
using testutil::SaveUnderItem;

using VF = TValueFormat;

// One row of a formatting table: the unit mode, the raw count, and the exact text expected from
// FormatBytes or FormatBits.
struct CountCase {
    VF format;
    uint64_t value;
    const char* text;
};

// The rows show how bytes are formatted: a higher unit is chosen once the value reaches 1000, but
// it is divided by 1024. Below 10 the value gets two decimals, below 100 one, and from 100 on
// none; whole results drop their decimals. Example: 1000 / 1024 = 0.9766 gives "0.98 kB", 15872 /
// 1024 = 15.5 gives "15.5 kB", and 2^41 × 2048 stays in TB as "2048 TB" because no larger unit
// exists.
TEST(CommonSettingsFormat, BytesTable) {
    const CountCase cases[] = {
        {VF::vfAuto, 0, "0 bytes"},
        {VF::vfAuto, 1, "1 byte"},
        {VF::vfAuto, 999, "999 bytes"},
        {VF::vfAuto, 1000, "0.98 kB"},  // decimal threshold, binary division
        {VF::vfAuto, 1024, "1 kB"},
        {VF::vfAuto, 1536, "1.50 kB"},
        {VF::vfAuto, 10240, "10 kB"},
        {VF::vfAuto, 15360, "15 kB"},
        {VF::vfAuto, 15872, "15.5 kB"},
        {VF::vfAuto, 103100, "101 kB"},  // 100.68: from 100 on no decimals
        {VF::vfAuto, 999999, "977 kB"},  // 976.56... -> "%.0f"
        {VF::vfAuto, 1000000, "0.95 MB"},
        {VF::vfAuto, 5242880, "5 MB"},
        {VF::vfAuto, 1000000000, "0.93 GB"},
        {VF::vfAuto, 1073741824, "1 GB"},
        {VF::vfAuto, 1000000000000, "0.91 TB"},
        {VF::vfAuto, 1099511627776ull * 2048, "2048 TB"},
        {VF::vfKilo, 0, "0 kB"},
        {VF::vfKilo, 512, "0.50 kB"},
        {VF::vfKilo, 1073741824, "1048576 kB"},
        {VF::vfMega, 1048576 * 3 / 2, "1.50 MB"},
        {VF::vfGiga, 1073741824ull * 25, "25 GB"},
        {VF::vfTera, 1099511627776ull / 4, "0.25 TB"},
    };
    // The streamed format and value name the failing row, since the table runs as a single test.
    for (const auto& c : cases) {
        EXPECT_EQ(FormatBytes(c.format, c.value), c.text)
            << "format " << int(c.format) << " value " << c.value;
    }
}

// Bits divide by 1000, not 1024, with the same decimal rules. 999999 gives 999.999 kb, which
// rounds to "1000 kb" and does not move up to Mb. In a fixed unit, small values can round to
// "0.00": 1000 bits in Mb is 0.001.
TEST(CommonSettingsFormat, BitsTable) {
    const CountCase cases[] = {
        {VF::vfAuto, 0, "0 bits"},
        {VF::vfAuto, 1, "1 bit"},
        {VF::vfAuto, 500, "500 bits"},
        {VF::vfAuto, 1000, "1 kb"},
        {VF::vfAuto, 1500, "1.50 kb"},
        {VF::vfAuto, 999999, "1000 kb"},  // 999.999 -> "%.0f"
        {VF::vfAuto, 1000000, "1 Mb"},
        {VF::vfAuto, 45500000, "45.5 Mb"},
        {VF::vfAuto, 2500000000, "2.50 Gb"},
        {VF::vfAuto, 1000000000000, "1 Tb"},
        {VF::vfKilo, 8, "0.01 kb"},
        {VF::vfMega, 1000, "0.00 Mb"},
        {VF::vfGiga, 123456789012, "123 Gb"},
        {VF::vfTera, 1500000000000, "1.50 Tb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatBits(c.format, c.value), c.text)
            << "format " << int(c.format) << " value " << c.value;
    }
}

// With simple data, the unit mode is ignored and the full integer is printed, up to the largest
// uint64_t value.
TEST(CommonSettingsFormat, SimpleDataGivesPlainIntegers) {
    EXPECT_EQ(FormatBytes(VF::vfAuto, 1536, true), "1536");
    EXPECT_EQ(FormatBytes(VF::vfMega, 18446744073709551615ull, true), "18446744073709551615");
    EXPECT_EQ(FormatBits(VF::vfGiga, 2500000000, true), "2500000000");
}

// Switches the process to a decimal-comma locale and expects a point anyway, so the separator must
// come from the argument and not from the C locale.
TEST(CommonSettingsFormat, DecimalSeparatorIsChosenNotInherited) {
    // A process locale with a decimal comma must not leak into the text.
    const char* old = std::setlocale(LC_ALL, nullptr);
    // The pointer setlocale returns can be overwritten by the next setlocale call, so its text is
    // copied before the locale is changed.
    std::string saved = old ? old : "C";
    // When the locale is not installed, setlocale fails and leaves the locale as it was, so the
    // two checks below still run, just without the comma.
    const bool have_comma_locale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(FormatBytes(VF::vfAuto, 1536), "1.50 kB");
    EXPECT_EQ(FormatBits(VF::vfAuto, 45500000), "45.5 Mb");
    // The old locale is restored before the possible skip, because GTEST_SKIP returns from the
    // test body and would leave the locale switched for the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
    if (!have_comma_locale) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    // The console asks for its own separator explicitly.
    EXPECT_EQ(FormatBytes(VF::vfAuto, 1536, false, ','), "1,50 kB");
}

// One row of the rate table: inbound and outbound values, the display and unit options, the
// simple-data flag, and the expected text.
struct RateCase {
    int32_t in;
    int32_t out;
    TRateDisplay display;
    VF format;
    bool simple;
    const char* text;
};

// Equal in and out values print once with "/s"; different ones print as "in : out", with "/s" only
// after the second. Bits multiply by 8 first: 1000 and 2000 become 8000 and 16000 bits, then "8 kb
// : 16 kb/s". INT32_MAX × 8 = 17179869176 bits, which is 17.18 Gb and prints as "17.2 Gb/s".
TEST(CommonSettingsFormat, RateTable) {
    using RD = TRateDisplay;
    const RateCase cases[] = {
        // The three special values by name, whatever the display.
        {0, 0, RD::rdBytesPerSec, VF::vfAuto, false, "Unlimited"},
        {-1, -1, RD::rdBitsPerSec, VF::vfAuto, false, "Blocked"},
        {-2, -2, RD::rdBytesPerSec, VF::vfKilo, false, "Suspended"},
        {-2, -2, RD::rdBitsPerSec, VF::vfAuto, true, "Suspended"},
        // Bytes display.
        {1000, 1000, RD::rdBytesPerSec, VF::vfAuto, false, "0.98 kB/s"},
        {1024, 2048, RD::rdBytesPerSec, VF::vfAuto, false, "1 kB : 2 kB/s"},
        {300, 300, RD::rdBytesPerSec, VF::vfAuto, false, "300 bytes/s"},
        {1536, 1536, RD::rdBytesPerSec, VF::vfKilo, false, "1.50 kB/s"},
        // Bits display multiplies by 8.
        {1000, 2000, RD::rdBitsPerSec, VF::vfAuto, false, "8 kb : 16 kb/s"},
        {100, 100, RD::rdBitsPerSec, VF::vfAuto, false, "800 bits/s"},
        {125000, 125000, RD::rdBitsPerSec, VF::vfMega, false, "1 Mb/s"},
        {2147483647, 2147483647, RD::rdBitsPerSec, VF::vfAuto, false, "17.2 Gb/s"},
        // Simple data: plain integers, no "/s".
        {1000, 2000, RD::rdBytesPerSec, VF::vfAuto, true, "1000 : 2000"},
        {1000, 2000, RD::rdBitsPerSec, VF::vfAuto, true, "8000 : 16000"},
    };
    // A fresh options object per row keeps settings from one row out of the next; fields not set
    // keep their defaults.
    for (const auto& c : cases) {
        TRateFormatOptions options;
        options.display = c.display;
        options.format = c.format;
        options.simple_data = c.simple;
        EXPECT_EQ(FormatRatePair(c.in, c.out, options), c.text) << c.in << ":" << c.out;
    }
}

// Threshold inputs are in megabytes. 2048 MB becomes "2 GB", 3 MB in kB is 3072, and in simple
// data 5 MB is 5 × 1048576 = 5242880 bytes.
TEST(CommonSettingsFormat, ThresholdPair) {
    EXPECT_EQ(FormatThresholdPair(1, 1, VF::vfAuto), "1 MB");
    EXPECT_EQ(FormatThresholdPair(500, 2048, VF::vfAuto), "500 MB : 2 GB");
    EXPECT_EQ(FormatThresholdPair(3, 3, VF::vfKilo), "3072 kB");
    // 4,096 MB is 2^32 bytes: computed in 64 bits, not wrapped to 0.
    EXPECT_EQ(FormatThresholdPair(4096, 4096, VF::vfAuto), "4 GB");
    EXPECT_EQ(FormatThresholdPair(5, 10, VF::vfAuto, true), "5242880 : 10485760");
}

// The time of day in "today" does not matter: only the day difference picks "Today", "Yesterday"
// or "Tomorrow". Two days away falls back to an ISO date, and simple data always uses the ISO
// form. A value of 0 means no date and prints "None" in both modes.
TEST(CommonSettingsFormat, RelativeDates) {
    const TDateTime today = EncodeDate(2024, 3, 7) + EncodeTime(15, 0, 0);
    const TDateTime d = EncodeDate(2024, 3, 7);
    const TDateTime evening = EncodeTime(18, 5, 9);
    struct Case {
        TDateTime value;
        bool simple;
        const char* date;
        const char* date_time;
    };
    const Case cases[] = {
        {0, false, "None", "None"},
        {0, true, "None", "None"},
        {d + evening, false, "Today", "Today 18:05"},
        {d - 1 + evening, false, "Yesterday", "Yesterday 18:05"},
        {d + 1, false, "Tomorrow", "Tomorrow 00:00"},
        {d - 2 + evening, false, "2024-03-05", "2024-03-05 18:05"},
        {d + evening, true, "2024-03-07", "2024-03-07 18:05"},
        {d - 1, true, "2024-03-06", "2024-03-06 00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatDateRelative(c.value, today, c.simple), c.date) << c.value;
        EXPECT_EQ(FormatDateTimeRelative(c.value, today, c.simple), c.date_time) << c.value;
    }
    // A display locale with a short_date callback replaces the ISO fallback for dates outside the
    // relative names; the callback's fixed text proves it was the one used.
    TDisplayLocale locale;
    locale.short_date = [](TDateTime) { return std::string("7.3.24"); };
    EXPECT_EQ(FormatDateRelative(d - 5, today, false, locale), "7.3.24");
}

// A zero date prints empty text here, not "None". The comparison goes by calendar day: noon today
// against yesterday midnight is "Yesterday", and 23:59 today is still "Today".
TEST(CommonSettingsFormat, Ago) {
    const TDateTime today = EncodeDate(2024, 3, 7);
    EXPECT_EQ(FormatAgoRelative(0, today), "");
    EXPECT_EQ(FormatAgoRelative(today + EncodeTime(23, 59, 0), today), "Today");
    EXPECT_EQ(FormatAgoRelative(today - 1, today + 0.5), "Yesterday");
    EXPECT_EQ(FormatAgoRelative(today - 30, today), "30 days ago");
}

// Weekdays are numbered 1 = Monday to 7 = Sunday; 0 and 8 print empty text.
TEST(CommonSettingsFormat, WeekAndMonthDayTexts) {
    const char* const weekdays[] = {"",         "Monday", "Tuesday",  "Wednesday",
                                    "Thursday", "Friday", "Saturday", "Sunday"};
    for (int day = 0; day <= 8; ++day) {
        EXPECT_EQ(DayOfWeekText(day), day <= 7 ? weekdays[day] : "") << day;
    }
    struct Case {
        int day;
        const char* text;
    };
    // Month days take English ordinal suffixes, with 11 to 13 always "th"; 0 and 32 are outside
    // the range and print empty text.
    const Case month_days[] = {{0, ""},      {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},
                               {11, "11th"}, {12, "12th"}, {13, "13th"}, {21, "21st"}, {22, "22nd"},
                               {23, "23rd"}, {24, "24th"}, {30, "30th"}, {31, "31st"}, {32, ""}};
    for (const auto& c : month_days) EXPECT_EQ(DayOfMonthText(c.day), c.text) << c.day;
}

// Parsing then printing a protocol set normalises it. Spaces and a leading plus are accepted, each
// number is taken as 8 bits (300 - 256 = 44), duplicates collapse, and output is ascending.
// Numbers 248 to 255 are dropped.
TEST(CommonSettingsFormat, DPIOffSetText) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"5,3,300", "3,5,44"},  // 300 taken as 8 bits is 44
        {" 7 , 7 ,0", "0,7"},
        {"247,248,255,-1", "247"},  // 248..255 are not protocols; -1 is 255
        {"+12", "12"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DPISetToString(DPISetFromString(c.in)), c.out) << c.in;
    }
    // Letters, empty items, fractions, hex and doubled signs each make the whole string fail with
    // EConvertError.
    for (const char* bad : {"5,x", "5,,3", "1.5", "0x10", "+-3"}) {
        EXPECT_THROW(DPISetFromString(bad), EConvertError) << bad;
    }
}

// The rows fix the bit values: leRuleAdd is 0x1, leQuotaBoost is 0x100 and leViewEventLog is
// 0x1000. Sets built from a list and from raw bits compare equal when their bits match.
TEST(CommonSettingsFormat, LimitedEnabledSetBits) {
    TLimitedEnabledSet set{TLimitedEnabled::leRuleAdd, TLimitedEnabled::leViewEventLog};
    EXPECT_EQ(set.Bits(), 0x1001);
    EXPECT_TRUE(set.Contains(TLimitedEnabled::leViewEventLog));
    EXPECT_FALSE(set.Contains(TLimitedEnabled::leQuotaBoost));
    set.Exclude(TLimitedEnabled::leRuleAdd);
    set.Include(TLimitedEnabled::leQuotaBoost);
    EXPECT_EQ(set.Bits(), 0x1100);
    EXPECT_EQ(TLimitedEnabledSet(0x1100), set);
}

// --- the settings object ---

void Fill(TCommonSettings& s) {
    // Fill sets each published property to a value other than its default, including text with CR
    // LF, XML-special characters and a size above 32 bits. A round trip therefore proves each
    // field is carried.
    s.SetWeekBeginsOn(7);
    s.SetMonthBeginsOn(31);
    s.SetRateDisplay(TRateDisplay::rdBitsPerSec);
    s.SetRateFormat(TValueFormat::vfGiga);
    s.SetSizeFormat(TValueFormat::vfKilo);
    s.SetSimpleData(true);
    s.SetFilterUsed(true);
    s.FilterList().AddUnique("10.1.0.0-10.1.255.255");
    // Short IPv6 form is given on purpose; the saved XML is expected to show it normalised as
    // "fe80::-febf::".
    s.FilterList().AddUnique("fe80:-febf::");
    s.SetUserPassword("007");
    s.SetMaxQueueSize(100'000);
    s.SetDontQueueACK(false);
    s.SetFloodThreshold(100);
    s.SetFloodPadding(7);
    // Given out of order; the saved text is expected as "4,9", so the set is stored sorted.
    s.SetDPIOffString("9,4");
    s.SetEnableWebInfo(true);
    s.SetWebInfoPortNo(65535);
    s.SetWebPageHeader("a\r\nb\r\n");
    s.SetWebPageFooter("\r\n<p>f</p>\r\n");
    s.SetWebPageUsage("{{#rule}}\r\n");
    s.SetDBKeepRecords(TDBKeepRecords::krOneDay);
    s.Email().SetEnabled(true);
    s.Email().SetServName("smtp.example.org:465");
    s.Email().SetFromAddr("gw@example.org");
    s.Email().SetFromName("Gate & Way");
    s.Email().SetAuthType(TEmailSettings::TAuthType::atAuth);
    s.Email().SetAuthUser("u");
    s.Email().SetAuthPass("p<w>");
    s.Email().SetConnType(TEmailSettings::TConnType::ctStartTLS);
    s.SetRecvLabel("In");
    s.SetSendLabel("Out");
    s.SetLimitedPassword("12.50");
    s.SetLimitedEnabledSet({TLimitedEnabled::leRuleAdd, TLimitedEnabled::leViewEventLog});
    s.SetQueueFairness(true);
    s.SetQueueTarget(10'000);
    s.SetRunTimeDBPath("/var/lib/quenbrook/Quenbrook.DB");
    s.SetRunTimeDBSize(4294967296ull);
    s.SetVersionString("1.2.3 build 4");
}

// The property tables are compared as whole ordered lists. Adding, removing or reordering a
// published property fails here, and it also changes the XML element order that the fragment
// checks below rely on.
TEST(CommonSettingsObject, PublishedInDeclarationOrder) {
    std::vector<std::string> names;
    for (const auto& e : TCommonSettings::ClassProperties().Entries()) names.push_back(e.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"WeekBeginsOn",      "MonthBeginsOn", "RateDisplay",
                                        "RateFormat",        "SizeFormat",    "SimpleData",
                                        "FilterUsed",        "FilterList",    "UserPassword",
                                        "MaxQueueSize",      "DontQueueACK",  "FloodThreshold",
                                        "FloodPadding",      "DPIOffString",  "EnableWebInfo",
                                        "WebInfoPortNo",     "WebPageHeader", "WebPageFooter",
                                        "WebPageUsage",      "DBKeepRecords", "Email",
                                        "RecvLabel",         "SendLabel",     "LimitedPassword",
                                        "LimitedEnabledSet", "RunTimeDBPath", "RunTimeDBSize",
                                        "VersionString",     "QueueFairness", "QueueTarget"}));
    names.clear();
    for (const auto& e : TEmailSettings::ClassProperties().Entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Enabled", "ServName", "FromAddr", "FromName",
                                               "AuthType", "AuthUser", "AuthPass", "ConnType"}));
}

// The fragments check element order and encoding: enums as numbers, the filter list as nested
// asstring items, the header in Base64, and the limited set as 4097 = 0x1001.
TEST(CommonSettingsObject, CrossesTheWireUnchanged) {
    TCommonSettings original;
    Fill(original);
    const std::string xml = SaveUnderItem(original);
    for (const char* fragment :
         {"<weekbeginson>7</weekbeginson><monthbeginson>31</monthbeginson>"
          "<ratedisplay>1</ratedisplay><rateformat>3</rateformat>",
          "<filterlist><filterlis><asstring>10.1.0.0-10.1.255.255</asstring></filterlis>"
          "<filterlis><asstring>fe80::-febf::</asstring></filterlis></filterlist>",
          "<dpioffstring>4,9</dpioffstring>",
          "<webpageheader>YQ0KYg0K</webpageheader>",  // Base64 of a CR LF b CR LF
          "<dbkeeprecords>6</dbkeeprecords><email><enabled>1</enabled>", "<authtype>1</authtype>",
          "<conntype>1</conntype></email>", "<limitedenabledset>4097</limitedenabledset>",
          "<runtimedbsize>4294967296</runtimedbsize>",
          "<queuefairness>1</queuefairness><queuetarget>10000</queuetarget>"}) {
        EXPECT_NE(xml.find(fragment), std::string::npos) << fragment << "\nin " << xml;
    }

    TCommonSettings copy;
    // Loading and saving again must give the same XML byte for byte. The direct checks then cover
    // fields whose text is encoded, such as the footer, and the nested objects.
    LoadFromItem(xml, copy);
    EXPECT_EQ(SaveUnderItem(copy), xml);
    EXPECT_EQ(copy.WebPageFooter(), "\r\n<p>f</p>\r\n");
    EXPECT_EQ(copy.Email(), original.Email());
    EXPECT_EQ(copy.FilterList(), original.FilterList());
    EXPECT_EQ(copy.LimitedPassword(), "12.50");
}

// MaskedCopy gives a separate object: masking the copy leaves the live passwords as they were.
TEST(CommonSettingsObject, MaskedCopyHidesEveryPasswordAndKeepsTheRest) {
    TCommonSettings live;
    Fill(live);
    auto masked = live.MaskedCopy("***");
    EXPECT_EQ(masked->UserPassword(), "***");
    EXPECT_EQ(masked->LimitedPassword(), "***");
    EXPECT_EQ(masked->Email().AuthPass(), "***");
    EXPECT_EQ(live.UserPassword(), "007");
    EXPECT_EQ(live.Email().AuthPass(), "p<w>");

    // Apart from the passwords the copy writes exactly what the live object writes.
    masked->SetUserPassword(live.UserPassword());
    masked->SetLimitedPassword(live.LimitedPassword());
    masked->Email().SetAuthPass(live.Email().AuthPass());
    EXPECT_EQ(SaveUnderItem(*masked), SaveUnderItem(live));
}

// Each case swaps the text of one element in otherwise valid XML for an out-of-range value.
// Loading must then fail with EConvertError rather than clamp or ignore the value.
TEST(CommonSettingsObject, RefusesValuesOutsideTheirRange) {
    TCommonSettings valid;
    valid.SetDPIOffString("1");  // so that its element has a text to replace
    const std::string xml = SaveUnderItem(valid);
    {
        TCommonSettings target;
        ASSERT_NO_THROW(LoadFromItem(xml, target));
    }
    struct Case {
        const char* element;
        const char* value;
    };
    const Case cases[] = {
        {"weekbeginson", "0"},
        {"weekbeginson", "8"},
        {"monthbeginson", "32"},
        {"ratedisplay", "2"},
        {"rateformat", "5"},
        {"sizeformat", "-1"},
        {"dbkeeprecords", "7"},
        {"webinfoportno", "65536"},
        {"limitedenabledset", "65536"},
        {"authtype", "3"},
        {"conntype", "-1"},
        {"dpioffstring", "1,a"},
        {"queuefairness", "2"},
        {"queuetarget", "-1"},
        {"queuetarget", "10001"},
        // The ranges the console's settings dialog offers.
        {"maxqueuesize", "-1"},
        {"maxqueuesize", "99"},
        {"maxqueuesize", "100001"},
        {"maxqueuesize", "2147483647"},
        {"floodthreshold", "1501"},
        {"floodpadding", "-1"},
        {"floodpadding", "1501"},
        {"floodthreshold", "-10"},
    };
    for (const auto& c : cases) {
        const std::string open = std::string("<") + c.element + ">";
        const size_t at = xml.find(open);
        ASSERT_NE(at, std::string::npos) << c.element;
        // The next '<' after the opening tag is the start of its closing tag. This works only if
        // the element has plain text and no child elements.
        const size_t end = xml.find('<', at + open.size());
        std::string bad = xml.substr(0, at + open.size()) + c.value + xml.substr(end);
        TCommonSettings target;
        EXPECT_THROW(LoadFromItem(bad, target), EConvertError) << c.element << "=" << c.value;
    }
    TCommonSettings target;
    std::string negative = xml;
    // Relies on MaxQueueSize saving as 500 by default. The 18 characters replaced are exactly
    // "<maxqueuesize>500<", so the closing tag stays intact.
    negative.replace(negative.find("<maxqueuesize>500<"), 18, "<maxqueuesize>-1<");
    try {
        LoadFromItem(negative, target);
        ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
        // The error text names the rejected value and the property, in that form.
        EXPECT_STREQ(e.what(), "-1 is not a valid value of MaxQueueSize");
    }
}

// A peer that knows nothing of the queueing settings leaves them out: the
// described queueing with the default target, not a refusal.
TEST(CommonSettingsObject, QueueSettingsLeftOutMeanTheDefaults) {
    // The sent values differ from the defaults, so that reading the defaults afterwards proves the
    // missing elements were filled in and not copied over.
    TCommonSettings sent;
    sent.SetQueueFairness(true);
    sent.SetQueueTarget(40);
    std::string xml = SaveUnderItem(sent);
    for (const char* element : {"queuefairness", "queuetarget"}) {
        const size_t at = xml.find(std::string("<") + element + ">");
        ASSERT_NE(at, std::string::npos) << element;
        const std::string close = std::string("</") + element + ">";
        // Erases from the opening tag through the end of the closing tag, so the element is gone
        // entirely, not just emptied.
        xml.erase(at, xml.find(close, at) + close.size() - at);
    }
    TCommonSettings target;
    // The target starts with fairness on, so the check below shows a missing element resets the
    // field to its default instead of keeping the previous value.
    target.SetQueueFairness(true);
    LoadFromItem(xml, target);
    EXPECT_FALSE(target.QueueFairness());
    EXPECT_EQ(target.QueueTarget(), kDefaultQueueTarget);
}

// A fixed clock makes the relative date texts repeatable. The object's own options drive each
// format: the rate display in bits, and kB for sizes and thresholds (1 MB and 2 MB give 1024 kB
// and 2048 kB).
TEST(CommonSettingsObject, FormatsWithItsOwnOptions) {
    TCommonSettings s;
    const TDateTime now = EncodeDate(2024, 3, 7) + EncodeTime(9, 30, 0);
    s.SetClock([now] { return now; });
    s.SetRateDisplay(TRateDisplay::rdBitsPerSec);
    s.SetSizeFormat(TValueFormat::vfKilo);
    EXPECT_EQ(s.FormatRate(TIOValuePair(1000, 2000)), "8 kb : 16 kb/s");
    EXPECT_EQ(s.FormatRate(TIOValuePair(-2, -2)), "Suspended");
    EXPECT_EQ(s.FormatThreshold(TVolumeThreshold(1, 2)), "1024 kB : 2048 kB");
    EXPECT_EQ(s.FormatSize(1536), "1.50 kB");
    EXPECT_EQ(s.FormatDate(now - 1), "Yesterday");
    EXPECT_EQ(s.FormatDateTime(now), "Today 09:30");
    EXPECT_EQ(s.FormatAgo(now - 3), "3 days ago");

    // Simple data switches rates, sizes and dates to plain integers and ISO dates at once.
    s.SetSimpleData(true);
    EXPECT_EQ(s.FormatRate(TIOValuePair(1000, 2000)), "8000 : 16000");
    EXPECT_EQ(s.FormatSize(1536), "1536");
    EXPECT_EQ(s.FormatDate(now), "2024-03-07");
    EXPECT_EQ(s.FormatDateTime(now), "2024-03-07 09:30");

    // The separator comes from the display locale set on the object, and it only shows once simple
    // data is off again.
    TDisplayLocale comma;
    comma.decimal_separator = ',';
    s.SetDisplayLocale(comma);
    s.SetSimpleData(false);
    EXPECT_EQ(s.FormatSize(1536), "1,50 kB");
}

// Setters refuse out-of-range days with ESoftException, while loading reports EConvertError. A
// failed setter does not stop a later valid one.
TEST(CommonSettingsObject, DayRangesAreChecked) {
    TCommonSettings s;
    EXPECT_THROW(s.SetWeekBeginsOn(0), ESoftException);
    EXPECT_THROW(s.SetMonthBeginsOn(32), ESoftException);
    s.SetMonthBeginsOn(31);
    EXPECT_EQ(s.MonthBeginsOn(), 31);
}

TEST(CommonSettingsFilter, RangeText) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Spaces around addresses and the dash are dropped, and an IPv6 start written as "fe80:" is
    // printed in full "fe80::" form.
    const Case cases[] = {
        {"10.0.0.0-10.255.255.255", "10.0.0.0-10.255.255.255"},
        {"  192.168.0.1 -  192.168.0.9 ", "192.168.0.1-192.168.0.9"},
        {"fe80:-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"fc00:-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        TFilterItem item;
        item.SetAsString(c.in);
        EXPECT_EQ(item.AsString(), c.out);
    }
    TFilterItem item;
    item.SetAsString("10.0.0.0-10.0.0.255");
    EXPECT_TRUE(item.Contains(TIPAddr::Parse("10.0.0.77")));
    EXPECT_FALSE(item.Contains(TIPAddr::Parse("10.0.1.0")));
    try {
        item.SetAsString("10.0.0.1");
        FAIL() << "a range without a dash must not parse";
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "Unrecoginised IP address format ()");
    }
    // The failed SetAsString leaves the earlier range in place, so a bad value never half-replaces
    // an item.
    EXPECT_EQ(item.AsString(), "10.0.0.0-10.0.0.255");  // a failed parse changes nothing
}

// AddUnique compares ranges after normalising them, so the spaced copy is refused, while a range
// that differs in one address is added.
TEST(CommonSettingsFilter, ListKeepsEachRangeOnce) {
    TFilterList list;
    EXPECT_TRUE(list.AddUnique("10.0.0.1-10.0.0.2"));
    EXPECT_FALSE(list.AddUnique(" 10.0.0.1 - 10.0.0.2"));
    EXPECT_TRUE(list.AddUnique("10.0.0.1-10.0.0.3"));
    EXPECT_EQ(list.Count(), 2);

    // Repeats sent over the wire are dropped as well; the first one stays.
    const std::string xml =
        "<root><item><filterlist><a><asstring>10.0.0.5-10.0.0.6</asstring></a>"
        "<b><asstring>10.0.0.1-10.0.0.2</asstring></b>"
        "<c><asstring>10.0.0.5 - 10.0.0.6</asstring></c></filterlist></item></root>";
    // The child element names a, b and c differ on purpose: the list reads its items whatever they
    // are called.
    TXMLReader reader(xml);
    reader.Load();
    reader.SelectElement("item");
    list.LoadFromXML(reader, "filterlist");
    // Loading replaces the two ranges added above instead of appending to them. Inside the XML,
    // the third item repeats the first after normalising, so it is dropped and the order of first
    // appearance is kept.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Item(0).AsString(), "10.0.0.5-10.0.0.6");
    EXPECT_EQ(list.Item(1).AsString(), "10.0.0.1-10.0.0.2");
}

// The host is the text before the first colon. With no colon the port is 25; extra colons, an
// empty port, 0 and 65536 are refused.
TEST(CommonSettingsEmail, ServerHostAndPort) {
    struct Case {
        const char* serv_name;
        const char* host;
        int port;  // -1: refused
    };
    const Case cases[] = {
        {"mail.example.org", "mail.example.org", 25},
        {"mail.example.org:587", "mail.example.org", 587},
        {"mail.example.org:465:9", "mail.example.org", -1},
        {"mail.example.org:", "mail.example.org", -1},
        {"mail.example.org:0", "mail.example.org", -1},
        {"mail.example.org:65536", "mail.example.org", -1},
        {"", "", 25},
    };
    for (const auto& c : cases) {
        TEmailSettings mail;
        mail.SetServName(c.serv_name);
        EXPECT_EQ(mail.ServerHost(), c.host) << c.serv_name;
        // The setter accepts a bad port; only ServerPort throws, so the error appears when the
        // port is read.
        if (c.port < 0) {
            EXPECT_THROW(mail.ServerPort(), EConvertError) << c.serv_name;
        } else {
            EXPECT_EQ(mail.ServerPort(), c.port) << c.serv_name;
        }
    }
}

// CR, LF and tab are refused in any text that goes into a mail header, so one value cannot add
// another header line. The sender address must also be a single bare address, with no angle
// brackets, spaces or trailing parameters.
TEST(CommonSettingsEmail, HeaderTextsRefuseControlCharacters) {
    TEmailSettings mail;
    mail.SetFromAddr("gw@example.org");
    EXPECT_THROW(mail.SetFromAddr("gw@example.org\r\nBcc: victim@example.org"), ESoftException);
    EXPECT_THROW(mail.SetFromName("Gate\nway"), ESoftException);
    EXPECT_THROW(mail.SetServName("smtp.example.org\t:25"), ESoftException);
    // The sender address goes into the envelope as one bare address.
    for (const char* bad : {"gw@example.org> SIZE=1", "Gateway <gw@example.org>", "g w@x.org"}) {
        EXPECT_THROW(mail.SetFromAddr(bad), ESoftException) << bad;
    }
    // The address set first survives every refused setter call, so a refused value never replaces
    // it.
    EXPECT_EQ(mail.FromAddr(), "gw@example.org");
    mail.SetFromName("Gâteway Ü");  // UTF-8 is fine
    EXPECT_EQ(mail.FromName(), "Gâteway Ü");
}

// The run-time values are read back exactly as they were set, with no range checks on them.
TEST(CommonSettingsObject, RunTimeValuesAreKeptAsSet) {
    TCommonSettings s;
    s.SetVersionString("9.9.9");
    s.SetRunTimeDBPath("/x");
    s.SetRunTimeDBSize(12);
    EXPECT_EQ(s.VersionString(), "9.9.9");
    EXPECT_EQ(s.RunTimeDBPath(), "/x");
    EXPECT_EQ(s.RunTimeDBSize(), 12u);
}

}  // namespace
}  // namespace qb
