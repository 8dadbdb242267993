/*
 * Tests for TCoreTimer, which counts ticks and on each Step runs every registered member-function
 * job whose period divides the new tick count, in registration order. TJobOwner writes "name@tick"
 * strings into a shared journal, and TicksOf parses them back into tick lists. TErrors collects
 * what the timer reports through its error sink. The cases cover failing jobs, removal (including
 * self-removal during a pass), cache expiry driven by ticks, and the real thread started with
 * Start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/service/Timer.h"

namespace qb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Entry = std::pair<std::string, std::string>;

class TErrors {
public:
    // The returned lambda captures this, so the TErrors must outlive any timer holding the sink.
    TErrorSink Sink() {
        return [this](const std::string& who, const std::string& message) {
            // The lock is needed because the timer thread may report while the test thread reads
            // Entries.
            std::lock_guard<std::mutex> guard(mutex_);
            entries_.emplace_back(who, message);
        };
    }
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> guard(mutex_);
        // Returns a copy taken under the lock, so callers compare a stable snapshot.
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A job owner that records (name, tick) for each call into a shared journal.
class TJobOwner {
public:
    TJobOwner(std::string name, const TCoreTimer& timer, std::vector<std::string>& journal)
        : name_(std::move(name)), timer_(timer), journal_(journal) {}
    virtual ~TJobOwner() = default;

    // Records the tick read at call time, so a job due at tick 14 writes "seven@14".
    void Run() { journal_.push_back(name_ + "@" + std::to_string(timer_.TickCount())); }
    void Other() { journal_.push_back(name_ + "-other@" + std::to_string(timer_.TickCount())); }
    // Fail journals its tick before throwing, so failing cycles still appear in TicksOf.
    void Fail() {
        Run();
        throw std::runtime_error("disk full");
    }

private:
    std::string name_;
    const TCoreTimer& timer_;
    std::vector<std::string>& journal_;
};

// A distinct derived type, so the error message carries "TQuotaJobs" rather than "TJobOwner".
class TQuotaJobs : public TJobOwner {
public:
    using TJobOwner::TJobOwner;
};

class TimerTest : public ::testing::Test {
protected:
    TErrors errors;
    // errors is declared before timer, so it is built first and destroyed after the timer that
    // holds its sink.
    TCoreTimer timer{errors.Sink()};
    std::vector<std::string> journal;

    // Splits each entry at '@': "every@30" gives name "every" and tick 30. "a-other@1" has the
    // prefix "a-other", so Other calls never count toward "a".
    std::vector<int> TicksOf(const std::string& name) {
        std::vector<int> ticks;
        for (const std::string& entry : journal) {
            const size_t at = entry.find('@');
            if (entry.substr(0, at) == name) ticks.push_back(std::stoi(entry.substr(at + 1)));
        }
        return ticks;
    }
};

TEST_F(TimerTest, JobsRunWhenTheirPeriodDividesTheTick) {
    TJobOwner every("every", timer, journal);
    TJobOwner seven("seven", timer, journal);
    TJobOwner thirty("thirty", timer, journal);
    timer.Add(1, &TJobOwner::Run, &every);
    timer.Add(30, &TJobOwner::Run, &thirty);
    timer.Add(7, &TJobOwner::Run, &seven);
    EXPECT_EQ(timer.TickCount(), 0);
    for (int i = 0; i < 90; ++i) timer.Step();
    EXPECT_EQ(timer.Ticks(), 90u);

    std::vector<int> all(90);
    for (int i = 0; i < 90; ++i) all[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(TicksOf("every"), all);
    EXPECT_EQ(TicksOf("thirty"), (std::vector<int>{30, 60, 90}));
    EXPECT_EQ(TicksOf("seven"), (std::vector<int>{7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84}));

    // Jobs due in one cycle run in registration order.
    journal.clear();
    // RunJobs is called with 210 while the tick count stays 90. Since 210 is divisible by 1, 30
    // and 7, all three jobs are due, and each logs tick 90.
    timer.RunJobs(210);
    EXPECT_EQ(journal, (std::vector<std::string>{"every@90", "thirty@90", "seven@90"}));
    EXPECT_TRUE(errors.Entries().empty());
}

TEST_F(TimerTest, RemoveDropsTheCallbackForEveryOwner) {
    TJobOwner a("a", timer, journal);
    TJobOwner b("b", timer, journal);
    timer.Add(1, &TJobOwner::Run, &a);
    timer.Add(1, &TJobOwner::Other, &a);
    timer.Add(2, &TJobOwner::Run, &b);
    ASSERT_EQ(timer.JobCount(), 3);
    // Remove matches by member function only, so it drops Run for both a and b and keeps a's
    // Other. The job count goes from 3 to 1.
    timer.Remove(&TJobOwner::Run);
    EXPECT_EQ(timer.JobCount(), 1);
    timer.Step();
    timer.Step();
    EXPECT_EQ(journal, (std::vector<std::string>{"a-other@1", "a-other@2"}));
}

TEST_F(TimerTest, PeriodBelowOneIsRefused) {
    TJobOwner a("a", timer, journal);
    // Both a zero and a negative period throw, and nothing gets registered.
    EXPECT_THROW(timer.Add(0, &TJobOwner::Run, &a), EListError);
    EXPECT_THROW(timer.Add(-5, &TJobOwner::Run, &a), EListError);
    EXPECT_EQ(timer.JobCount(), 0);
}

TEST_F(TimerTest, FailingJobEndsThePassAndIsReportedEachCycle) {
    TJobOwner before("before", timer, journal);
    TQuotaJobs failing("failing", timer, journal);
    TJobOwner after("after", timer, journal);
    timer.Add(1, &TJobOwner::Run, &before);
    timer.Add(2, &TJobOwner::Fail, &failing);
    timer.Add(1, &TJobOwner::Run, &after);
    // At tick 1, before and after run. At tick 2, before runs, failing throws and after is
    // skipped. Ticks 3 and 4 repeat this pattern, so after gets only 1 and 3.
    for (int i = 0; i < 4; ++i) timer.Step();

    EXPECT_EQ(TicksOf("before"), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(TicksOf("failing"), (std::vector<int>{2, 4}));
    EXPECT_EQ(TicksOf("after"), (std::vector<int>{1, 3}));  // skipped in failing cycles
    const Entry expected{"TCoreTimer", "Unexpected exception in TQuotaJobs: disk full"};
    EXPECT_EQ(errors.Entries(), (std::vector<Entry>{expected, expected}));
}

// A job that unregisters itself while the pass runs.
class TOneShot {
public:
    explicit TOneShot(TCoreTimer& timer) : timer_(timer) {}
    void Run() {
        ++runs;
        // Removing itself mid-pass does not skip the next job: "after" still runs at tick 1.
        timer_.Remove(&TOneShot::Run);
    }
    int runs = 0;

private:
    TCoreTimer& timer_;
};

TEST_F(TimerTest, JobMayRemoveItselfDuringThePass) {
    TOneShot once(timer);
    TJobOwner after("after", timer, journal);
    timer.Add(1, &TOneShot::Run, &once);
    timer.Add(1, &TJobOwner::Run, &after);
    timer.Step();
    timer.Step();
    EXPECT_EQ(once.runs, 1);
    EXPECT_EQ(TicksOf("after"), (std::vector<int>{1, 2}));
    EXPECT_EQ(timer.JobCount(), 1);
}

// Cache entries age by the timer's ticks.
class TTimedEntry : public TCoreGenericCacheItem {
public:
    using TCoreGenericCacheItem::TCoreGenericCacheItem;
    // An entry lives for 5 ticks of the timer it was built with.
    uint32_t TimeToLive() const override { return 5; }
};

class TPurger {
public:
    explicit TPurger(TCoreGenericAssocCache<TTimedEntry>& cache) : cache_(cache) {}
    void Purge() { cache_.PurgeExpired(); }

private:
    TCoreGenericAssocCache<TTimedEntry>& cache_;
};

TEST_F(TimerTest, CacheExpiresOnTimerTicks) {
    TCoreGenericAssocCache<TTimedEntry> cache(timer);
    TPurger purger(cache);
    timer.Add(1, &TPurger::Purge, &purger);
    for (int i = 0; i < 100; ++i) timer.Step();
    // The entry is added at tick 100. It is still present at 104 and gone at 105, when the purge
    // job runs 5 ticks later.
    cache.Add(7, std::make_unique<TTimedEntry>(timer));
    for (int i = 0; i < 4; ++i) timer.Step();
    EXPECT_EQ(cache.Count(), 1);  // tick 104
    timer.Step();
    EXPECT_EQ(cache.Count(), 0);  // tick 105
}

// ---------------------------------------------------------------------------
// The thread itself (brief real-time runs; never waiting for time to pass)

class TCounter {
public:
    void Tick() {
        // reached is set only on the third call. Later ticks keep counting without setting it
        // again.
        if (++runs == 3) reached.Set();
    }
    void Noop() {}
    std::atomic<int> runs{0};
    TEvent reached;
};

TEST(TimerThread, RunsJobsWhileOthersRegister) {
    TErrors errors;
    TCounter counter;
    TCounter spare;
    {
        // A 1 ms cycle makes a few ticks happen quickly.
        TCoreTimer timer(errors.Sink(), milliseconds(1));
        timer.Add(1, &TCounter::Tick, &counter);
        timer.Start();
        // Registration from another thread while cycles run.
        for (int i = 0; i < 50; ++i) {
            timer.Add(1, &TCounter::Noop, &spare);
            // Add and Remove run on the test thread while the timer thread steps.
            timer.Remove(&TCounter::Noop);
        }
        // The 30 s bound only guards against a hang. The wait normally ends after three ticks.
        ASSERT_EQ(counter.reached.Wait(seconds(30)), TWaitResult::wrSignaled);
        EXPECT_GE(timer.Ticks(), 3u);
    }
    // This is checked after the block, so errors raised while destroying the timer count too.
    EXPECT_TRUE(errors.Entries().empty());
}

TEST(TimerThread, DestroyingEndsTheCycleWaitPromptly) {
    TErrors errors;
    auto timer = std::make_unique<TCoreTimer>(errors.Sink(), seconds(120));
    timer->Start();
    const auto begin = std::chrono::steady_clock::now();
    // With a 120 s cycle, destruction must interrupt the wait. Finishing under 60 s shows it did
    // not sleep out the period.
    timer.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(60));
}

}  // namespace
}  // namespace qb
