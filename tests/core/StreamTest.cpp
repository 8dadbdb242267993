#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "common/DateTime.h"
#include "common/Error.h"
#include "common/Hash.h"
#include "common/Streaming.h"
#include "core/RuleTestFrame.h"
#include "core/engine/Frame.h"
#include "core/policy/Rule.h"
#include "core/policy/Stream.h"
#include "core/store/DB.h"
#include "core/store/ManagedList.h"
#include "core/store/SQLiteDB.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

// --- fixture ---------------------------------------------------------------------

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = scratch_.Str();
        db_ = std::make_unique<TCoreDB>(root_ + "/data");
        list_ = MakeList();
    }

    void TearDown() override {
        list_.reset();
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::unique_ptr<TCoreRuleList> MakeList() {
        auto list = std::make_unique<TCoreRuleList>(*db_, ticks_);
        list->SetErrorLog([this](const std::string& m) { errors_.push_back(m); });
        return list;
    }

    void Exec(const std::string& sql) {
        TSQLiteLockGuard lock(*db_);
        db_->ExecSQL(sql);
    }

    // Rows of a query, cells joined by "|".
    std::vector<std::string> Rows(const std::string& sql) {
        TSQLiteLockGuard lock(*db_);
        db_->FetchTable(sql);
        std::vector<std::string> rows;
        const int cols = db_->ResultColumnCount();
        for (int r = 1; r <= db_->ResultRowCount(); ++r) {
            std::string row;
            for (int c = 0; c < cols; ++c) {
                if (c > 0) row += "|";
                row += db_->GetResultSet(static_cast<size_t>(r * cols + c));
            }
            rows.push_back(row);
        }
        return rows;
    }

    TCoreRuleItem* Add(const std::string& name, TRuleTracking tracking) {
        TLockableGuard guard(*list_);
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName(name);
        rule->SetEnabled(true);
        rule->SetTracking(tracking);
        return list_->AddRule(std::move(rule));
    }

    TCoreRuleStreamItem* StreamOf(const TTestFrame& frame) {
        TLockableGuard guard(*list_);
        const TBytes bytes = frame.Build();
        TCoreRuleStreamItem* stream = nullptr;
        EXPECT_GE(list_->FindRule(frame.Decode(), bytes, stream), 0);
        return stream;
    }

    qb::test::TScratchDir scratch_{"stream"};
    std::string root_;
    std::unique_ptr<TCoreDB> db_;
    TManualTickSource ticks_{100};
    std::unique_ptr<TCoreRuleList> list_;
    std::vector<std::string> errors_;
};

// --- creation by tracking mode ---------------------------------------------------------

TEST_F(StreamTest, TrackingModeDecidesWhichFramesShareAStream) {
    TLockableGuard guard(*list_);
    TTestFrame to_a;                   // sent to 1.2.3.4
    TTestFrame from_a = to_a.Reply();  // received from 1.2.3.4
    TTestFrame to_b = to_a;
    to_b.dst = "5.6.7.8";
    to_b.dst_mac = "02000000000C";
    TTestFrame arp;
    arp.arp = true;

    struct TCase {
        TRuleTracking tracking;
        std::vector<std::string> shown;  // streams of the frames to_a, from_a, to_b, arp
    };
    const std::vector<TCase> cases = {
        {TRuleTracking::rtNone, {"---", "---", "---", "---"}},
        {TRuleTracking::rtSrcIPAddr, {"1.2.3.4", "1.2.3.4", "5.6.7.8", "---"}},
        {TRuleTracking::rtDstIPAddr, {"1.2.3.4", "1.2.3.4", "5.6.7.8", "---"}},
        {TRuleTracking::rtSrcHWAddr, {"02000000000B", "02000000000B", "02000000000C", "---"}},
        {TRuleTracking::rtDstHWAddr, {"02000000000B", "02000000000B", "02000000000C", "---"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.tracking));
        list_->DeleteAllRules();
        TCoreRuleItem* rule = Add("r", c.tracking);
        std::vector<std::string> shown;
        std::vector<TCoreRuleStreamItem*> streams;
        for (const TTestFrame* frame : {&to_a, &from_a, &to_b, &arp}) {
            TCoreRuleStreamItem* stream = StreamOf(*frame);
            ASSERT_NE(stream, nullptr);
            EXPECT_EQ(stream->Rule(), rule);
            EXPECT_EQ(stream->ID(), 0u);  // no row yet
            EXPECT_EQ(rule->Streams().ItemByKey(stream->Hash()), stream);
            shown.push_back(stream->ToString());
            streams.push_back(stream);
        }
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(Rows("SELECT COUNT(*) FROM STREAM"), std::vector<std::string>{"0"});
        list_->StoreNewStreams();
        std::set<uint32_t> ids;
        for (const TCoreRuleStreamItem* stream : streams) {
            EXPECT_NE(stream->ID(), 0u);
            ids.insert(stream->ID());
        }
        EXPECT_EQ(static_cast<int>(ids.size()), rule->Streams().Count());

        // One row per stream, under the stream's ID.
        std::vector<std::string> expected;
        for (const TCoreRuleStreamItem* stream : rule->Streams().Values()) {
            expected.push_back(std::to_string(stream->ID()) + "|" + std::to_string(rule->ID()) +
                               "|" + std::to_string(static_cast<int>(stream->AddrType())) + "|" +
                               stream->AddrData());
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> rows =
            Rows("SELECT ID, RULE_ID, ADDR_TYPE, ADDR_VALUE FROM STREAM ORDER BY ID");
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, expected);
    }
    EXPECT_TRUE(errors_.empty());
}

TEST_F(StreamTest, StreamTakesTheIDOfTheRowAlreadyStored) {
    TCoreRuleItem* rule = Add("r", TRuleTracking::rtDstIPAddr);
    // A row written earlier (another stream of this table took a later row ID).
    Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (40, " +
         std::to_string(rule->ID()) + ", 0, '1.2.3.4')");
    Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (41, " +
         std::to_string(rule->ID()) + ", 0, '9.9.9.9')");
    TTestFrame frame;
    TCoreRuleStreamItem* known = StreamOf(frame);
    TTestFrame other = frame;
    other.dst = "7.7.7.7";
    TCoreRuleStreamItem* fresh = StreamOf(other);
    list_->StoreNewStreams();
    EXPECT_EQ(known->ID(), 40u);
    EXPECT_EQ(fresh->ID(), 42u);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM STREAM"), std::vector<std::string>{"3"});
}

TEST_F(StreamTest, StreamsWhoseRowsFailWorkWithoutIDAndGetThemLater) {
    TCoreRuleItem* rule = Add("r", TRuleTracking::rtDstIPAddr);
    Exec("CREATE TRIGGER NO_STREAMS BEFORE INSERT ON STREAM BEGIN SELECT RAISE(ABORT, 'no'); END");
    TTestFrame frame;
    TCoreRuleStreamItem* stream = StreamOf(frame);
    ASSERT_NE(stream, nullptr);
    stream->CountRecv(10);
    // One try per call, one log entry for the whole failure.
    list_->StoreNewStreams();
    list_->StoreNewStreams();
    EXPECT_EQ(stream->ID(), 0u);
    EXPECT_EQ(errors_.size(), 1u);
    // A stream reset before its row was stored needs none: only the other
    // stream's row is stored once the database takes rows again.
    TTestFrame other = frame;
    other.dst = "7.7.7.7";
    TCoreRuleStreamItem* kept = StreamOf(other);
    {
        TLockableGuard guard(*list_);
        list_->RemoveStreams(0);
    }
    kept = StreamOf(other);
    Exec("DROP TRIGGER NO_STREAMS");
    list_->StoreNewStreams();
    EXPECT_NE(kept->ID(), 0u);
    EXPECT_EQ(rule->Streams().Count(), 1);
    EXPECT_EQ(Rows("SELECT ADDR_VALUE FROM STREAM"), std::vector<std::string>{"7.7.7.7"});
    EXPECT_EQ(errors_.size(), 1u);
}

// --- load ----------------------------------------------------------------------------

TEST_F(StreamTest, LoadRebuildsStreamsWithTheirTotalsAndSkipsDuplicates) {
    const uint32_t rule_id = Add("r", TRuleTracking::rtSrcIPAddr)->ID();
    const std::string r = std::to_string(rule_id);
    Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (10, " + r +
         ", 0, '10.0.0.1'), (11, " + r + ", 0, '10.1'), (12, " + r + ", 1, '001122334455'), (13, " +
         r + ", 0, '10.0.0.2')");
    Exec(
        "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES "
        "(10, '2026-12-01', 100, 1), (10, '2026-12-03', 200, 2), (12, '2026-11-30', 5, 6)");

    auto loaded = MakeList();
    TLockableGuard loaded_guard(*loaded);
    loaded->Load();
    const TCoreRuleItem* rule = loaded->ItemByID(rule_id);
    // "10.1" is no address (never 10.0.0.1 again): that row is skipped.
    EXPECT_EQ(rule->Streams().Count(), 3);
    EXPECT_EQ(errors_.size(), 1u);

    const TCoreRuleStreamItem* first = rule->Streams().FindByID(10);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->RecvBytes(), 300u);
    EXPECT_EQ(first->SendBytes(), 3u);
    EXPECT_EQ(first->SinceDate(), EncodeDate(2026, 12, 1));
    EXPECT_EQ(first->LastActive(), EncodeDate(2026, 12, 3));
    EXPECT_EQ(first->Rule(), rule);

    const TCoreRuleStreamItem* hw = rule->Streams().FindByID(12);
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->AddrType(), TCommonRuleStreamAddrType::atHWAddr);
    EXPECT_EQ(hw->RecvBytes(), 5u);

    const TCoreRuleStreamItem* idle = rule->Streams().FindByID(13);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->RecvBytes(), 0u);
    EXPECT_EQ(idle->SinceDate(), Today());
}

// --- counters and samples --------------------------------------------------------------

TEST_F(StreamTest, CountersAndOneSecondSamples) {
    TCoreRuleStreamItem stream(ticks_, TIPAddr::Parse("10.0.0.1"));
    const TDateTime today = EncodeDate(2026, 12, 14);
    stream.CountRecv(100);
    stream.CountSend(7);
    EXPECT_EQ(stream.RecvBytes(), 100u);
    EXPECT_EQ(stream.PendingRecv(), 100u);
    EXPECT_EQ(stream.CoreRecvSamples().Total(), 100u);

    // The first second only records where the totals stand.
    stream.SampleSecond(today);
    EXPECT_EQ(stream.LastActive(), 0);
    EXPECT_EQ(stream.RecvSamples().AsString(), "");

    stream.CountRecv(50);
    stream.SampleSecond(today);
    EXPECT_EQ(stream.LastActive(), today);
    EXPECT_EQ(stream.RecvSamples().AsString(), "50");
    EXPECT_EQ(stream.SendSamples().AsString(), "");

    stream.CountSend(30);
    stream.SampleSecond(today + 1);
    EXPECT_EQ(stream.LastActive(), today + 1);
    EXPECT_EQ(stream.RecvSamples().AsString(), "50,0");
    EXPECT_EQ(stream.SendSamples().AsString(), "30");
    for (int i = 0; i < 40; ++i) stream.SampleSecond(today + 1);
    EXPECT_EQ(stream.RecvSamples().AsString(), "");  // the burst has left the window

    stream.Reset();
    EXPECT_EQ(stream.RecvBytes(), 0u);
    EXPECT_EQ(stream.CoreRecvSamples().Total(), 0u);
    EXPECT_EQ(stream.CoreRecvSamples().SampleCount(), 0u);
    EXPECT_EQ(stream.PendingSend(), 37u);  // not yet flushed: still to be booked
}

TEST_F(StreamTest, MinuteHistoryShiftsOncePerMinuteChange) {
    TCoreRuleStreamItem stream(ticks_);
    stream.CountRecv(10);
    stream.RollMinutes(0);
    stream.ClearPending();
    stream.CountRecv(5);
    stream.CountSend(1);
    stream.RollMinutes(0);
    stream.ClearPending();
    EXPECT_EQ(stream.MinuteRecv()[0], 15u);
    EXPECT_EQ(stream.MinuteSend()[0], 1u);

    stream.CountRecv(7);
    stream.RollMinutes(3);
    EXPECT_EQ(stream.MinuteStamp(), 3u);
    EXPECT_EQ(stream.MinuteRecv()[0], 7u);
    EXPECT_EQ(stream.MinuteRecv()[1], 15u);
    for (uint32_t m = 4; m < 4 + 59; ++m) {
        stream.ClearPending();
        stream.RollMinutes(m % 60);
    }
    EXPECT_EQ(stream.MinuteRecv()[59], 7u);  // 15 fell off the end
    EXPECT_EQ(stream.MinuteRecv()[58], 0u);
}

TEST_F(StreamTest, ConnectionTablesAgeOnTheTickSource) {
    TLockableGuard guard(*list_);
    TCoreRuleItem* rule = Add("r", TRuleTracking::rtNone);
    TCoreRuleStreamItem* stream = StreamOf(TTestFrame{});
    ConnTrackAdd(stream->Connections(), 1, 100);
    ticks_.Advance(3);
    ConnTrackAdd(stream->Connections(), 2, 100);
    ticks_.Advance(2);
    list_->PurgeConnections();
    EXPECT_EQ(stream->Connections().Count(), 1);
    ticks_.Advance(3);
    list_->PurgeConnections();
    EXPECT_EQ(rule->Streams().ItemByKey(stream->Hash())->Connections().Count(), 0);
}

// A stream with tens of thousands of connections (a scan through a rule's
// stream ---) is purged over several turns, the list lock let go between
// them; the purge drops exactly the expired connections and keeps those
// made between two turns, behind the walk or ahead of it.
TEST_F(StreamTest, BigConnectionTableIsPurgedInTurns) {
    TCoreRuleStreamItem* stream = nullptr;
    {
        TLockableGuard guard(*list_);
        Add("r", TRuleTracking::rtNone);
        stream = StreamOf(TTestFrame{});
    }
    TCoreRuleConnTrackCache& table = stream->Connections();
    constexpr uint32_t kConnections = 20'000;
    // Keys 2, 4, ... 40,000; every fourth is touched 3 ticks later, so that it
    // lives on after the others expired.
    for (uint32_t i = 0; i < kConnections; ++i) ConnTrackAdd(table, 2 * i + 2, 100);
    ticks_.Advance(3);
    for (uint32_t i = 0; i < kConnections; i += 4) ConnTrackAdd(table, 2 * i + 2, 1);
    ticks_.Advance(2);  // the others are 5 ticks old: expired

    int turns = 0;
    list_->SetTurnHook([&] {
        TLockableGuard guard(*list_);
        EXPECT_EQ(list_->LockDepth(), 1);  // the purge let go of it
        if (++turns == 1) {
            // A connection made meanwhile, behind and ahead of the walk.
            ConnTrackAdd(table, 1, 100);
            ConnTrackAdd(table, 2 * kConnections + 1, 100);
        }
    });
    list_->PurgeConnections();
    list_->SetTurnHook(nullptr);
    EXPECT_GE(turns, static_cast<int>(kConnections / 4096));

    TLockableGuard guard(*list_);
    ASSERT_EQ(table.Count(), static_cast<int>(kConnections / 4 + 2));
    EXPECT_NE(table.Item(1), nullptr);
    EXPECT_NE(table.Item(2 * kConnections + 1), nullptr);
    for (uint32_t i = 0; i < kConnections; ++i) {
        const TCoreRuleConnTrackItem* item = table.Item(2 * i + 2);
        ASSERT_EQ(item != nullptr, i % 4 == 0) << "connection " << i;
        if (item != nullptr) {
            EXPECT_EQ(item->Bytes(), 101u);
        }
    }
}

TEST_F(StreamTest, HostNameIsLookedUpForIPStreamsAsItAges) {
    THWAddr mac;
    mac.Parse("001122334455");
    TCoreRuleStreamItem untracked(ticks_);
    TCoreRuleStreamItem by_mac(ticks_, mac);
    TCoreRuleStreamItem ip(ticks_, TIPAddr::Parse("10.0.0.1"));
    EXPECT_FALSE(untracked.NeedsHostName(1));
    EXPECT_FALSE(by_mac.NeedsHostName(1));
    EXPECT_TRUE(ip.NeedsHostName(1));

    ip.SetResolvedHostName("", 1000);
    EXPECT_FALSE(ip.NeedsHostName(1000 + 3600));
    EXPECT_TRUE(ip.NeedsHostName(1000 + 3601));
    ip.SetResolvedHostName("host", 1000);
    EXPECT_FALSE(ip.NeedsHostName(1000 + 86400));
    EXPECT_TRUE(ip.NeedsHostName(1000 + 86401));
}

// --- token ticks and dequeue ---------------------------------------------------------------

TEST_F(StreamTest, TokenTicksRefillLimitedStreamsAndTakeSamplesEverySecond) {
    TLockableGuard guard(*list_);
    TCoreRuleItem* rule = Add("r", TRuleTracking::rtNone);
    rule->RateValue().SetAsString("100000");
    TCoreRuleStreamItem* stream = StreamOf(TTestFrame{});
    const TDateTime today = EncodeDate(2026, 12, 14);
    for (int i = 0; i < 10; ++i) list_->TokenTick(10, today);
    EXPECT_EQ(stream->RateState().tokens_in, 10'000);
    EXPECT_EQ(stream->RateState().tokens_combined, 0);  // not a combined rule

    stream->CountRecv(1000);
    for (int i = 0; i < 90; ++i) list_->TokenTick(10, today);  // the first second
    stream->CountRecv(400);
    for (int i = 0; i < 100; ++i) list_->TokenTick(10, today);
    EXPECT_EQ(stream->RecvSamples().AsString(), "400");
    EXPECT_EQ(stream->LastActive(), today);
}

TEST_F(StreamTest, DequeueRoundCountsReleasedFramesOnTheirStream) {
    TLockableGuard guard(*list_);
    TCoreRuleItem* rule = Add("r", TRuleTracking::rtNone);
    rule->RateValue().SetAsString("100000");
    TCoreRuleStreamItem* stream = StreamOf(TTestFrame{});
    for (uint32_t direction : {kFrameReceived, kFrameSent}) {
        auto item = std::make_unique<TQueuedFrame>();
        item->frame.device_flags = direction;
        item->frame.length = 600;
        item->frame.packet_id = direction;
        stream->RateState().QueueFor(direction).Push(std::move(item));
    }
    std::vector<uint64_t> forwarded;
    const auto forward = [&](TQueuedFrame&& f) { forwarded.push_back(f.frame.packet_id); };
    EXPECT_EQ(list_->DequeueRound(TShapingSettings{}, 1, forward), 0u);  // no tokens yet

    for (int i = 0; i < 10; ++i) list_->TokenTick(10, Today());
    EXPECT_EQ(list_->DequeueRound(TShapingSettings{}, 1, forward), 2u);
    EXPECT_EQ(forwarded, (std::vector<uint64_t>{kFrameReceived, kFrameSent}));
    EXPECT_EQ(stream->RecvBytes(), 600u);
    EXPECT_EQ(stream->SendBytes(), 600u);
    EXPECT_EQ(stream->RateState().tokens_in, 10'000 - 600);
}

// --- which streams the tick visits ------------------------------------------------------

// What a tick may change on a stream: buckets, remainders, samples, sample
// count and last-active date. The count of a stream outside the sample wheel
// catches up when it counts again; `with_count` false leaves it out.
std::string TickState(const TCoreRuleStreamItem& s, bool with_count) {
    const TStreamRateState& r = s.RateState();
    const auto count = [&](const TCoreRealTimeSamples& samples) {
        return with_count ? static_cast<int64_t>(samples.SampleCount()) : -1;
    };
    return Format("tokens %d/%d/%d rest %u/%u/%u recv [%s]#%lld send [%s]#%lld active %g",
                  r.tokens_in, r.tokens_out, r.tokens_combined, r.remainder_in, r.remainder_out,
                  r.remainder_combined, s.RecvSamples().AsString().c_str(),
                  static_cast<long long>(count(s.CoreRecvSamples())),
                  s.SendSamples().AsString().c_str(),
                  static_cast<long long>(count(s.CoreSendSamples())), s.LastActive());
}

// The tick skips streams with full buckets, no queue and silent samples. A
// skipped stream must end up where a tick over every stream would have left
// it, through idle spells, returns and rule edits, with its samples' seconds
// in the phase they started in. The reference is a stream outside the list
// ticked on its own clock on every tick.
TEST_F(StreamTest, TickedOnlyWhenBusyStreamsMatchStreamsTickedEveryTime) {
    TLockableGuard guard(*list_);
    TCoreRuleItem* rule = Add("r", TRuleTracking::rtNone);
    rule->SetCombined(true);
    rule->RateValue().SetValues(3000, 5000);
    for (int i = 0; i < 37; ++i) list_->TokenTick(10, 1.0);  // seconds out of phase with 0

    TCoreRuleStreamItem* live = StreamOf(TTestFrame{});
    TCoreRuleStreamItem reference(ticks_);
    reference.SetRule(rule);
    // A frame of `bytes` that took tokens, as the packet path charges it.
    // The lambdas run under the guard above, which the analysis cannot see.
    const auto charge = [&](uint32_t direction, int32_t bytes) NO_THREAD_SAFETY_ANALYSIS {
        for (TCoreRuleStreamItem* s : {live, &reference}) {
            TStreamRateState& r = s->RateState();
            r.tokens_combined -= bytes;
            (direction == kFrameReceived ? r.tokens_in : r.tokens_out) -= bytes;
            if (direction == kFrameReceived) {
                s->CountRecv(static_cast<uint64_t>(bytes));
            } else {
                s->CountSend(static_cast<uint64_t>(bytes));
            }
        }
        list_->StreamCharged(*live);
    };
    const auto edit_rate = [&](int32_t in, int32_t out) NO_THREAD_SAFETY_ANALYSIS {
        TCoreRuleItem edited;
        managed_list::CopyPublishedProperties(*rule, edited);
        edited.RateValue().SetValues(in, out);
        std::string xml;
        TXMLWriter writer(xml);
        writer.Push();
        writer.OpenElement("item");
        edited.TCommonRuleItem::SaveToXML(writer);
        writer.Pop();
        writer.Flush();
        TXMLReader reader(xml);
        reader.Load();
        reader.SelectElement("item");
        list_->UpdateRule(reader);
        reference.SetRule(rule);
    };
    TDateTime today = EncodeDate(2026, 12, 1);
    int tick = 0;
    const auto run = [&](int ticks) NO_THREAD_SAFETY_ANALYSIS {
        for (int i = 0; i < ticks; ++i, ++tick) {
            list_->TokenTick(10, today);
            if (qb::TokenTick(TCoreRuleList::RateParamsFor(*rule, reference), reference.RateState(),
                              10)) {
                reference.SampleSecond(today);
            }
            const bool sampling = list_->SamplingStreams() != 0;
            ASSERT_EQ(TickState(*live, sampling), TickState(reference, sampling))
                << "after tick " << tick;
        }
        today += 1;
    };
    const auto idle = [&]() NO_THREAD_SAFETY_ANALYSIS {
        return !rule->ActiveStreams().Contains(*live) && list_->SamplingStreams() == 0;
    };

    run(150);
    charge(kFrameReceived, 1000);
    run(250);
    charge(kFrameSent, 2500);
    run(4000);
    EXPECT_TRUE(idle());          // full buckets and silent samples: skipped since
    charge(kFrameReceived, 700);  // back after 40 seconds, mid-second
    run(130);
    edit_rate(50'000, 50'000);  // while the stream is active
    run(120);
    edit_rate(2000, 2000);  // buckets above the new cap
    run(3200);
    EXPECT_TRUE(idle());
    edit_rate(9000, 7000);  // while the stream is skipped: the buckets are short now
    run(60);
    charge(kFrameSent, 1514);
    run(210);
    charge(kFrameReceived, 100);
    charge(kFrameSent, 100);
    run(3100);
    EXPECT_TRUE(idle());
}

// A stream freed while the tick or the wheel still lists it leaves both; the
// rule's remaining streams are still served. (The address sanitizer build
// turns a listed dangling stream into a failure here.)
TEST_F(StreamTest, StreamsFreedWhileListedLeaveTheTick) {
    TLockableGuard guard(*list_);
    TCoreRuleItem* rule = Add("r", TRuleTracking::rtDstIPAddr);
    const uint32_t rule_id = rule->ID();
    rule->RateValue().SetValues(2000, 2000);
    std::vector<TCoreRuleStreamItem*> streams;
    for (const char* dst : {"1.2.3.4", "1.2.3.5", "1.2.3.6", "1.2.3.7"}) {
        TTestFrame frame;
        frame.dst = dst;
        streams.push_back(StreamOf(frame));
        streams.back()->CountSend(100);
        auto item = std::make_unique<TQueuedFrame>();
        item->frame.device_flags = kFrameSent;
        item->frame.length = 100;
        streams.back()->RateState().send_queue.Push(std::move(item));
    }
    list_->StoreNewStreams();
    EXPECT_EQ(rule->ActiveStreams().Count(), 4u);
    EXPECT_EQ(list_->SamplingStreams(), 4u);

    size_t forwarded = 0;
    const auto forward = [&](TQueuedFrame&&) { ++forwarded; };
    list_->RemoveStream(streams[1]->ID());
    EXPECT_EQ(rule->ActiveStreams().Count(), 3u);
    EXPECT_EQ(list_->SamplingStreams(), 3u);
    for (int i = 0; i < 150; ++i) {
        list_->TokenTick(10, Today());
        list_->DequeueRound(TShapingSettings{}, static_cast<uint64_t>(i), forward);
    }
    EXPECT_EQ(forwarded, 3u);
    EXPECT_EQ(list_->HeldFrames(), 0u);

    list_->Load();  // every stream freed and loaded afresh, all active again
    rule = list_->ItemByID(rule_id);
    EXPECT_EQ(rule->ActiveStreams().Count(), 3u);
    EXPECT_EQ(list_->SamplingStreams(), 0u);
    rule->Streams().Values().front()->CountRecv(1);
    EXPECT_EQ(list_->SamplingStreams(), 1u);
    list_->DeleteRule(rule_id);
    EXPECT_EQ(list_->SamplingStreams(), 0u);
    for (int i = 0; i < 150; ++i) list_->TokenTick(10, Today());
}

// --- usage flush -------------------------------------------------------------------------

TEST_F(StreamTest, FlushBooksPendingBytesToTheHourAndTheDay) {
    TLockableGuard guard(*list_);
    Add("r", TRuleTracking::rtDstIPAddr);
    TTestFrame frame;
    TCoreRuleStreamItem* stream = StreamOf(frame);
    list_->StoreNewStreams();
    const std::string id = std::to_string(stream->ID());
    const TDateTime day = EncodeDate(2026, 12, 13);

    stream->CountRecv(100);
    stream->CountSend(10);
    list_->FlushUsage(day + EncodeTime(22, 5, 0));
    EXPECT_EQ(stream->PendingRecv(), 0u);
    stream->CountRecv(50);
    list_->FlushUsage(day + EncodeTime(22, 40, 0));
    stream->CountSend(5);
    list_->FlushUsage(day + EncodeTime(23, 59, 50));
    EXPECT_EQ(Rows("SELECT STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES FROM HOUR_USAGE ORDER BY "
                   "HOUR"),
              (std::vector<std::string>{id + "|2026-12-13|22|150|10", id + "|2026-12-13|23|0|5"}));
    EXPECT_EQ(Rows("SELECT STREAM_ID, DAY, RECV_BYTES, SEND_BYTES FROM DAY_USAGE"),
              (std::vector<std::string>{id + "|2026-12-13|150|15"}));
    EXPECT_EQ(stream->MinuteRecv()[1], 50u);  // minute 40, before minute 59

    // Bytes counted before midnight and flushed after it belong to the new day.
    stream->CountRecv(7);
    list_->FlushUsage(day + 1 + EncodeTime(0, 0, 10));
    EXPECT_EQ(Rows("SELECT DAY, HOUR, RECV_BYTES FROM HOUR_USAGE WHERE DAY = '2026-12-14'"),
              std::vector<std::string>{"2026-12-14|0|7"});
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM DAY_USAGE"), std::vector<std::string>{"2"});
}

TEST_F(StreamTest, FailedFlushKeepsTheBytesForTheNextOne) {
    TLockableGuard guard(*list_);
    Add("r", TRuleTracking::rtNone);
    TCoreRuleStreamItem* stream = StreamOf(TTestFrame{});
    stream->CountRecv(100);
    Exec(
        "CREATE TRIGGER NO_DAYS BEFORE INSERT ON DAY_USAGE BEGIN SELECT RAISE(ABORT, 'no'); "
        "END");
    const TDateTime now = EncodeDate(2026, 12, 14) + EncodeTime(10, 0, 0);
    EXPECT_THROW(list_->FlushUsage(now), ESQLiteException);
    EXPECT_EQ(stream->PendingRecv(), 100u);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM HOUR_USAGE"), std::vector<std::string>{"0"});

    Exec("DROP TRIGGER NO_DAYS");
    list_->FlushUsage(now);
    EXPECT_EQ(stream->PendingRecv(), 0u);
    EXPECT_EQ(Rows("SELECT RECV_BYTES FROM DAY_USAGE"), std::vector<std::string>{"100"});
}

TEST_F(StreamTest, StreamWithoutARowGetsItAtTheNextFlush) {
    TLockableGuard guard(*list_);
    Add("r", TRuleTracking::rtNone);
    Exec("CREATE TRIGGER NO_STREAMS BEFORE INSERT ON STREAM BEGIN SELECT RAISE(ABORT, 'no'); END");
    TCoreRuleStreamItem* stream = StreamOf(TTestFrame{});
    stream->CountSend(9);
    const TDateTime now = EncodeDate(2026, 12, 14) + EncodeTime(10, 0, 0);
    list_->FlushUsage(now);  // still no row: the bytes wait
    EXPECT_EQ(stream->ID(), 0u);
    EXPECT_EQ(stream->PendingSend(), 9u);

    Exec("DROP TRIGGER NO_STREAMS");
    list_->FlushUsage(now);
    EXPECT_NE(stream->ID(), 0u);
    EXPECT_EQ(Rows("SELECT STREAM_ID, SEND_BYTES FROM DAY_USAGE"),
              std::vector<std::string>{std::to_string(stream->ID()) + "|9"});
}

// Another connection on the core's database file that holds its write lock
// until Release.
class TDatabaseLock {
public:
    explicit TDatabaseLock(const std::string& file) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~TDatabaseLock() { Release(); }
    void Release() {
        if (db_ == nullptr) return;
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

TEST_F(StreamTest, FlushIntoALockedDatabaseGivesTheBytesBackToBeBookedOnce) {
    Add("r", TRuleTracking::rtDstIPAddr);
    TTestFrame frame;
    TCoreRuleStreamItem* stream = StreamOf(frame);
    list_->StoreNewStreams();
    stream->CountRecv(100);
    stream->CountSend(7);
    const TDateTime now = EncodeDate(2026, 12, 14) + EncodeTime(10, 20, 0);

    {
        TSQLiteLockGuard lock(*db_);
        db_->SetBusyTimeout(1);  // the test need not wait for the other connection
    }
    TDatabaseLock other(root_ + "/data/" + TCoreDB::kFileName);
    EXPECT_THROW(list_->FlushUsage(now), ESQLiteException);
    EXPECT_EQ(stream->PendingRecv(), 100u);
    EXPECT_EQ(stream->PendingSend(), 7u);
    stream->CountRecv(1);  // counting goes on meanwhile
    other.Release();

    list_->FlushUsage(now);
    EXPECT_EQ(stream->PendingRecv(), 0u);
    EXPECT_EQ(Rows("SELECT HOUR, RECV_BYTES, SEND_BYTES FROM HOUR_USAGE"),
              std::vector<std::string>{"10|101|7"});
    // The minute history took the bytes once, at the flush that booked them.
    EXPECT_EQ(stream->MinuteRecv()[0], 101u);
    EXPECT_EQ(stream->MinuteSend()[0], 7u);
}

// A flush with nothing to book (a console asking for the rules between two
// periodic flushes) does not touch the database, so it neither waits for it
// nor fails when another connection holds it.
TEST_F(StreamTest, FlushWithNothingToBookLeavesTheDatabaseAlone) {
    Add("r", TRuleTracking::rtDstIPAddr);
    TTestFrame frame;
    TCoreRuleStreamItem* stream = StreamOf(frame);
    list_->StoreNewStreams();
    const TDateTime now = EncodeDate(2026, 12, 14) + EncodeTime(10, 20, 0);
    {
        TSQLiteLockGuard lock(*db_);
        db_->SetBusyTimeout(1);
    }
    TDatabaseLock other(root_ + "/data/" + TCoreDB::kFileName);
    EXPECT_NO_THROW(list_->FlushUsage(now));
    stream->CountRecv(5);
    EXPECT_THROW(list_->FlushUsage(now), ESQLiteException);
}

TEST_F(StreamTest, FlushWritesWithoutTheListLock) {
    Add("r", TRuleTracking::rtDstIPAddr);
    TTestFrame frame;
    TCoreRuleStreamItem* stream = StreamOf(frame);
    list_->StoreNewStreams();
    stream->CountRecv(100);
    const TDateTime now = EncodeDate(2026, 12, 14) + EncodeTime(10, 20, 0);

    // The flush waits for the other connection (its busy time-out is long)
    // after it took the counters out; meanwhile the list lock is free.
    TDatabaseLock other(root_ + "/data/" + TCoreDB::kFileName);
    std::thread flush([&] { EXPECT_NO_THROW(list_->FlushUsage(now)); });
    bool taken = false;
    for (int i = 0; i < 10'000 && !taken; ++i) {
        {
            TLockableGuard guard(*list_);
            taken = stream->PendingRecv() == 0;
            if (taken) stream->CountRecv(5);  // counted while the flush writes
        }
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(taken);
    other.Release();
    flush.join();
    EXPECT_EQ(Rows("SELECT RECV_BYTES FROM HOUR_USAGE"), std::vector<std::string>{"100"});
    EXPECT_EQ(stream->PendingRecv(), 5u);
}

// A flush over more streams than one turn of the list lock takes, in two
// rules, while frames keep being counted between its turns and streams come
// and go: every byte counted is booked once, by this flush or pending for
// the next; a write that fails gives every counter it took back.
TEST_F(StreamTest, FlushInTurnsBooksEveryByteOnceWhileFramesArrive) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing write" : "write");
        {
            TLockableGuard guard(*list_);
            list_->DeleteAllRules();
            auto udp = std::make_unique<TCoreRuleItem>();
            udp->SetName("udp");
            udp->SetEnabled(true);
            udp->SetProtocol(TRuleProtocol::rpIPv4UDP);
            udp->SetTracking(TRuleTracking::rtDstIPAddr);
            list_->AddRule(std::move(udp));
        }
        Add("tcp", TRuleTracking::rtDstIPAddr);
        // 1,200 UDP and 400 TCP streams: four turns of 512 and more.
        auto frame_to = [](int i, uint8_t proto) {
            TTestFrame frame;
            frame.proto = proto;
            frame.dst = Format("10.%d.%d.%d", proto, i / 256, i % 256);
            return frame;
        };
        std::vector<TCoreRuleStreamItem*> streams;
        for (int i = 0; i < 1600; ++i) {
            streams.push_back(StreamOf(frame_to(i, i < 1200 ? kIPProtoUDP : kIPProtoTCP)));
        }
        list_->StoreNewStreams();

        uint64_t counted = 0;
        const auto count_everywhere = [&](uint64_t recv, uint64_t send) {
            TLockableGuard guard(*list_);
            for (TCoreRuleStreamItem* stream : streams) {
                stream->CountRecv(recv);
                stream->CountSend(send);
                counted += recv + send;
            }
        };
        count_everywhere(10, 3);
        int turns = 0;
        list_->SetTurnHook([&] {
            {
                TLockableGuard guard(*list_);
                EXPECT_EQ(list_->LockDepth(), 1);  // the flush let go of it
            }
            ++turns;
            count_everywhere(1, 2);
            if (turns == 2) {
                // A new stream, and a freed one: its bytes leave with it.
                TLockableGuard guard(*list_);
                streams.push_back(StreamOf(frame_to(2000, kIPProtoUDP)));
                streams.back()->CountRecv(1000);
                counted += 1000;
                // What was counted on it, taken by the flush or not.
                TCoreRuleStreamItem* freed = streams[5];
                counted -= 13 + 3 * static_cast<uint64_t>(turns);
                streams.erase(streams.begin() + 5);
                list_->RemoveStream(freed->ID());
            }
        });
        if (fail) {
            Exec(
                "CREATE TRIGGER NO_HOURS BEFORE INSERT ON HOUR_USAGE BEGIN "
                "SELECT RAISE(ABORT, 'no'); END");
        }
        const TDateTime now = EncodeDate(2026, 12, 14) + EncodeTime(10, 20, 0);
        if (fail) {
            EXPECT_THROW(list_->FlushUsage(now), ESQLiteException);
            Exec("DROP TRIGGER NO_HOURS");
        } else {
            EXPECT_NO_THROW(list_->FlushUsage(now));
        }
        EXPECT_GE(turns, 3);
        list_->SetTurnHook(nullptr);

        // What was booked and what is still pending make up what was counted.
        const auto booked = [&] {
            const std::vector<std::string> rows =
                Rows("SELECT TOTAL(RECV_BYTES) + TOTAL(SEND_BYTES) FROM HOUR_USAGE");
            return static_cast<uint64_t>(std::stod(rows.at(0)));
        };
        const auto pending = [&] {
            TLockableGuard guard(*list_);
            uint64_t sum = 0;
            for (TCoreRuleStreamItem* stream : streams) {
                sum += stream->PendingRecv() + stream->PendingSend();
            }
            return sum;
        };
        if (fail) {
            EXPECT_EQ(booked(), 0u);
        } else {
            EXPECT_GE(booked(), 1600u * 13);
        }
        EXPECT_EQ(booked() + pending(), counted);
        list_->FlushUsage(now);
        EXPECT_EQ(pending(), 0u);
        EXPECT_EQ(booked(), counted);
        Exec("DELETE FROM HOUR_USAGE");
        Exec("DELETE FROM DAY_USAGE");
    }
}

TEST_F(StreamTest, StreamLimitsSendFurtherAddressesToTheRuleStream) {
    std::vector<std::string> warnings;
    list_->SetWarningLog([&](const std::string& m) { warnings.push_back(m); });
    {
        TLockableGuard guard(*list_);
        list_->SetStreamLimits(2, 3);
    }
    TCoreRuleItem* a = Add("a", TRuleTracking::rtDstIPAddr);
    auto stream_to = [&](const std::string& dst, uint16_t port) {
        TTestFrame f;
        f.dst = dst;
        f.dport = port;
        return StreamOf(f)->ToString();
    };
    // Rule a: two addresses, then the others share "---", which comes on top.
    EXPECT_EQ(stream_to("10.0.0.1", 1), "10.0.0.1");
    EXPECT_EQ(stream_to("10.0.0.2", 1), "10.0.0.2");
    EXPECT_EQ(stream_to("10.0.0.3", 1), "---");
    EXPECT_EQ(stream_to("10.0.0.4", 1), "---");
    EXPECT_EQ(stream_to("10.0.0.1", 1), "10.0.0.1");
    EXPECT_EQ(a->Streams().Count(), 3);
    ASSERT_EQ(warnings.size(), 1u);  // once, not per frame
    EXPECT_NE(warnings[0].find("Rule \"a\" reached its limit of 2 streams"), std::string::npos);

    // Rule b takes port 2 ahead of a: one address more fills the total of 3.
    auto b_rule = std::make_unique<TCoreRuleItem>();
    b_rule->SetName("b");
    b_rule->SetEnabled(true);
    b_rule->SetTracking(TRuleTracking::rtDstIPAddr);
    b_rule->DstPort().SetPortType(TRulePortType::ptSpecific);
    b_rule->DstPort().SetAsString("2");
    TCoreRuleItem* b = nullptr;
    {
        TLockableGuard guard(*list_);
        b = list_->AddRule(std::move(b_rule));
    }
    {
        TLockableGuard guard(*list_);
        list_->MoveRule(b->ID(), a->ID());
    }
    EXPECT_EQ(stream_to("10.0.0.5", 2), "10.0.0.5");
    EXPECT_EQ(stream_to("10.0.0.6", 2), "---");
    EXPECT_EQ(stream_to("10.0.0.7", 2), "---");
    EXPECT_EQ(b->Streams().Count(), 2);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[1].find("limit of 3 streams in all"), std::string::npos);

    // The shared streams get rows and their bytes are booked like any other.
    for (const auto* rule : {a, b}) {
        for (TCoreRuleStreamItem* stream : rule->Streams().Values()) stream->CountRecv(10);
    }
    list_->FlushUsage(Now());
    EXPECT_EQ(Rows("SELECT COUNT(*), SUM(RECV_BYTES) FROM HOUR_USAGE"),
              std::vector<std::string>{"5|50"});

    // Once streams went, a limit reached again is logged again.
    {
        TLockableGuard guard(*list_);
        list_->RemoveStreams(a->ID());
    }
    EXPECT_EQ(stream_to("10.0.0.8", 2), "10.0.0.8");
    EXPECT_EQ(stream_to("10.0.0.9", 2), "---");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_NE(warnings[2].find("Rule \"b\" reached its limit of 2 streams"), std::string::npos);
}

// --- live usage and resets ---------------------------------------------------------------

TEST_F(StreamTest, LiveUsageListsTheBusiestStreams) {
    TLockableGuard guard(*list_);
    TCoreRuleItem* rule = Add("r", TRuleTracking::rtDstIPAddr);
    for (int i = 1; i <= 50; ++i) {
        TTestFrame frame;
        frame.dst = "10.0.1." + std::to_string(i);
        TCoreRuleStreamItem* stream = StreamOf(frame);
        stream->SampleSecond(Today());
        stream->CountRecv(static_cast<uint64_t>(30 * i));
        stream->CountSend(30);
        stream->SampleSecond(Today());
    }
    TTestFrame quiet;
    quiet.dst = "10.0.2.1";
    StreamOf(quiet);
    ASSERT_EQ(rule->Streams().Count(), 51);
    list_->StoreNewStreams();

    const TCoreLiveUsage top = list_->LiveUsage(10);
    ASSERT_EQ(top.items->Count(), 10);
    // Receive rates 1..50 and send rate 1 each.
    EXPECT_EQ(top.in_total, 50u * 51u / 2u);
    EXPECT_EQ(top.out_total, 50u);
    for (int i = 0; i < 10; ++i) {
        const TCoreLiveUsageItem* item = top.items->Items(i);
        const TCoreRuleStreamItem* stream = rule->Streams().FindByID(item->ID());
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->IPAddr(), TIPAddr::Parse("10.0.1." + std::to_string(50 - i)));
        EXPECT_EQ(item->RecvSamples().Samples(), stream->RecvSamples().Samples());
    }

    const TCoreLiveUsage none = list_->LiveUsage(0);
    EXPECT_EQ(none.items->Count(), 0);
    EXPECT_EQ(none.in_total, top.in_total);
}

TEST_F(StreamTest, ResetStreamsGetNewIDsAndStartFromZero) {
    TLockableGuard guard(*list_);
    TCoreRuleItem* a = Add("a", TRuleTracking::rtDstIPAddr);
    TTestFrame frame;
    TCoreRuleStreamItem* stream = StreamOf(frame);
    stream->CountRecv(500);
    TTestFrame other = frame;
    other.dst = "4.4.4.4";
    StreamOf(other);
    list_->StoreNewStreams();
    const uint32_t old_id = stream->ID();

    list_->RemoveStream(old_id);
    EXPECT_EQ(a->Streams().Count(), 1);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM STREAM"), std::vector<std::string>{"1"});
    TCoreRuleStreamItem* fresh = StreamOf(frame);
    list_->StoreNewStreams();
    EXPECT_NE(fresh->ID(), old_id);
    EXPECT_EQ(fresh->RecvBytes(), 0u);

    list_->RemoveStreams(a->ID());
    EXPECT_EQ(a->Streams().Count(), 0);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM STREAM"), std::vector<std::string>{"0"});

    // Deleting the rule takes its rows with it.
    StreamOf(frame);
    list_->StoreNewStreams();
    list_->DeleteRule(a->ID());
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM STREAM"), std::vector<std::string>{"0"});
}

TEST_F(StreamTest, QueuedFramesOfFreedStreamsGoToTheSink) {
    TLockableGuard guard(*list_);
    std::vector<uint64_t> released;
    list_->SetQueuedFrameSink(
        [&](TQueuedFrame&& frame) { released.push_back(frame.frame.packet_id); });
    auto queue = [](TCoreRuleStreamItem* stream, uint64_t packet_id, uint32_t direction) {
        auto item = std::make_unique<TQueuedFrame>();
        item->frame.packet_id = packet_id;
        item->frame.device_flags = direction;
        stream->RateState().QueueFor(direction).Push(std::move(item));
    };
    TCoreRuleItem* rule = Add("r", TRuleTracking::rtDstIPAddr);
    TTestFrame frame;
    queue(StreamOf(frame), 1, kFrameSent);
    list_->RemoveStreams(rule->ID());
    EXPECT_EQ(released, (std::vector<uint64_t>{1}));

    queue(StreamOf(frame), 2, kFrameReceived);
    queue(StreamOf(frame), 3, kFrameSent);
    list_->DeleteRule(rule->ID());
    EXPECT_EQ(released, (std::vector<uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace qb
