// Scheduled rules switched by their schedules and date bindings at a given
// local time: the hour grid, the date bindings with short months, rules that
// are not scheduled, a missing schedule and a daylight-saving change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/DateTime.h"
#include "common/Error.h"
#include "core/RuleTestFrame.h"
#include "core/policy/Rule.h"
#include "core/policy/Schedules.h"
#include "core/store/DB.h"

namespace qb {
namespace {

// Builds a TDateTime from calendar fields, with the seventh field left at zero. The tests read
// these as local wall-clock instants; for example, At(2026, 1, 5, 9) is Monday 5 January 2026 at
// 09:00.
TDateTime At(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    return EncodeDateTime({year, month, day, hour, minute, second, 0});
}

// Sets TZ for the test and puts the former value back.
class TTimeZone {
public:
    // The former value is kept only when TZ was set, so the destructor can tell "unset" apart from
    // "set". tzset makes the C library reread TZ, so later local-time conversions in this process
    // use the new zone.
    explicit TTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) former_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back exactly what was there, removing TZ if it had been absent. tzset runs again so
    // that later tests convert times in the original zone.
    ~TTimeZone() {
        if (former_) {
            setenv("TZ", former_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty when TZ was not set at construction.
    std::optional<std::string> former_;
};

// Each test gets a fresh database in its own scratch directory, a rule list, a schedule list and
// two schedules: office_ (Monday hours only) and always_ (every hour).
class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The database comes first because both lists are built on *db_.
        db_ = std::make_unique<TCoreDB>(scratch_.Str() + "/data");
        rules_ = std::make_unique<TCoreRuleList>(*db_, ticks_);
        schedules_ = std::make_unique<TCoreScheduleList>(*db_);
        // Office: Mondays 09:00 to 17:59. Always: every hour of the week.
        office_ = AddSchedule("office", {{1, "000000000111111111000000"}});
        always_ = AddSchedule("always", {});
    }

    // With no day texts, every day gets 24 '1's, so the schedule covers the whole week. Otherwise
    // every day starts as 24 '0's and only the listed days are overwritten. Each character is one
    // hour, starting at 00:00, so the office text has its ones at indices 9 to 17, which covers
    // 09:00 to 17:59. Returns the ID the list gave the schedule.
    uint32_t AddSchedule(const std::string& name, std::vector<std::pair<int, std::string>> days) {
        auto schedule = std::make_unique<TCoreScheduleItem>();
        schedule->SetName(name);
        for (int day = 1; day <= 7; ++day) {
            schedule->SetDayText(day, days.empty() ? std::string(24, '1') : std::string(24, '0'));
        }
        for (const auto& [day, text] : days) schedule->SetDayText(day, text);
        return schedules_->AddItemLocked(std::move(schedule))->ID();
    }

    // Every rule starts enabled. The list takes the rule and returns a pointer that the tests use
    // later to read Enabled(). The list is locked while the rule is added.
    TCoreRuleItem* AddRule(const std::string& name, bool scheduled, uint32_t schedule_id,
                           TRuleValidityType validity = TRuleValidityType::vtAlways,
                           TDateTime date = 0) {
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName(name);
        rule->SetEnabled(true);
        rule->SetScheduled(scheduled);
        rule->SetScheduleID(schedule_id);
        rule->SetValidityType(validity);
        rule->SetValidityDate(date);
        TLockableGuard guard(*rules_);
        return rules_->AddRule(std::move(rule));
    }

    // Holds both list locks, rules first, for the whole ApplySchedules pass at the given local
    // time.
    void Apply(TDateTime now) {
        TLockableGuard rules_guard(*rules_);
        TLockableGuard schedules_guard(*schedules_);
        ApplySchedules(*rules_, *schedules_, now);
    }

    // Declared first, so it is built before the members below and destroyed after them; the
    // database and lists are gone before the directory is.
    test::TScratchDir scratch_{"schedule"};
    std::unique_ptr<TCoreDB> db_;
    // Passed to the rule list in SetUp.
    TManualTickSource ticks_{1000};
    std::unique_ptr<TCoreRuleList> rules_;
    std::unique_ptr<TCoreScheduleList> schedules_;
    uint32_t office_ = 0;
    uint32_t always_ = 0;
};

// A rule its schedule turns on takes the flows a later rule took while it
// was off, also those the rule cache remembers.
TEST_F(ScheduleTest, ARuleTurnedOnTakesCachedFlowsBack) {
    // The office rule is added first, so FindRule reports it as 0; the six unscheduled rules
    // follow as 1 to 6.
    AddRule("office", true, office_);
    for (int i = 0; i < 6; ++i) AddRule("any " + std::to_string(i), false, 0);
    // Decodes one default test frame and returns what FindRule reports for it. The stream
    // out-parameter is only there to satisfy the call.
    const auto first_match = [&] {
        TLockableGuard guard(*rules_);
        const TTestFrame frame;
        const std::vector<uint8_t> bytes = frame.Build();
        TCoreRuleStreamItem* stream = nullptr;
        return rules_->FindRule(frame.Decode(), bytes, stream);
    };
    // At 08:00 the office rule is switched off, so rule 1 is the first that matches.
    Apply(At(2026, 1, 5, 8));  // a Monday before office hours
    EXPECT_EQ(first_match(), 1);
    EXPECT_EQ(first_match(), 1);  // cached now
    // Inside office hours rule 0 comes back on and must win, even though the previous lookup for
    // this frame gave rule 1.
    Apply(At(2026, 1, 5, 10));
    EXPECT_EQ(first_match(), 0);
}

TEST_F(ScheduleTest, RulesFollowTheirHoursAndDates) {
    using V = TRuleValidityType;
    // Serves as the validity date for the before and after cases. Subtracting 1.0 / 86400 moves it
    // back one second, because TDateTime counts in days.
    const TDateTime june_noon = At(2026, 6, 1, 12);  // a Monday
    struct TCase {
        const char* label;
        bool office;  // on the office schedule, else on the always schedule
        V validity;
        TDateTime date;
        TDateTime now;
        bool enabled;
    };
    // Monthly dates are days of the month, and a day past the month's end fires on its last day.
    // Day 31 fires on 28 February 2026, but in 2028 it fires on the 29th, not the 28th. Day 0
    // never fires. The last case in each group shows that a date binding cannot turn a rule on
    // outside its schedule's hours.
    const TCase cases[] = {
        // 2026-01-05 is a Monday.
        {"Monday 08:59:59", true, V::vtAlways, 0, At(2026, 1, 5, 8, 59, 59), false},
        {"Monday 09:00", true, V::vtAlways, 0, At(2026, 1, 5, 9), true},
        {"Monday 17:59:59", true, V::vtAlways, 0, At(2026, 1, 5, 17, 59, 59), true},
        {"Monday 18:00", true, V::vtAlways, 0, At(2026, 1, 5, 18), false},
        {"Tuesday 10:00", true, V::vtAlways, 0, At(2026, 1, 6, 10), false},
        {"Sunday 10:00", true, V::vtAlways, 0, At(2026, 1, 4, 10), false},
        {"before, a second early", true, V::vtBefore, june_noon, june_noon - 1.0 / 86400, true},
        {"before, at the time", true, V::vtBefore, june_noon, june_noon, false},
        {"before, but off hours", true, V::vtBefore, june_noon, At(2026, 1, 5, 20), false},
        {"after, a second early", true, V::vtAfter, june_noon, june_noon - 1.0 / 86400, false},
        {"after, at the time", true, V::vtAfter, june_noon, june_noon, true},
        {"monthly 31 on 31 January", false, V::vtMonthly, 31, At(2026, 1, 31, 3), true},
        {"monthly 31 on 30 January", false, V::vtMonthly, 31, At(2026, 1, 30, 3), false},
        {"monthly 31 on 28 February", false, V::vtMonthly, 31, At(2026, 2, 28, 3), true},
        {"monthly 31 on 27 February", false, V::vtMonthly, 31, At(2026, 2, 27, 3), false},
        {"monthly 31 on 28 Feb. of a leap year", false, V::vtMonthly, 31, At(2028, 2, 28, 3),
         false},
        {"monthly 31 on 29 Feb. of a leap year", false, V::vtMonthly, 31, At(2028, 2, 29, 3), true},
        {"monthly 31 on 30 April", false, V::vtMonthly, 31, At(2026, 4, 30, 3), true},
        {"monthly 30 on 28 February", false, V::vtMonthly, 30, At(2026, 2, 28, 3), true},
        {"monthly 15 on the 15th", false, V::vtMonthly, 15, At(2026, 7, 15, 23), true},
        {"monthly 15 on the 16th", false, V::vtMonthly, 15, At(2026, 7, 16, 0), false},
        {"monthly 15 on the last day", false, V::vtMonthly, 15, At(2026, 7, 31, 0), false},
        {"monthly 0 never", false, V::vtMonthly, 0, At(2026, 2, 28, 3), false},
        {"monthly 31 off the office hours", true, V::vtMonthly, 31, At(2026, 8, 31, 20), false},
    };
    for (const TCase& c : cases) {
        TCoreRuleItem* rule =
            AddRule(c.label, true, c.office ? office_ : always_, c.validity, c.date);
        // Each rule starts in the opposite state, so the check shows that Apply set it rather than
        // leaving it as it was.
        rule->SetEnabled(!c.enabled);
        Apply(c.now);
        EXPECT_EQ(rule->Enabled(), c.enabled) << c.label;
        // Each case's rule is deleted, so the rules do not pile up across cases.
        TLockableGuard guard(*rules_);
        rules_->DeleteRule(rule->ID());
    }
}

TEST_F(ScheduleTest, OnlyScheduledRulesChangeAndOnlyInMemory) {
    // Dates bind scheduled rules only: these two keep what they were given.
    TCoreRuleItem* on = AddRule("on", false, 0, TRuleValidityType::vtBefore, At(2000, 1, 1, 0));
    TCoreRuleItem* off = AddRule("off", false, office_);
    off->SetEnabled(false);
    TCoreRuleItem* scheduled = AddRule("scheduled", true, office_);

    // At 20:00 the office schedule is off.
    Apply(At(2026, 1, 5, 20));  // Monday evening
    EXPECT_TRUE(on->Enabled());
    EXPECT_FALSE(off->Enabled());
    EXPECT_FALSE(scheduled->Enabled());
    {
        TLockableGuard guard(*schedules_);
        // Active reflects the outcome of the last Apply for each schedule.
        EXPECT_FALSE(schedules_->ItemByID(office_)->Active());
        EXPECT_TRUE(schedules_->ItemByID(always_)->Active());
    }
    // The stored row keeps what was saved.
    {
        // The row is read straight from the database: ENABLED is still "1" although the rule is
        // now disabled in memory.
        TSQLiteLockGuard lock(*db_);
        db_->FetchTable("SELECT ENABLED FROM RULE WHERE ID = " + std::to_string(scheduled->ID()));
        EXPECT_EQ(db_->GetResultSet(1), "1");
    }

    // Back inside office hours, only the scheduled rule turns on again.
    Apply(At(2026, 1, 5, 10));
    EXPECT_TRUE(on->Enabled());
    EXPECT_FALSE(off->Enabled());
    EXPECT_TRUE(scheduled->Enabled());
    TLockableGuard guard(*schedules_);
    EXPECT_TRUE(schedules_->ItemByID(office_)->Active());
}

TEST_F(ScheduleTest, AMissingScheduleEndsThePass) {
    TCoreRuleItem* first = AddRule("first", true, always_);
    // The middle rule points at a schedule ID that was never added.
    AddRule("lost", true, always_)->SetScheduleID(999);
    TCoreRuleItem* last = AddRule("last", true, always_);
    // Both neighbours start disabled, so the test can see which of them the pass reached.
    first->SetEnabled(false);
    last->SetEnabled(false);
    // The pass throws on the lost schedule. Rules before it are already updated (first turns on),
    // and rules after it are never reached (last stays off).
    EXPECT_THROW(Apply(At(2026, 1, 5, 10)), ESoftException);
    EXPECT_TRUE(first->Enabled());
    EXPECT_FALSE(last->Enabled());
}

// The schedule reads the local wall clock: across the spring change 02:00
// does not exist, and in autumn 02:00 to 02:59 comes twice.
TEST_F(ScheduleTest, HoursAreLocalAcrossDaylightSavingChanges) {
    // POSIX zone with CET at UTC+1 and CEST in summer. The changes fall on the last Sunday (week
    // 5, day 0) of March and of October; the autumn change is at 03:00 local and the spring change
    // at the default 02:00.
    const TTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Sundays: only the hours 2 and 3 are on, each in its own schedule.
    const uint32_t two = AddSchedule("two", {{7, "001000000000000000000000"}});
    const uint32_t three = AddSchedule("three", {{7, "000100000000000000000000"}});
    TCoreRuleItem* at_two = AddRule("two", true, two);
    TCoreRuleItem* at_three = AddRule("three", true, three);
    struct TCase {
        const char* utc;
        bool two;
        bool three;
    };
    const TCase cases[] = {
        {"2026-03-29T00:30:00", false, false},  // 01:30 CET
        {"2026-03-29T01:30:00", false, true},   // 03:30 CEST
        {"2026-10-25T00:30:00", true, false},   // 02:30 CEST
        {"2026-10-25T01:30:00", true, false},   // 02:30 CET, the second time
        {"2026-10-25T02:30:00", false, true},   // 03:30 CET
    };
    for (const TCase& c : cases) {
        const TDateTime utc = *ParseISODateTime(c.utc);
        // TDateTime counts days from 1899-12-30; the Unix epoch is day 25569.
        const auto unix_seconds = static_cast<int64_t>((utc - 25569.0) * 86400.0 + 0.5);
        // The Unix seconds are turned into a local TDateTime in the zone set above.
        Apply(FromUnixLocal(unix_seconds));
        EXPECT_EQ(at_two->Enabled(), c.two) << c.utc;
        EXPECT_EQ(at_three->Enabled(), c.three) << c.utc;
    }
}

}  // namespace
}  // namespace qb
