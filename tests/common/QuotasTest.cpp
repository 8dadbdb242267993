/*
 * Exercises the quota model: week and month windows around a given day, the display texts for
 * limits and reset times, XML element order with refused values on load, range checks, usage
 * percent clamping, and boost totals and keys, plus notification items. A small quota subclass
 * supplies its own settings. When it is given a nonzero time, it pins the settings clock to that
 * time so that reset texts can be compared with fixed expected strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common/DateTime.h"
#include "common/Error.h"
#include "common/Notifications.h"
#include "common/QuotaBoosts.h"
#include "common/Quotas.h"
#include "common/RemotableTestUtil.h"
#include "common/Settings.h"

namespace qb {
namespace {

using testutil::LoadFromItem;
using testutil::SaveUnderItem;

// The base class needs GetSettings; Settings gives the tests write access to the same object.
class TTestQuota : public TCommonQuotaItem {
public:
    explicit TTestQuota(TDateTime now = 0) {
        // Zero means the clock is left alone, so a quota fixed to day 0 itself cannot be built
        // through this constructor.
        if (now != 0) settings_.SetClock([now] { return now; });
    }
    const TCommonSettings& GetSettings() const override { return settings_; }
    TCommonSettings& Settings() { return settings_; }

private:
    TCommonSettings settings_;
};

// Shorthand so the window tables read as calendar dates.
TDateTime Day(int y, int m, int d) { return EncodeDate(y, m, d); }

// One window case: the day under test, the start setting (weekday number or day of month) and the
// expected first and last day of the window.
struct TWindowCase {
    const char* what;
    TDateTime today;
    int begins_on;
    TDateTime first;
    TDateTime last;
};

// Weekdays run from 1 for Monday to 7 for Sunday, as the Sunday-from-Monday and Monday-from-Sunday
// rows show. A window runs seven days from the latest start on or before today: Tuesday the 15th
// with Wednesday starts gives the 9th to the 15th.
TEST(QuotaWindowTest, WeekWindows) {
    // 2026-12-15 is a Tuesday, 2026-12-16 a Wednesday.
    const TWindowCase cases[] = {
        {"Tuesday, week from Wednesday", Day(2026, 12, 15), 3, Day(2026, 12, 9), Day(2026, 12, 15)},
        {"Wednesday, week from Wednesday", Day(2026, 12, 16), 3, Day(2026, 12, 16),
         Day(2026, 12, 22)},
        {"Sunday, week from Monday", Day(2026, 12, 20), 1, Day(2026, 12, 14), Day(2026, 12, 20)},
        {"Monday, week from Sunday", Day(2026, 12, 14), 7, Day(2026, 12, 13), Day(2026, 12, 19)},
    };
    for (const TWindowCase& c : cases) {
        // Adding 0.75 (18:00) checks that the time of day is dropped before the window is worked
        // out.
        const TQuotaWindow w = WeekWindow(c.today + 0.75, c.begins_on);
        EXPECT_EQ(w.first, c.first) << c.what;
        EXPECT_EQ(w.last, c.last) << c.what;
    }
}

// The last day is the day before the next start, and a start day past a month's end is clamped to
// that month's last day. For 10 Feb with the 31st as start, the window is 31 Jan to 27 Feb because
// the next start is clamped to 28 Feb.
TEST(QuotaWindowTest, MonthWindowsKeepTodayInside) {
    // February 2027 has 28 days.
    const TWindowCase cases[] = {
        {"10 Feb, from the 31st", Day(2027, 2, 10), 31, Day(2027, 1, 31), Day(2027, 2, 27)},
        // The start day is clamped to February first, so the 28th starts the
        // next window instead of lying after the end of its own.
        {"28 Feb, from the 31st", Day(2027, 2, 28), 31, Day(2027, 2, 28), Day(2027, 3, 30)},
        {"1 Mar, from the 31st", Day(2027, 3, 1), 31, Day(2027, 2, 28), Day(2027, 3, 30)},
        {"30 Mar, from the 31st", Day(2027, 3, 30), 31, Day(2027, 2, 28), Day(2027, 3, 30)},
        {"31 Mar, from the 31st", Day(2027, 3, 31), 31, Day(2027, 3, 31), Day(2027, 4, 29)},
        {"1 Jan, from the 1st", Day(2027, 1, 1), 1, Day(2027, 1, 1), Day(2027, 1, 31)},
        {"5 Jan, from the 15th", Day(2027, 1, 5), 15, Day(2026, 12, 15), Day(2027, 1, 14)},
        {"31 Dec, from the 15th", Day(2026, 12, 31), 15, Day(2026, 12, 15), Day(2027, 1, 14)},
    };
    for (const TWindowCase& c : cases) {
        const TQuotaWindow w = MonthWindow(c.today, c.begins_on);
        EXPECT_EQ(FormatISODate(w.first), FormatISODate(c.first)) << c.what;
        EXPECT_EQ(FormatISODate(w.last), FormatISODate(c.last)) << c.what;
        // Whatever clamping applies, today must fall inside its own window.
        EXPECT_LE(w.first, c.today) << c.what;
        EXPECT_GE(w.last, c.today) << c.what;
    }
}

// Both SetHours and SetMinutes get the count, but only the matching period reads it: hours for
// qpPerHour and minutes for qpPerMin. Day, week and month texts ignore it, and a count of 1 still
// reads "1 hour".
TEST(QuotaTextTest, PeriodTexts) {
    struct {
        TQuotaPeriod period;
        uint32_t count;
        const char* text;
    } const cases[] = {
        {TQuotaPeriod::qpPerHour, 1, "100 MB per 1 hour"},
        {TQuotaPeriod::qpPerHour, 6, "100 MB per 6 hours"},
        {TQuotaPeriod::qpPerDay, 1, "100 MB per day"},
        {TQuotaPeriod::qpPerWeek, 1, "100 MB per week"},
        {TQuotaPeriod::qpPerMonth, 1, "100 MB per month"},
        {TQuotaPeriod::qpIndefinite, 1, "100 MB indefinitely"},
        {TQuotaPeriod::qpPerMin, 5, "100 MB per 5 minutes"},
    };
    for (const auto& c : cases) {
        TTestQuota quota;
        // Equal in and out values print as one figure; distinct ones print as "in : out", as the
        // boosted text below shows.
        quota.Threshold().SetValues(100, 100);
        quota.SetPeriod(c.period);
        quota.SetHours(c.count);
        quota.SetMinutes(c.count);
        EXPECT_EQ(quota.ToString(), c.text);
    }
    TTestQuota quota;
    quota.Threshold().SetValues(100, 200);
    // A zero boost leaves the text unchanged; a nonzero one is appended, here as "+50 MB".
    EXPECT_EQ(BoostedText(quota, TVolumeThreshold(0, 0)), "100 MB : 200 MB per day");
    EXPECT_EQ(BoostedText(quota, TVolumeThreshold(50, 50)), "100 MB : 200 MB per day +50 MB");
}

// With now at 14:20:30, the hour period ends at 14:59:59.999, shown as 39 whole minutes away, and
// the day ends 9 hours away. The week from Tuesday ends Monday the 21st, 5 days on. The month from
// the 31st is clamped to start on 30 Nov and so ends 30 Dec, 14 days on. Week and month ends are
// shown as dates only.
TEST(QuotaTextTest, ResetTexts) {
    const TDateTime now = Day(2026, 12, 16) + EncodeTime(14, 20, 30);  // a Wednesday
    struct {
        TQuotaPeriod period;
        const char* count;
        TDateTime end;
        bool date_only;
    } const cases[] = {
        {TQuotaPeriod::qpPerHour, "39 minutes", Day(2026, 12, 16) + EncodeTime(14, 59, 59, 999),
         false},
        {TQuotaPeriod::qpPerDay, "9 hours", Day(2026, 12, 16) + EncodeTime(23, 59, 59, 999), false},
        {TQuotaPeriod::qpPerWeek, "5 days", Day(2026, 12, 21), true},    // week from Tuesday
        {TQuotaPeriod::qpPerMonth, "14 days", Day(2026, 12, 30), true},  // month from the 31st
        {TQuotaPeriod::qpPerMin, "5 minutes", now + EncodeTime(0, 5, 0), false},
    };
    for (const auto& c : cases) {
        TTestQuota quota(now);
        quota.SetPeriod(c.period);
        quota.SetWeekBeginsOn(2);
        quota.SetMonthBeginsOn(31);
        quota.SetMinutes(5);
        const TCommonSettings& s = quota.Settings();
        const std::string end = c.date_only ? s.FormatDate(c.end) : s.FormatDateTime(c.end);
        // The text is the count, an em dash, then the end formatted by the quota's own settings.
        EXPECT_EQ(ResetText(quota), std::string(c.count) + " \u2014 " + end);
    }
    TTestQuota quota(now);
    quota.SetPeriod(TQuotaPeriod::qpIndefinite);
    EXPECT_EQ(ResetText(quota), "Never");
}

// Sets every field away from its default, then checks the element order on the wire and that
// loading and saving again gives the same text. It also checks that a bad period ordinal or month
// start day is refused with EConvertError.
TEST(QuotaItemTest, WireOrderRoundTripAndRefusedValues) {
    TTestQuota quota;
    quota.SetID(4);
    quota.SetName("Monthly");
    quota.InitialRate().SetValues(10000, 20000);
    quota.ReducedRate().SetValues(-1, -1);
    quota.SetSmoothDrop(true);
    quota.Threshold().SetValues(100, 50);
    quota.SetPeriod(TQuotaPeriod::qpPerMin);
    quota.SetHours(6);
    quota.SetMinutes(15);
    quota.SetWeekBeginsOn(3);
    quota.SetMonthBeginsOn(28);
    quota.SetCountMethod(TQuotaCountMethod::qcSum);
    const std::string xml = SaveUnderItem(quota);
    // The managed item's id and name come first, directly followed by the quota's first field.
    EXPECT_NE(xml.find("<item><id>4</id><name>Monthly</name><initialrate>"), std::string::npos);
    const size_t order[] = {xml.find("<initialrate>"),      xml.find("<reducedrate>"),
                            xml.find("<smoothdrop>"),       xml.find("<threshold>"),
                            xml.find("<period>5<"),         xml.find("<hours>6<"),
                            xml.find("<minutes>15<"),       xml.find("<weekbeginson>3<"),
                            xml.find("<monthbeginson>28<"), xml.find("<countmethod>1<")};
    // Consecutive positions must increase, which fixes the element order.
    for (size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]) << i;

    TTestQuota back;
    LoadFromItem(xml, back);
    EXPECT_EQ(SaveUnderItem(back), xml);

    std::string bad = xml;
    // 10 is the length of "<period>5<", so only the digit changes; 6 is refused as a period while
    // 5 loads.
    bad.replace(bad.find("<period>5<"), 10, "<period>6<");
    EXPECT_THROW(LoadFromItem(bad, back), EConvertError);
    bad = xml;
    // 18 is the length of the matched text; 32 is refused as a start day of the month.
    bad.replace(bad.find("<monthbeginson>28<"), 18, "<monthbeginson>32<");
    EXPECT_THROW(LoadFromItem(bad, back), EConvertError);
}

// Hours accept 1 to 24 and minutes 1 to 60. Zero, one past either end and the largest uint32 all
// make Validate throw ESoftException.
TEST(QuotaItemTest, HoursAndMinutesOutsideTheirRangeAreRefused) {
    struct {
        uint32_t hours;
        uint32_t minutes;
        bool valid;
    } const cases[] = {{1, 1, true},  {24, 60, true}, {0, 5, false},          {25, 5, false},
                       {1, 0, false}, {1, 61, false}, {4294967295u, 5, false}};
    for (const auto& c : cases) {
        TTestQuota quota;
        quota.SetHours(c.hours);
        quota.SetMinutes(c.minutes);
        if (c.valid) {
            EXPECT_NO_THROW(quota.Validate());
        } else {
            EXPECT_THROW(quota.Validate(), ESoftException) << c.hours << " " << c.minutes;
        }
    }
}

// A usage ratio becomes a rounded percent: 2.5 gives 250, 0.004 gives 0.4 and rounds to 0, and
// 0.005 gives 0.5 and rounds up to 1. Negatives give 0, values beyond the uint32 range saturate,
// and NaN counts as the maximum.
TEST(QuotaUsageTest, PercentIsClampedAndNaNGivesTheMaximum) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    EXPECT_EQ(QuotaUsagePercent(2.5), 250u);
    EXPECT_EQ(QuotaUsagePercent(0.004), 0u);
    EXPECT_EQ(QuotaUsagePercent(0.005), 1u);
    EXPECT_EQ(QuotaUsagePercent(-3), 0u);
    EXPECT_EQ(QuotaUsagePercent(1e300), kMax);
    EXPECT_EQ(QuotaUsagePercent(std::numeric_limits<double>::infinity()), kMax);
    EXPECT_EQ(QuotaUsagePercent(-std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(QuotaUsagePercent(std::nan("")), kMax);
}

// Inactive boosts are skipped. The in sum saturates at the int32 maximum instead of wrapping, so
// 50 plus 2147483647 stays 2147483647, while the out values add up to 15.
TEST(QuotaBoostTest, TotalCountsActiveBoostsOnly) {
    TQuotaBoostList list;
    auto add = [&](int32_t in, int32_t out, bool active) {
        auto boost = std::make_unique<TQuotaBoostItem>();
        boost->Threshold().SetValues(in, out);
        boost->SetActive(active);
        list.Add(std::move(boost));
    };
    add(50, 10, true);
    add(1000, 1000, false);
    add(2147483647, 5, true);
    const TVolumeThreshold total = list.Total();
    EXPECT_EQ(total.In(), 2147483647);  // stops at the largest value
    EXPECT_EQ(total.Out(), 15);
}

// Value puts the second number in the high 32 bits and the rule id in the low bits; Text writes
// both, separated by a comma. Blanks around either part are accepted.
TEST(QuotaBoostTest, KeyTextAndValue) {
    const TQuotaBoostKey key{12, 3};
    EXPECT_EQ(key.Text(), "12,3");
    EXPECT_EQ(key.Value(), (uint64_t{3} << 32) | 12);
    EXPECT_EQ(TQuotaBoostKey::FromValue(key.Value()), key);
    EXPECT_EQ(TQuotaBoostKey::Parse("12,3"), key);
    EXPECT_EQ(TQuotaBoostKey::Parse(" 12 , 3 "), key);
    // Read as 64 bits, kept as 32.
    EXPECT_EQ(TQuotaBoostKey::Parse("4294967308,3").rule_id, 12u);
    // A wrong number of parts raises ESoftException; a part that is not an unsigned number raises
    // EConvertError.
    EXPECT_THROW(TQuotaBoostKey::Parse("12"), ESoftException);
    EXPECT_THROW(TQuotaBoostKey::Parse("12,3,4"), ESoftException);
    EXPECT_THROW(TQuotaBoostKey::Parse("12,x"), EConvertError);
    EXPECT_THROW(TQuotaBoostKey::Parse("-1,3"), EConvertError);
}

// Boost elements are written as effective, threshold, comment, active, and they load back to the
// same text.
TEST(QuotaBoostTest, WireOrder) {
    TQuotaBoostItem boost;
    boost.SetEffective(Day(2026, 12, 16) + EncodeTime(10, 0, 0));
    boost.Threshold().SetValues(50, 50);
    boost.SetComment("exam week");
    boost.SetActive(true);
    const std::string xml = SaveUnderItem(boost);
    EXPECT_LT(xml.find("<effective>"), xml.find("<threshold>"));
    EXPECT_LT(xml.find("<threshold>"), xml.find("<comment>"));
    EXPECT_LT(xml.find("<comment>"), xml.find("<active>"));
    TQuotaBoostItem back;
    LoadFromItem(xml, back);
    EXPECT_EQ(SaveUnderItem(back), xml);
}

// Any control character in a subject, including CR, LF, tab and DEL, is refused and the previous
// subject is kept, so a subject cannot carry extra header lines. The body may hold line breaks.
TEST(NotificationTest, WireOrderAndSubjectWithControlCharactersRefused) {
    TCommonNotificationItem n;
    n.SetID(2);
    n.SetName("Exceeded");
    n.SetNotificationType(TNotificationType::ntQuotaExceeded);
    n.SetSubject("Quota used up");
    n.SetBodyText("Rate {NEW_RATE}\r\nbye");
    const std::string xml = SaveUnderItem(n);
    EXPECT_NE(xml.find("<name>Exceeded</name><notificationtype>1</notificationtype><subject>"),
              std::string::npos);
    TCommonNotificationItem back;
    LoadFromItem(xml, back);
    EXPECT_EQ(SaveUnderItem(back), xml);

    for (const char* subject : {"a\r\nBcc: x@example.org", "a\nb", "tab\there", "del\x7f"}) {
        EXPECT_THROW(n.SetSubject(subject), ESoftException) << subject;
    }
    EXPECT_EQ(n.Subject(), "Quota used up");
    std::string bad = xml;
    // 20 is the length of "<notificationtype>1<"; 4 is refused as a notification type.
    bad.replace(bad.find("<notificationtype>1<"), 20, "<notificationtype>4<");
    EXPECT_THROW(LoadFromItem(bad, back), EConvertError);
}

}  // namespace
}  // namespace qb
