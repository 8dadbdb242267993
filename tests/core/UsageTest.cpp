/*
 * Usage reports read back from the database. A fixture of two rules, their streams and per-day
 * byte counts is written straight into the STREAM and DAY_USAGE tables. It is then read through
 * the grouped list (one row per day, summed over streams) and the ungrouped list (one row per
 * stream and day) under a range of filters. A running core then serves the same reports through
 * the XmlGetUsageGrouped and XmlGetUsageUngrouped commands, including bytes counted but not yet
 * flushed, and refuses bad arguments. Rows become sorted "field|field" strings, so the order in
 * which results come back does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/DateTime.h"
#include "common/Rule.h"
#include "core/CommandTestUtil.h"
#include "core/policy/Rule.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"
#include "core/store/DB.h"
#include "core/store/Usage.h"

namespace qb {
namespace {

// Runs SQL while holding the database lock.
void Exec(TCoreDB& db, const std::string& sql) {
    TSQLiteLockGuard lock(db);
    db.ExecSQL(sql);
}

// Two rules; rule 1 has streams 11 and 12, rule 2 has stream 21; usage on
// days d1 and d2 ("yyyy-mm-dd").
void AddFixture(TCoreDB& db, TCoreRuleList& rules, const std::string& d1, const std::string& d2) {
    {
        // The two rules are added first, under the list's lock; the stream rows below refer to
        // them as RULE_ID 1 and 2.
        TLockableGuard guard(rules);
        for (const char* name : {"one", "two"}) {
            auto rule = std::make_unique<TCoreRuleItem>();
            rule->SetName(name);
            rules.AddRule(std::move(rule));
        }
    }
    // Per day over all streams: d1 has 100 + 5 received and 10 + 1 sent (105|11), and d2 has 200 +
    // 1000 + 7 and 20 + 100 + 2 (1207|122).
    Exec(db,
         "INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (11, 1, 0, '10.77.1.11'), "
         "(12, 1, 0, '10.77.1.12'), (21, 2, 0, '10.77.1.21');"
         "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES "
         "(11, '" +
             d1 + "', 100, 10), (11, '" + d2 +
             "', 200, 20), "
             "(12, '" +
             d2 + "', 1000, 100), (21, '" + d1 +
             "', 5, 1), "
             "(21, '" +
             d2 + "', 7, 2)");
}

std::vector<std::string> Sorted(std::vector<std::string> rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// One "yyyy-mm-dd|recv|send" string per day.
std::vector<std::string> GroupedRows(const TCoreUsageGroupedList& list) {
    std::vector<std::string> rows;
    for (const auto& item : list) {
        rows.push_back(FormatISODate(item->Day()) + "|" + std::to_string(item->RecvBytes()) + "|" +
                       std::to_string(item->SendBytes()));
    }
    return Sorted(rows);
}

// One "stream|yyyy-mm-dd|recv|send" string per stream and day.
std::vector<std::string> UngroupedRows(const TCoreUsageUngroupedList& list) {
    std::vector<std::string> rows;
    for (const auto& item : list) {
        rows.push_back(std::to_string(item->StreamID()) + "|" + FormatISODate(item->Day()) + "|" +
                       std::to_string(item->RecvBytes()) + "|" + std::to_string(item->SendBytes()));
    }
    return Sorted(rows);
}

TEST(UsageReport, FiltersByRuleStreamAndDay) {
    test::TScratchDir scratch("usage_report");
    TCoreDB db(scratch.Str() + "/data");
    TManualTickSource ticks(1);
    TCoreRuleList rules(db, ticks);
    AddFixture(db, rules, "2024-03-06", "2024-03-07");
    const TDateTime d5 = EncodeDate(2024, 3, 5);
    const TDateTime d6 = EncodeDate(2024, 3, 6);
    const TDateTime d7 = EncodeDate(2024, 3, 7);

    struct TCase {
        const char* what;
        TUsageFilter filter;
        std::vector<std::string> grouped;
        std::vector<std::string> ungrouped;
    };
    // As the cases use it, each filter is: rule ID (0 for every rule), stream ID (0 for every
    // stream), day, and whether the day restricts. Rule 1 on d7 sums streams 11 and 12: 200 + 1000
    // and 20 + 100 give 1200|120. Stream 12 asked for under rule 2 gives nothing.
    const std::vector<TCase> cases = {
        {"everything",
         {0, 0, 0, false},
         {"2024-03-06|105|11", "2024-03-07|1207|122"},
         {"11|2024-03-06|100|10", "11|2024-03-07|200|20", "12|2024-03-07|1000|100",
          "21|2024-03-06|5|1", "21|2024-03-07|7|2"}},
        {"a day left unrestricted is ignored",
         {0, 0, d6, false},
         {"2024-03-06|105|11", "2024-03-07|1207|122"},
         {"11|2024-03-06|100|10", "11|2024-03-07|200|20", "12|2024-03-07|1000|100",
          "21|2024-03-06|5|1", "21|2024-03-07|7|2"}},
        {"one rule",
         {1, 0, 0, false},
         {"2024-03-06|100|10", "2024-03-07|1200|120"},
         {"11|2024-03-06|100|10", "11|2024-03-07|200|20", "12|2024-03-07|1000|100"}},
        {"one rule on one day",
         {1, 0, d7, true},
         {"2024-03-07|1200|120"},
         {"11|2024-03-07|200|20", "12|2024-03-07|1000|100"}},
        {"one day over every rule",
         {0, 0, d6, true},
         {"2024-03-06|105|11"},
         {"11|2024-03-06|100|10", "21|2024-03-06|5|1"}},
        {"one stream of its rule",
         {1, 12, 0, false},
         {"2024-03-07|1000|100"},
         {"12|2024-03-07|1000|100"}},
        {"a stream of another rule", {2, 12, 0, false}, {}, {}},
        {"a day without usage", {2, 0, d5, true}, {}, {}},
        {"a rule without usage", {7, 0, 0, false}, {}, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        TCoreUsageGroupedList grouped;
        grouped.Fill(db, c.filter);
        EXPECT_EQ(GroupedRows(grouped), c.grouped);
        TCoreUsageUngroupedList ungrouped;
        ungrouped.Fill(db, c.filter);
        EXPECT_EQ(UngroupedRows(ungrouped), c.ungrouped);
    }
}

// The two commands against a core on the memory driver.
class UsageCommandTest : public test::TCommandCoreTest {
protected:
    UsageCommandTest() : TCommandCoreTest("usage_command") {}

    void SetUp() override {
        StartCore();
        // Recent days, which the retention at start-up keeps.
        AddFixture(core_->DB(), core_->Rules(), d1_, d2_);
        core_->ReloadConfiguration();
    }

    template <class TList>
    std::unique_ptr<TList> Items(const test::TReply& reply) {
        return ListOf<TList>(reply);
    }

    // Two days ago and yesterday, as ISO dates.
    const std::string d1_ = FormatISODate(Today() - 2);
    const std::string d2_ = FormatISODate(Today() - 1);
};

TEST_F(UsageCommandTest, ReportsIncludeBytesCountedSinceTheLastFlush) {
    {
        // Counts on stream 21 of rule 2, held in memory only; no DAY_USAGE row holds them yet.
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        TCoreRuleStreamItem* stream = rules.ItemByID(2)->Streams().FindByID(21);
        ASSERT_NE(stream, nullptr);
        stream->CountRecv(3000);
        stream->CountSend(400);
    }
    const std::string today = FormatISODate(Today());
    const auto grouped = Items<TCoreUsageGroupedList>(
        Run("XmlGetUsageGrouped", "<id>2</id><limit>1</limit><day>" + today + "</day>"));
    EXPECT_EQ(GroupedRows(*grouped), std::vector<std::string>{today + "|3000|400"});

    const auto all = Items<TCoreUsageUngroupedList>(
        Run("XmlGetUsageUngrouped", "<id>0</id><limit>0</limit><day>1899-12-30</day>"));
    EXPECT_EQ(UngroupedRows(*all),
              Sorted({"11|" + d1_ + "|100|10", "11|" + d2_ + "|200|20", "12|" + d2_ + "|1000|100",
                      "21|" + d1_ + "|5|1", "21|" + d2_ + "|7|2", "21|" + today + "|3000|400"}));

    // The console's grouped report over every rule: one row per day.
    const auto days = Items<TCoreUsageGroupedList>(Run("XmlGetUsageGrouped", "<id>0</id>"));
    // Today appears once, with rule 2's unflushed 3000|400 as the only bytes of that day.
    EXPECT_EQ(GroupedRows(*days),
              Sorted({d1_ + "|105|11", d2_ + "|1207|122", today + "|3000|400"}));
}

// Both commands read their arguments alike. Each bad argument must fail with its own message, and
// the reply must hold no item list. An ID of -1 parses but names no rule.
TEST_F(UsageCommandTest, BadArgumentsGetTheirErrorAndNoRows) {
    struct TCase {
        std::string args;
        std::string message;
    };
    const std::vector<TCase> cases = {
        {"<id>one</id>", "'one' is not a valid integer value"},
        {"<id>99</id>", "Object for this action was not found"},
        {"<id>-1</id>", "Object for this action was not found"},
        {"<id>1</id><limit>maybe</limit>", "\"maybe\" is not a valid ISO boolean."},
        {"<id>1</id><limit>1</limit><day>2026-13-40</day>",
         "\"2026-13-40\" is not a valid ISO date."},
    };
    for (const char* command : {"XmlGetUsageGrouped", "XmlGetUsageUngrouped"}) {
        for (const TCase& c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.args);
            const test::TReply reply = Run(command, c.args);
            EXPECT_FALSE(reply.success);
            EXPECT_EQ(reply.message, c.message);
            EXPECT_EQ(reply.text.find("<items"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qb
