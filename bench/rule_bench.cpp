// FindRule per frame: rule lists of 10, 1,000 and 10,000 rules, 10,000 streams on
// the matching rule, frames answered from the rule cache (a known flow) and
// frames that miss it (the first frame of a flow: the rules the index gives
// for it plus a new cache entry), and frames no rule takes. The n - 1 filler
// rules each name one source address: a miss at 10,000 rules is a miss at
// 10,000 single-address rules. LoadRules and IndexBuild are what a change of
// the rules costs. The FindRuleDecide cases add what the
// packet path does next for a frame of a limited rule: the rate decision and
// the stream's counters. TickAndDequeue is the periodic work on those streams.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/engine/Frame.h"
#include "core/policy/Rule.h"
#include "core/policy/RuleIndex.h"
#include "core/policy/Shaping.h"
#include "core/store/DB.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

constexpr int kStreams = 10'000;

// A decoded TCP frame sent from 10.0.0.5:sport to the address index `host`.
TFrameInfo SentFrame(uint32_t host, uint16_t sport, uint16_t dport) {
    TFrameInfo info;
    info.flags = TFrameInfo::kHasIP | TFrameInfo::kHasPorts;
    info.adapter_id = 7;
    info.direction = 1;
    info.SetEtherTypeValue(kEtherTypeIPv4);
    info.ip_proto = kIPProtoTCP;
    info.src_ip_addr = TIPAddr::Parse("10.0.0.5");
    std::string addr = "172.16.";
    addr += std::to_string(host / 250);
    addr += '.';
    addr += std::to_string(host % 250 + 1);
    info.dst_ip_addr = TIPAddr::Parse(addr);
    info.src_port_num = sport;
    info.dst_port_num = dport;
    return info;
}

// The address of filler rule i: 10.1.x.y.
std::string FillerAddr(int i) {
    std::string addr = "10.1.";
    addr += std::to_string(i / 250);
    addr += '.';
    addr += std::to_string(i % 250 + 1);
    return addr;
}

// n - 1 rules that do not take port-80 frames (each its own address and port
// 22), then one rule for everything that keeps a stream per destination.
class TRuleBench {
public:
    explicit TRuleBench(int rules) {
        std::string tmpl = (fs::temp_directory_path() / "qb_rule_bench_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        db_ = std::make_unique<TCoreDB>(root_ + "/data");
        list_ = std::make_unique<TCoreRuleList>(*db_, ticks_);
        {
            TSQLiteLockGuard lock(*db_);
            db_->ExecSQL("PRAGMA synchronous = OFF");
        }
        // One insert of every row and one rebuild of what the list derives
        // from its rules, as a load does.
        TCoreRuleList::ItemList added;
        TLockableGuard guard(*list_);
        for (int i = 0; i + 1 < rules; ++i) {
            auto rule = std::make_unique<TCoreRuleItem>();
            std::string name = "r";
            name += std::to_string(i);
            rule->SetName(name);
            rule->SetEnabled(true);
            rule->SetDirection(TRuleDirection::rdOut);
            rule->SrcAddr().SetAddrType(TRuleAddrType::atSingleIPv4);
            rule->SrcAddr().SetAsString(FillerAddr(i));
            rule->DstPort().SetPortType(TRulePortType::ptSpecific);
            rule->DstPort().SetAsString("22");
            added.push_back(list_->Add(std::move(rule)));
        }
        auto all = std::make_unique<TCoreRuleItem>();
        all->SetName("all");
        all->SetEnabled(true);
        all->SetTracking(TRuleTracking::rtDstIPAddr);
        all->RateValue().SetValues(100'000'000, 100'000'000);
        added.push_back(list_->Add(std::move(all)));
        list_->InsertItems(added, false);

        frames_.reserve(kStreams);
        for (int i = 0; i < kStreams; ++i) frames_.push_back(SentFrame(i, 40000, 80));
        TSQLiteLockGuard lock(*db_);
        TSQLiteTransaction transaction(*db_);
        TCoreRuleStreamItem* stream = nullptr;
        for (const TFrameInfo& frame : frames_) list_->FindRule(frame, {}, stream);
        transaction.Commit();
    }

    ~TRuleBench() {
        list_.reset();
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    TCoreRuleList& List() { return *list_; }
    TCoreDB& DB() { return *db_; }
    const TTickSource& Ticks() const { return ticks_; }
    const std::vector<TFrameInfo>& Frames() const { return frames_; }

private:
    std::string root_;
    TManualTickSource ticks_;
    std::unique_ptr<TCoreDB> db_;
    std::unique_ptr<TCoreRuleList> list_;
    std::vector<TFrameInfo> frames_;
};

// The rule step of the packet path for one sent frame, under the rule-list
// lock: FindRule alone (`decide` false), or as the packet path runs it for a
// frame of a limited rule: FindRule, then DecideFrame on the stream's buckets
// (kept full, so the frame passes and the limited-rate arithmetic runs) and
// the stream's counter.
class TRuleStep {
public:
    TRuleStep(TCoreRuleList& list, bool decide) : list_(list), decide_(decide) {
        settings_.max_queue_size = 100;
        settings_.dont_queue_ack = true;
        settings_.command_port = 8701;
        frame_.length = 1514;
        frame_.device_flags = kFrameSent;
    }

    bool operator()(const TFrameInfo& info) {
        TCoreRuleStreamItem* stream = nullptr;
        const int index = list_.FindRule(info, frame_.Bytes(), stream);
        if (!decide_ || index < 0 || stream == nullptr) return index >= 0;
        const TCoreRuleItem& rule = *list_.Items(index);
        stream->RateState().tokens_out = 1 << 30;
        TDecideInput input;
        input.frame = &frame_;
        input.info = &info;
        input.rule_index = index;
        input.rule_id = rule.ID();
        input.now = 1000;
        input.connections = &stream->Connections();
        const TDecision decision = DecideFrame(TCoreRuleList::RateParamsFor(rule, *stream),
                                               settings_, stream->RateState(), input);
        if (decision.verdict != TFrameVerdict::fvPass) return false;
        stream->CountSend(frame_.length);
        return true;
    }

private:
    TCoreRuleList& list_;
    bool decide_;
    TShapingSettings settings_;
    TDriverFrame frame_;
};

// Replaces the cache's content with entries for `keys` on the list's last rule.
void FillCache(TCoreRuleList& list, const std::vector<uint32_t>& keys) {
    const int last = list.Count() - 1;
    const uint32_t id = list.Items(last)->ID();
    list.ClearCache();
    TCoreRuleCache& cache = list.Cache();
    TLockableGuard guard(cache);
    for (uint32_t key : keys) cache.Put(key, id, last);
}

// Known flows: every frame's key is in the cache.
void BM_CacheHit(benchmark::State& state, bool decide) {
    TRuleBench bench(static_cast<int>(state.range(0)));
    TCoreRuleList& list = bench.List();
    const std::vector<TFrameInfo>& frames = bench.Frames();
    TRuleStep step(list, decide);
    TLockableGuard guard(list);
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step(frames[next]));
        if (++next == frames.size()) next = 0;
    }
    state.counters["streams"] = list.Items(list.Count() - 1)->Streams().Count();
    state.counters["cached"] = list.Cache().Count();
}

// First frame of a flow: the source port is new every time, so the key is
// not cached, the index's candidates are tested and an entry is added (the cache is emptied
// every 10,000 frames, as the 30-second purge would).
void BM_CacheMiss(benchmark::State& state, bool decide) {
    TRuleBench bench(static_cast<int>(state.range(0)));
    TCoreRuleList& list = bench.List();
    std::vector<TFrameInfo> frames = bench.Frames();
    TRuleStep step(list, decide);
    TLockableGuard guard(list);
    size_t next = 0;
    uint16_t sport = 1;
    for (auto _ : state) {
        frames[next].src_port_num = sport;
        benchmark::DoNotOptimize(step(frames[next]));
        if (++next == frames.size()) {
            next = 0;
            ++sport;
            state.PauseTiming();
            list.ClearCache();
            state.ResumeTiming();
        }
    }
}

// The cost of one new flow while the cache already holds `range(0)` entries
// (a flood of new flows between two purges): every frame has a new source
// port, so it is a scan of the 10-rule list plus one insert into a cache of
// that size. The filler keys are random, as flow hashes are; 5,000 new flows
// keep the size within half a percent of the mark at a million entries.
void BM_NewFlowAtCacheSize(benchmark::State& state) {
    TRuleBench bench(10);
    TCoreRuleList& list = bench.List();
    const int entries = static_cast<int>(state.range(0));
    TLockableGuard guard(list);
    {
        std::vector<uint32_t> keys;
        keys.reserve(static_cast<size_t>(entries));
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (int i = 0; i < entries; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            keys.push_back(static_cast<uint32_t>(x));
        }
        FillCache(list, keys);
    }
    std::vector<TFrameInfo> frames = bench.Frames();
    size_t next = 0;
    uint16_t sport = 1;
    TCoreRuleStreamItem* stream = nullptr;
    for (auto _ : state) {
        frames[next].src_port_num = sport;
        benchmark::DoNotOptimize(list.FindRule(frames[next], {}, stream));
        if (++next == frames.size()) {
            next = 0;
            ++sport;
        }
    }
    state.counters["cached"] = static_cast<double>(list.Cache().Count());
}

// A frame no rule takes: the index's candidates every time (misses are not
// cached).
void BM_FindRuleNoMatch(benchmark::State& state) {
    TRuleBench bench(static_cast<int>(state.range(0)));
    TCoreRuleList& list = bench.List();
    list.Items(list.Count() - 1)->SetEnabled(false);
    const TFrameInfo frame = SentFrame(1, 40000, 80);
    TLockableGuard guard(list);
    TCoreRuleStreamItem* stream = nullptr;
    for (auto _ : state) benchmark::DoNotOptimize(list.FindRule(frame, {}, stream));
}

// One token tick and one dequeue round of the list, as the token timer and
// the dequeue thread run them every 10 ms, with the streams of the 10-rule
// list's limited rule (4,097 under the default limit of streams per rule), of
// which range(0) are busy: each takes a full
// frame's tokens and counts it before every tick, as the packet path does.
// The others are idle, their buckets full and their samples silent, like the
// streams a flood of new addresses leaves behind.
void BM_TickAndDequeue(benchmark::State& state) {
    TRuleBench bench(10);
    TCoreRuleList& list = bench.List();
    TLockableGuard guard(list);
    const std::vector<TCoreRuleStreamItem*> streams =
        list.Items(list.Count() - 1)->Streams().Values();
    const auto busy = std::min(static_cast<size_t>(state.range(0)), streams.size());
    // Two seconds of ticks fill every bucket (100 MB/s: a hundred ticks).
    for (int i = 0; i < 200; ++i) list.TokenTick(kTokenPeriodMs, 1.0);
    const TShapingSettings settings;
    const auto forward = [](TQueuedFrame&&) {};
    uint64_t wake_up = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < busy; ++i) {
            TCoreRuleStreamItem& stream = *streams[i];
            stream.RateState().tokens_out -= 1514;
            stream.CountSend(1514);
            list.StreamCharged(stream);
        }
        list.TokenTick(kTokenPeriodMs, 1.0);
        benchmark::DoNotOptimize(list.DequeueRound(settings, ++wake_up, forward));
    }
    state.counters["streams"] = static_cast<double>(streams.size());
}

// Loading the bench's rules (and their 10,000 streams) from the database
// into a new list: reading the rows, making the rules and streams, and
// building what matching derives from the list. IndexBuild is the last part
// alone.
void BM_LoadRules(benchmark::State& state) {
    TRuleBench bench(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TCoreRuleList list(bench.DB(), bench.Ticks());
        TLockableGuard guard(list);
        list.Load();
        benchmark::DoNotOptimize(list.Count());
    }
}

void BM_IndexBuild(benchmark::State& state) {
    TRuleBench bench(static_cast<int>(state.range(0)));
    TCoreRuleList& list = bench.List();
    TLockableGuard guard(list);
    TRuleIndex index;
    for (auto _ : state) index.Build(list);
}

BENCHMARK_CAPTURE(BM_CacheHit, FindRule, false)->Arg(10)->Arg(1000)->Arg(10'000);
BENCHMARK_CAPTURE(BM_CacheMiss, FindRule, false)->Arg(10)->Arg(1000)->Arg(10'000);
BENCHMARK(BM_NewFlowAtCacheSize)->Arg(10'000)->Arg(1'000'000)->Iterations(5'000);
BENCHMARK(BM_FindRuleNoMatch)->Arg(10)->Arg(1000)->Arg(10'000);
BENCHMARK_CAPTURE(BM_CacheHit, FindRuleDecideFrame, true)->Arg(10)->Arg(1000)->Arg(10'000);
BENCHMARK_CAPTURE(BM_CacheMiss, FindRuleDecideFrame, true)->Arg(10)->Arg(1000)->Arg(10'000);
BENCHMARK(BM_LoadRules)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexBuild)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickAndDequeue)->Arg(0)->Arg(100)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
