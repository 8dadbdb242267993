#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/Rule.h"
#include "common/Settings.h"
#include "core/policy/Shaping.h"

namespace qb {
namespace {

constexpr uint16_t kCommandPort = 8701;

TRateParams Limited(int32_t in, int32_t out) {
    TRateParams rate;
    rate.in = in;
    rate.out = out;
    return rate;
}

TRateParams Limited(int32_t rate) { return Limited(rate, rate); }

TShapingSettings Settings() {
    TShapingSettings settings;
    settings.max_queue_size = 1000;
    settings.command_port = kCommandPort;
    return settings;
}

// A frame with its decoded headers, built field by field.
struct TTestFrame {
    TDriverFrame frame;
    TFrameInfo info;

    static TTestFrame Make(uint32_t length, uint32_t direction = kFrameReceived,
                           uint8_t proto = kIPProtoUDP, uint16_t ether_type = kEtherTypeIPv4) {
        TTestFrame f;
        f.frame.length = length;
        f.frame.device_flags = direction;
        f.info.direction = direction;
        f.info.SetEtherTypeValue(ether_type);
        f.info.flags = TFrameInfo::kHasIP | TFrameInfo::kHasPorts;
        f.info.ip_proto = proto;
        f.info.src_ip_addr = TIPAddr::Parse("10.0.0.1");
        f.info.dst_ip_addr = TIPAddr::Parse("10.0.0.2");
        f.info.src_port_num = 40000;
        f.info.dst_port_num = 443;
        return f;
    }
    TTestFrame& Id(uint64_t id) {
        frame.packet_id = id;
        return *this;
    }
    TTestFrame& Ports(uint16_t src, uint16_t dst) {
        info.src_port_num = src;
        info.dst_port_num = dst;
        return *this;
    }
    TDecideInput Input(uint32_t now = 0, TCoreRuleConnTrackCache* connections = nullptr,
                       uint32_t dpi_groups = 0) const {
        TDecideInput input;
        input.frame = &frame;
        input.info = &info;
        input.rule_index = 3;
        input.rule_id = 77;
        input.now = now;
        input.last_live_usage_request = now - 1000;  // no console watching
        input.connections = connections;
        input.dpi_groups = dpi_groups;
        return input;
    }
};

TFrameVerdict Decide(const TRateParams& rate, const TShapingSettings& settings,
                     TStreamRateState& state, const TTestFrame& f) {
    return DecideFrame(rate, settings, state, f.Input()).verdict;
}

// ---------------------------------------------------------------------------
// Bucket arithmetic

struct TRefillCase {
    int32_t rate;
    uint32_t period_ms;
    int ticks;
    int32_t expected_tokens;
};

TEST(ShapingRefill, TokensAfterTicks) {
    const TRefillCase cases[] = {
        {100000, 10, 1, 1000},
        {100000, 10, 100, 100000},
        {100000, 10, 150, 100000},
        {500, 10, 1, 5},
        {500, 10, 302, 1510},
        {500, 10, 303, 1514},
        {500, 10, 1000, 1514},
        {1, 10, 99, 0},
        {1, 10, 100, 1},
        {1, 10, 6000, 60},
        {50, 10, 1, 0},
        {50, 10, 2, 1},
        {50, 10, 200, 100},
        {299, 10, 100, 299},
        {100, 15, 2, 3},
        {100, 15, 3, 4},
        {1000, 16, 1, 16},
    };
    for (const TRefillCase& c : cases) {
        int32_t tokens = 0;
        uint32_t remainder = 0;
        for (int i = 0; i < c.ticks; ++i) RefillBucket(tokens, remainder, c.rate, c.period_ms);
        EXPECT_EQ(tokens, c.expected_tokens)
            << "rate " << c.rate << " period " << c.period_ms << " ticks " << c.ticks;
        EXPECT_LT(remainder, 1000u);
    }
}

TEST(ShapingRefill, BucketAboveItsCapFallsToTheCap) {
    int32_t tokens = 90000;  // filled at an earlier, higher rate
    uint32_t remainder = 0;
    RefillBucket(tokens, remainder, 2000, 10);
    EXPECT_EQ(tokens, 2000);
}

TEST(ShapingRefill, TokenTickFillsOnlyLimitedStreamsAndCombinedOnlyOnCombinedRules) {
    TStreamRateState state;
    TRateParams rate = Limited(2000, 1000);
    for (int i = 0; i < 200; ++i) TokenTick(rate, state, 10);
    EXPECT_EQ(state.tokens_in, 2000);
    EXPECT_EQ(state.tokens_out, 1514);  // 1000 per second, but a full frame fits
    EXPECT_EQ(state.tokens_combined, 0);

    TStreamRateState combined;
    rate.combined = true;
    for (int i = 0; i < 100; ++i) TokenTick(rate, combined, 10);
    EXPECT_EQ(combined.tokens_combined, 1500);

    for (const int32_t special : {0, -1, -2}) {
        TStreamRateState idle;
        for (int i = 0; i < 100; ++i) TokenTick(Limited(special), idle, 10);
        EXPECT_EQ(idle.tokens_in + idle.tokens_out + idle.tokens_combined, 0) << special;
    }
}

TEST(ShapingRefill, TokenTickReportsEverySecond) {
    TStreamRateState state;
    std::vector<int> seconds;
    for (int i = 1; i <= 350; ++i) {
        if (TokenTick(Limited(0), state, 10)) seconds.push_back(i);
    }
    EXPECT_EQ(seconds, (std::vector<int>{100, 200, 300}));
    EXPECT_EQ(state.sample_clock, 500);
}

// A saturated source on one stream: every tick refills, releases what the
// queue may release, then offers frames while the queue is empty (so one frame
// always waits). Returns the bytes that got through.
uint64_t SaturatedBytes(const TRateParams& rate, uint32_t length, int ticks,
                        uint32_t dpi_groups = 0) {
    const TShapingSettings settings = Settings();
    TStreamRateState state;
    uint64_t bytes = 0;
    const TTestFrame f = TTestFrame::Make(length);
    for (int tick = 0; tick < ticks; ++tick) {
        TokenTick(rate, state, 10);
        DequeueRound(settings, static_cast<uint64_t>(tick), [&](const auto& visit) {
            visit(rate, state, [&](TQueuedFrame&& q) { bytes += q.frame.length; });
        });
        while (state.recv_queue.IsEmpty()) {
            const TDecision d =
                DecideFrame(rate, settings, state, f.Input(1000, nullptr, dpi_groups));
            if (d.verdict == TFrameVerdict::fvPass) bytes += length;
            if (d.verdict == TFrameVerdict::fvDrop) break;
        }
    }
    return bytes;
}

struct TThroughputCase {
    int32_t rate;
    uint32_t length;
    int ticks;
    uint64_t expected_bytes;
};

TEST(ShapingThroughput, SaturatedStreamGetsItsRate) {
    const TThroughputCase cases[] = {
        // 1000 tokens a tick: one 1000-byte frame a tick.
        {100000, 1000, 100, 100000},
        {100000, 1500, 300, 300000},  // two frames every three ticks
        // 5 tokens a tick up to 1514: a full frame every 303 ticks.
        {500, 1514, 1000, 3 * 1514},
        {500, 500, 1000, 5000},
        // Slow rates pass through the fractional remainder.
        {1, 60, 18000, 180},
        {50, 100, 1000, 500},
        {299, 299, 1000, 2990},
    };
    for (const TThroughputCase& c : cases) {
        EXPECT_EQ(SaturatedBytes(Limited(c.rate), c.length, c.ticks), c.expected_bytes)
            << "rate " << c.rate << " length " << c.length;
    }
}

TEST(ShapingThroughput, RateFactorScalesThroughput) {
    TRateParams rate = Limited(100000);
    rate.wide_throttle = {0x1, 50, 100000};
    EXPECT_EQ(SaturatedBytes(rate, 1000, 100, 0x1), 50000u);  // every frame costs 2000
    rate.wide_throttle.reduction = 200;
    EXPECT_EQ(SaturatedBytes(rate, 1000, 100, 0x1), 200000u);  // every frame costs 500
}

// A factor below 1514 / rate, or a frame longer than the bucket's cap, must
// not stall the stream: the frame goes when the bucket is full and the
// long-run rate stays rate x factor (here over 20 seconds, within a frame).
TEST(ShapingThroughput, FactorOrFrameBeyondTheCapStillGetsRateTimesFactor) {
    struct TCase {
        int32_t in;
        int32_t out;
        bool combined;
        uint32_t percent;
        uint32_t length;
    };
    const TCase cases[] = {
        {2500, 2500, false, 50, 1514},  // time penalty 50 % below 3,028 B/s
        {1000, 1000, false, 10, 1514},  {100000, 100000, false, 1, 1514},
        {3000, 1000, true, 50, 1514},    // combined bucket at 2,000 B/s
        {1000, 1000, false, 100, 1520},  // a tagged frame longer than the cap
        {1000, 1000, false, 200, 1520},
    };
    constexpr int kSeconds = 20;
    for (const TCase& c : cases) {
        TRateParams rate = Limited(c.in, c.out);
        rate.combined = c.combined;
        rate.wide_throttle = {0x1, c.percent, 1000000};
        const double bucket_rate = c.combined ? (c.in + c.out) / 2.0 : c.in;
        const double expected = bucket_rate * c.percent / 100.0 * kSeconds;
        const auto bytes = static_cast<double>(SaturatedBytes(rate, c.length, kSeconds * 100, 0x1));
        EXPECT_GE(bytes, expected - 2.0 * c.length) << c.in << " at " << c.percent << " %";
        EXPECT_LE(bytes, expected + c.length) << c.in << " at " << c.percent << " %";
    }
}

TEST(ShapingThroughput, FullBucketLetsABurstThrough) {
    const TRateParams rate = Limited(100000);
    const TShapingSettings settings = Settings();
    TStreamRateState state;
    for (int i = 0; i < 200; ++i) TokenTick(rate, state, 10);  // two seconds of silence
    const TTestFrame f = TTestFrame::Make(1000);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Decide(rate, settings, state, f), TFrameVerdict::fvPass) << i;
    }
    EXPECT_EQ(Decide(rate, settings, state, f), TFrameVerdict::fvQueue);
}

// ---------------------------------------------------------------------------
// The decision

TEST(ShapingDecide, UnlimitedPassesWithoutTokensAndBlockedDrops) {
    const TShapingSettings settings = Settings();
    TStreamRateState state;
    for (const uint32_t length : {60u, 1514u}) {
        const TDecision d =
            DecideFrame(Limited(0), settings, state, TTestFrame::Make(length).Input());
        EXPECT_EQ(d.verdict, TFrameVerdict::fvPass);
    }
    EXPECT_EQ(state.tokens_in, 0);

    const TDecision blocked =
        DecideFrame(Limited(-1), settings, state, TTestFrame::Make(60).Input());
    EXPECT_EQ(blocked.verdict, TFrameVerdict::fvDrop);
    EXPECT_EQ(blocked.reason, TDropReason::drBlocked);
    EXPECT_TRUE(state.recv_queue.IsEmpty());
}

TEST(ShapingDecide, CommandPortFramesAreNeverShaped) {
    const TShapingSettings settings = Settings();
    struct TCase {
        int32_t rate;
        uint16_t src, dst;
        TFrameVerdict expected;
    };
    const TCase cases[] = {
        {-1, kCommandPort, 50000, TFrameVerdict::fvPass},
        {-1, 50000, kCommandPort, TFrameVerdict::fvPass},
        {-1, 50000, 8702, TFrameVerdict::fvDrop},
        {1000, 50000, kCommandPort, TFrameVerdict::fvPass},  // no tokens at all
        {1000, 50000, 8702, TFrameVerdict::fvQueue},
    };
    for (const TCase& c : cases) {
        TStreamRateState state;
        TTestFrame f = TTestFrame::Make(1500, kFrameSent, kIPProtoTCP);
        f.Ports(c.src, c.dst);
        EXPECT_EQ(Decide(Limited(c.rate), settings, state, f), c.expected)
            << c.rate << " " << c.src << "->" << c.dst;
        EXPECT_EQ(state.tokens_out, 0);
    }
    // Only frames with ports are recognised.
    TStreamRateState state;
    TTestFrame no_ports = TTestFrame::Make(100);
    no_ports.Ports(kCommandPort, kCommandPort);
    no_ports.info.flags = TFrameInfo::kHasIP;
    EXPECT_EQ(Decide(Limited(-1), settings, state, no_ports), TFrameVerdict::fvDrop);
}

TEST(ShapingDecide, PassTakesTheCostFromTheDirectionsBucket) {
    const TShapingSettings settings = Settings();
    TStreamRateState state;
    state.tokens_in = 1000;
    state.tokens_out = 1000;
    const TRateParams rate = Limited(5000);
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(600, kFrameReceived)),
              TFrameVerdict::fvPass);
    EXPECT_EQ(state.tokens_in, 400);
    EXPECT_EQ(state.tokens_out, 1000);
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(600, kFrameReceived)),
              TFrameVerdict::fvQueue);
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(1000, kFrameSent)),
              TFrameVerdict::fvPass);
    EXPECT_EQ(state.tokens_out, 0);
    EXPECT_EQ(state.recv_queue.Count(), 1u);
    EXPECT_TRUE(state.send_queue.IsEmpty());
}

TEST(ShapingDecide, CombinedRuleSharesOneBucketForBothDirections) {
    const TShapingSettings settings = Settings();
    TRateParams rate = Limited(2000, 1000);
    rate.combined = true;
    TStreamRateState state;
    for (int i = 0; i < 100; ++i) TokenTick(rate, state, 10);
    ASSERT_EQ(state.tokens_combined, 1500);

    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(1000, kFrameReceived)),
              TFrameVerdict::fvPass);
    EXPECT_EQ(state.tokens_combined, 500);
    // The sent frame finds only what the received one left.
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(1000, kFrameSent)),
              TFrameVerdict::fvQueue);
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(500, kFrameReceived)),
              TFrameVerdict::fvPass);
    EXPECT_EQ(state.tokens_combined, 0);
    EXPECT_EQ(state.tokens_in, 2000);  // the per-direction buckets are not used
}

TEST(ShapingDecide, QueuedFrameBlocksLaterFramesOfItsDirection) {
    const TShapingSettings settings = Settings();
    const TRateParams rate = Limited(5000);
    TStreamRateState state;
    state.tokens_in = 1000;
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(1200)), TFrameVerdict::fvQueue);
    // Enough tokens for this one, but it must not overtake the queued frame.
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(100)), TFrameVerdict::fvQueue);
    EXPECT_EQ(state.tokens_in, 1000);
    EXPECT_EQ(state.recv_queue.Bytes(), 1300u);
}

TEST(ShapingDecide, DontQueueACKPassesShortTcpAcknowledgements) {
    struct TCase {
        bool setting;
        uint16_t ether_type;
        uint8_t proto;
        uint8_t tcp_flags;
        uint32_t length;
        TFrameVerdict expected;
    };
    const TCase cases[] = {
        {true, kEtherTypeIPv4, kIPProtoTCP, 0x10, 60, TFrameVerdict::fvPass},
        {true, kEtherTypeIPv4, kIPProtoTCP, 0x18, 54, TFrameVerdict::fvPass},
        {true, kEtherTypeIPv4, kIPProtoTCP, 0x10, 74, TFrameVerdict::fvPass},
        {true, kEtherTypeIPv4, kIPProtoTCP, 0x10, 53, TFrameVerdict::fvQueue},
        {true, kEtherTypeIPv4, kIPProtoTCP, 0x10, 75, TFrameVerdict::fvQueue},
        {true, kEtherTypeIPv4, kIPProtoTCP, 0x02, 60, TFrameVerdict::fvQueue},  // SYN
        {true, kEtherTypeIPv4, kIPProtoUDP, 0x10, 60, TFrameVerdict::fvQueue},
        {true, kEtherTypeIPv6, kIPProtoTCP, 0x10, 74, TFrameVerdict::fvPass},
        {true, kEtherTypeIPv6, kIPProtoTCP, 0x10, 94, TFrameVerdict::fvPass},
        {true, kEtherTypeIPv6, kIPProtoTCP, 0x10, 60, TFrameVerdict::fvQueue},
        {true, kEtherTypeIPv6, kIPProtoTCP, 0x10, 95, TFrameVerdict::fvQueue},
        {false, kEtherTypeIPv4, kIPProtoTCP, 0x10, 60, TFrameVerdict::fvQueue},
    };
    for (const TCase& c : cases) {
        TShapingSettings settings = Settings();
        settings.dont_queue_ack = c.setting;
        TStreamRateState state;  // saturated: no tokens
        TTestFrame f = TTestFrame::Make(c.length, kFrameSent, c.proto, c.ether_type);
        f.info.tcp_flags = c.tcp_flags;
        EXPECT_EQ(Decide(Limited(1000), settings, state, f), c.expected)
            << c.ether_type << " proto " << int{c.proto} << " flags " << int{c.tcp_flags}
            << " length " << c.length << " setting " << c.setting;
        EXPECT_EQ(state.tokens_out, 0);
    }
}

TEST(ShapingDecide, QueueTakesMaxQueueSizePlusOneFrames) {
    TShapingSettings settings = Settings();
    settings.max_queue_size = 100;
    const TRateParams rate = Limited(1000);
    TStreamRateState state;
    for (int i = 0; i < 101; ++i) {
        ASSERT_EQ(Decide(rate, settings, state, TTestFrame::Make(100)), TFrameVerdict::fvQueue)
            << i;
    }
    const TDecision d = DecideFrame(rate, settings, state, TTestFrame::Make(100).Input());
    EXPECT_EQ(d.verdict, TFrameVerdict::fvDrop);
    EXPECT_EQ(d.reason, TDropReason::drQueueFull);
    EXPECT_EQ(state.recv_queue.Count(), 101u);
    EXPECT_EQ(state.recv_queue.Bytes(), 10100u);
    // The other direction has its own queue.
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(100, kFrameSent)),
              TFrameVerdict::fvQueue);
}

// The streams together hold at most max_held_frames, so the core never fills
// the kernel's queue with packets of its own.
TEST(ShapingDecide, FramesHeldByEveryStreamTogetherAreBounded) {
    TShapingSettings settings = Settings();
    settings.max_held_frames = 1000;
    const TRateParams rate = Limited(1000);
    TStreamRateState state;
    TTestFrame f = TTestFrame::Make(100);
    TDecideInput input = f.Input();
    input.held_frames = 999;
    EXPECT_EQ(DecideFrame(rate, settings, state, input).verdict, TFrameVerdict::fvQueue);
    input.held_frames = 1000;
    const TDecision d = DecideFrame(rate, settings, state, input);
    EXPECT_EQ(d.verdict, TFrameVerdict::fvDrop);
    EXPECT_EQ(d.reason, TDropReason::drQueueFull);
    TStreamRateState covered;  // a frame that needs no queue still passes
    covered.tokens_in = 1000;
    EXPECT_EQ(DecideFrame(rate, settings, covered, input).verdict, TFrameVerdict::fvPass);
}

TEST(ShapingDecide, QueuedFrameKeepsItsForwardingContext) {
    const TShapingSettings settings = Settings();
    TStreamRateState state;
    TTestFrame f = TTestFrame::Make(300, kFrameSent);
    f.Id(42);
    f.frame.data[0] = 0xAB;
    TDecideInput input = f.Input();
    input.origin.handle = 9;
    input.origin.adapter_id = 0xDEADBEEF;
    input.origin.bridged = true;
    ASSERT_EQ(DecideFrame(Limited(1000), settings, state, input).verdict, TFrameVerdict::fvQueue);
    const TQueuedFrame& q = state.send_queue.Front();
    EXPECT_EQ(q.frame.packet_id, 42u);
    EXPECT_EQ(q.frame.length, 300u);
    EXPECT_EQ(q.frame.device_flags, kFrameSent);
    EXPECT_EQ(q.frame.data[0], 0xAB);
    EXPECT_EQ(q.origin.handle, 9u);
    EXPECT_EQ(q.origin.adapter_id, 0xDEADBEEFu);
    EXPECT_TRUE(q.origin.bridged);
    EXPECT_EQ(q.rule_index, 3);
    EXPECT_EQ(q.rule_id, 77u);
    EXPECT_DOUBLE_EQ(q.factor, 1.0);
}

TEST(ShapingDecide, LiveUsageFeedsTheConnectionTableOnlyWhileWatched) {
    TManualTickSource ticks(500);
    TCoreRuleConnTrackCache connections(ticks);
    const TShapingSettings settings = Settings();
    TStreamRateState state;
    const TTestFrame f = TTestFrame::Make(100);
    TDecideInput input = f.Input(500, &connections);
    DecideFrame(Limited(0), settings, state, input);
    EXPECT_EQ(connections.Count(), 0);
    input.last_live_usage_request = 450;
    DecideFrame(Limited(0), settings, state, input);
    ASSERT_EQ(connections.Count(), 1);
    EXPECT_EQ(connections.Item(ConnKey(f.info))->Bytes(), 100u);
}

// ---------------------------------------------------------------------------
// Flood padding

TEST(ShapingFlood, AccountedSize) {
    struct TCase {
        bool flood;
        int32_t threshold, padding;
        uint32_t length, expected;
    };
    const TCase cases[] = {
        {true, 100, 400, 64, 464},     {true, 100, 400, 100, 500}, {true, 100, 400, 101, 101},
        {true, 1514, 400, 1200, 1514}, {false, 100, 400, 64, 64},  {true, 0, 400, 64, 64},
        {true, 100, 0, 64, 64},        {true, 1515, 400, 64, 64},  {true, 100, 1515, 64, 64},
    };
    for (const TCase& c : cases) {
        TShapingSettings settings;
        settings.flood_threshold = c.threshold;
        settings.flood_padding = c.padding;
        EXPECT_EQ(AccountedSize(c.length, c.flood, settings), c.expected)
            << c.flood << " " << c.threshold << " " << c.padding << " " << c.length;
    }
}

TEST(ShapingFlood, ShortFramesCostTheirPaddedSize) {
    TShapingSettings settings = Settings();
    settings.flood_threshold = 100;
    settings.flood_padding = 400;
    TRateParams rate = Limited(1000);
    rate.flood_penalty = true;
    TStreamRateState state;
    state.tokens_in = 463;
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(64)), TFrameVerdict::fvQueue);

    // Released by the dequeue round at the same padded cost.
    std::vector<uint32_t> released;
    const auto release = [&](TQueuedFrame&& q) { released.push_back(q.frame.length); };
    state.tokens_in = 464 + 463;
    EXPECT_EQ(ServeStream(rate, settings, state, true, release), 1u);
    EXPECT_EQ(state.tokens_in, 463);
    EXPECT_EQ(released, (std::vector<uint32_t>{64}));  // usage counts the real length

    state.tokens_in = 464;
    EXPECT_EQ(Decide(rate, settings, state, TTestFrame::Make(64)), TFrameVerdict::fvPass);
    EXPECT_EQ(state.tokens_in, 0);
}

// ---------------------------------------------------------------------------
// Penalties

class ShapingPenalty : public ::testing::Test {
protected:
    // Opens connection 1 with `prior_bytes`, lets `age` seconds pass, adds
    // `other_connections` more, and returns the factor for a frame of
    // `length` on connection 1.
    double FactorFor(const TRateParams& rate, uint32_t age, uint64_t prior_bytes,
                     int other_connections, uint32_t length = 100) {
        TManualTickSource ticks(1000);
        TCoreRuleConnTrackCache table(ticks);
        ConnTrackAdd(table, 1, prior_bytes);
        ticks.Advance(age);
        for (int i = 0; i < other_connections; ++i) {
            ConnTrackAdd(table, 100 + static_cast<uint32_t>(i), 1);
        }
        return PenaltyFactor(rate, table, length, 1);
    }

    static TRatePenaltyParams Penalty(uint32_t threshold, uint32_t reduction) {
        return {true, threshold, reduction};
    }
};

TEST_F(ShapingPenalty, EachPenaltyAndTheirCombination) {
    struct TCase {
        const char* name;
        TRatePenaltyParams time, size, conn;
        uint32_t age;
        uint64_t prior_bytes;
        int others;
        double expected;
    };
    const TRatePenaltyParams off;
    const uint64_t ten_mb = 10485760;
    const TCase cases[] = {
        {"no penalty", off, off, off, 1000, ten_mb * 2, 50, 1.0},
        {"time, young", Penalty(60, 50), off, off, 60, 0, 0, 1.0},
        {"time, old", Penalty(60, 50), off, off, 61, 0, 0, 0.5},
        {"size, below", off, Penalty(10, 25), off, 0, ten_mb - 100, 0, 1.0},
        {"size, above", off, Penalty(10, 25), off, 0, ten_mb, 0, 0.25},
        {"conn, 20", off, off, Penalty(20, 50), 0, 0, 19, 1.0},
        {"conn, 21", off, off, Penalty(20, 50), 0, 0, 20, 0.5},
        {"boost wins", Penalty(60, 50), off, Penalty(20, 150), 61, 0, 20, 1.5},
        {"smallest throttle", Penalty(60, 50), Penalty(1, 25), off, 61, ten_mb, 0, 0.25},
        {"to zero", Penalty(0, 0), off, off, 1, 0, 0, 0.0},
    };
    for (const TCase& c : cases) {
        TRateParams rate = Limited(10000);
        rate.time_penalty = c.time;
        rate.size_penalty = c.size;
        rate.conn_penalty = c.conn;
        EXPECT_DOUBLE_EQ(FactorFor(rate, c.age, c.prior_bytes, c.others), c.expected) << c.name;
    }
}

TEST_F(ShapingPenalty, FactorScalesTheCostOfAFrame) {
    const TShapingSettings settings = Settings();
    TManualTickSource ticks(100);
    TCoreRuleConnTrackCache table(ticks);
    TRateParams rate = Limited(10000);
    rate.time_penalty = Penalty(60, 50);
    const TTestFrame f = TTestFrame::Make(1000);
    TStreamRateState state;
    state.tokens_in = 5000;

    // A young connection pays its size.
    TDecision d = DecideFrame(rate, settings, state, f.Input(100, &table));
    EXPECT_EQ(d.verdict, TFrameVerdict::fvPass);
    EXPECT_EQ(state.tokens_in, 4000);

    // After 61 seconds: half the rate, twice the cost.
    ticks.Advance(61);
    d = DecideFrame(rate, settings, state, f.Input(161, &table));
    EXPECT_EQ(d.verdict, TFrameVerdict::fvPass);
    EXPECT_DOUBLE_EQ(d.factor, 0.5);
    EXPECT_EQ(state.tokens_in, 2000);

    // A boost of 200 % halves the cost.
    rate.time_penalty = Penalty(60, 200);
    d = DecideFrame(rate, settings, state, f.Input(161, &table));
    EXPECT_DOUBLE_EQ(d.factor, 2.0);
    EXPECT_EQ(state.tokens_in, 1500);

    // 0 % drops.
    rate.time_penalty = Penalty(60, 0);
    d = DecideFrame(rate, settings, state, f.Input(161, &table));
    EXPECT_EQ(d.verdict, TFrameVerdict::fvDrop);
    EXPECT_EQ(d.reason, TDropReason::drPenalty);
    EXPECT_EQ(state.tokens_in, 1500);

    // Unlimited streams ignore penalties.
    d = DecideFrame(Limited(0), settings, state, f.Input(161, &table));
    EXPECT_EQ(d.verdict, TFrameVerdict::fvPass);
}

TEST_F(ShapingPenalty, QueuedFrameIsReleasedAtItsStoredFactor) {
    const TShapingSettings settings = Settings();
    TRateParams rate = Limited(10000);
    rate.wide_throttle = {0x4, 50, 60};
    TStreamRateState state;
    const TTestFrame f = TTestFrame::Make(1000);
    ASSERT_EQ(DecideFrame(rate, settings, state, f.Input(10, nullptr, 0x4)).verdict,
              TFrameVerdict::fvQueue);
    std::vector<uint64_t> released;
    const auto release = [&](TQueuedFrame&& q) { released.push_back(q.frame.packet_id); };
    state.tokens_in = 1999;
    EXPECT_EQ(ServeStream(rate, settings, state, true, release), 0u);
    state.tokens_in = 2000;
    EXPECT_EQ(ServeStream(rate, settings, state, true, release), 1u);
    EXPECT_EQ(state.tokens_in, 0);
}

// 2,500 B/s with a time penalty of 50 % after 60 s: a full frame of an old
// connection costs 3,028 tokens, more than the bucket ever holds. It and the
// frame of a new connection queued behind it still leave, at the full bucket.
TEST_F(ShapingPenalty, OldConnectionBelowTheFrameSizeDoesNotStallTheStream) {
    const TShapingSettings settings = Settings();
    TManualTickSource ticks(0);
    TCoreRuleConnTrackCache table(ticks);
    TRateParams rate = Limited(2500);
    rate.time_penalty = Penalty(60, 50);
    TStreamRateState state;
    TTestFrame old_conn = TTestFrame::Make(1514);
    old_conn.Id(1);
    ConnTrackAdd(table, ConnKey(old_conn.info), 100);
    ticks.Advance(61);
    TTestFrame new_conn = TTestFrame::Make(100);
    new_conn.Id(2).Ports(40001, 443);
    TDecision d = DecideFrame(rate, settings, state, old_conn.Input(61, &table));
    ASSERT_EQ(d.verdict, TFrameVerdict::fvQueue);
    EXPECT_DOUBLE_EQ(d.factor, 0.5);
    ASSERT_EQ(DecideFrame(rate, settings, state, new_conn.Input(61, &table)).verdict,
              TFrameVerdict::fvQueue);

    std::vector<uint64_t> released;
    std::vector<int> at_tick;
    for (int tick = 1; tick <= 6000 && released.size() < 2; ++tick) {
        TokenTick(rate, state, 10);
        ServeStream(rate, settings, state, true, [&](TQueuedFrame&& q) {
            released.push_back(q.frame.packet_id);
            at_tick.push_back(tick);
        });
    }
    EXPECT_EQ(released, (std::vector<uint64_t>{1, 2}));
    // The first leaves when the bucket is full (one second), charged in full:
    // 2,500 - 3,028 tokens; the second once the bucket holds 100 again.
    EXPECT_EQ(at_tick, (std::vector<int>{100, 126}));
}

TEST_F(ShapingPenalty, WideThrottleWindow) {
    TRateParams rate = Limited(10000);
    rate.wide_throttle = {0x4, 0, 60};
    TStreamRateState state;
    // Never hit: unchanged.
    EXPECT_DOUBLE_EQ(ApplyWideThrottle(rate, state, false, 0, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(ApplyWideThrottle(rate, state, true, 0, 1.0), 0.0);  // hit at second 0
    EXPECT_DOUBLE_EQ(ApplyWideThrottle(rate, state, false, 59, 1.0), 0.0);
    EXPECT_DOUBLE_EQ(ApplyWideThrottle(rate, state, false, 60, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(ApplyWideThrottle(rate, state, true, 100, 1.0), 0.0);  // restarts
    EXPECT_DOUBLE_EQ(ApplyWideThrottle(rate, state, false, 159, 1.0), 0.0);

    // Throttle and boosts combine with the penalties' factor.
    rate.wide_throttle = {0x4, 50, 60};
    EXPECT_DOUBLE_EQ(ApplyWideThrottle(rate, state, true, 200, 0.25), 0.25);
    EXPECT_DOUBLE_EQ(ApplyWideThrottle(rate, state, true, 200, 1.5), 1.5);
    rate.wide_throttle.reduction = 300;
    EXPECT_DOUBLE_EQ(ApplyWideThrottle(rate, state, true, 200, 0.5), 3.0);

    // Through the decision: every frame with ports of the stream, whatever its
    // protocol, is dropped inside the window.
    rate.wide_throttle = {0x4, 0, 60};
    TStreamRateState s2;
    s2.tokens_in = 1514;
    const TShapingSettings settings = Settings();
    const TTestFrame f = TTestFrame::Make(100);
    EXPECT_EQ(DecideFrame(rate, settings, s2, f.Input(500, nullptr, 0x1)).verdict,
              TFrameVerdict::fvPass);
    EXPECT_EQ(DecideFrame(rate, settings, s2, f.Input(501, nullptr, 0x4)).verdict,
              TFrameVerdict::fvDrop);
    EXPECT_EQ(DecideFrame(rate, settings, s2, f.Input(560, nullptr, 0x1)).verdict,
              TFrameVerdict::fvDrop);
    TTestFrame no_ports = TTestFrame::Make(100);  // e.g. ICMP: penalties do not apply
    no_ports.info.flags = TFrameInfo::kHasIP;
    EXPECT_EQ(DecideFrame(rate, settings, s2, no_ports.Input(560)).verdict, TFrameVerdict::fvPass);
    EXPECT_EQ(DecideFrame(rate, settings, s2, f.Input(561, nullptr, 0x1)).verdict,
              TFrameVerdict::fvPass);
}

// ---------------------------------------------------------------------------
// Dequeue rounds

struct TNamedStream {
    std::string name;
    TRateParams rate;
    TStreamRateState state;
};

// Queues `count` frames of `length` on the stream (ids 1, 2, ...) in `direction`.
void Fill(TNamedStream& s, int count, uint32_t length, uint32_t direction = kFrameReceived,
          uint64_t first_id = 1) {
    const TShapingSettings settings = Settings();
    const int32_t saved_in = s.state.tokens_in;
    const int32_t saved_out = s.state.tokens_out;
    const int32_t saved_combined = s.state.tokens_combined;
    s.state.tokens_in = s.state.tokens_out = s.state.tokens_combined = 0;
    const TRateParams limited = Limited(1000);
    for (int i = 0; i < count; ++i) {
        TTestFrame f = TTestFrame::Make(length, direction);
        f.Id(first_id + static_cast<uint64_t>(i));
        ASSERT_EQ(Decide(limited, settings, s.state, f), TFrameVerdict::fvQueue);
    }
    s.state.tokens_in = saved_in;
    s.state.tokens_out = saved_out;
    s.state.tokens_combined = saved_combined;
}

std::vector<std::string> Round(std::vector<TNamedStream>& streams, uint64_t wake_up) {
    std::vector<std::string> journal;
    DequeueRound(Settings(), wake_up, [&](const auto& visit) {
        for (TNamedStream& s : streams) {
            visit(s.rate, s.state, [&](TQueuedFrame&& q) {
                journal.push_back(s.name + (q.frame.device_flags == kFrameReceived ? "r" : "s") +
                                  std::to_string(q.frame.packet_id));
            });
        }
    });
    return journal;
}

TEST(ShapingDequeue, PassesAreFairAcrossStreamsAndInOrderWithinOne) {
    std::vector<TNamedStream> streams(3);
    const char* names[] = {"a", "b", "c"};
    for (size_t i = 0; i < streams.size(); ++i) {
        streams[i].name = names[i];
        streams[i].rate = Limited(100000);
        streams[i].state.tokens_in = 100000;
    }
    Fill(streams[0], 3, 1000);
    Fill(streams[1], 1, 1000);
    Fill(streams[2], 2, 1000);
    EXPECT_EQ(Round(streams, 1),
              (std::vector<std::string>{"ar1", "br1", "cr1", "ar2", "cr2", "ar3"}));
    for (const TNamedStream& s : streams) {
        EXPECT_TRUE(s.state.recv_queue.IsEmpty());
        EXPECT_EQ(s.state.recv_queue.Bytes(), 0u);
    }
    EXPECT_EQ(streams[0].state.tokens_in, 97000);
}

TEST(ShapingDequeue, SmallFramesShareOnePassBudget) {
    std::vector<TNamedStream> streams(2);
    streams[0].name = "a";
    streams[1].name = "b";
    for (TNamedStream& s : streams) {
        s.rate = Limited(100000);
        s.state.tokens_in = 100000;
    }
    Fill(streams[0], 4, 500);  // three fit into 1514 per pass
    Fill(streams[1], 1, 1514);
    EXPECT_EQ(Round(streams, 1), (std::vector<std::string>{"ar1", "ar2", "ar3", "br1", "ar4"}));
}

// The drivers deliver frames of up to 1,528 bytes; one longer than the pass
// budget leaves at the head of a fresh pass and ends that pass.
TEST(ShapingDequeue, FrameLongerThanTheBudgetLeavesAtTheHeadOfAPass) {
    std::vector<TNamedStream> streams(2);
    streams[0].name = "a";
    streams[1].name = "b";
    for (TNamedStream& s : streams) {
        s.rate = Limited(100000);
        s.state.tokens_in = 100000;
    }
    Fill(streams[0], 1, 1528);
    Fill(streams[0], 2, 100, kFrameReceived, 2);
    Fill(streams[1], 2, 1520);
    EXPECT_EQ(Round(streams, 1), (std::vector<std::string>{"ar1", "br1", "ar2", "ar3", "br2"}));
    EXPECT_EQ(streams[0].state.tokens_in, 100000 - 1528 - 200);
}

TEST(ShapingDequeue, DirectionOrderAlternatesWithTheWakeUp) {
    std::vector<TNamedStream> streams(1);
    streams[0].name = "a";
    streams[0].rate = Limited(100000);
    streams[0].state.tokens_in = streams[0].state.tokens_out = 100000;
    Fill(streams[0], 2, 1000, kFrameReceived, 1);
    Fill(streams[0], 2, 1000, kFrameSent, 11);
    EXPECT_EQ(Round(streams, 1), (std::vector<std::string>{"ar1", "as11", "ar2", "as12"}));
    Fill(streams[0], 1, 1000, kFrameReceived, 3);
    Fill(streams[0], 1, 1000, kFrameSent, 13);
    EXPECT_EQ(Round(streams, 2), (std::vector<std::string>{"as13", "ar3"}));
}

TEST(ShapingDequeue, ReleasesOnlyWhatTheBucketCovers) {
    std::vector<TNamedStream> streams(3);
    streams[0].name = "limited";
    streams[0].rate = Limited(100000);
    streams[0].state.tokens_in = 2500;  // two frames
    streams[1].name = "empty";
    streams[1].rate = Limited(100000);
    streams[2].name = "unlimited";  // queued before the rate was lifted
    streams[2].rate = Limited(0);
    for (TNamedStream& s : streams) Fill(s, 3, 1000);

    const std::vector<std::string> journal = Round(streams, 1);
    EXPECT_EQ(journal, (std::vector<std::string>{"limitedr1", "unlimitedr1", "limitedr2",
                                                 "unlimitedr2", "unlimitedr3"}));
    EXPECT_EQ(streams[0].state.tokens_in, 500);
    EXPECT_EQ(streams[0].state.recv_queue.Count(), 1u);
    EXPECT_EQ(streams[1].state.recv_queue.Count(), 3u);
    EXPECT_EQ(streams[2].state.tokens_in, 0);
    // Nothing more to release: the next round is empty.
    EXPECT_TRUE(Round(streams, 2).empty());
}

TEST(ShapingDequeue, CombinedStreamDrawsBothQueuesFromOneBucket) {
    std::vector<TNamedStream> streams(1);
    streams[0].name = "a";
    streams[0].rate = Limited(2000, 1000);
    streams[0].rate.combined = true;
    streams[0].state.tokens_combined = 2000;
    streams[0].state.tokens_in = streams[0].state.tokens_out = 100000;
    Fill(streams[0], 2, 1000, kFrameReceived, 1);
    Fill(streams[0], 2, 1000, kFrameSent, 11);
    EXPECT_EQ(Round(streams, 2), (std::vector<std::string>{"as11", "ar1"}));
    EXPECT_EQ(streams[0].state.tokens_combined, 0);
}

// ---------------------------------------------------------------------------
// Fair queueing inside one stream

TShapingSettings FairSettings(const uint64_t& now_us) {
    TShapingSettings settings = Settings();
    settings.fair_queueing = true;
    settings.clock = [&now_us] { return now_us; };
    return settings;
}

// Queues `n` frames of `length` bytes on connection `port`, packet IDs
// port * 100 + 1, + 2, ...; true when every one was queued.
bool QueueFrames(const TRateParams& rate, const TShapingSettings& settings, TStreamRateState& state,
                 uint16_t port, int n, uint32_t length = 1514) {
    bool queued = true;
    for (int i = 1; i <= n; ++i) {
        TTestFrame f = TTestFrame::Make(length);
        f.Id(static_cast<uint64_t>(port) * 100 + static_cast<uint64_t>(i)).Ports(port, 443);
        queued = Decide(rate, settings, state, f) == TFrameVerdict::fvQueue && queued;
    }
    return queued;
}

// Connection 1 queues four full frames, then connection 2 two, on a stream a
// tick in debt (nothing passes at once); one frame leaves per tick.
TEST(ShapingFairQueue, OffKeepsArrivalOrderOnTakesConnectionsInTurn) {
    const TRateParams rate = Limited(151400);
    for (const bool fair : {false, true}) {
        SCOPED_TRACE(fair);
        uint64_t now = 0;
        TShapingSettings settings = FairSettings(now);
        settings.fair_queueing = fair;
        TStreamRateState state;
        state.tokens_in = -1514;
        ASSERT_TRUE(QueueFrames(rate, settings, state, 1, 4));
        ASSERT_TRUE(QueueFrames(rate, settings, state, 2, 2));
        EXPECT_EQ(state.recv_queue.Count(), 6u);
        EXPECT_EQ(state.recv_queue.Bytes(), 6u * 1514);
        std::vector<uint64_t> order;
        for (int tick = 0; tick < 100 && !state.recv_queue.IsEmpty(); ++tick) {
            TokenTick(rate, state, 10);
            now += 10'000;
            ServeStream(rate, settings, state, true,
                        [&](TQueuedFrame&& q) { order.push_back(q.frame.packet_id); });
        }
        const std::vector<uint64_t> expected =
            fair ? std::vector<uint64_t>{101, 201, 102, 202, 103, 104}
                 : std::vector<uint64_t>{101, 102, 103, 104, 201, 202};
        EXPECT_EQ(order, expected);
        EXPECT_EQ(state.recv_queue.Bytes(), 0u);
    }
}

// DRR with small frames: a connection sends about one full frame per turn,
// and one that arrives while others wait goes ahead of those that had their
// first turn.
TEST(ShapingFairQueue, NewConnectionGoesBeforeTheOldOnes) {
    uint64_t now = 0;
    const TShapingSettings settings = FairSettings(now);
    const TRateParams rate = Limited(100000);
    TStreamRateState state;
    state.tokens_in = -1514;
    ASSERT_TRUE(QueueFrames(rate, settings, state, 1, 4, 700));  // two fit a pass
    ASSERT_TRUE(QueueFrames(rate, settings, state, 2, 4, 700));
    std::vector<uint64_t> order;
    const TReleaseFrame release = [&](TQueuedFrame&& q) { order.push_back(q.frame.packet_id); };
    state.tokens_in = 2800;  // four frames
    ServeStream(rate, settings, state, true, release);
    ServeStream(rate, settings, state, true, release);
    EXPECT_EQ(order, (std::vector<uint64_t>{101, 102, 103, 201}));
    // Connection 3 arrives while both wait in debt: it is queued, not passed,
    // and goes after the rest of 2's first turn but before 1's and 2's next.
    state.tokens_in = -1514;
    ASSERT_TRUE(QueueFrames(rate, settings, state, 3, 1, 700));
    state.tokens_in = 3500;
    order.clear();
    for (int pass = 0; pass < 3; ++pass) ServeStream(rate, settings, state, true, release);
    EXPECT_EQ(order, (std::vector<uint64_t>{202, 203, 301, 104, 204}));
    EXPECT_TRUE(state.recv_queue.IsEmpty());
    EXPECT_FALSE(state.recv_queue.FlowListed(3));
}

// A sparse connection on a busy stream passes at once while the bucket stays
// within one tick (at least one full frame) of debt; the debt is paid from
// the next ticks.
TEST(ShapingFairQueue, SparseConnectionPassesWithinOneTickOfDebt) {
    uint64_t now = 0;
    TShapingSettings settings = FairSettings(now);
    const TRateParams rate = Limited(100000);  // 1,000 bytes a tick: one full frame of debt
    TStreamRateState state;
    state.tokens_in = -1514;
    ASSERT_TRUE(QueueFrames(rate, settings, state, 1, 3));
    state.tokens_in = 0;
    TTestFrame ping = TTestFrame::Make(98, kFrameReceived, kIPProtoICMP);
    ping.Ports(0, 0);
    EXPECT_EQ(Decide(rate, settings, state, ping), TFrameVerdict::fvPass);
    EXPECT_EQ(state.tokens_in, -98);
    state.tokens_in = -1450;
    EXPECT_EQ(Decide(rate, settings, state, ping), TFrameVerdict::fvQueue);
    // Its connection now waits: the next frame queues behind it even with room.
    state.tokens_in = 0;
    EXPECT_EQ(Decide(rate, settings, state, ping), TFrameVerdict::fvQueue);
    // A full queue still takes a sparse connection's frame, not another one.
    settings.max_queue_size = 2;
    state.tokens_in = -20000;
    TTestFrame other = TTestFrame::Make(98);
    other.Ports(5000, 53);
    EXPECT_EQ(Decide(rate, settings, state, other), TFrameVerdict::fvQueue);
    TTestFrame bulk = TTestFrame::Make(1514);
    bulk.Ports(1, 443);
    EXPECT_EQ(DecideFrame(rate, settings, state, bulk.Input()).reason, TDropReason::drQueueFull);
    // Without fair queueing nothing passes a queue.
    TStreamRateState plain;
    settings = Settings();
    ASSERT_TRUE(QueueFrames(rate, settings, plain, 1, 1));
    EXPECT_EQ(Decide(rate, settings, plain, ping), TFrameVerdict::fvQueue);
}

// Only a connection that sent at most one quantum in this token period and
// the one before is sparse: a busy one whose queue ran dry for a moment
// waits its turn like the others, so it cannot use up the debt a ping may
// pass on.
TEST(ShapingFairQueue, BusyConnectionWhoseQueueRanDryIsNotSparse) {
    uint64_t now = 0;
    const TShapingSettings settings = FairSettings(now);
    const TRateParams rate = Limited(200000);  // 2,000 bytes of debt for a sparse one
    TStreamRateState state;
    const TReleaseFrame release = [](TQueuedFrame&&) {};
    auto drain = [&] {
        state.tokens_in = 10 * 1514;
        for (int pass = 0; pass < 10; ++pass) ServeStream(rate, settings, state, true, release);
        ASSERT_TRUE(state.recv_queue.IsEmpty());
        state.tokens_in = -1;  // just in debt: nothing passes but a sparse frame
    };
    state.tokens_in = -1514;
    ASSERT_TRUE(QueueFrames(rate, settings, state, 1, 2));
    drain();
    TTestFrame bulk = TTestFrame::Make(1514);
    bulk.Ports(1, 443);
    TTestFrame ping = TTestFrame::Make(98, kFrameReceived, kIPProtoICMP);
    ping.Ports(0, 0);
    now += 5'000;
    EXPECT_EQ(Decide(rate, settings, state, bulk), TFrameVerdict::fvQueue);
    EXPECT_EQ(Decide(rate, settings, state, ping), TFrameVerdict::fvPass);
    // Still busy in the next period: it sent in the one before.
    drain();
    now += 10'000;
    EXPECT_EQ(Decide(rate, settings, state, bulk), TFrameVerdict::fvQueue);
    // Two quiet periods later its next frame is sparse again.
    drain();
    now += 25'000;
    EXPECT_EQ(Decide(rate, settings, state, bulk), TFrameVerdict::fvPass);
}

// One connection's frames all queue at 0 and leave one per 10 ms: once its
// oldest frame waited longer than the target for a whole interval, heads are
// dropped at a rising pace; a connection that stays under the target loses
// nothing; without a drop sink or fair queueing nothing is dropped.
TEST(ShapingFairQueue, DelayTargetDropsHeadsOfTheLateConnectionOnly) {
    struct TCase {
        bool fair;
        bool sink;
        bool drops;
    };
    for (const TCase c :
         {TCase{true, true, true}, TCase{true, false, false}, TCase{false, true, false}}) {
        SCOPED_TRACE(testing::Message() << "fair " << c.fair << " sink " << c.sink);
        uint64_t now = 0;
        TShapingSettings settings = FairSettings(now);
        settings.fair_queueing = c.fair;
        const TRateParams rate = Limited(151400);
        TStreamRateState state;
        state.tokens_in = -1514;
        ASSERT_TRUE(QueueFrames(rate, settings, state, 1, 60));
        std::vector<uint64_t> released;
        std::vector<std::pair<uint64_t, uint64_t>> dropped;  // frame, at ms
        const TReleaseFrame release = [&](TQueuedFrame&& q) {
            released.push_back(q.frame.packet_id);
        };
        const TReleaseFrame drop = [&](TQueuedFrame&& q) {
            dropped.emplace_back(q.frame.packet_id, now / 1000);
        };
        for (int tick = 0; tick < 200 && !state.recv_queue.IsEmpty(); ++tick) {
            // Connection 2 queues a frame now and then, which leaves within a
            // tick: its delay stays short.
            if (tick % 4 == 0) {
                TTestFrame f = TTestFrame::Make(1514);
                f.Id(200 + static_cast<uint64_t>(tick)).Ports(2, 443);
                const int32_t tokens = state.tokens_in;
                state.tokens_in = -10000;  // too deep in debt to pass at once
                ASSERT_EQ(Decide(rate, settings, state, f), TFrameVerdict::fvQueue);
                state.tokens_in = tokens + 1514;
            }
            TokenTick(rate, state, 10);
            now += 10'000;
            ServeStream(rate, settings, state, true, release, c.sink ? drop : TReleaseFrame{});
        }
        EXPECT_TRUE(state.recv_queue.IsEmpty());
        size_t of_first = 0;
        for (const uint64_t id : released) of_first += id < 200 ? 1 : 0;
        EXPECT_EQ(of_first + dropped.size(), 60u);
        for (const auto& [id, at] : dropped) EXPECT_LT(id, 200u) << "a punctual frame dropped";
        if (!c.drops) {
            EXPECT_TRUE(dropped.empty());
            continue;
        }
        // The first drop one interval after the delay passed the target (at
        // the first tick, 10 ms), at the head; the pace then quickens.
        ASSERT_GE(dropped.size(), 4u);
        EXPECT_EQ(dropped[0].second, 110u);
        EXPECT_GT(dropped[1].second - dropped[0].second,
                  dropped.back().second - dropped[dropped.size() - 2].second);
        for (size_t i = 1; i < dropped.size(); ++i)
            EXPECT_GT(dropped[i].first, dropped[i - 1].first);
    }
}

// ---------------------------------------------------------------------------
// Queue container

TEST(ShapingQueue, FifoOrderAndByteTotalAcrossCompaction) {
    TFrameQueue queue;
    uint64_t next_in = 1;
    uint64_t next_out = 1;
    uint64_t bytes = 0;
    const auto push = [&] {
        auto item = std::make_unique<TQueuedFrame>();
        item->frame.packet_id = next_in;
        item->frame.length = static_cast<uint32_t>(next_in % 1500);
        bytes += item->frame.length;
        ++next_in;
        queue.Push(std::move(item));
    };
    // Grow and shrink in waves so the taken slots get reclaimed several times.
    for (int wave = 0; wave < 20; ++wave) {
        for (int i = 0; i < 50; ++i) push();
        for (int i = 0; i < 40; ++i) {
            std::unique_ptr<TQueuedFrame> item = queue.Pop();
            ASSERT_EQ(item->frame.packet_id, next_out++);
            bytes -= item->frame.length;
        }
        ASSERT_EQ(queue.Bytes(), bytes);
        ASSERT_EQ(queue.Count(), next_in - next_out);
    }
    std::vector<uint64_t> drained;
    TStreamRateState state;
    state.recv_queue = std::move(queue);
    state.DrainQueues([&](TQueuedFrame&& q) { drained.push_back(q.frame.packet_id); });
    ASSERT_EQ(drained.size(), next_in - next_out);
    for (uint64_t id : drained) EXPECT_EQ(id, next_out++);
    EXPECT_TRUE(state.recv_queue.IsEmpty());
    EXPECT_EQ(state.recv_queue.Bytes(), 0u);
}

// ---------------------------------------------------------------------------
// Parameters from the shared objects

TEST(ShapingParams, FromRuleAndSettings) {
    TCommonRuleItem rule;
    rule.SetCombined(true);
    rule.SetFloodPenalty(true);
    rule.TimePenalty().SetEnabled(true);
    rule.TimePenalty().SetThreshold(60);
    rule.TimePenalty().SetReduction(50);
    rule.ConnPenalty().SetReduction(150);
    rule.WideThrottle().SetDPIMask(0x8);
    rule.WideThrottle().SetReduction(25);
    rule.WideThrottle().SetDuration(30);
    const TRateParams rate = MakeRateParams(rule, TIOValuePair(4000, 2000));
    EXPECT_EQ(rate.in, 4000);
    EXPECT_EQ(rate.out, 2000);
    EXPECT_TRUE(rate.combined);
    EXPECT_TRUE(rate.flood_penalty);
    EXPECT_TRUE(rate.PenaltiesEnabled());
    EXPECT_EQ(rate.time_penalty.threshold, 60u);
    EXPECT_EQ(rate.time_penalty.reduction, 50u);
    EXPECT_FALSE(rate.conn_penalty.enabled);
    EXPECT_EQ(rate.conn_penalty.reduction, 150u);
    EXPECT_EQ(rate.wide_throttle.dpi_mask, 0x8u);
    EXPECT_EQ(rate.wide_throttle.reduction, 25u);
    EXPECT_EQ(rate.wide_throttle.duration, 30u);

    TCommonSettings settings;
    settings.SetMaxQueueSize(123);
    settings.SetDontQueueACK(true);
    settings.SetFloodThreshold(90);
    settings.SetFloodPadding(300);
    const TShapingSettings shaping = MakeShapingSettings(settings, 8701);
    EXPECT_EQ(shaping.max_queue_size, 123);
    EXPECT_EQ(shaping.max_held_frames, kMaxHeldFrames);
    EXPECT_TRUE(shaping.dont_queue_ack);
    EXPECT_EQ(shaping.flood_threshold, 90);
    EXPECT_EQ(shaping.flood_padding, 300);
    EXPECT_EQ(shaping.command_port, 8701);
}

// ---------------------------------------------------------------------------
// Token timer

TEST(ShapingTimer, PeriodIsTenMillisecondsOrMore) {
    TEvent event;
    EXPECT_EQ(THighPerfTimer({}, event).Period(), 10u);
    EXPECT_EQ(THighPerfTimer({}, event, {}, 5).Period(), 10u);
    EXPECT_EQ(THighPerfTimer({}, event, {}, 25).Period(), 25u);
}

TEST(ShapingTimer, BoundedRunTicksThenSignals) {
    TEvent event;
    int calls = 0;
    int signalled_before = 0;  // calls that found the previous tick's signal
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last;
    THighPerfTimer timer(
        [&] {
            ++calls;
            if (event.TryConsume()) ++signalled_before;
            last = std::chrono::steady_clock::now();
        },
        event, {}, 0, 5);
    timer.Start();
    ASSERT_EQ(timer.Finished().Wait(std::chrono::seconds(10)), TWaitResult::wrSignaled);
    timer.Stop();
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(timer.Ticks(), 5u);
    EXPECT_EQ(signalled_before, 4);  // the event is set after each call
    EXPECT_TRUE(event.IsSet());
    // An absolute schedule: the fifth tick comes no earlier than 50 ms after start.
    EXPECT_GE(last - start, std::chrono::milliseconds(50));
}

TEST(ShapingTimer, StopEndsTheTicksAndErrorsReachTheSink) {
    TEvent event;
    std::mutex mutex;
    std::vector<std::string> errors;
    THighPerfTimer timer([] { throw std::runtime_error("bucket overflow"); }, event,
                         [&](const std::string& who, const std::string& message) {
                             std::lock_guard<std::mutex> guard(mutex);
                             errors.push_back(who + ": " + message);
                         });
    timer.Start();
    ASSERT_EQ(timer.Finished().Wait(std::chrono::seconds(10)), TWaitResult::wrSignaled);
    timer.Stop();
    EXPECT_EQ(errors, (std::vector<std::string>{"THighPerfTimer: bucket overflow"}));
    EXPECT_FALSE(event.IsSet());

    // An unbounded timer stops on request; no call after Stop returns.
    std::atomic<int> calls{0};
    THighPerfTimer running([&] { ++calls; }, event);
    running.Start();
    ASSERT_EQ(event.Wait(std::chrono::seconds(10)), TWaitResult::wrSignaled);
    running.Stop();
    const int after_stop = calls.load();
    EXPECT_GE(after_stop, 1);
    EXPECT_EQ(running.Finished().Wait(std::chrono::milliseconds(0)), TWaitResult::wrSignaled);
    EXPECT_EQ(calls.load(), after_stop);
}

}  // namespace
}  // namespace qb
