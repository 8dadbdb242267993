// Cost of the rate-limiting arithmetic: one token tick over many streams (it
// runs every 10 ms under the rule list lock, so it must stay well below a
// millisecond at 100,000 streams) and one decision per frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/base/Types.h"
#include "core/engine/Frame.h"
#include "core/policy/Shaping.h"

namespace qb {
namespace {

constexpr size_t kStreamsPerRule = 100;

void BM_TokenTick(benchmark::State& bench) {
    const auto streams = static_cast<size_t>(bench.range(0));
    std::vector<TRateParams> rules(streams / kStreamsPerRule + 1);
    for (size_t i = 0; i < rules.size(); ++i) {
        rules[i].in = static_cast<int32_t>(300 + i * 997 % 200000);
        rules[i].out = rules[i].in / 2 + 1;
        rules[i].combined = i % 3 == 0;
    }
    std::vector<TStreamRateState> states(streams);
    // busy = 1: every bucket is emptied before each tick, so every stream
    // refills (the worst case); busy = 0: buckets fill up and stay full.
    const bool busy = bench.range(1) != 0;
    for (auto _ : bench) {
        if (busy) {
            bench.PauseTiming();
            for (TStreamRateState& state : states) {
                state.tokens_in = state.tokens_out = state.tokens_combined = 0;
            }
            bench.ResumeTiming();
        }
        size_t seconds = 0;
        for (size_t i = 0; i < streams; ++i) {
            seconds += TokenTick(rules[i / kStreamsPerRule], states[i], kTokenPeriodMs) ? 1 : 0;
        }
        benchmark::DoNotOptimize(seconds);
        benchmark::ClobberMemory();
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<int64_t>(streams));
}
BENCHMARK(BM_TokenTick)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"streams", "busy"})
    ->Unit(benchmark::kMicrosecond);

struct TBenchFrame {
    TDriverFrame frame;
    TFrameInfo info;

    explicit TBenchFrame(uint32_t length) {
        frame.length = length;
        frame.device_flags = kFrameReceived;
        info.direction = kFrameReceived;
        info.SetEtherTypeValue(kEtherTypeIPv4);
        info.flags = TFrameInfo::kHasIP | TFrameInfo::kHasPorts;
        info.ip_proto = kIPProtoTCP;
        info.tcp_flags = 0x18;
        info.src_port_num = 40000;
        info.dst_port_num = 443;
    }
    TDecideInput Input(TCoreRuleConnTrackCache* connections = nullptr) const {
        TDecideInput input;
        input.frame = &frame;
        input.info = &info;
        input.connections = connections;
        input.now = 1000;
        return input;
    }
};

TShapingSettings BenchSettings() {
    TShapingSettings settings;
    settings.max_queue_size = 100;
    settings.dont_queue_ack = true;
    settings.command_port = 8701;
    return settings;
}

// A limited stream with tokens to spare: the common pass.
void BM_DecideFramePass(benchmark::State& bench) {
    TRateParams rate;
    rate.in = rate.out = 100000000;
    const TShapingSettings settings = BenchSettings();
    TStreamRateState state;
    const TBenchFrame f(1000);
    const TDecideInput input = f.Input();
    for (auto _ : bench) {
        state.tokens_in = 1 << 30;
        benchmark::DoNotOptimize(DecideFrame(rate, settings, state, input));
    }
}
BENCHMARK(BM_DecideFramePass);

// The same with the time, size and connection penalties and the wide throttle.
void BM_DecideFramePenalties(benchmark::State& bench) {
    TRateParams rate;
    rate.in = rate.out = 100000000;
    rate.time_penalty = {true, 60, 50};
    rate.size_penalty = {true, 10, 25};
    rate.conn_penalty = {true, 20, 50};
    rate.wide_throttle = {0x4, 50, 60};
    const TShapingSettings settings = BenchSettings();
    TManualTickSource ticks(1000);
    TCoreRuleConnTrackCache connections(ticks);
    TStreamRateState state;
    const TBenchFrame f(1000);
    const TDecideInput input = f.Input(&connections);
    for (auto _ : bench) {
        state.tokens_in = 1 << 30;
        benchmark::DoNotOptimize(DecideFrame(rate, settings, state, input));
    }
}
BENCHMARK(BM_DecideFramePenalties);

// A saturated stream whose queue is full: the decision drops without allocating.
void BM_DecideFrameQueueFull(benchmark::State& bench) {
    TRateParams rate;
    rate.in = rate.out = 1000;
    const TShapingSettings settings = BenchSettings();
    TStreamRateState state;
    const TBenchFrame f(1000);
    const TDecideInput input = f.Input();
    for (int i = 0; i <= settings.max_queue_size; ++i) DecideFrame(rate, settings, state, input);
    for (auto _ : bench) {
        benchmark::DoNotOptimize(DecideFrame(rate, settings, state, input));
    }
}
BENCHMARK(BM_DecideFrameQueueFull);

// Queue a frame and release it again: the cost of one delayed frame.
void BM_QueueAndRelease(benchmark::State& bench) {
    TRateParams rate;
    rate.in = rate.out = 100000000;
    const TShapingSettings settings = BenchSettings();
    TStreamRateState state;
    const TBenchFrame f(1000);
    const TDecideInput input = f.Input();
    uint64_t released = 0;
    const TReleaseFrame release = [&](TQueuedFrame&& q) { released += q.frame.length; };
    for (auto _ : bench) {
        state.tokens_in = 0;
        DecideFrame(rate, settings, state, input);
        state.tokens_in = 1 << 30;
        ServeStream(rate, settings, state, true, release);
    }
    benchmark::DoNotOptimize(released);
}
BENCHMARK(BM_QueueAndRelease);

// One wake-up of the dequeue thread over 100,000 streams of which `busy` have
// ten 1000-byte frames queued and tokens for all of them: every busy stream
// releases one frame per pass, so a round makes ten passes over all streams
// (busy = 0: one empty pass).
void BM_DequeueRound(benchmark::State& bench) {
    constexpr size_t kStreams = 100000;
    const auto busy = static_cast<size_t>(bench.range(0));
    TRateParams rate;
    rate.in = rate.out = 100000000;
    const TShapingSettings settings = BenchSettings();
    std::vector<TStreamRateState> states(kStreams);
    const TBenchFrame f(1000);
    const TDecideInput input = f.Input();
    uint64_t released = 0;
    const TReleaseFrame release = [&](TQueuedFrame&& q) { released += q.frame.length; };
    const size_t stride = busy == 0 ? 1 : kStreams / busy;
    uint64_t wake_up = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        for (size_t i = 0; busy != 0 && i < kStreams; i += stride) {
            states[i].tokens_in = 0;
            for (int n = 0; n < 10; ++n) DecideFrame(rate, settings, states[i], input);
            states[i].tokens_in = 1 << 30;
        }
        bench.ResumeTiming();
        DequeueRound(settings, ++wake_up, [&](const auto& visit) {
            for (TStreamRateState& state : states) visit(rate, state, release);
        });
    }
    benchmark::DoNotOptimize(released);
}
BENCHMARK(BM_DequeueRound)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
