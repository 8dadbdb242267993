/*
 * Exercises the core base types through what they visibly do: cache entries that expire by
 * unsigned tick subtraction on a manually driven tick source, an associative cache purged whole or
 * in locked slices through a cursor, owning lockable lists and queues, auto- and manual-reset
 * events, and worker threads that wait on a stop event. The helper entry type keeps a shared live
 * count, so a test can tell freed entries from ones that were only taken out. The counting cache
 * counts every notification, so a purge that should do nothing can be shown to touch nothing. The
 * thread helpers call Stop in their own destructors, before their fields are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/base/Types.h"

namespace qb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// Cache entries and PurgeExpired

class TTestCacheItem : public TCoreGenericCacheItem {
public:
    // Raises the caller's counter when one is given, and the destructor lowers it again, so the
    // counter equals the entries still alive wherever their ownership has gone.
    TTestCacheItem(const TTickSource& ticks, uint32_t ttl, int* live = nullptr)
        : TCoreGenericCacheItem(ticks), ttl_(ttl), live_(live) {
        if (live_ != nullptr) ++*live_;
    }
    ~TTestCacheItem() override {
        if (live_ != nullptr) --*live_;
    }
    // A fixed lifetime in ticks, taken from the constructor; the cases below show expiry judged
    // against it.
    uint32_t TimeToLive() const override { return ttl_; }

private:
    uint32_t ttl_;
    int* live_;
};

// Counts notifications, to show that a purge without expired entries does
// nothing at all.
class TCountingCache : public TCoreGenericAssocCache<TTestCacheItem> {
public:
    using TCoreGenericAssocCache::TCoreGenericAssocCache;
    int notifications = 0;

protected:
    // Counts first and then forwards, so the base handling of each add or removal still happens.
    void Notify(TTestCacheItem*& value, TCollectionNotification action) override {
        ++notifications;
        TCoreGenericAssocCache::Notify(value, action);
    }
};

// An entry is expired when its age is at least its TTL, with age = now - touched in 32-bit
// unsigned arithmetic, so a wrapped counter still gives the right age. Touched at 0xFFFFFFFE, now
// 2 gives 4 ticks, under a TTL of 5; now 3 gives 5, which expires. A TTL of 0 is expired at once,
// and an age of 0xFFFFFFFF expires a TTL of 30.
TEST(CoreTypesCache, ExpiryByTickSubtraction) {
    struct Case {
        uint32_t ttl;
        uint32_t touched;
        uint32_t now;
        bool expired;
    };
    const Case cases[] = {
        {5, 100, 104, false},       {5, 100, 105, true},
        {5, 100, 100, false},       {0, 100, 100, true},  // no lifetime at all
        {5, 0xFFFFFFFEu, 2, false},                       // the counter wrapped: 4 ticks
        {5, 0xFFFFFFFEu, 3, true},                        // 5 ticks
        {30, 0, 0xFFFFFFFFu, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ttl << " " << c.touched << " " << c.now);
        // The entry is made at the touched tick and then the clock moves, so the age from creation
        // equals the time since the touch here.
        TManualTickSource ticks(c.touched);
        TTestCacheItem item(ticks, c.ttl);
        ticks.SetTicks(c.now);
        EXPECT_EQ(item.IsExpired(), c.expired);
        // Uses the same unsigned subtraction, so the wrapped cases expect 4, 5 and 0xFFFFFFFF.
        EXPECT_EQ(item.Age(), c.now - c.touched);
    }
}

// Made at 10 and touched at 14. At 18 the age from creation is 8, but only 4 ticks have passed
// since the touch, under the TTL of 5. At 19 five ticks have passed and the entry expires.
TEST(CoreTypesCache, TouchRenewsLifetimeButNotAge) {
    TManualTickSource ticks(10);
    TTestCacheItem item(ticks, 5);
    ticks.SetTicks(14);
    item.Touch();
    ticks.SetTicks(18);
    EXPECT_FALSE(item.IsExpired());
    EXPECT_EQ(item.Age(), 8u);
    EXPECT_EQ(item.Created(), 10u);
    EXPECT_EQ(item.LastTouched(), 14u);
    ticks.SetTicks(19);
    EXPECT_TRUE(item.IsExpired());
}

TEST(CoreTypesCache, PurgeExpiredFreesExpiredAndKeepsLiveInOrder) {
    TManualTickSource ticks(100);
    int live = 0;
    TCountingCache cache(ticks);
    // Keys 1..9; odd keys live 5 ticks, even keys 50.
    std::vector<TTestCacheItem*> survivors;
    // With an unsigned key the loop ends after key 1, because --key gives 0 and 0 >= 1 fails.
    // Adding in descending order also shows that the cache keeps its keys sorted.
    for (uint32_t key = 9; key >= 1; --key) {
        auto item = std::make_unique<TTestCacheItem>(ticks, key % 2 ? 5 : 50, &live);
        // Inserting at the front turns the descending loop into ascending key order, the order
        // KeyAt reports.
        if (key % 2 == 0) survivors.insert(survivors.begin(), item.get());
        cache.Add(key, std::move(item));
    }
    // At 104 the odd keys are 4 ticks old, one short of their TTL of 5, so the purge must find
    // nothing.
    ticks.SetTicks(104);
    // Reset after the nine adds, so only the purge's notifications are counted.
    cache.notifications = 0;
    // Kept to show that a purge with nothing to do does not resize the storage.
    const int capacity = cache.Capacity();
    cache.PurgeExpired();  // nothing expired yet
    EXPECT_EQ(cache.notifications, 0);
    EXPECT_EQ(cache.Count(), 9);
    EXPECT_EQ(cache.Capacity(), capacity);

    // Now the five odd keys are 5 ticks old and expire. They are freed (live drops from 9 to 4),
    // and the even keys keep their ascending order.
    ticks.SetTicks(105);
    cache.PurgeExpired();
    EXPECT_EQ(live, 4);
    ASSERT_EQ(cache.Count(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cache.KeyAt(i), static_cast<uint32_t>(2 * i + 2));
        EXPECT_EQ(cache.ValueAt(i), survivors[static_cast<size_t>(i)]);
    }
    EXPECT_TRUE(cache.OwnsObjects());

    // 900 ticks later the TTL of 50 is long past, so every entry goes.
    ticks.SetTicks(1000);
    cache.PurgeExpired();
    EXPECT_EQ(cache.Count(), 0);
    EXPECT_EQ(live, 0);

    // A cache emptied by purging still accepts new entries.
    cache.Add(1, std::make_unique<TTestCacheItem>(ticks, 5, &live));
    cache.Add(2, std::make_unique<TTestCacheItem>(ticks, 5, &live));
    EXPECT_EQ(live, 2);
}

// A purge in slices looks at no more entries per slice than asked, takes out
// exactly the expired ones (freed by the caller, not by the map), keeps the
// rest in order, and meets an entry added between slices ahead of its place
// but not one behind it.
TEST(CoreTypesCache, PurgeInSlicesTakesOutExactlyTheExpired) {
    TManualTickSource ticks(100);
    int live = 0;
    TCountingCache cache(ticks);
    // Keys 10, 20, ... 100,000; every third lives 50 ticks, the others 5.
    constexpr uint32_t kEntries = 10'000;
    // Keys are 10 apart, so key 5 fits before the first entry and key 100,005 after the last one.
    for (uint32_t i = 1; i <= kEntries; ++i) {
        cache.Add(10 * i, std::make_unique<TTestCacheItem>(ticks, i % 3 == 0 ? 50 : 5, &live));
    }
    // At 110 the TTL-5 entries are 10 ticks old and expired, and the TTL-50 ones are not: 10,000 -
    // 3,333 = 6,667 expired.
    ticks.SetTicks(110);
    cache.notifications = 0;

    TCountingCache::TPurgeCursor cursor;
    std::vector<std::unique_ptr<TTestCacheItem>> expired;
    int slices = 0;
    // The cursor carries the walk's position from one slice to the next and reports when the walk
    // has finished.
    while (!cursor.done) {
        // The lock is held for one slice at a time, so the cache can be changed between slices, as
        // the adds below do.
        TLockableGuard guard(cache);
        // The limit bounds the entries examined per slice. Expired entries are moved into the
        // vector, not freed.
        EXPECT_LE(cache.ExtractExpired(ticks.Ticks(), cursor, 1000, expired), 1000u);
        // After the first slice, key 5 sorts before the cursor and key 100,005 after it. Both have
        // a TTL of 0 and are expired at once.
        if (++slices == 1) {
            // Behind the walk (not met) and ahead of it (met), both expired.
            cache.Add(5, std::make_unique<TTestCacheItem>(ticks, 0, &live));
            cache.Add(100'005, std::make_unique<TTestCacheItem>(ticks, 0, &live));
        }
    }
    // The walk meets 10,001 entries (the original 10,000 plus key 100,005), and at most 1,000 per
    // slice takes 11 slices.
    EXPECT_EQ(slices, 11);
    // Taken out, not freed: the caller owns them.
    EXPECT_EQ(live, static_cast<int>(kEntries) + 2);
    // 6,667 expired originals plus key 100,005 make 6,668. Key 5 was behind the cursor and stays.
    ASSERT_EQ(expired.size(), kEntries - kEntries / 3 + 1);
    // One notification for each extracted entry, plus one for each of the two adds.
    EXPECT_EQ(cache.notifications, static_cast<int>(expired.size()) + 2);  // 2 adds
    for (const auto& item : expired) EXPECT_TRUE(item->IsExpiredAt(110));
    // Clearing the vector frees the entries: 10,002 alive drop to 3,334, which are the TTL-50
    // entries plus key 5.
    expired.clear();
    EXPECT_EQ(live, static_cast<int>(kEntries / 3) + 1);

    ASSERT_EQ(cache.Count(), static_cast<int>(kEntries / 3) + 1);
    // Key 5 comes first; the rest are every third original key (30, 60, ...), so KeyAt(i) is 30i.
    EXPECT_EQ(cache.KeyAt(0), 5u);
    for (int i = 1; i < cache.Count(); ++i) {
        EXPECT_EQ(cache.KeyAt(i), 30u * static_cast<uint32_t>(i));
    }
    EXPECT_TRUE(cache.OwnsObjects());

    // The whole purge in slices of its own frees what it takes.
    cache.PurgeExpired();  // key 5 expired
    EXPECT_EQ(cache.Count(), static_cast<int>(kEntries / 3));
    EXPECT_EQ(live, static_cast<int>(kEntries / 3));
}

// ---------------------------------------------------------------------------
// Lockable lists and queues

struct TNamed {
    explicit TNamed(std::string n) : name(std::move(n)) {}
    std::string name;
};

// Reads the names in iteration order; iterating the list yields pointers to the objects it owns.
std::vector<std::string> Names(const TLockableGenericObjectList<TNamed>& list) {
    std::vector<std::string> names;
    for (const auto& item : list) names.push_back(item->name);
    return names;
}

TEST(CoreTypesLists, ObjectListOperationsAndRangeErrors) {
    TLockableGenericObjectList<TNamed> list;
    list.Add(std::make_unique<TNamed>("b"));
    // Add returns a raw pointer while the list keeps ownership, so d stays valid until it is
    // removed.
    TNamed* d = list.Add(std::make_unique<TNamed>("d"));
    list.Insert(0, std::make_unique<TNamed>("a"));
    list.Insert(2, std::make_unique<TNamed>("c"));
    // Insert accepts any index from 0 to Count, so inserting at 4 into four items appends "e".
    list.Insert(4, std::make_unique<TNamed>("e"));
    EXPECT_EQ(Names(list), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(list.IndexOf(d), 3);

    // Extract hands ownership back, so c outlives its removal from the list.
    std::unique_ptr<TNamed> c = list.Extract(2);
    EXPECT_EQ(c->name, "c");
    // Remove finds d by pointer and frees it. The second Remove returns false because c is no
    // longer in the list.
    EXPECT_TRUE(list.Remove(d));
    EXPECT_FALSE(list.Remove(c.get()));
    list.Delete(0);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"b", "e"}));

    // With two items left, -1 and 2 are both out of range for Delete, Extract and indexing.
    for (int index : {-1, 2}) {
        SCOPED_TRACE(index);
        EXPECT_THROW(list.Delete(index), EListError);
        EXPECT_THROW(list.Extract(index), EListError);
        EXPECT_THROW(list[index], EListError);
    }
    // Insert allows index Count (2) but not 3, and the failed call leaves the count at 2.
    EXPECT_THROW(list.Insert(3, std::make_unique<TNamed>("x")), EListError);
    EXPECT_EQ(list.Count(), 2);

    // RemoveIf walks from the last to the first.
    list.Add(std::make_unique<TNamed>("b"));
    std::vector<std::string> visited;
    // Returns how many items the predicate removed, here both "b" entries, leaving only "e".
    const int removed = list.RemoveIf([&visited](const TNamed& item) {
        visited.push_back(item.name);
        return item.name == "b";
    });
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(visited, (std::vector<std::string>{"b", "e", "b"}));
    EXPECT_EQ(Names(list), (std::vector<std::string>{"e"}));
}

TEST(CoreTypesLists, QueueIsFifoAndTakeAllEmptiesIt) {
    TLockableGenericObjectQueue<TNamed> queue;
    // An empty queue returns null from Dequeue and Peek instead of throwing.
    EXPECT_EQ(queue.Dequeue(), nullptr);
    EXPECT_EQ(queue.Peek(), nullptr);
    for (const char* name : {"1", "2", "3"}) queue.Enqueue(std::make_unique<TNamed>(name));
    EXPECT_EQ(queue.Peek()->name, "1");
    EXPECT_EQ(queue.Dequeue()->name, "1");
    // TakeAll hands over the remaining items in FIFO order and leaves the queue empty.
    auto taken = queue.TakeAll();
    EXPECT_TRUE(queue.IsEmpty());
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken.front()->name, "2");
    EXPECT_EQ(taken.back()->name, "3");
}

TEST(CoreTypesLists, LocalAddrListIsLockable) {
    TCoreLocalAddrList list;
    // The guard takes the list's lock once, so the depth is 1 while the guard lives. The list
    // still offers its container operations.
    TLockableGuard guard(list);
    EXPECT_EQ(list.LockDepth(), 1);
    list.push_back(TIPAddr::Parse("192.168.1.1"));
    EXPECT_EQ(list.front().AsString(), "192.168.1.1");
}

// ---------------------------------------------------------------------------
// Events

TEST(CoreTypesEvent, AutoResetWakesOnceManualStaysSet) {
    TEvent automatic;
    // A zero time-out only polls, so an unset event reports a time-out at once.
    EXPECT_EQ(automatic.Wait(milliseconds(0)), TWaitResult::wrTimeout);
    automatic.Set();
    automatic.Set();  // two sets before a wait still make one signal
    EXPECT_EQ(automatic.Wait(milliseconds(0)), TWaitResult::wrSignaled);
    EXPECT_EQ(automatic.Wait(milliseconds(0)), TWaitResult::wrTimeout);
    automatic.Set();
    // TryConsume is a wait that never blocks: true takes the pending signal, false means there was
    // none.
    EXPECT_TRUE(automatic.TryConsume());
    EXPECT_FALSE(automatic.TryConsume());

    // Manual reset and created already set, so waits leave it set until Reset.
    TEvent manual(TEvent::TResetMode::rmManual, true);
    EXPECT_EQ(manual.Wait(milliseconds(0)), TWaitResult::wrSignaled);
    EXPECT_EQ(manual.Wait(milliseconds(0)), TWaitResult::wrSignaled);
    EXPECT_TRUE(manual.TryConsume());
    manual.Reset();
    EXPECT_FALSE(manual.IsSet());
    EXPECT_EQ(manual.Wait(milliseconds(0)), TWaitResult::wrTimeout);
}

TEST(CoreTypesEvent, SetFromAnotherThreadWakesWaiter) {
    TEvent event;
    // The jthread joins when it leaves scope. Set may come before or after Wait begins; the 30
    // seconds only bound a failure.
    std::jthread setter([&event] { event.Set(); });
    EXPECT_EQ(event.Wait(seconds(30)), TWaitResult::wrSignaled);
}

// ---------------------------------------------------------------------------
// Worker threads

// Collects what the threads report.
class TErrorLog {
public:
    // The returned sink captures this, so the log must outlive every thread given the sink. The
    // mutex covers calls from worker threads.
    TErrorSink Sink() {
        return [this](const std::string& who, const std::string& message) {
            std::lock_guard<std::mutex> guard(mutex_);
            entries_.emplace_back(who, message);
        };
    }
    // Returns a copy taken under the lock.
    std::vector<std::pair<std::string, std::string>> Entries() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> entries_;
};

// Blocks in a long wait and records how it ended.
class TBlockedThread : public TWaitableThread {
public:
    // Stops in the derived destructor so that Execute has finished before entered and result are
    // destroyed.
    ~TBlockedThread() override { Stop(); }
    TEvent entered;
    // Holds wrError until Execute stores the real outcome.
    std::atomic<TWaitResult> result{TWaitResult::wrError};

protected:
    void Execute() override {
        // Tells the test that Execute is running, so Stop cannot come before the wait begins.
        entered.Set();
        result = WaitForStop(seconds(60));
    }
};

TEST(CoreTypesThread, StopWakesALongWaitAtOnce) {
    TBlockedThread thread;
    thread.Start();
    ASSERT_EQ(thread.entered.Wait(seconds(30)), TWaitResult::wrSignaled);
    const auto begin = std::chrono::steady_clock::now();
    // The result is read right after Stop, which relies on Stop returning only once Execute has
    // stored it.
    thread.Stop();
    // The 60-second wait ended by the stop event, not by its time-out.
    EXPECT_EQ(thread.result.load(), TWaitResult::wrStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(30));
    EXPECT_TRUE(thread.Terminated());
    // Once stopped, every later wait returns at once.
    EXPECT_EQ(thread.WaitForStop(seconds(60)), TWaitResult::wrStopped);
}

// Waits on an outside descriptor beside the stop event, as a capture thread
// waits on its driver.
class TDescriptorThread : public TWaitableThread {
public:
    // Stops before work, handled and the counters are destroyed, while Execute may still use them.
    ~TDescriptorThread() override { Stop(); }
    TEvent work;
    TEvent handled;
    std::atomic<int> handled_count{0};
    std::atomic<TWaitResult> last{TWaitResult::wrError};

protected:
    void Execute() override {
        for (;;) {
            // Rebuilt on every pass, because the wait writes revents into the array.
            pollfd fds[] = {{work.Fd(), POLLIN, 0}};
            // Wakes on the stop event or when the descriptor of work becomes readable. Signaled
            // means a descriptor is ready, and any other result ends the loop.
            const TWaitResult result = WaitForStopOr(fds, seconds(60));
            last = result;
            if (result != TWaitResult::wrSignaled) return;
            // Consumes the signal so that the next pass waits for a new Set. The count rises only
            // when a signal was actually taken.
            if ((fds[0].revents & POLLIN) != 0 && work.TryConsume()) {
                ++handled_count;
                handled.Set();
            }
        }
    }
};

TEST(CoreTypesThread, WaitsOnExtraDescriptorsAndStops) {
    TDescriptorThread thread;
    thread.Start();
    for (int round = 1; round <= 3; ++round) {
        thread.work.Set();
        // Waiting for handled between rounds keeps one Set from merging with the previous one, so
        // the count rises by exactly one per round.
        ASSERT_EQ(thread.handled.Wait(seconds(30)), TWaitResult::wrSignaled);
        EXPECT_EQ(thread.handled_count.load(), round);
    }
    thread.Stop();
    // wrStopped shows that the loop ended through Stop, not through a time-out or an error.
    EXPECT_EQ(thread.last.load(), TWaitResult::wrStopped);
}

class TThrowingThread : public TWaitableThread {
public:
    using TWaitableThread::TWaitableThread;
    ~TThrowingThread() override { Stop(); }

protected:
    // Throws straight out of Execute. The test expects the base to report the error through the
    // sink under the class name.
    void Execute() override { throw std::runtime_error("Device vanished"); }
};

TEST(CoreTypesThread, EscapingErrorIsReportedUnderClassName) {
    TErrorLog log;
    {
        TThrowingThread thread(log.Sink());
        thread.Start();
        // A second Start on a thread already started throws EListError.
        EXPECT_THROW(thread.Start(), EListError);
    }
    using Entry = std::pair<std::string, std::string>;
    // Read after the scope has closed, so the destructor's Stop has run and the report is in the
    // log.
    EXPECT_EQ(log.Entries(), (std::vector<Entry>{{"TThrowingThread", "Device vanished"}}));
}

TEST(CoreTypesThread, NeverStartedThreadStopsCleanly) {
    // A thread that never started can be stopped, and stopped again, and then reads as terminated.
    TBlockedThread thread;
    EXPECT_FALSE(thread.Started());
    thread.Stop();
    thread.Stop();
    EXPECT_TRUE(thread.Terminated());
}

}  // namespace
}  // namespace qb
