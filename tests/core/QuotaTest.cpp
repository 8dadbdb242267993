/*
 * Checks the quota arithmetic, then drives the quota engine over a real scratch database. The
 * arithmetic tests call JudgeQuota, QuotaStep, ComposeBody and UrlEncode directly with
 * table-driven cases. The engine fixture opens a database and loads the quota, boost, notification
 * and rule lists from it, then builds a TCoreQuotaEngine over them with a settable clock, a
 * captured log and a fixed host name. Engine tests create streams by matching a test frame to a
 * rule. They book usage straight into HOUR_USAGE and DAY_USAGE, run evaluation passes, and read
 * each stream's rate and usage under the rules lock. A last test bounds the mail queue.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/DateTime.h"
#include "common/Error.h"
#include "core/RuleTestFrame.h"
#include "core/policy/Notifications.h"
#include "core/policy/QuotaEngine.h"
#include "core/policy/Quotas.h"
#include "core/policy/Rule.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"

namespace qb {
namespace {

// Bytes per megabyte (2^20). Every MB figure in the tables and in Book is multiplied by this, so
// 101 MB is just over a 100 MB threshold.
constexpr uint64_t kMB = 1048576;
using TBytes = std::vector<uint8_t>;

// --- the arithmetic, as tables -------------------------------------------------------

TEST(QuotaArithmeticTest, VerdictsOfTheWorkedCases) {
    // One row per case. The quota gets the method, smoothing and initial and reduced rates, and
    // the received and sent amounts are in MB. The row also holds the expected used fraction and
    // the expected in and out rates.
    struct {
        const char* what;
        TQuotaCountMethod method;
        bool smooth;
        int32_t initial;
        int32_t reduced;
        uint64_t recv_mb;
        uint64_t send_mb;
        double used;
        int32_t rate_in;
        int32_t rate_out;
    } const cases[] = {
        {"either, under", TQuotaCountMethod::qcEither, false, 10000, 1000, 60, 80, 0.8, 10000,
         10000},
        {"either, sent over", TQuotaCountMethod::qcEither, false, 10000, 1000, 60, 101, 1.01, 1000,
         1000},
        {"sum, over", TQuotaCountMethod::qcSum, false, 10000, 1000, 60, 50, 1.1, 1000, 1000},
        {"sum, exactly full", TQuotaCountMethod::qcSum, false, 10000, 1000, 50, 50, 1.0, 10000,
         10000},
        // Tenths: m = 0.46 counts as 0.5, t = 0.1 as 0.1.
        {"either, smooth", TQuotaCountMethod::qcEither, true, 10000, 2000, 46, 10, 0.46, 6000,
         9200},
        {"sum, smooth", TQuotaCountMethod::qcSum, true, 10000, 2000, 30, 20, 0.5, 6000, 6000},
        {"smooth to blocked", TQuotaCountMethod::qcEither, true, 10000, -1, 95, 0, 0.95, -1, 10000},
        {"smooth, over", TQuotaCountMethod::qcEither, true, 10000, 2000, 250, 0, 2.5, 2000, 2000},
    };
    // Each case builds a fresh quota item, so no setting carries over from the row before.
    for (const auto& c : cases) {
        TCoreQuotaItem quota;
        quota.SetCountMethod(c.method);
        quota.SetSmoothDrop(c.smooth);
        quota.InitialRate().SetValues(c.initial, c.initial);
        quota.ReducedRate().SetValues(c.reduced, c.reduced);
        // The two 100s are the 100 MB the expected fractions are measured against. For example,
        // "sum, over" gives (60 + 50) / 100 = 1.1, and "sum, exactly full" gives 1.0 yet keeps the
        // initial rate, so only a fraction above 1.0 switches to the reduced rate.
        const TQuotaVerdict v = JudgeQuota(quota, 100, 100, c.recv_mb * kMB, c.send_mb * kMB);
        EXPECT_NEAR(v.used, c.used, 1e-9) << c.what;
        EXPECT_EQ(v.rate.In(), c.rate_in) << c.what;
        EXPECT_EQ(v.rate.Out(), c.rate_out) << c.what;
    }
}

// With smoothing, each direction's rate is stepped by its own fraction. In "either, smooth",
// receiving 46 of 100 gives in = 6000 and sending 10 of 100 gives out = 9200. Any fraction above
// 1.0 sets both directions to the reduced rate, as "smooth, over" shows with 2.5.
TEST(QuotaArithmeticTest, StepsFallInTenths) {
    // 10000 to 2000 in ten steps of 800; x rounds half away from zero.
    const double xs[] = {0.0, 0.04, 0.05, 0.25, 0.46, 0.94, 0.95, 1.0};
    // Traced: 0.04 rounds to 0.0 and stays at 10000; 0.05 rounds to 0.1 and gives 10000 - 800 =
    // 9200; 0.25 rounds to 0.3 and gives 7600; 0.94 rounds to 0.9 and gives 2800; 0.95 rounds to
    // 1.0 and gives the reduced 2000.
    const int32_t rates[] = {10000, 10000, 9200, 7600, 6000, 2800, 2000, 2000};
    for (size_t i = 0; i < std::size(xs); ++i) {
        EXPECT_EQ(QuotaStep(10000, 2000, xs[i]), rates[i]) << xs[i];
    }
    // The final rounding is to even: 7 - 0.5 * 5 = 4.5 -> 4.
    EXPECT_EQ(QuotaStep(7, 2, 0.5), 4);
}

// ComposeBody fills {NAME} placeholders from the value pairs and replaces each backticked span
// with the runner's result. Text brought in by a value is not scanned again, so the backticks and
// {NEW_RATE} inside the rule name stay literal. An unclosed backtick is left as written.
TEST(QuotaArithmeticTest, BodiesFillValuesButNeverRunThem) {
    std::vector<std::string> ran;
    // The runner records every query it is given and wraps it in angle brackets, so the output
    // shows where each result landed.
    const TQueryRunner runner = [&](const std::string& sql) {
        ran.push_back(sql);
        return "<" + sql + ">";
    };
    // The first value holds both a placeholder and a backticked statement, which shows that values
    // are inserted as plain text.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"{RULE_NAME}", "x`DELETE FROM STREAM`{NEW_RATE}"}, {"{NEW_RATE}", "1 kB/s"}};
    EXPECT_EQ(
        ComposeBody("{RULE_NAME}: `SELECT 1` and {NEW_RATE} `SELECT 1` `open", values, runner),
        "x`DELETE FROM STREAM`{NEW_RATE}: <SELECT 1> and 1 kB/s <SELECT 1> `open");
    // Each query once; nothing from the values.
    EXPECT_EQ(ran, std::vector<std::string>{"SELECT 1"});
    // Percent-encoding: space, '&', '=' and '/' become %20, %26, %3D and %2F. The non-ASCII letter
    // is encoded as its two UTF-8 bytes.
    EXPECT_EQ(UrlEncode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

// --- the engine on a real database --------------------------------------------------

class QuotaEngineTest : public ::testing::Test {
protected:
    // Every test gets its own database under the scratch directory. E-mail is enabled here so that
    // notification tests queue mail unless they turn it off.
    void SetUp() override {
        db_ = std::make_unique<TCoreDB>(scratch_.Str() + "/data");
        Open();
        settings_.Email().SetEnabled(true);
    }

    // The core's objects over the database, as a start makes them.
    void Open() {
        // The engine holds references to the lists that are about to be replaced, so it is
        // destroyed before they are. Open can therefore be called again mid-test to simulate a
        // restart.
        engine_.reset();
        // The rule list is driven by the manual tick source, so token ticks happen only when a
        // test calls TokenTick.
        rules_ = std::make_unique<TCoreRuleList>(*db_, ticks_);
        quotas_ = std::make_unique<TCoreQuotaList>(*db_, &settings_);
        boosts_ = std::make_unique<TCoreQuotaBoostDict>(*db_);
        notifications_ = std::make_unique<TCoreNotificationList>(*db_);
        {
            // Each list loads its stored rows while holding its own lock. The boost dictionary is
            // loaded through LoadBoosts without a guard here.
            TLockableGuard guard(*quotas_);
            quotas_->Load();
        }
        boosts_->LoadBoosts();
        {
            TLockableGuard guard(*notifications_);
            notifications_->Load();
        }
        {
            TLockableGuard guard(*rules_);
            rules_->Load();
        }
        // The parts are passed as references, so the engine works on the fixture's own lists,
        // database and mail queue. Tests can read their effects directly.
        engine_ = std::make_unique<TCoreQuotaEngine>(TCoreQuotaEngine::TParts{
            settings_, *rules_, *quotas_, *boosts_, *notifications_, *db_, mail_});
        // The engine reads the time only through this clock, so tests move time by changing now_
        // in days. For example, += 1 is the next day and 2.0 / 86400 is two seconds.
        engine_->SetClock([this] { return now_; });
        engine_->SetInfoLog([this](const std::string& text) { log_.push_back(text); });
        // A fixed host name, which shows up as "gateway" in the {WEBINFO_HOST} expansion.
        engine_->SetHostName([] { return std::string("gateway"); });
    }

    // Every direct SQL statement runs under the database lock, the same as the engine's own
    // access.
    void Exec(const std::string& sql) {
        TSQLiteLockGuard lock(*db_);
        db_->ExecSQL(sql);
    }
    // Returns result column 1 as text. Counts and concatenations are therefore compared as strings
    // such as "1" or "q1".
    std::string Scalar(const std::string& sql) {
        TSQLiteLockGuard lock(*db_);
        db_->FetchTable(sql);
        return db_->GetResultSet(1);
    }

    // 100 MB each way per day, 10000 B/s, then 1000 B/s.
    TCoreQuotaItem* AddQuota(const std::function<void(TCoreQuotaItem&)>& setup = {}) {
        // The setup callback runs before AddItemLocked, so the list's checks on add see the
        // caller's settings. Out-of-range hours throw there. The returned item is owned by the
        // quota list.
        auto quota = std::make_unique<TCoreQuotaItem>();
        quota->SetName("q");
        quota->InitialRate().SetValues(10000, 10000);
        quota->ReducedRate().SetValues(1000, 1000);
        quota->Threshold().SetValues(100, 100);
        if (setup) setup(*quota);
        return quotas_->AddItemLocked(std::move(quota));
    }

    // An enabled rule tracked by source IP address and limited by the given quota. Each
    // notification id is attached to it. The name "user" and the e-mail address reappear in the
    // expected log lines and mails.
    TCoreRuleItem* AddRule(uint32_t quota_id, std::vector<uint32_t> notifications = {}) {
        TLockableGuard guard(*rules_);
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName("user");
        rule->SetEnabled(true);
        rule->SetTracking(TRuleTracking::rtSrcIPAddr);
        rule->SetRateType(TRuleRateType::rtQuota);
        rule->SetQuotaID(quota_id);
        rule->SetUserEmail("user@example.org");
        for (uint32_t id : notifications) rule->Notifications().Ids().Add(id);
        return rules_->AddRule(std::move(rule));
    }

    // The subject carries the type's integer value, so a mail can be matched to its notification.
    // For example, "subject 0" comes from the rate-changed notification in
    // RateChangesAreLoggedAndNotified.
    uint32_t AddNotification(TNotificationType type, const std::string& body) {
        auto n = std::make_unique<TCoreNotificationItem>();
        n->SetName("n");
        n->SetNotificationType(type);
        n->SetSubject("subject " + std::to_string(static_cast<int>(type)));
        n->SetBodyText(body);
        return notifications_->AddItemLocked(std::move(n))->ID();
    }

    // The rule's stream of a host, made by a frame from it and stored.
    uint32_t Stream(const std::string& host = "10.0.0.5") {
        // A frame from the host with direction 2 is matched against the rules. A match creates a
        // stream, which StoreNewStreams then writes to the database so that it gets its stored id.
        TTestFrame frame;
        frame.src = host;
        frame.direction = 2;
        const TBytes bytes = frame.Build();
        {
            TLockableGuard guard(*rules_);
            TCoreRuleStreamItem* stream = nullptr;
            // A negative result from FindRule means no rule matched, and the test fails here.
            EXPECT_GE(rules_->FindRule(frame.Decode(), bytes, stream), 0);
        }
        rules_->StoreNewStreams();
        TLockableGuard guard(*rules_);
        return StreamOf(host)->ID();
    }

    // A linear search through every rule's streams by address, which returns the first match. The
    // caller must hold the rules lock. If no stream matches, it records a non-fatal failure and
    // returns nullptr.
    TCoreRuleStreamItem* StreamOf(const std::string& host) {
        for (const auto& rule : *rules_) {
            for (TCoreRuleStreamItem* s : rule->Streams().Values()) {
                if (s->AddrData() == host) return s;
            }
        }
        ADD_FAILURE() << "no stream " << host;
        return nullptr;
    }

    // Booked usage of one hour, with its day total.
    void Book(uint32_t stream_id, TDateTime when, uint64_t recv_mb, uint64_t send_mb) {
        // The hour column comes from the booked time, and the day from its ISO date.
        const TDateParts p = DecodeDateTime(when);
        const std::string day = FormatISODate(when);
        Exec(
            Format("INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) "
                   "VALUES (%u, '%s', %d, %llu, %llu)",
                   stream_id, day.c_str(), p.hour, static_cast<unsigned long long>(recv_mb * kMB),
                   static_cast<unsigned long long>(send_mb * kMB)));
        // The day row is recomputed as the sum of all the stream's hour rows for that day. Booking
        // twice in one day therefore adds up, and DAY_USAGE never disagrees with HOUR_USAGE.
        Exec(
            Format("INSERT OR REPLACE INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) "
                   "SELECT STREAM_ID, DAY, SUM(RECV_BYTES), SUM(SEND_BYTES) FROM HOUR_USAGE "
                   "WHERE STREAM_ID = %u AND DAY = '%s' GROUP BY 1, 2",
                   stream_id, day.c_str()));
    }

    TRuleRateValue Rate(const std::string& host = "10.0.0.5") {
        TLockableGuard guard(*rules_);
        return StreamOf(host)->RateValue();
    }
    // QuotaUsage reads as a whole percentage of the threshold. For example, 101 MB of 100 gives
    // 101, and 120 MB of a boosted 150 gives 80.
    uint32_t Usage(const std::string& host = "10.0.0.5") {
        TLockableGuard guard(*rules_);
        return StreamOf(host)->QuotaUsage();
    }

    qb::test::TScratchDir scratch_{"quota"};
    std::unique_ptr<TCoreDB> db_;
    TManualTickSource ticks_{1000};
    TCoreSettings settings_;
    // Mails queued by the engine collect here until a test drains them with TakeAll.
    TCoreMailQueue mail_;
    std::unique_ptr<TCoreRuleList> rules_;
    std::unique_ptr<TCoreQuotaList> quotas_;
    std::unique_ptr<TCoreQuotaBoostDict> boosts_;
    std::unique_ptr<TCoreNotificationList> notifications_;
    std::unique_ptr<TCoreQuotaEngine> engine_;
    // Wednesday 16 December 2026, 01:30.
    TDateTime now_ = EncodeDate(2026, 12, 16) + EncodeTime(1, 30, 0);
    // Info lines the engine logs through SetInfoLog, in order.
    std::vector<std::string> log_;
};

// now_ is Wednesday 16 December at 01:30. Each case books 101 MB received at :15 of some hour and
// expects the reduced rate only if that hour falls inside the quota's current window.
TEST_F(QuotaEngineTest, ThresholdCrossingsPerPeriod) {
    const TDateTime day = EncodeDate(2026, 12, 16);
    // Books at :15 past the given hour of day d. Hour 1 on the 16th is therefore inside the
    // current hour.
    const auto at = [](TDateTime d, int hour) { return d + EncodeTime(hour, 15, 0); };
    struct {
        const char* what;
        std::function<void(TCoreQuotaItem&)> setup;
        TDateTime booked;  // 101 MB received at this time
        bool reduced;
    } const cases[] = {
        {"hour: this hour", [](TCoreQuotaItem& q) { q.SetPeriod(TQuotaPeriod::qpPerHour); },
         at(day, 1), true},
        {"hour: the hour before", [](TCoreQuotaItem& q) { q.SetPeriod(TQuotaPeriod::qpPerHour); },
         at(day, 0), false},
        {"3 hours: across midnight",
         [](TCoreQuotaItem& q) {
             // A three-hour window at 01:30 covers 23:00 on the 15th through 01:59. A booking at
             // 23:15 counts, and one at 22:15 does not.
             q.SetPeriod(TQuotaPeriod::qpPerHour);
             q.SetHours(3);
         },
         at(day - 1, 23), true},
        {"3 hours: one hour too early",
         [](TCoreQuotaItem& q) {
             q.SetPeriod(TQuotaPeriod::qpPerHour);
             q.SetHours(3);
         },
         at(day - 1, 22), false},
        {"day: today", [](TCoreQuotaItem& q) { q.SetPeriod(TQuotaPeriod::qpPerDay); }, at(day, 0),
         true},
        {"day: yesterday", [](TCoreQuotaItem& q) { q.SetPeriod(TQuotaPeriod::qpPerDay); },
         at(day - 1, 23), false},
        {"week from Wednesday: today",
         [](TCoreQuotaItem& q) {
             q.SetPeriod(TQuotaPeriod::qpPerWeek);
             q.SetWeekBeginsOn(3);
         },
         at(day, 0), true},
        {"week from Wednesday: yesterday",
         [](TCoreQuotaItem& q) {
             q.SetPeriod(TQuotaPeriod::qpPerWeek);
             q.SetWeekBeginsOn(3);
         },
         at(day - 1, 12), false},
        {"week from Thursday: last Thursday",
         [](TCoreQuotaItem& q) {
             q.SetPeriod(TQuotaPeriod::qpPerWeek);
             // A week that begins on Thursday began on 10 December, which is day - 6, so a booking
             // then counts.
             q.SetWeekBeginsOn(4);
         },
         at(day - 6, 12), true},
        {"month from the 16th: the 15th",
         [](TCoreQuotaItem& q) {
             q.SetPeriod(TQuotaPeriod::qpPerMonth);
             q.SetMonthBeginsOn(16);
         },
         at(day - 1, 12), false},
        {"month from the 17th: 17 November",
         [](TCoreQuotaItem& q) {
             q.SetPeriod(TQuotaPeriod::qpPerMonth);
             // At the 16th, a month that begins on the 17th began on 17 November.
             q.SetMonthBeginsOn(17);
         },
         at(EncodeDate(2026, 11, 17), 12), true},
        {"indefinitely: years ago",
         [](TCoreQuotaItem& q) { q.SetPeriod(TQuotaPeriod::qpIndefinite); },
         at(EncodeDate(2020, 1, 1), 12), true},
    };
    // Each case clears the rule and quota tables and reopens, so the lists reload empty before the
    // new quota and rule are added.
    for (const auto& c : cases) {
        Exec("DELETE FROM RULE");
        Exec("DELETE FROM QUOTA");
        Open();
        const TCoreQuotaItem* quota = AddQuota(c.setup);
        AddRule(quota->ID());
        Book(Stream(), c.booked, 101, 0);
        engine_->EvaluateQuotas(false);
        EXPECT_EQ(Rate().In(), c.reduced ? 1000 : 10000) << c.what;
        // The usage is 101 when the booking is in the window, and 0 when it lies outside and so
        // counts nothing.
        EXPECT_EQ(Usage(), c.reduced ? 101u : 0u) << c.what;
    }
}

TEST_F(QuotaEngineTest, MonthWindowOnTheThirtyFirstInFebruary) {
    // February has no 31st. At 10 February the window began on 31 January, and 30 January belongs
    // to the window before.
    now_ = EncodeDate(2027, 2, 10) + EncodeTime(12, 0, 0);
    const TCoreQuotaItem* quota = AddQuota([](TCoreQuotaItem& q) {
        q.SetPeriod(TQuotaPeriod::qpPerMonth);
        q.SetMonthBeginsOn(31);
    });
    AddRule(quota->ID());
    const uint32_t a = Stream("10.0.0.5");
    const uint32_t b = Stream("10.0.0.6");
    // + 0.5 puts the booking at noon of that day.
    Book(a, EncodeDate(2027, 1, 31) + 0.5, 101, 0);  // first day of the window
    Book(b, EncodeDate(2027, 1, 30) + 0.5, 101, 0);  // the window before
    engine_->EvaluateQuotas(false);
    EXPECT_EQ(Rate("10.0.0.5").In(), 1000);
    EXPECT_EQ(Rate("10.0.0.6").In(), 10000);
}

TEST_F(QuotaEngineTest, PendingBytesAndMinuteHistoryCount) {
    const TCoreQuotaItem* day = AddQuota();
    AddRule(day->ID());
    Stream();
    {
        TLockableGuard guard(*rules_);
        // Bytes counted on the stream but not yet flushed to the usage tables still count toward
        // the quota. Even though they are sent bytes, they bring down the inbound rate once 60 +
        // 41 MB passes 100.
        StreamOf("10.0.0.5")->CountSend(60 * kMB);
    }
    engine_->EvaluateQuotas(false);
    EXPECT_EQ(Rate().In(), 10000);
    EXPECT_EQ(Usage(), 60u);
    {
        TLockableGuard guard(*rules_);
        StreamOf("10.0.0.5")->CountSend(41 * kMB);
    }
    engine_->EvaluateQuotas(false);
    EXPECT_EQ(Rate().In(), 1000);

    // Per 5 minutes: the flushed minutes stay in the stream's history.
    Exec("DELETE FROM RULE");
    Open();
    const TCoreQuotaItem* minutes = AddQuota([](TCoreQuotaItem& q) {
        q.SetPeriod(TQuotaPeriod::qpPerMin);
        q.SetMinutes(5);
    });
    AddRule(minutes->ID());
    Stream();
    {
        TLockableGuard guard(*rules_);
        StreamOf("10.0.0.5")->CountRecv(101 * kMB);
    }
    // Flushing moves the counted bytes into the stream's minute history, which is where a
    // per-minute quota reads them from.
    rules_->FlushUsage(now_);
    engine_->EvaluateQuotas(false);
    EXPECT_EQ(Rate().In(), 1000);
}

TEST_F(QuotaEngineTest, BoostsRaiseTheThresholdForTheirPeriodOnly) {
    const TCoreQuotaItem* quota = AddQuota();
    const TCoreRuleItem* rule = AddRule(quota->ID());
    const TQuotaBoostKey key{rule->ID(), quota->ID()};
    // 120 MB against the plain 100 MB threshold is over it.
    Book(Stream(), now_, 120, 0);
    engine_->EvaluateQuotas(false);
    EXPECT_EQ(Rate().In(), 1000);

    // Yesterday's boost of a day quota no longer counts.
    Exec(
        Format("INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, "
               "EFFECTIVE) VALUES (%u, %u, 500, 500, '2026-12-15 23:59:00')",
               key.rule_id, key.quota_id));
    // The stored boost has an effective time of 23:59 yesterday. For a day quota it falls outside
    // today's period, so the rate stays reduced.
    boosts_->LoadBoosts();
    engine_->EvaluateQuotas(false);
    EXPECT_EQ(Rate().In(), 1000);

    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold().SetValues(50, 50);
    // AddBoost evaluates the rule at once. With the 50 MB boost added, the threshold is 150, and
    // 120 MB falls under it.
    engine_->AddBoost(key, std::move(boost));
    EXPECT_EQ(Rate().In(), 10000);
    EXPECT_EQ(Usage(), 80u);  // 120 of 150
    {
        TLockableGuard guard(*boosts_);
        const TQuotaBoostList* list = boosts_->Find(key);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->Count(), 2);
        EXPECT_TRUE(list->Items(0)->Active());  // newest first
        EXPECT_FALSE(list->Items(1)->Active());
    }
    // The next day the boost has expired.
    now_ += 1;
    // A day later the day window holds no bookings, so the rate returns to the initial one.
    engine_->EvaluateQuotas(false);
    EXPECT_EQ(Rate().In(), 10000);  // yesterday's bytes are not today's
    // After the booking, 120 MB stands against an unboosted 100 MB, because yesterday's boost does
    // not apply today.
    Book(Stream(), now_, 120, 0);
    engine_->EvaluateQuotas(false);
    EXPECT_EQ(Rate().In(), 1000);

    // Deleting it by the time the console was given.
    now_ -= 1;
    TDateTime effective = 0;
    {
        TLockableGuard guard(*boosts_);
        effective = boosts_->Find(key)->Items(0)->Effective();
    }
    // The time passed is 0.4 s after the stored effective time, within the same second, and it
    // still selects the newest boost. The older, pre-inserted row remains.
    engine_->DeleteBoost(key, effective + 0.4 / 86400);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM QUOTA_BOOST"), "1");
    // No boost is left with that effective time, so the delete is refused with an exception.
    EXPECT_THROW(engine_->DeleteBoost(key, effective), ESoftException);
}

// A user page that evaluates the rule at the moment its stream crosses the
// quota gives the stream its new rate quietly; the next pass still logs the
// change and mails it.
TEST_F(QuotaEngineTest, AQuietPageViewLeavesItsRateChangeToTheNextPass) {
    const uint32_t changed = AddNotification(TNotificationType::ntRateChanged, "changed");
    const TCoreQuotaItem* quota = AddQuota();
    const uint32_t rule_id = AddRule(quota->ID(), {changed})->ID();
    const uint32_t id = Stream();
    // The first pass moves the stream from the rule's stored rate to the initial rate. Its log and
    // mail are discarded so the checks below see only the quota crossing.
    engine_->EvaluateQuotas(true);
    log_.clear();
    mail_.TakeAll();

    Book(id, now_, 101, 0);
    TCommonQuotaStreamUsageList list;
    // With false, this evaluation changes the stream's rate but logs nothing, as the empty log
    // below shows.
    engine_->EvaluateRule(rule_id, list, false);
    EXPECT_EQ(Rate().In(), 1000);
    EXPECT_TRUE(log_.empty());
    engine_->EvaluateQuotas(true);
    // 10000 / 1024 = 9.765625 prints as 9.77 kB/s, and 1000 / 1024 prints as 0.98 kB/s.
    EXPECT_EQ(log_, std::vector<std::string>{
                        "Rate limit changed for user [10.0.0.5] from 9.77 kB/s to 0.98 kB/s"});
    EXPECT_EQ(mail_.TakeAll().size(), 1u);
    // Told once.
    log_.clear();
    // A pass that finds the rate unchanged logs nothing.
    engine_->EvaluateQuotas(true);
    EXPECT_TRUE(log_.empty());
}

// A boost counts from the second it was granted in, never from a later one:
// a boost at :30.600 is active at once, one at 23:59:59.600 on its own day.
TEST_F(QuotaEngineTest, BoostTimesAreCutToTheSecondNeverRoundedUp) {
    const TCoreQuotaItem* quota = AddQuota();
    const TCoreRuleItem* rule = AddRule(quota->ID());
    const TQuotaBoostKey key{rule->ID(), quota->ID()};
    const TDateTime day = EncodeDate(2026, 12, 15);
    struct Case {
        int hour, minute, second, millisecond;
    };
    for (const Case c : {Case{12, 0, 30, 600}, Case{23, 59, 59, 600}, Case{8, 1, 2, 999},
                         Case{0, 0, 0, 0}, Case{9, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.hour << ':' << c.minute << ':' << c.second << '.' << c.millisecond);
        const TDateTime asked = day + EncodeTime(c.hour, c.minute, c.second, c.millisecond);
        const TDateTime second = day + EncodeTime(c.hour, c.minute, c.second);
        auto boost = std::make_unique<TQuotaBoostItem>();
        boost->Threshold().SetValues(1, 1);
        const TDateTime effective = boosts_->AddBoost(key, std::move(boost), asked)->Effective();
        // The effective time never lies after the requested time, and it stays within a
        // millisecond of the whole second.
        EXPECT_LE(effective, asked);
        EXPECT_NEAR(effective, second, 0.001 / 86400);
    }
}

TEST_F(QuotaEngineTest, AStreamOverItsQuotaStaysSlowedAfterARestart) {
    const TCoreQuotaItem* quota =
        AddQuota([](TCoreQuotaItem& q) { q.SetPeriod(TQuotaPeriod::qpPerHour); });
    AddRule(quota->ID());
    Stream();
    {
        TLockableGuard guard(*rules_);
        StreamOf("10.0.0.5")->CountRecv(101 * kMB);
    }
    // The usage is flushed before evaluation, so it sits in the database and survives the reopen
    // below.
    rules_->FlushUsage(now_);
    engine_->EvaluateQuotas(true);
    EXPECT_EQ(Rate().In(), 1000);

    Open();                     // the rules, quotas and streams read afresh
    EXPECT_EQ(Rate().In(), 0);  // the stream starts from the rule's stored rate
    // After the restart, a single pass finds the 101 MB booked this hour and applies the reduced
    // rate again.
    engine_->EvaluateQuotas(false);
    EXPECT_EQ(Rate().In(), 1000);
    EXPECT_EQ(Usage(), 101u);
}

TEST_F(QuotaEngineTest, AnIdleStreamWhoseRateChangesIsTickedAgain) {
    const TCoreQuotaItem* quota =
        AddQuota([](TCoreQuotaItem& q) { q.SetPeriod(TQuotaPeriod::qpPerDay); });
    AddRule(quota->ID());
    const uint32_t id = Stream();
    engine_->EvaluateQuotas(false);
    ASSERT_EQ(Rate().In(), 10000);
    {
        // Long enough for the bucket to fill and the quiet stream to leave
        // the tick.
        TLockableGuard guard(*rules_);
        // Ticks with no traffic until the stream drops out of its rule's active set, which the
        // assertion confirms.
        for (int i = 0; i < 500; ++i) rules_->TokenTick(10, DateOf(now_));
        ASSERT_FALSE(StreamOf("10.0.0.5")->Rule()->ActiveStreams().Contains(*StreamOf("10.0.0.5")));
    }
    // Booked at 00:30 on the same day, so it falls inside the day quota's window.
    Book(id, now_ - EncodeTime(1, 0, 0), 101, 0);
    engine_->EvaluateQuotas(false);
    TLockableGuard guard(*rules_);
    TCoreRuleStreamItem* stream = StreamOf("10.0.0.5");
    EXPECT_EQ(stream->RateValue().In(), 1000);
    // Its bucket still holds a second of the old rate; only the tick brings
    // it down to the new cap.
    EXPECT_TRUE(stream->Rule()->ActiveStreams().Contains(*stream));
}

TEST_F(QuotaEngineTest, RateChangesAreLoggedAndNotified) {
    const uint32_t changed =
        AddNotification(TNotificationType::ntRateChanged,
                        "{RULE_NAME} [{STREAM_ADDR}] {OLD_RATE} -> {NEW_RATE}, "
                        "{QUOTA_USED} of {QUOTA_TOTAL}, left {QUOTA_LEFT}, "
                        "http://{WEBINFO_HOST}/{WEBINFO_PATH}");
    const uint32_t exceeded = AddNotification(TNotificationType::ntQuotaExceeded, "over");
    const uint32_t reset = AddNotification(TNotificationType::ntQuotaReset, "reset");
    const uint32_t boosted = AddNotification(TNotificationType::ntBoostAdded, "+{QUOTA_BOOST}");
    const TCoreQuotaItem* quota = AddQuota();
    TCoreRuleItem* rule = AddRule(quota->ID(), {changed, exceeded, reset, boosted});
    {
        TLockableGuard guard(*rules_);
        // The '&' in the password must appear percent-encoded in the info path of the mail.
        rule->SetUserPassword("p&w");
    }
    const uint32_t id = Stream();
    // The initial pass's log and mail are drained so that only the crossing below is checked.
    engine_->EvaluateQuotas(true);  // 0 B/s (the rule's stored rate) -> 10000
    log_.clear();
    mail_.TakeAll();

    Book(id, now_, 101, 0);
    engine_->EvaluateQuotas(true);
    EXPECT_EQ(log_, std::vector<std::string>{
                        "Rate limit changed for user [10.0.0.5] from 9.77 kB/s to 0.98 kB/s"});
    std::vector<TCoreEmailMessage> mails = mail_.TakeAll();
    // One rate-changed mail and one quota-exceeded mail are sent, in that order.
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].recipients, "user@example.org");
    EXPECT_EQ(mails[0].subject, "subject 0");
    // At 101 MB of 100 the used value reads 101%, and the remaining amount reads 0%.
    // {WEBINFO_PATH} expands to the query string with the user name and the percent-encoded
    // password.
    EXPECT_EQ(mails[0].body,
              "user [10.0.0.5] 9.77 kB/s -> 0.98 kB/s, 101% of 100 MB, left 0%, "
              "http://gateway/?user=user&pass=p%26w");
    EXPECT_EQ(mails[1].body, "over");

    // No change, no mail; back to the initial rate: changed and reset.
    engine_->EvaluateQuotas(true);
    EXPECT_TRUE(mail_.TakeAll().empty());
    // Clearing both usage tables drops the usage to nothing, so the next pass returns to the
    // initial rate.
    Exec("DELETE FROM HOUR_USAGE");
    Exec("DELETE FROM DAY_USAGE");
    engine_->EvaluateQuotas(true);
    mails = mail_.TakeAll();
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].body, "reset");

    // Without e-mail the change is logged only.
    settings_.Email().SetEnabled(false);
    // The same crossing with e-mail disabled is logged once and queues nothing.
    Book(id, now_, 101, 0);
    log_.clear();
    engine_->EvaluateQuotas(true);
    EXPECT_EQ(log_.size(), 1u);
    EXPECT_TRUE(mail_.TakeAll().empty());

    settings_.Email().SetEnabled(true);
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->Threshold().SetValues(50, 50);
    // The boost raises the threshold to 150, so 101 MB is under it again. That brings a
    // rate-changed mail, a reset mail and the boost mail. {QUOTA_BOOST} renders as "+50 MB".
    engine_->AddBoost({rule->ID(), quota->ID()}, std::move(boost));
    mails = mail_.TakeAll();
    ASSERT_EQ(mails.size(), 3u);  // changed, reset, and the boost
    EXPECT_EQ(mails[2].body, "+50 MB");
}

TEST_F(QuotaEngineTest, TemplateQueriesRunReadOnlyAndNamesAreNeverRun) {
    // The template has one query to run and a DELETE in backticks. The rule name, set below, is
    // also a backticked DELETE.
    const uint32_t n = AddNotification(TNotificationType::ntRateChanged,
                                       "Usage: `SELECT COUNT(*) AS N FROM STREAM`{RULE_NAME}|"
                                       "`DELETE FROM STREAM`");
    const TCoreQuotaItem* quota = AddQuota();
    TCoreRuleItem* rule = AddRule(quota->ID(), {n});
    {
        TLockableGuard guard(*rules_);
        rule->SetName("`DELETE FROM STREAM`");
    }
    Book(Stream(), now_, 101, 0);
    engine_->EvaluateQuotas(true);
    const std::vector<TCoreEmailMessage> mails = mail_.TakeAll();
    ASSERT_EQ(mails.size(), 1u);
    const std::string& body = mails[0].body;
    // The first 35 characters are "Usage: " plus "N 1" plus two CRLFs, then the rule name inserted
    // literally, then the separator. The query result is rendered as its column name and value.
    EXPECT_EQ(body.substr(0, 35), "Usage: N 1\r\n\r\n`DELETE FROM STREAM`|");
    // The template's own DELETE is run and refused as read-only, and that refusal text ends up in
    // the body.
    EXPECT_NE(body.find("readonly"), std::string::npos) << body;
    // The stream row created by Stream() is still there, so neither DELETE removed anything.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM STREAM"), "1");
}

TEST_F(QuotaEngineTest, OneRulesUsageListsItsStreams) {
    const TCoreQuotaItem* quota =
        AddQuota([](TCoreQuotaItem& q) { q.SetCountMethod(TQuotaCountMethod::qcSum); });
    const uint32_t rule_id = AddRule(quota->ID())->ID();
    const uint32_t id = Stream();
    Book(id, now_, 200, 50);
    TCommonQuotaStreamUsageList list;
    // EvaluateRule fills the list with one item per stream of the rule, carrying the bytes, used
    // value and resulting rate.
    engine_->EvaluateRule(rule_id, list, false);
    ASSERT_EQ(list.Count(), 1);
    const TCommonQuotaStreamUsageItem& item = *list[0];
    EXPECT_EQ(item.ID(), id);
    EXPECT_EQ(item.RecvBytes(), 200 * kMB);
    EXPECT_EQ(item.SendBytes(), 50 * kMB);
    EXPECT_DOUBLE_EQ(item.UsedValue(), 2.5);
    EXPECT_EQ(item.RateValue().In(), 1000);
    EXPECT_EQ(Usage(), 250u);
    // An unknown rule id is refused with an exception.
    EXPECT_THROW(engine_->EvaluateRule(999, list, false), ESoftException);
}

TEST_F(QuotaEngineTest, AMissingQuotaStopsThePassAfterTheRulesBeforeIt) {
    const TCoreQuotaItem* quota = AddQuota();
    AddRule(quota->ID());
    TCoreRuleItem* broken = AddRule(quota->ID());
    Book(Stream(), now_, 101, 0);
    {
        TLockableGuard guard(*rules_);
        // The second rule now points to a quota id that the quota list does not hold.
        broken->SetQuotaID(999);
    }
    EXPECT_THROW(engine_->EvaluateQuotas(false), ESoftException);
    // The rate change made before the exception is kept.
    EXPECT_EQ(Rate().In(), 1000);  // the first rule was evaluated
}

// --- lists and cascades ---------------------------------------------------------------

TEST_F(QuotaEngineTest, HoursAndMinutesOutOfRangeAreRefusedOnAddAndEdit) {
    // The pairs are (hours, minutes): an hour value of 0 or 25, or a minute value of 0 or 61, is
    // each refused when the quota is added.
    for (const auto& limits : {std::pair{0u, 5u}, {25u, 5u}, {1u, 0u}, {1u, 61u}}) {
        EXPECT_THROW(AddQuota([&](TCoreQuotaItem& q) {
                         q.SetHours(limits.first);
                         q.SetMinutes(limits.second);
                     }),
                     ESoftException);
    }
    // A refused add stores no row.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM QUOTA"), "0");
    const uint32_t id = AddQuota()->ID();
    const std::string edit =
        "<root><item><id>" + std::to_string(id) +
        "</id><name>q2</name><initialrate><asstring>5</asstring></initialrate><reducedrate>"
        "<asstring>1</asstring></reducedrate><smoothdrop>0</smoothdrop><threshold><asstring>1"
        "</asstring></threshold><period>0</period><hours>25</hours><minutes>5</minutes>"
        "<weekbeginson>1</weekbeginson><monthbeginson>1</monthbeginson><countmethod>0"
        "</countmethod></item></root>";
    TXMLReader reader(edit);
    reader.Load();
    reader.SelectElement("item");
    // The edit carries hours 25 and is refused as a whole, so the new name q2 is not stored
    // either.
    EXPECT_THROW(quotas_->EditFromXML(reader), ESoftException);
    // "q1" is the name "q" followed by the default hours value 1, both left unchanged.
    EXPECT_EQ(Scalar("SELECT NAME || HOURS FROM QUOTA"), "q1");
    // A row a console once stored is loaded as it is.
    Exec("UPDATE QUOTA SET HOURS = 0");
    // The checks apply on add and edit only. On reopen, the stored hours of 0 load unchanged.
    Open();
    TLockableGuard guard(*quotas_);
    EXPECT_EQ(quotas_->ItemByID(id)->Hours(), 0u);
}

TEST_F(QuotaEngineTest, DeletesCascade) {
    const uint32_t n1 = AddNotification(TNotificationType::ntRateChanged, "a");
    const uint32_t n2 = AddNotification(TNotificationType::ntQuotaReset, "b");
    const TCoreQuotaItem* q1 = AddQuota();
    const uint32_t q1_id = q1->ID();
    const uint32_t q2_id = AddQuota()->ID();
    const uint32_t r1 = AddRule(q1_id, {n1, n2})->ID();
    const uint32_t r2 = AddRule(q2_id, {n1})->ID();
    for (const TQuotaBoostKey key : {TQuotaBoostKey{r1, q1_id}, TQuotaBoostKey{r2, q2_id}}) {
        auto boost = std::make_unique<TQuotaBoostItem>();
        boost->Threshold().SetValues(1, 1);
        engine_->AddBoost(key, std::move(boost));
        // The clock moves two seconds between boosts, so each one has its own effective second.
        now_ += 2.0 / 86400;
    }

    // Deleting a notification removes its links from the RULE_NOTIFICATION table and from the
    // loaded rules. r1 keeps n2, and r2 is left with none.
    engine_->DeleteNotification(n1);
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(NOTIFICATION_ID) FROM RULE_NOTIFICATION"),
              std::to_string(n2));
    {
        TLockableGuard guard(*rules_);
        EXPECT_EQ(rules_->ItemByID(r1)->Notifications().AsString(), std::to_string(n2));
        EXPECT_TRUE(rules_->ItemByID(r2)->Notifications().Ids().Empty());
    }

    // Deleting a quota switches each rule that used it to rate type 0 with a NULL quota id, shown
    // as "0/-". It also drops that rule's boosts for the quota. The other rule's boost stays.
    engine_->DeleteQuota(q1_id);
    EXPECT_EQ(Scalar(Format("SELECT RATE_TYPE || '/' || IFNULL(QUOTA_ID, '-') FROM RULE WHERE "
                            "ID = %u",
                            r1)),
              "0/-");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM QUOTA_BOOST"), "1");
    {
        TLockableGuard guard(*rules_);
        EXPECT_EQ(rules_->ItemByID(r1)->RateType(), TRuleRateType::rtValue);
    }
    {
        TLockableGuard guard(*boosts_);
        EXPECT_EQ(boosts_->Find({r1, q1_id}), nullptr);
        EXPECT_NE(boosts_->Find({r2, q2_id}), nullptr);
    }
    // The quota is gone, so a second delete is refused.
    EXPECT_THROW(engine_->DeleteQuota(q1_id), ESoftException);

    // Deleting the rule removes its remaining boost from both the dictionary and the table.
    engine_->DeleteRule(r2);
    TLockableGuard guard(*boosts_);
    EXPECT_EQ(boosts_->Count(), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM QUOTA_BOOST"), "0");
}

TEST(MailQueueTest, MailsWithoutRecipientAreNotQueuedAndTheQueueIsBounded) {
    TCoreMailQueue queue;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    queue.SetLogs([&](const std::string& m) { warnings.push_back(m); },
                  [&](const std::string& m) { errors.push_back(m); });
    // Messages are given as recipients, subject and body. An empty recipient string, or one of
    // only a comma and spaces, is not queued and logs a warning each time.
    queue.Add({"", "s", "b"});
    queue.Add({" , ", "s", "b"});
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_EQ(warnings.size(), 2u);
    // Three adds past the limit each log an error, and the queue stays at kMaxMessages.
    for (size_t i = 0; i < TCoreMailQueue::kMaxMessages + 3; ++i) queue.Add({"a@b.c", "s", "b"});
    EXPECT_EQ(queue.Count(), TCoreMailQueue::kMaxMessages);
    EXPECT_EQ(errors.size(), 3u);
}

}  // namespace
}  // namespace qb
