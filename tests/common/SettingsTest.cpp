#include "common/Settings.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "common/Error.h"

namespace qb {
namespace {

using VF = TValueFormat;

struct CountCase {
    VF format;
    uint64_t value;
    const char* text;
};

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
        {VF::vfAuto, 103100, "101 kB"},     // 100.68: from 100 on no decimals
        {VF::vfAuto, 999999, "977 kB"},     // 976.56... -> "%.0f"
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
    for (const auto& c : cases) {
        EXPECT_EQ(FormatBytes(c.format, c.value), c.text)
            << "format " << int(c.format) << " value " << c.value;
    }
}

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

TEST(CommonSettingsFormat, SimpleDataGivesPlainIntegers) {
    EXPECT_EQ(FormatBytes(VF::vfAuto, 1536, true), "1536");
    EXPECT_EQ(FormatBytes(VF::vfMega, 18446744073709551615ull, true), "18446744073709551615");
    EXPECT_EQ(FormatBits(VF::vfGiga, 2500000000, true), "2500000000");
}

TEST(CommonSettingsFormat, DecimalSeparatorIsChosenNotInherited) {
    // A process locale with a decimal comma must not leak into the text.
    const char* old = std::setlocale(LC_ALL, nullptr);
    std::string saved = old ? old : "C";
    const bool have_comma_locale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(FormatBytes(VF::vfAuto, 1536), "1.50 kB");
    EXPECT_EQ(FormatBits(VF::vfAuto, 45500000), "45.5 Mb");
    std::setlocale(LC_ALL, saved.c_str());
    if (!have_comma_locale) GTEST_SKIP() << "de_DE.UTF-8 locale not installed";
    // The console asks for its own separator explicitly.
    EXPECT_EQ(FormatBytes(VF::vfAuto, 1536, false, ','), "1,50 kB");
}

struct RateCase {
    int32_t in;
    int32_t out;
    TRateDisplay display;
    VF format;
    bool simple;
    const char* text;
};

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
    for (const auto& c : cases) {
        TRateFormatOptions options;
        options.display = c.display;
        options.format = c.format;
        options.simple_data = c.simple;
        EXPECT_EQ(FormatRatePair(c.in, c.out, options), c.text) << c.in << ":" << c.out;
    }
}

TEST(CommonSettingsFormat, ThresholdPair) {
    EXPECT_EQ(FormatThresholdPair(1, 1, VF::vfAuto), "1 MB");
    EXPECT_EQ(FormatThresholdPair(500, 2048, VF::vfAuto), "500 MB : 2 GB");
    EXPECT_EQ(FormatThresholdPair(3, 3, VF::vfKilo), "3072 kB");
    // 4,096 MB is 2^32 bytes: computed in 64 bits, not wrapped to 0.
    EXPECT_EQ(FormatThresholdPair(4096, 4096, VF::vfAuto), "4 GB");
    EXPECT_EQ(FormatThresholdPair(5, 10, VF::vfAuto, true), "5242880 : 10485760");
}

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
    TDisplayLocale locale;
    locale.short_date = [](TDateTime) { return std::string("7.3.24"); };
    EXPECT_EQ(FormatDateRelative(d - 5, today, false, locale), "7.3.24");
}

TEST(CommonSettingsFormat, Ago) {
    const TDateTime today = EncodeDate(2024, 3, 7);
    EXPECT_EQ(FormatAgoRelative(0, today), "");
    EXPECT_EQ(FormatAgoRelative(today + EncodeTime(23, 59, 0), today), "Today");
    EXPECT_EQ(FormatAgoRelative(today - 1, today + 0.5), "Yesterday");
    EXPECT_EQ(FormatAgoRelative(today - 30, today), "30 days ago");
}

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
    const Case month_days[] = {{0, ""},      {1, "1st"},   {2, "2nd"},   {3, "3rd"},
                               {4, "4th"},   {11, "11th"}, {12, "12th"}, {13, "13th"},
                               {21, "21st"}, {22, "22nd"}, {23, "23rd"}, {24, "24th"},
                               {30, "30th"}, {31, "31st"}, {32, ""}};
    for (const auto& c : month_days) EXPECT_EQ(DayOfMonthText(c.day), c.text) << c.day;
}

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
    for (const char* bad : {"5,x", "5,,3", "1.5", "0x10", "+-3"}) {
        EXPECT_THROW(DPISetFromString(bad), EConvertError) << bad;
    }
}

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

}  // namespace
}  // namespace qb
