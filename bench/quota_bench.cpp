// How long the packet path waits for the rule list lock while the quota pass
// (and, for comparison, the usage flush) runs over 100,000 streams of one
// quota rule, each with a day of stored usage. A probe thread takes the lock
// in a loop and records its longest wait: that is what a capture thread
// would wait for a frame. On a busy machine the holder is often preempted
// while it holds the lock, which stretches the wait; the probe therefore
// also reads the holder's own CPU clock across each wait, which gives the
// time the holder actually ran while the probe waited (lock_run_us).
//
// QuotaPass/0: the pass as it runs in the core (the database is read without
// the lock, rates are handed back 512 streams at a time).
// QuotaPass/1: the same pass run with the rule list lock held throughout, as
// a pass that keeps every lock for its whole length would: the "before".
// UsageFlush: the usage flush with every stream holding pending bytes.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/policy/Notifications.h"
#include "core/policy/QuotaEngine.h"
#include "core/policy/Quotas.h"
#include "core/policy/Rule.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 100'000;

TFrameInfo ReceivedFrame(uint32_t host) {
    TFrameInfo info;
    info.flags = TFrameInfo::kHasIP | TFrameInfo::kHasPorts;
    info.adapter_id = 7;
    info.direction = 2;
    info.SetEtherTypeValue(kEtherTypeIPv4);
    info.ip_proto = kIPProtoTCP;
    info.src_ip_addr =
        TIPAddr::Parse("10." + std::to_string(host >> 16) + "." +
                       std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255));
    info.dst_ip_addr = TIPAddr::Parse("192.168.0.1");
    info.src_port_num = 80;
    info.dst_port_num = 40000;
    return info;
}

class TQuotaBench {
public:
    TQuotaBench() {
        std::string tmpl = (fs::temp_directory_path() / "qb_quota_bench_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        db_ = std::make_unique<TCoreDB>(root_ + "/data");
        {
            TSQLiteLockGuard lock(*db_);
            db_->ExecSQL("PRAGMA synchronous = OFF");
        }
        rules_ = std::make_unique<TCoreRuleList>(*db_, ticks_);
        quotas_ = std::make_unique<TCoreQuotaList>(*db_, &settings_);
        boosts_ = std::make_unique<TCoreQuotaBoostDict>(*db_);
        notifications_ = std::make_unique<TCoreNotificationList>(*db_);

        auto quota = std::make_unique<TCoreQuotaItem>();
        quota->SetName("daily");
        quota->InitialRate().SetValues(10'000'000, 10'000'000);
        quota->ReducedRate().SetValues(1'000'000, 1'000'000);
        quota->Threshold().SetValues(20, 20);
        const uint32_t quota_id = quotas_->AddItemLocked(std::move(quota))->ID();

        TLockableGuard guard(*rules_);
        rules_->SetStreamLimits(kStreams + 10, kStreams + 10);
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName("users");
        rule->SetEnabled(true);
        rule->SetTracking(TRuleTracking::rtSrcIPAddr);
        rule->SetRateType(TRuleRateType::rtQuota);
        rule->SetQuotaID(quota_id);
        rules_->AddRule(std::move(rule));
        TCoreRuleStreamItem* stream = nullptr;
        for (int i = 0; i < kStreams; ++i) rules_->FindRule(ReceivedFrame(i + 256), {}, stream);
        rules_->StoreNewStreams();
        // A day of usage for every stream; half of them over the quota.
        TSQLiteLockGuard lock(*db_);
        db_->ExecSQL(
            "INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) SELECT ID, "
            "date('now', 'localtime'), 0, (ID % 2) * 30000000, 1000 FROM STREAM");
        db_->ExecSQL(
            "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) SELECT STREAM_ID, "
            "DAY, RECV_BYTES, SEND_BYTES FROM HOUR_USAGE");
        engine_ = std::make_unique<TCoreQuotaEngine>(TCoreQuotaEngine::TParts{
            settings_, *rules_, *quotas_, *boosts_, *notifications_, *db_, mail_});
    }

    ~TQuotaBench() {
        engine_.reset();
        rules_.reset();
        db_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    TCoreRuleList& Rules() { return *rules_; }
    TCoreQuotaEngine& Engine() { return *engine_; }

    void CountEverywhere() {
        TLockableGuard guard(*rules_);
        for (const auto& rule : *rules_) {
            for (TCoreRuleStreamItem* s : rule->Streams().Values()) s->CountRecv(1500);
        }
    }

private:
    std::string root_;
    TManualTickSource ticks_;
    TCoreSettings settings_;
    TCoreMailQueue mail_;
    std::unique_ptr<TCoreDB> db_;
    std::unique_ptr<TCoreRuleList> rules_;
    std::unique_ptr<TCoreQuotaList> quotas_;
    std::unique_ptr<TCoreQuotaBoostDict> boosts_;
    std::unique_ptr<TCoreNotificationList> notifications_;
    std::unique_ptr<TCoreQuotaEngine> engine_;
};

TQuotaBench& Bench() {
    static TQuotaBench bench;
    return bench;
}

struct TWaits {
    double wall_us = 0;  // the longest wait
    double run_us = 0;   // the most the holder ran during one wait
};

int64_t CpuNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Takes the lock over and over while `work` runs on this thread.
template <class F>
TWaits LongestWait(TCoreRuleList& rules, F&& work) {
    clockid_t holder_clock{};
    pthread_getcpuclockid(pthread_self(), &holder_clock);
    std::atomic<bool> done{false};
    TWaits waits;
    std::thread probe([&] {
        // A real-time probe wakes as soon as the lock is free, so its wait is
        // the hold and not its own turn in the run queue (needs root; without
        // it the figures include the probe's scheduling delays).
        sched_param param{};
        param.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        while (!done.load()) {
            const int64_t run_before = CpuNs(holder_clock);
            const auto start = Clock::now();
            { TLockableGuard guard(rules); }
            const double wall =
                std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            const double run = static_cast<double>(CpuNs(holder_clock) - run_before) / 1000.0;
            waits.wall_us = std::max(waits.wall_us, wall);
            // Only waits long enough to matter say anything about a hold.
            if (wall > 100) waits.run_us = std::max(waits.run_us, run);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    work();
    done = true;
    probe.join();
    return waits;
}

void Report(benchmark::State& state, const TWaits& waits) {
    state.counters["lock_wait_us"] = waits.wall_us;
    state.counters["lock_run_us"] = waits.run_us;
}

#ifdef QB_LOCK_TIMING
// Lock-timing builds (cmake -DQB_LOCK_TIMING=ON) also have the lock itself
// record its longest hold, wall-clock and the time the holder ran.
void ReportHolds(benchmark::State& state, TLockable::THoldStats holds) {
    state.counters["hold_us"] = static_cast<double>(holds.longest_us);
    state.counters["hold_run_us"] = static_cast<double>(holds.longest_run_us);
}
#endif

void QuotaPass(benchmark::State& state) {
    TQuotaBench& bench = Bench();
    const bool whole_pass_locked = state.range(0) != 0;
    TWaits longest;
#ifdef QB_LOCK_TIMING
    bench.Rules().SetHoldTiming(true);
    bench.Rules().TakeHoldStats();
    TLockable::THoldStats holds;
#endif
    for (auto _ : state) {
        const TWaits waits = LongestWait(bench.Rules(), [&] {
            if (whole_pass_locked) {
                TLockableGuard guard(bench.Rules());
                bench.Engine().EvaluateQuotas(false);
            } else {
                bench.Engine().EvaluateQuotas(false);
            }
        });
        longest.wall_us = std::max(longest.wall_us, waits.wall_us);
        longest.run_us = std::max(longest.run_us, waits.run_us);
#ifdef QB_LOCK_TIMING
        const TLockable::THoldStats h = bench.Rules().TakeHoldStats();
        holds.longest_us = std::max(holds.longest_us, h.longest_us);
        holds.longest_run_us = std::max(holds.longest_run_us, h.longest_run_us);
#endif
    }
    Report(state, longest);
#ifdef QB_LOCK_TIMING
    ReportHolds(state, holds);
#endif
}
BENCHMARK(QuotaPass)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void UsageFlush(benchmark::State& state) {
    TQuotaBench& bench = Bench();
    TWaits longest;
#ifdef QB_LOCK_TIMING
    bench.Rules().SetHoldTiming(true);
    TLockable::THoldStats holds;
#endif
    for (auto _ : state) {
        state.PauseTiming();
        bench.CountEverywhere();
#ifdef QB_LOCK_TIMING
        bench.Rules().TakeHoldStats();
#endif
        state.ResumeTiming();
        const TWaits waits = LongestWait(bench.Rules(), [&] { bench.Rules().FlushUsage(Now()); });
        longest.wall_us = std::max(longest.wall_us, waits.wall_us);
        longest.run_us = std::max(longest.run_us, waits.run_us);
#ifdef QB_LOCK_TIMING
        const TLockable::THoldStats h = bench.Rules().TakeHoldStats();
        holds.longest_us = std::max(holds.longest_us, h.longest_us);
        holds.longest_run_us = std::max(holds.longest_run_us, h.longest_run_us);
#endif
    }
    Report(state, longest);
#ifdef QB_LOCK_TIMING
    ReportHolds(state, holds);
#endif
}
BENCHMARK(UsageFlush)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
