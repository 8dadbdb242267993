// Frames per second through the whole frame processor (decoding, the rule
// lookup over 1,000 rules, the source-tracked stream of each frame, its
// counters and the verdict to the sender) from 1, 2 and 4 threads at once on
// one adapter, as the capture threads of several queues of an adapter call
// it. The core runs on the memory driver behind a layer that throws the
// verdicts away. Every frame matches one of the 1,000 Unlimited rules (by its
// destination port) and is tracked by its source: 10,000 streams in all. The
// rule list's lock is held for the lookup and the counting of every frame,
// so what does not grow with threads is contention on it.
//
//   multicore_bench --benchmark_min_time=2s

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/Thread.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Process.h"
#include "core/policy/Rule.h"
#include "core/service/Main.h"

namespace qb {
namespace {

constexpr int kRules = 1000;
constexpr uint32_t kSources = 10000;

// The memory driver whose verdicts go nowhere: a benchmark that keeps every
// passed frame would measure its own memory.
class TSinkDriver final : public TPacketDriver {
public:
    TMemoryDriver& Memory() { return memory_; }
    uint64_t Passed() const { return passed_.load(); }

    bool Open() override { return memory_.Open(); }
    bool IsLoaded() const override { return memory_.IsLoaded(); }
    void Close() override { memory_.Close(); }
    std::optional<std::vector<TDriverAdapter>> GetAdapters() override {
        return memory_.GetAdapters();
    }
    bool SetTunnelMode(TAdapterHandle adapter, bool on) override {
        return memory_.SetTunnelMode(adapter, on);
    }
    int FrameEventFd(TAdapterHandle adapter) override { return memory_.FrameEventFd(adapter); }
    size_t ReadPackets(TAdapterHandle adapter, std::span<TDriverFrame> frames) override {
        return memory_.ReadPackets(adapter, frames);
    }
    bool SendToStack(TAdapterHandle, std::span<const TDriverFrame> frames) override {
        passed_ += frames.size();
        return true;
    }
    bool SendToNetwork(TAdapterHandle, std::span<const TDriverFrame> frames) override {
        passed_ += frames.size();
        return true;
    }
    void DropPackets(std::span<const uint64_t>) override {}
    bool FlushQueue(TAdapterHandle adapter) override { return memory_.FlushQueue(adapter); }
    std::optional<uint32_t> GetHwFilter(TAdapterHandle adapter) override {
        return memory_.GetHwFilter(adapter);
    }
    bool SetHwFilter(TAdapterHandle adapter, uint32_t filter) override {
        return memory_.SetHwFilter(adapter, filter);
    }
    int AdapterChangeEventFd() override { return memory_.AdapterChangeEventFd(); }
    void ClearAdapterChangeEvent() override { memory_.ClearAdapterChangeEvent(); }
    bool SetLanFilter(std::span<const TLanFilterRange> ranges) override {
        return memory_.SetLanFilter(ranges);
    }
    TDriverCounters Counters() const override { return memory_.Counters(); }

private:
    TMemoryDriver memory_;
    std::atomic<uint64_t> passed_{0};
};

struct TBenchCore {
    std::filesystem::path dir;
    TSinkDriver* driver = nullptr;
    std::unique_ptr<TCoreMain> core;
    TFrameOrigin origin;
};

TBenchCore* g_core = nullptr;

void StartCore() {
    static TBenchCore bench;
    char scratch[] = "/tmp/qb-multicore-XXXXXX";
    bench.dir = mkdtemp(scratch);
    TCoreMain::TOptions options;
    options.data_dir = bench.dir.string();
    options.start_timer = false;
    options.hand_back = false;
    options.driver_factory = [&]() -> std::unique_ptr<TPacketDriver> {
        auto driver = std::make_unique<TSinkDriver>();
        bench.driver = driver.get();
        const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
        driver->Memory().AddAdapter("lan0", THWAddr(std::span<const uint8_t, 6>(mac)));
        return driver;
    };
    bench.core = std::make_unique<TCoreMain>(std::move(options));
    const TCoreThreadAdapter adapter = ThreadAdapterFrom(bench.driver->GetAdapters()->front());
    bench.origin = {adapter.handle, adapter.id, adapter.hw_addr, false};
    TCoreRuleList& rules = bench.core->Rules();
    TLockableGuard guard(rules);
    for (int i = 0; i < kRules; ++i) {
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName("port " + std::to_string(1000 + i));
        rule->SetEnabled(true);
        rule->RateValue().SetAsString("Unlimited");
        rule->SetTracking(TRuleTracking::rtSrcIPAddr);
        rule->DstPort().SetPortType(TRulePortType::ptSpecific);
        rule->DstPort().SetAsString(std::to_string(1000 + i));
        rules.AddRule(std::move(rule));
    }
    g_core = &bench;
}

// An Ethernet, IPv4 and TCP frame of 100 bytes received on lan0.
void FillFrame(TDriverFrame& frame, uint32_t source, uint16_t port) {
    uint8_t* f = frame.data.data();
    std::fill(f, f + 100, 0);
    const uint8_t head[14] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00};
    std::copy(std::begin(head), std::end(head), f);
    uint8_t* ip = f + 14;
    ip[0] = 0x45;
    ip[3] = 86;  // total length
    ip[8] = 64;
    ip[9] = 6;
    ip[12] = 10;
    ip[13] = static_cast<uint8_t>(100 + source / 65536);
    ip[14] = static_cast<uint8_t>(source >> 8);
    ip[15] = static_cast<uint8_t>(source);
    ip[16] = 10;
    ip[19] = 1;
    uint8_t* tcp = ip + 20;
    tcp[0] = 0x9C;
    tcp[1] = 0x40;
    tcp[2] = static_cast<uint8_t>(port >> 8);
    tcp[3] = static_cast<uint8_t>(port);
    tcp[12] = 0x50;
    tcp[13] = 0x18;
    tcp[14] = 0xFF;
    frame.length = 100;
    frame.device_flags = kFrameReceived;
    frame.packet_id = 0;
    frame.modified = false;
}

void BM_FrameProcessor(benchmark::State& state) {
    TCoreFrameProcessor& processor = g_core->core->FrameProcessor();
    auto frame = std::make_unique<TDriverFrame>();
    // Each thread walks the 10,000 sources from its own place; source k
    // always goes to the rule of port 1000 + k % 1000.
    uint32_t k = static_cast<uint32_t>(state.thread_index()) * 2503;
    for (auto _ : state) {
        const uint32_t source = k % kSources;
        FillFrame(*frame, source, static_cast<uint16_t>(1000 + source % kRules));
        processor.ProcessFrame(g_core->origin, *frame);
        ++k;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameProcessor)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace qb

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    qb::StartCore();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qb::g_core->core.reset();
    std::filesystem::remove_all(qb::g_core->dir);
    return 0;
}
