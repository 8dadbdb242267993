/*
 * Tests database maintenance in two parts. First a table of retention cut-offs computed from a
 * keep-records setting and a clock. Then full runs against a seeded database, checking how many
 * rows each run deletes, which streams survive in the in-memory rule list, the order the hooks run
 * in, and which locks each hook sees. The fixture seeds rows on both sides of 2024-03-06 00:00 and
 * fixes the clock at 2024-03-07 15:00. It loads one rule whose name is then changed only in
 * memory, so RuleName shows whether a run read the rules again from the database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/DateTime.h"
#include "common/Lock.h"
#include "core/base/Types.h"
#include "core/policy/Rule.h"
#include "core/service/Maintenance.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// One row of the cut-off table: the retention setting, the current time, and the cut-off expected
// for them.
struct CutOffCase {
    TDBKeepRecords keep;
    TDateTime now;
    TDateTime cut_off;
};

// The cut-off is a date at midnight, so the time of day is dropped: one day back from 2024-03-07
// 15:00 gives 2024-03-06. Month steps clamp to the last day of the shorter month: 2024-03-31 minus
// one month is 2024-02-29, and 2023-05-31 minus three months is 2023-02-28. Indefinitely gives 0.
TEST(CoreMaintenanceRetention, CutOffTable) {
    using K = TDBKeepRecords;
    const TDateTime afternoon = EncodeTime(15, 0, 0);
    const CutOffCase cases[] = {
        {K::krOneDay, EncodeDate(2024, 3, 7) + afternoon, EncodeDate(2024, 3, 6)},
        {K::krOneDay, EncodeDate(2024, 3, 1), EncodeDate(2024, 2, 29)},
        {K::krOneWeek, EncodeDate(2024, 3, 7) + afternoon, EncodeDate(2024, 2, 29)},
        {K::krOneMonth, EncodeDate(2024, 3, 7), EncodeDate(2024, 2, 7)},
        {K::krOneMonth, EncodeDate(2024, 3, 31), EncodeDate(2024, 2, 29)},  // clamped
        {K::krOneMonth, EncodeDate(2024, 1, 15), EncodeDate(2023, 12, 15)},
        {K::krThreeMonths, EncodeDate(2023, 5, 31), EncodeDate(2023, 2, 28)},
        {K::krSixMonths, EncodeDate(2024, 3, 7) + afternoon, EncodeDate(2023, 9, 7)},
        {K::krSixMonths, EncodeDate(2024, 8, 31), EncodeDate(2024, 2, 29)},
        {K::krOneYear, EncodeDate(2024, 2, 29), EncodeDate(2023, 2, 28)},
        {K::krIndefinitely, EncodeDate(2024, 3, 7), 0},
    };
    for (const auto& c : cases) {
        // The failure message names the setting and the time in ISO form, so a broken row can be
        // found in the table.
        EXPECT_EQ(TCoreMaintenance::RetentionCutOff(c.keep, c.now), c.cut_off)
            << "keep " << int(c.keep) << " now " << FormatISODateTime(c.now);
    }
}

// A database with usage, streams, boosts and events on both sides of
// 2024-03-06 0:00, the settings and a rule list loaded from it, and hooks that
// record which locks are held when they run.
class CoreMaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Str();
        db_ = std::make_unique<TCoreDB>((fs::path(dir_) / "data").string());
        Exec(
            "INSERT INTO RULE (ID, NAME, POS, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, "
            "RATE_OUT, MAPPING_PORT_TYPE, ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, "
            "SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, TIME_PENALTY_THRESHOLD, "
            "TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, "
            "CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, "
            "MATCH_IPHEAD_TYPE) VALUES "
            "(1, 'r', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
        // The STREAM and QUOTA_BOOST rows below refer to rule 1 and quota 1, so both are inserted
        // first.
        Exec(
            "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, "
            "REDUCED_RATE_OUT, THRESHOLD_IN, THRESHOLD_OUT, PERIOD, COUNT_METHOD) VALUES "
            "(1, 'q', 0, 0, -1, -1, 1, 1, 1, 0)");
        // Stream 1: only old usage. Stream 2: old and kept usage. Stream 3: no usage.
        Exec(
            "INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES "
            "(1, 1, 0, '10.0.0.1'), (2, 1, 0, '10.0.0.2'), (3, 1, 1, '001A2B3C4D5E')");
        // Stream 1 has one day row before 2024-03-06. Stream 2 has one before and two on or after
        // it. A one-day run therefore drops two day rows.
        Exec(
            "INSERT INTO DAY_USAGE VALUES (1, '2024-03-05', 1, 1), (2, '2024-03-05', 1, 1), "
            "(2, '2024-03-06', 1, 1), (2, '2024-03-07', 1, 1)");
        // Hour rows follow the same split: stream 1's row and stream 2's 2024-03-05 row fall
        // before the cut-off, the other two do not.
        Exec(
            "INSERT INTO HOUR_USAGE VALUES (1, '2024-03-05', 23, 1, 1), "
            "(2, '2024-03-05', 10, 1, 1), (2, '2024-03-06', 0, 1, 1), (2, '2024-03-07', 14, 1, 1)");
        // The two boosts sit one second either side of midnight, so the test shows that a boost
        // exactly at the cut-off stays.
        Exec(
            "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE) "
            "VALUES (1, 1, 5, 5, '2024-03-05 23:59:59'), (1, 1, 5, 5, '2024-03-06 00:00:00')");
        // Events use the same boundary: old is one second before, kept is exactly at midnight, new
        // is the next afternoon.
        Exec(
            "INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES "
            "('old', '2024-03-05 23:59:59', 2), ('kept', '2024-03-06 00:00:00', 2), "
            "('new', '2024-03-07 14:00:00', 2)");

        settings_.SetDatabase(db_.get());
        // With the clock fixed at 2024-03-07 15:00, keeping one day keeps everything from
        // 2024-03-06 00:00.
        settings_.SetClock([] { return EncodeDate(2024, 3, 7) + EncodeTime(15, 0, 0); });
        rules_ = std::make_unique<TCoreRuleList>(*db_, ticks_);
        TLockableGuard guard(*rules_);
        rules_->Load();
        ASSERT_EQ(rules_->Count(), 1);
        // All three streams are in memory before any run, including stream 3, which has no usage
        // rows at all.
        ASSERT_EQ(StreamIDs(), (std::vector<uint32_t>{1, 2, 3}));
        // Only in memory: a reload from the database brings back the stored name.
        rules_->Items(0)->SetName("unsaved");
    }

    // The rule list is released before the database it reads from. Errors from removing the folder
    // are ignored.
    void TearDown() override {
        rules_.reset();
        db_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void Exec(const std::string& sql) {
        TSQLiteLockGuard guard(*db_);
        db_->ExecSQL(sql);
    }

    // Returns the first column of the first row as an integer, or -1 when the query yields no row.
    int64_t Count(const std::string& sql) {
        TSQLiteLockGuard guard(*db_);
        db_->OpenQuery(sql);
        int64_t n = db_->Next() ? db_->GetFieldAsInt64(0) : -1;
        db_->FreeQuery();
        return n;
    }

    // The IDs of rule 1's streams in memory, ascending.
    std::vector<uint32_t> StreamIDs() {
        TLockableGuard guard(*rules_);
        std::vector<uint32_t> ids;
        for (const TCoreRuleStreamItem* stream : rules_->Items(0)->Streams().Values()) {
            ids.push_back(stream->ID());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::string RuleName() {
        TLockableGuard guard(*rules_);
        return rules_->Items(0)->Name();
    }

    // Which locks the calling thread holds: the settings lock (seen from
    // another thread, which cannot take it then), the rule list, the database.
    std::string Held() {
        // The settings lock is recursive, so trying it from this thread would succeed even while
        // held. A separate thread tries it instead, and fails exactly when this thread holds it.
        // Inside cleanup_groups, for example, the try fails and settings is appended.
        TRecursiveLock& settings_lock = settings_.SettingsLock();
        const bool settings_held = std::async(std::launch::async, [&settings_lock] {
                                       if (!settings_lock.TryLock()) return true;
                                       settings_lock.Unlock();
                                       return false;
                                   }).get();
        std::string held;
        if (settings_held) held += " settings";
        if (rules_->LockDepth() > 0) held += " rules";  // only this thread ever takes it
        if (db_->LockCount() > 0) held += " database";
        // The word none keeps the recorded entry in the same name-then-locks shape when no lock is
        // held.
        return held.empty() ? " none" : held;
    }

    // Each hook appends its name and the locks it sees to calls_. cleanup_groups returns 0, so the
    // deleted totals checked below come from the purge alone.
    TCoreMaintenanceHooks RecordingHooks() {
        TCoreMaintenanceHooks hooks;
        hooks.log_info = [this](const std::string& s) { log_.push_back(s); };
        hooks.cleanup_groups = [this] {
            calls_.push_back("cleanup_groups:" + Held());
            return 0;
        };
        hooks.reload_quota_boosts = [this] {
            // The streams are reloaded before the boosts.
            calls_.push_back("reload_quota_boosts:" + Held() + " streams " +
                             std::to_string(StreamIDs().size()));
        };
        hooks.recalc_quota_usage = [this] { calls_.push_back("recalc_quota_usage:" + Held()); };
        return hooks;
    }

    // Sets the retention on the shared settings, builds a maintenance object over the fixture's
    // settings, rules and database, and returns the count that Run reports.
    int Run(TDBKeepRecords keep, TCoreMaintenanceHooks hooks) {
        settings_.SetDBKeepRecords(keep);
        TCoreMaintenance maintenance(settings_, *rules_, *db_, std::move(hooks));
        return maintenance.Run();
    }

    qb::test::TScratchDir scratch_{"maintenance"};
    std::string dir_;
    std::unique_ptr<TCoreDB> db_;
    TCoreSettings settings_;
    TManualTickSource ticks_{1000};
    std::unique_ptr<TCoreRuleList> rules_;
    std::vector<std::string> calls_;
    std::vector<std::string> log_;
};

TEST_F(CoreMaintenanceTest, OneDayKeepsYesterdayAndDeletesOlder) {
    // 2 day rows, 2 hour rows, streams 1 and 3, one boost, one event.
    EXPECT_EQ(Run(TDBKeepRecords::krOneDay, RecordingHooks()), 8);

    EXPECT_EQ(Count("SELECT COUNT(*) FROM DAY_USAGE WHERE DAY < '2024-03-06'"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM DAY_USAGE"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM HOUR_USAGE"), 2);
    // group_concat joins the surviving IDs. With stream 2 as the only row left, the text is just
    // 2.
    EXPECT_EQ(Count("SELECT group_concat(ID) FROM STREAM"), 2);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM QUOTA_BOOST WHERE EFFECTIVE = '2024-03-06 00:00:00'"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM QUOTA_BOOST"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM EVENT WHERE MESSAGE_TEXT = 'old'"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM EVENT"), 2);

    // The rules were read afresh: the streams whose rows went are gone.
    EXPECT_EQ(StreamIDs(), (std::vector<uint32_t>{2}));
    // The stored name r is back in place of the unsaved one, which shows the rule list was loaded
    // again after the purge.
    EXPECT_EQ(RuleName(), "r");
    // Group cleanup and the boost reload run under the settings and rule locks, and by then only
    // stream 2 is left in memory. Quota usage is recalculated with no lock held.
    EXPECT_EQ(calls_, (std::vector<std::string>{
                          "cleanup_groups: settings rules",
                          "reload_quota_boosts: settings rules streams 1",
                          "recalc_quota_usage: none",
                      }));
    EXPECT_EQ(log_,
              (std::vector<std::string>{"Database maintenance complete (8 records deleted)"}));
}

TEST_F(CoreMaintenanceTest, CountersPendingAtTheRunAreBookedBeforeThePurge) {
    {
        TLockableGuard guard(*rules_);
        // The 700 received bytes exist only in memory until maintenance books them.
        rules_->Items(0)->Streams().FindByID(1)->CountRecv(700);
    }
    // Stream 1's only usage row is old, but the bytes it counted since the
    // last flush land on today first, so its row stays: 2 day rows, 2 hour
    // rows, stream 3, one boost, one event.
    EXPECT_EQ(Run(TDBKeepRecords::krOneDay, RecordingHooks()), 7);
    // The pending bytes were written as a day row for 2024-03-07, the clock's day, before old rows
    // were purged. That new row keeps stream 1.
    EXPECT_EQ(Count("SELECT RECV_BYTES FROM DAY_USAGE WHERE STREAM_ID = 1 AND DAY = '2024-03-07'"),
              700);
    EXPECT_EQ(Count("SELECT group_concat(ID) FROM STREAM WHERE ID = 1"), 1);
    EXPECT_EQ(StreamIDs(), (std::vector<uint32_t>{1, 2}));
}

// A cut-off of 0 means nothing is purged. No hook runs, nothing is logged, and the unsaved name
// remains because the rules were not read again.
TEST_F(CoreMaintenanceTest, IndefinitelyDeletesAndLogsNothing) {
    EXPECT_EQ(Run(TDBKeepRecords::krIndefinitely, RecordingHooks()), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM DAY_USAGE"), 4);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM STREAM"), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM EVENT"), 3);
    EXPECT_EQ(RuleName(), "unsaved");
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(log_.empty());
}

TEST_F(CoreMaintenanceTest, StreamsStayWhenNoUsageRowWent) {
    settings_.SetClock([] { return EncodeDate(2024, 3, 8); });  // one week: cut-off 2024-03-01
    // With the boosts gone, no row in any table is older than 2024-03-01, so the run deletes 0.
    Exec("DELETE FROM QUOTA_BOOST");
    EXPECT_EQ(Run(TDBKeepRecords::krOneWeek, RecordingHooks()), 0);
    // Stream 3 has no usage at all, yet nothing was purged, so it stays, and
    // the rules are not read again.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM STREAM"), 3);
    EXPECT_EQ(StreamIDs(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(RuleName(), "unsaved");
    // Group cleanup still runs here, but the boost reload and the quota recalculation do not,
    // because nothing was purged.
    EXPECT_EQ(calls_, (std::vector<std::string>{"cleanup_groups: settings rules"}));
    EXPECT_TRUE(log_.empty());
}

TEST_F(CoreMaintenanceTest, EventsAloneStillCountAndLog) {
    // Midnight on 2024-03-07 still gives a cut-off of 2024-03-06 00:00. With usage and boosts
    // cleared, only the old event is older than that.
    settings_.SetClock([] { return EncodeDate(2024, 3, 7); });
    Exec("DELETE FROM DAY_USAGE; DELETE FROM HOUR_USAGE; DELETE FROM QUOTA_BOOST");
    // Only log_info is set; the run completes with the other hooks left empty.
    TCoreMaintenanceHooks hooks;
    hooks.log_info = [this](const std::string& s) { log_.push_back(s); };
    EXPECT_EQ(Run(TDBKeepRecords::krOneDay, std::move(hooks)), 1);
    // No usage row was purged, so stream 3 stays even though it has no usage.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM STREAM"), 3);
    EXPECT_EQ(log_,
              (std::vector<std::string>{"Database maintenance complete (1 records deleted)"}));
}

TEST_F(CoreMaintenanceTest, CleanupGroupEntriesKeepsAddressesStreamsUse) {
    Exec("INSERT INTO ADDR_GROUP (ID, NAME, CLEANUP_ENABLED) VALUES (1, 'g', 1), (2, 'h', 0)");
    Exec(
        "INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, GROUP_ID) VALUES "
        "(2, '10.0.0.1', 1), (2, '10.0.0.9', 1), (6, '001A2B3C4D5E', 1), "
        "(6, '001A2B3C4D5F', 1), (3, 'fe80::1', 1), (4, '10.0.0.0-10.0.0.255', 1), "
        "(2, '10.0.0.9', 2)");
    // The result is the number of entries removed from group 1: six minus the three kept, 3.
    EXPECT_EQ(TCoreMaintenance::CleanupGroupEntries(*db_, 1), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = 1"), 3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY WHERE ADDR_VALUE IN "
                    "('10.0.0.1', '001A2B3C4D5E', '10.0.0.0-10.0.0.255') AND GROUP_ID = 1"),
              3);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = 2"), 1);
}

}  // namespace
}  // namespace qb
