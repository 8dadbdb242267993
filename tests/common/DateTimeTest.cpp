/*
 * Checks the day-number dates, whose day 0 is 1899-12-30, their ISO text formatting and parsing,
 * and day-of-week numbering, including rounding near midnight and refusal of malformed text.
 */
#include <gtest/gtest.h>

#include "common/DateTime.h"

namespace qb {
namespace {

// Day 0 is 1899-12-30, so 1900-01-01 is day 2; Thursday numbers as 4 and the epoch day gives 6.
TEST(DateTimeTest, EpochAndKnownDays) {
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
    EXPECT_EQ(EncodeDate(2024, 3, 7), 45358.0);
    EXPECT_EQ(FormatISODate(0), "1899-12-30");
    EXPECT_EQ(FormatISODateTime(0), "1899-12-30T00:00:00");
    EXPECT_EQ(DayOfTheWeek(EncodeDate(2024, 3, 7)), 4);  // a Thursday
    EXPECT_EQ(DayOfTheWeek(EncodeDate(1899, 12, 30)), 6);
}

TEST(DateTimeTest, RoundTripsThroughText) {
    TDateTime v = EncodeDate(2024, 3, 7) + EncodeTime(18, 5, 9);
    EXPECT_EQ(FormatISODateTime(v), "2024-03-07T18:05:09");
    EXPECT_EQ(FormatISODateTime(v, ' '), "2024-03-07 18:05:09");
    auto back = ParseISODateTime("2024-03-07 18:05:09");
    ASSERT_TRUE(back);
    EXPECT_EQ(FormatISODateTime(*back), "2024-03-07T18:05:09");
    // A date without a time parses to midnight of that day.
    EXPECT_EQ(ParseISODateTime("2024-03-07"), EncodeDate(2024, 3, 7));
    // Just below midnight rounds into the next second, never to "24:00:00".
    EXPECT_EQ(FormatISODateTime(EncodeDate(2024, 2, 29) + 0.99999999999), "2024-03-01T00:00:00");
}

// Each string breaks one rule: empty text, unpadded fields, a day that does not exist, a wrong
// separator, an hour out of range, non-digits or a cut-off time.
TEST(DateTimeTest, RejectsMalformedText) {
    for (const char* bad : {"", "2024-3-7", "2024-02-30", "2024-03-07X10:00", "2024-03-07T25:00",
                            "abcd-ef-gh", "2024-03-07T10"}) {
        EXPECT_FALSE(ParseISODateTime(bad)) << bad;
    }
    // The date-only parser refuses text that carries a time part.
    EXPECT_FALSE(ParseISODate("2024-03-07T00:00:00"));
}

}  // namespace
}  // namespace qb
