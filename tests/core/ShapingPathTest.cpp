// Rules on the packet path of the whole core, on the memory driver: blocked,
// unlimited and limited rules, the release of queued frames by the token
// ticks and dequeue rounds, and rules removed through the database.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ScratchDir.h"
#include "common/DateTime.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Rule.h"
#include "core/service/Main.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint16_t kCommandPort = 17701;

// An Ethernet IPv4 frame 10.77.2.2 -> 10.77.1.2 of `length` bytes (UDP, or
// TCP with the ACK flag); `tag` goes into the IP ID and the first payload byte.
std::vector<uint8_t> Ip4Frame(uint8_t protocol, uint16_t src_port, uint16_t dst_port, size_t length,
                              uint8_t tag) {
    std::vector<uint8_t> f(length, 0xAB);
    const uint8_t eth[] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
    std::copy(std::begin(eth), std::end(eth), f.begin());
    const size_t ip_len = length - 14;
    const uint8_t ip[] = {0x45,
                          0,
                          static_cast<uint8_t>(ip_len >> 8),
                          static_cast<uint8_t>(ip_len),
                          0,
                          tag,
                          0x40,
                          0,
                          64,
                          protocol,
                          0,
                          0,
                          10,
                          77,
                          2,
                          2,
                          10,
                          77,
                          1,
                          2};
    std::copy(std::begin(ip), std::end(ip), f.begin() + 14);
    uint8_t* l4 = f.data() + 34;
    l4[0] = static_cast<uint8_t>(src_port >> 8);
    l4[1] = static_cast<uint8_t>(src_port);
    l4[2] = static_cast<uint8_t>(dst_port >> 8);
    l4[3] = static_cast<uint8_t>(dst_port);
    if (protocol == 17) {
        const size_t udp_len = ip_len - 20;
        l4[4] = static_cast<uint8_t>(udp_len >> 8);
        l4[5] = static_cast<uint8_t>(udp_len);
        l4[6] = l4[7] = 0;
        l4[8] = tag;
    } else {
        std::fill(l4 + 4, l4 + 12, 0);
        l4[12] = 0x50;
        l4[13] = 0x18;  // PSH, ACK
        l4[14] = 0xFF;
        l4[15] = 0xFF;
        std::fill(l4 + 16, l4 + 20, 0);
        l4[20] = tag;
    }
    return f;
}

std::vector<uint8_t> UdpFrame(uint8_t tag, size_t length = 100) {
    return Ip4Frame(17, 40000, 53, length, tag);
}

class ShapingPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Path();
        TCoreMain::TOptions o;
        o.data_dir = dir_.string();
        o.command_port = kCommandPort;
        o.start_timer = false;
        o.exit_handler = [this](int code) { exit_code_ = code; };
        o.driver_factory = [this]() -> std::unique_ptr<TPacketDriver> {
            auto driver = std::make_unique<TMemoryDriver>();
            memory_ = driver.get();
            const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
            lan_ = driver->AddAdapter("lan0", THWAddr(std::span<const uint8_t, 6>(mac)));
            return driver;
        };
        core_ = std::make_unique<TCoreMain>(std::move(o));
        ASSERT_TRUE(WaitFor([&] { return memory_->InTunnelMode(lan_); }));
    }
    void TearDown() override {
        core_.reset();
        EXPECT_EQ(exit_code_, -1);
    }

    // Bounded wait for the capture and sender threads.
    static bool WaitFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // An enabled rule for every frame with the given rate ("Blocked",
    // "Unlimited", "in:out" bytes per second); returns its ID.
    // With a port, only for frames to that port.
    uint32_t AddRule(const std::string& rate, TRuleTracking tracking = TRuleTracking::rtNone,
                     uint16_t dst_port = 0) {
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName("rule " + rate);
        rule->SetEnabled(true);
        rule->RateValue().SetAsString(rate);
        rule->SetTracking(tracking);
        if (dst_port != 0) {
            rule->DstPort().SetPortType(TRulePortType::ptSpecific);
            rule->DstPort().SetAsString(std::to_string(dst_port));
        }
        return rules.AddRule(std::move(rule))->ID();
    }

    // Frames queued on the streams of every rule.
    size_t Queued() {
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        size_t n = 0;
        for (const auto& rule : rules) {
            for (TCoreRuleStreamItem* s : rule->Streams().Values()) {
                n += s->RateState().recv_queue.Count() + s->RateState().send_queue.Count();
            }
        }
        return n;
    }

    uint64_t ReceivedBytesCounted() {
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        uint64_t n = 0;
        for (const auto& rule : rules) {
            for (TCoreRuleStreamItem* s : rule->Streams().Values()) n += s->PendingRecv();
        }
        return n;
    }

    // Collects what reached the stack and DropPackets until both counts are
    // reached (bounded).
    bool Collect(size_t to_stack, size_t dropped) {
        return WaitFor([&] {
            for (auto& f : memory_->TakeSentToStack()) stack_.push_back(f);
            for (uint64_t id : memory_->TakeDropped()) dropped_.push_back(id);
            return stack_.size() >= to_stack && dropped_.size() >= dropped;
        });
    }

    uint64_t Inject(const std::vector<uint8_t>& bytes) {
        const uint64_t id = memory_->Inject(lan_, kFrameReceived, bytes);
        EXPECT_NE(id, 0u);
        return id;
    }

    qb::test::TScratchDir scratch_{"shaping_path"};
    fs::path dir_;
    std::unique_ptr<TCoreMain> core_;
    TMemoryDriver* memory_ = nullptr;
    TAdapterHandle lan_ = 0;
    int exit_code_ = -1;
    std::vector<TMemoryDriver::THandedFrame> stack_;
    std::vector<uint64_t> dropped_;
};

TEST_F(ShapingPathTest, BlockedRuleDropsEverythingButTheCommandPort) {
    AddRule("Blocked");
    std::vector<uint64_t> blocked;
    for (uint8_t tag = 1; tag <= 3; ++tag) blocked.push_back(Inject(UdpFrame(tag)));
    const std::vector<uint8_t> console = Ip4Frame(6, 50000, kCommandPort, 80, 9);
    Inject(console);

    ASSERT_TRUE(Collect(1, 3));
    EXPECT_EQ(dropped_, blocked);
    ASSERT_EQ(stack_.size(), 1u);
    const auto bytes = stack_[0].frame.Bytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), console);
    EXPECT_EQ(memory_->Counters().held, 0u);
    // Only the console's frame passed, and only it was counted.
    EXPECT_EQ(ReceivedBytesCounted(), console.size());
}

TEST_F(ShapingPathTest, UnlimitedRulePassesAndCountsOnItsStream) {
    AddRule("Unlimited");
    uint64_t bytes = 0;
    for (uint8_t tag = 1; tag <= 5; ++tag) {
        Inject(UdpFrame(tag, 100 + tag));
        bytes += 100 + tag;
    }
    ASSERT_TRUE(Collect(5, 0));
    EXPECT_TRUE(dropped_.empty());
    EXPECT_EQ(ReceivedBytesCounted(), bytes);
    EXPECT_EQ(Queued(), 0u);

    // The rule goes while its stream has bytes to book, deleted as a
    // connection without foreign keys would: its STREAM row stays behind.
    {
        TSQLiteLockGuard lock(core_->DB());
        core_->DB().ExecSQL("PRAGMA foreign_keys = OFF");
        core_->DB().ExecSQL("DELETE FROM RULE");
        core_->DB().ExecSQL("PRAGMA foreign_keys = ON");
    }
    EXPECT_NO_THROW(core_->ReloadConfiguration());
    TLockableGuard guard(core_->Rules());
    EXPECT_EQ(core_->Rules().Count(), 0);
}

TEST_F(ShapingPathTest, ShutdownBooksWhatTheStreamsCountedInBothDirections) {
    AddRule("Unlimited");
    for (uint8_t tag = 1; tag <= 3; ++tag) Inject(UdpFrame(tag, 200));
    for (uint8_t tag = 4; tag <= 5; ++tag) {
        EXPECT_NE(memory_->Inject(lan_, kFrameSent, UdpFrame(tag, 300)), 0u);
    }
    size_t out = 0;
    ASSERT_TRUE(WaitFor([&] {
        out += memory_->TakeSentToStack().size() + memory_->TakeSentToNetwork().size();
        return out == 5;
    }));
    core_.reset();

    TCoreDB db(dir_.string());
    TSQLiteLockGuard lock(db);
    db.FetchTable("SELECT SUM(RECV_BYTES) || '/' || SUM(SEND_BYTES) FROM HOUR_USAGE");
    EXPECT_EQ(db.GetResultSet(1), "600/600");
}

TEST_F(ShapingPathTest, StreamsWhoseUsageExpiredAreReadAfreshByTheMaintenance) {
    AddRule("Unlimited");
    Inject(UdpFrame(1, 200));
    ASSERT_TRUE(Collect(1, 0));
    core_->FlushUsage();
    // All the stream's usage is older than a week: the maintenance deletes it
    // and then the stream's row.
    {
        TCoreDB& db = core_->DB();
        TSQLiteLockGuard lock(db);
        for (const char* table : {"HOUR_USAGE", "DAY_USAGE"}) {
            db.OpenQuery(std::string("UPDATE ") + table + " SET DAY = :DAY");
            db.BindDate("DAY", EncodeDate(2000, 1, 1));
            db.Exec();
            db.FreeQuery();
        }
    }
    {
        TLockGuard lock(core_->Settings().SettingsLock());
        core_->Settings().SetDBKeepRecords(TDBKeepRecords::krOneWeek);
    }
    core_->Maintain();

    // The next frame gets a stream with a row again, and its bytes are booked.
    Inject(UdpFrame(2, 300));
    ASSERT_TRUE(Collect(2, 0));
    EXPECT_NO_THROW(core_->FlushUsage());
    TSQLiteLockGuard lock(core_->DB());
    core_->DB().FetchTable("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE");
    EXPECT_EQ(core_->DB().GetResultSet(1), "300");
}

TEST_F(ShapingPathTest, FramesOfNewStreamsPassWhileTheDatabaseIsLocked) {
    const uint32_t rule_id = AddRule("Unlimited", TRuleTracking::rtSrcIPAddr);
    // Another connection holds the database's write lock while the frames of
    // 20 new source addresses arrive.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / TCoreDB::kFileName).c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    constexpr int kStreams = 20;
    for (int i = 1; i <= kStreams; ++i) {
        std::vector<uint8_t> frame = UdpFrame(static_cast<uint8_t>(i));
        frame[29] = static_cast<uint8_t>(i);  // source 10.77.2.i
        Inject(frame);
    }
    const bool passed = Collect(kStreams, 0);
    EXPECT_TRUE(passed);
    {
        TLockableGuard guard(core_->Rules());
        const TCoreRuleItem* rule = core_->Rules().ItemByID(rule_id);
        EXPECT_EQ(rule->Streams().Count(), kStreams);
        for (const TCoreRuleStreamItem* s : rule->Streams().Values()) {
            EXPECT_EQ(s->ID(), 0u);  // the rows wait for the database
            EXPECT_EQ(s->PendingRecv(), 100u);
        }
    }
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(passed);

    // Once the database is free, the streams get their rows and the bytes
    // they counted meanwhile are booked.
    core_->StoreNewStreams();
    core_->FlushUsage();
    TSQLiteLockGuard lock(core_->DB());
    core_->DB().FetchTable(
        "SELECT COUNT(DISTINCT STREAM.ID) || '/' || SUM(RECV_BYTES) FROM STREAM JOIN HOUR_USAGE "
        "ON HOUR_USAGE.STREAM_ID = STREAM.ID");
    EXPECT_EQ(core_->DB().GetResultSet(1), "20/2000");
}

TEST_F(ShapingPathTest, LimitedRuleReleasesAQueuedBurstAtItsRate) {
    AddRule("10000:10000");
    constexpr int kFrames = 20;
    for (int tag = 1; tag <= kFrames; ++tag) Inject(UdpFrame(static_cast<uint8_t>(tag), 1000));
    // A new stream has no tokens yet: the whole burst waits.
    ASSERT_TRUE(WaitFor([&] { return Queued() == kFrames; }));
    EXPECT_TRUE(memory_->TakeSentToStack().empty());
    const auto held = [&] {
        TLockableGuard guard(core_->Rules());
        return core_->Rules().HeldFrames();
    };
    EXPECT_EQ(held(), static_cast<uint64_t>(kFrames));

    // One second of 10 ms ticks covers 10,000 bytes: ten frames.
    size_t released = 0;
    for (int tick = 0; tick < 100; ++tick) {
        core_->TokenTick();
        released += core_->DequeueRound();
    }
    EXPECT_GE(released, 9u);
    EXPECT_LE(released, 10u);
    for (int tick = 0; tick < 120; ++tick) {
        core_->TokenTick();
        released += core_->DequeueRound();
    }
    EXPECT_EQ(released, static_cast<size_t>(kFrames));
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(held(), 0u);

    // They leave in order, counted once each.
    ASSERT_TRUE(Collect(kFrames, 0));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(stack_[i].frame.data[19], i + 1) << i;
    EXPECT_EQ(ReceivedBytesCounted(), 1000u * kFrames);
    EXPECT_EQ(memory_->Counters().held, 0u);
}

// A stream that went idle with a full bucket is no longer visited by the
// tick; it still starts again with a second's burst, and what it then takes
// from its bucket is refilled at its rate.
TEST_F(ShapingPathTest, StreamBackFromIdleHasItsBurstAndIsRefilledAgain) {
    AddRule("10000:10000");
    Inject(UdpFrame(1, 1000));
    ASSERT_TRUE(WaitFor([&] { return Queued() == 1; }));
    for (int tick = 0; tick < 300; ++tick) {  // released, then three idle seconds
        core_->TokenTick();
        core_->DequeueRound();
    }
    ASSERT_TRUE(Collect(1, 0));

    constexpr int kFrames = 20;
    for (int tag = 2; tag <= kFrames + 1; ++tag) {
        Inject(UdpFrame(static_cast<uint8_t>(tag), 1000));
    }
    // The burst: a full bucket of 10,000 bytes lets ten frames pass at once.
    ASSERT_TRUE(Collect(11, 0));
    ASSERT_TRUE(WaitFor([&] { return Queued() == 10; }));
    EXPECT_EQ(stack_.size(), 11u);
    size_t released = 0;
    for (int tick = 0; tick < 100; ++tick) {
        core_->TokenTick();
        released += core_->DequeueRound();
    }
    EXPECT_GE(released, 9u);
    EXPECT_LE(released, 10u);
}

// The memory driver, like the queues, takes frames of up to 1,528 bytes: one
// longer than a dequeue pass's budget still leaves, and the frames behind it.
TEST_F(ShapingPathTest, FrameLongerThanOnePassLeavesWithTheFramesBehindIt) {
    AddRule("10000:10000");
    Inject(UdpFrame(1, 1520));
    for (uint8_t tag = 2; tag <= 4; ++tag) Inject(UdpFrame(tag, 100));
    ASSERT_TRUE(WaitFor([&] { return Queued() == 4; }));
    for (int tick = 0; tick < 100; ++tick) {
        core_->TokenTick();
        core_->DequeueRound();
    }
    EXPECT_EQ(Queued(), 0u);
    ASSERT_TRUE(Collect(4, 0));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stack_[i].frame.data[19], i + 1) << i;
    EXPECT_EQ(ReceivedBytesCounted(), 1520u + 3 * 100);
    EXPECT_EQ(memory_->Counters().held, 0u);
}

// Two connections of one stream: with fair queueing off the frames leave in
// the order they came, with it on the connections take turns (the first
// frame of the first passes at once on the stream's first tick of debt).
TEST_F(ShapingPathTest, FairQueueingTakesTheConnectionsOfAStreamInTurn) {
    for (const bool fair : {false, true}) {
        SCOPED_TRACE(fair);
        core_->Settings().SetQueueFairness(fair);
        core_->ApplyShapingSettings();
        const uint32_t id = AddRule("151400:151400");  // a full frame a tick
        for (uint8_t tag = 1; tag <= 4; ++tag) Inject(Ip4Frame(17, 40000, 53, 1514, tag));
        for (uint8_t tag = 11; tag <= 12; ++tag) Inject(Ip4Frame(17, 40001, 53, 1514, tag));
        ASSERT_TRUE(WaitFor([&] { return Queued() == (fair ? 5u : 6u); }));
        for (int tick = 0; tick < 20; ++tick) {
            core_->TokenTick();
            core_->DequeueRound();
        }
        stack_.clear();
        ASSERT_TRUE(Collect(6, 0));
        std::vector<int> order;
        for (const auto& f : stack_) order.push_back(f.frame.data[19]);
        const std::vector<int> expected =
            fair ? std::vector<int>{1, 2, 11, 3, 12, 4} : std::vector<int>{1, 2, 3, 4, 11, 12};
        EXPECT_EQ(order, expected);
        EXPECT_EQ(memory_->Counters().held, 0u);
        TLockableGuard guard(core_->Rules());
        core_->Rules().DeleteRule(id);
    }
}

// A rate that turns Blocked or Suspended (as a quota or a schedule would set
// it) neither refills nor releases: the frames it queued are dropped through
// the driver on the next round instead of being held for good.
TEST_F(ShapingPathTest, QueueOfAStreamWhoseRateTurnsSpecialIsDropped) {
    uint8_t tag = 1;
    for (const char* special : {"Blocked", "Suspended"}) {
        SCOPED_TRACE(special);
        const uint32_t id = AddRule("10000:10000");
        std::vector<uint64_t> queued;
        for (int i = 0; i < 3; ++i) queued.push_back(Inject(UdpFrame(tag++, 1000)));
        ASSERT_TRUE(WaitFor([&] { return Queued() == 3; }));
        {
            TLockableGuard guard(core_->Rules());
            core_->Rules().ItemByID(id)->RateValue().SetAsString(special);
        }
        core_->TokenTick();
        core_->DequeueRound();
        EXPECT_EQ(Queued(), 0u);
        dropped_.clear();
        ASSERT_TRUE(Collect(0, 3));
        EXPECT_EQ(dropped_, queued);
        EXPECT_EQ(memory_->Counters().held, 0u);
        TLockableGuard guard(core_->Rules());
        core_->Rules().DeleteRule(id);
    }
    EXPECT_TRUE(memory_->TakeSentToStack().empty());
}

// A rule engine that fails on one frame: that frame is dropped (its one
// verdict), the frames around it pass and the capture thread goes on.
TEST_F(ShapingPathTest, FrameWhoseProcessingFailsIsDroppedAndTheOthersGoOn) {
    {
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        rules.SetDPIDetect([](const TFrameInfo&, std::span<const uint8_t> bytes) {
            if (bytes.size() > 42 && bytes[42] == 2) throw std::runtime_error("detection failed");
            return TDPIGroups{0, true};
        });
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName("p2p");
        rule->SetEnabled(true);
        rule->SetDPIMask(0x1);
        rules.AddRule(std::move(rule));
    }
    std::vector<uint64_t> ids;
    for (uint8_t tag = 1; tag <= 4; ++tag) ids.push_back(Inject(UdpFrame(tag)));
    ASSERT_TRUE(Collect(3, 1));
    EXPECT_EQ(dropped_, std::vector<uint64_t>{ids[1]});
    std::vector<uint64_t> passed;
    for (const auto& f : stack_) passed.push_back(f.frame.packet_id);
    EXPECT_EQ(passed, (std::vector<uint64_t>{ids[0], ids[2], ids[3]}));
    EXPECT_EQ(memory_->Counters().held, 0u);
    EXPECT_EQ(memory_->Counters().stale_verdicts, 0u);
}

TEST_F(ShapingPathTest, DeletingTheRuleInTheDatabaseDropsItsQueueAndPassesTraffic) {
    const uint32_t id = AddRule("10000:10000");
    std::vector<uint64_t> queued;
    for (uint8_t tag = 1; tag <= 4; ++tag) queued.push_back(Inject(UdpFrame(tag, 1000)));
    ASSERT_TRUE(WaitFor([&] { return Queued() == 4; }));

    {
        TSQLiteLockGuard lock(core_->DB());
        core_->DB().ExecSQL("DELETE FROM RULE WHERE ID = " + std::to_string(id));
    }
    core_->ReloadConfiguration();
    {
        TLockableGuard guard(core_->Rules());
        EXPECT_EQ(core_->Rules().Count(), 0);
    }
    // The held packets of the queued frames are handed back, none forgotten.
    ASSERT_TRUE(Collect(0, 4));
    EXPECT_EQ(dropped_, queued);

    for (uint8_t tag = 5; tag <= 7; ++tag) Inject(UdpFrame(tag, 1000));
    ASSERT_TRUE(Collect(3, 4));
    EXPECT_EQ(memory_->Counters().held, 0u);
}

// A database change reloads the rules: the rule it did not touch keeps its
// stream with its queue and bucket, the moved one its place in the new order,
// and only the changed rule starts afresh, at its new rate, its queued frames
// dropped as a deleted rule's are. Every byte is booked once.
TEST_F(ShapingPathTest, ReloadKeepsTheStreamsOfRulesThatDidNotChange) {
    const uint32_t kept_id = AddRule("10000:10000", TRuleTracking::rtNone, 53);
    const uint32_t changed_id = AddRule("10000:10000", TRuleTracking::rtNone, 54);
    const uint32_t moved_id = AddRule("Unlimited", TRuleTracking::rtNone, 55);
    std::vector<uint64_t> changed_frames;
    for (uint8_t tag = 1; tag <= 2; ++tag) {
        Inject(Ip4Frame(17, 40000, 53, 1000, tag));
        changed_frames.push_back(Inject(Ip4Frame(17, 40000, 54, 1000, tag)));
    }
    Inject(Ip4Frame(17, 40000, 55, 300, 9));
    ASSERT_TRUE(WaitFor([&] { return Queued() == 4; }));
    ASSERT_TRUE(Collect(1, 0));
    for (int tick = 0; tick < 3; ++tick) core_->TokenTick();  // buckets part full

    struct TSeen {
        const TCoreRuleItem* rule;
        const TCoreRuleStreamItem* stream;
        int32_t tokens;
    };
    const auto seen = [&](uint32_t id) {
        TLockableGuard guard(core_->Rules());
        const TCoreRuleItem* rule = core_->Rules().ItemByID(id);
        const TCoreRuleStreamItem* stream = rule->Streams().Values().at(0);
        return TSeen{rule, stream, stream->RateState().tokens_in};
    };
    const TSeen kept = seen(kept_id);
    const TSeen moved = seen(moved_id);
    EXPECT_GT(kept.tokens, 0);

    {
        TSQLiteLockGuard lock(core_->DB());
        const std::string changed = std::to_string(changed_id);
        core_->DB().ExecSQL("UPDATE RULE SET RATE_IN = 20000, RATE_OUT = 20000 WHERE ID = " +
                            changed);
        core_->DB().ExecSQL("UPDATE RULE SET NAME = 'renamed' WHERE ID = " +
                            std::to_string(kept_id));
        core_->DB().ExecSQL("UPDATE RULE SET POS = CASE ID WHEN " + std::to_string(moved_id) +
                            " THEN 0 WHEN " + changed + " THEN 2 ELSE 1 END");
    }
    core_->ReloadConfiguration();
    {
        TCoreRuleList& rules = core_->Rules();
        TLockableGuard guard(rules);
        ASSERT_EQ(rules.Count(), 3);
        EXPECT_EQ(rules.Items(0)->ID(), moved_id);
        EXPECT_EQ(rules.Items(1)->ID(), kept_id);
        EXPECT_EQ(rules.Items(0), moved.rule);
        EXPECT_EQ(rules.Items(0)->Streams().Values().at(0), moved.stream);
        EXPECT_EQ(rules.Items(1), kept.rule);
        EXPECT_EQ(kept.rule->Name(), "renamed");
        EXPECT_EQ(kept.rule->Streams().Values().at(0), kept.stream);
        EXPECT_EQ(kept.stream->RateState().tokens_in, kept.tokens);
        EXPECT_EQ(kept.stream->RateState().recv_queue.Count(), 2u);
        const TCoreRuleItem* changed = rules.ItemByID(changed_id);
        for (const TCoreRuleStreamItem* s : changed->Streams().Values()) {
            EXPECT_EQ(s->RateValue().In(), 20000);
            EXPECT_EQ(s->RateState().recv_queue.Count(), 0u);
        }
    }
    // Only the changed rule's frames were dropped; the kept ones leave at
    // their rate.
    ASSERT_TRUE(Collect(1, 2));
    EXPECT_EQ(dropped_, changed_frames);
    EXPECT_EQ(memory_->Counters().held, 2u);
    for (int tick = 0; tick < 200 && stack_.size() < 3; ++tick) {
        core_->TokenTick();
        core_->DequeueRound();
        for (auto& f : memory_->TakeSentToStack()) stack_.push_back(f);
    }
    ASSERT_TRUE(Collect(3, 2));
    EXPECT_EQ(dropped_.size(), 2u);

    core_->FlushUsage();
    TSQLiteLockGuard lock(core_->DB());
    core_->DB().FetchTable("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE");
    EXPECT_EQ(core_->DB().GetResultSet(1), "2300");
}

}  // namespace
}  // namespace qb
