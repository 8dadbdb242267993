/*
 * Tests the sorted key-value maps built on TFastDictionary. They check that keys are kept in
 * unsigned order and found by IndexOf, and that capacity grows in fixed steps. They check that
 * duplicate keys and bad indexes raise EListError, and that each stored value entering or leaving
 * is passed to the virtual Notify hook, which TRecordingDictionary records. The owning variant
 * frees values as they leave unless SetOwnsObjects(false) is in force. The lockable variants count
 * nested Lock depth and let writers holding a TLockableGuard add from several threads without
 * losing entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/FastMap.h"
#include "lib/IPUtil.h"

namespace qb {
namespace {

using Event = std::pair<int, TCollectionNotification>;
// Short aliases so that the expected event lists in the notification tests fit on one line.
constexpr auto kAdded = TCollectionNotification::cnAdded;
constexpr auto kRemoved = TCollectionNotification::cnRemoved;

// Records every notification with the value it carried.
template <class K>
class TRecordingDictionary : public TFastDictionary<K, int> {
public:
    using TFastDictionary<K, int>::TFastDictionary;
    // Filled in call order; tests clear it between phases so that each expectation covers only the
    // calls made since.
    std::vector<Event> events;

protected:
    // The value passed is the stored value itself, so a SetItem that replaces an entry shows up as
    // the old value removed followed by the new value added.
    void Notify(int& value, TCollectionNotification action) override {
        events.emplace_back(value, action);
    }
};

// Typed fixture: each TYPED_TEST body runs once per type in KeyTypes, so ordering and lookup are
// checked at 32 bits, 64 bits and pointer width.
template <class K>
class FastMapKeys : public ::testing::Test {};
using KeyTypes = ::testing::Types<uint32_t, uint64_t, uintptr_t>;
TYPED_TEST_SUITE(FastMapKeys, KeyTypes);

// Keys compare as unsigned numbers: values with the top bit set sort last, and
// every key of every map size from 0 to 40 is found (and none in between).
TYPED_TEST(FastMapKeys, SortsUnsignedAndFindsEveryKeyAtEverySize) {
    using K = TypeParam;
    constexpr K kMax = std::numeric_limits<K>::max();
    // The top bit alone, e.g. 0x80000000 for uint32_t; kTop - 1 and kTop + 1 sit on either side of
    // it, where a signed comparison would put kTop and above before every smaller key.
    constexpr K kTop = K{1} << (sizeof(K) * 8 - 1);
    std::vector<K> keys = {kMax, 0, kTop, 1, kTop - 1, kTop + 1, 77};
    // A fixed seed keeps the shuffled insertion order the same on every run, so the map must sort
    // rather than rely on the order of Add calls.
    std::mt19937 rng(7);
    std::shuffle(keys.begin(), keys.end(), rng);
    TFastDictionary<K, int> map;
    // Each value is derived from its key so Item can be checked without a table; for uint32_t,
    // kMax = 4294967295 stores 295.
    for (K key : keys) map.Add(key, static_cast<int>(key % 1000));
    std::vector<K> expected = {0, 1, 77, kTop - 1, kTop, kTop + 1, kMax};
    EXPECT_EQ(std::vector<K>(map.Keys().begin(), map.Keys().end()), expected);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(map.IndexOf(expected[i]), static_cast<int>(i));
        EXPECT_EQ(map.Item(expected[i]), static_cast<int>(expected[i] % 1000));
    }
    // 2 falls between the stored keys 1 and 77, and kMax - 1 lies just below the last key, so a
    // search that stops on a neighbour instead of an exact match would fail here.
    EXPECT_EQ(map.IndexOf(2), -1);
    EXPECT_EQ(map.IndexOf(kMax - 1), -1);

    // Map sizes 0 to 40 cover the empty map and every small size the search might handle
    // specially. Keys are the even numbers 2..2n, added in descending order so each Add inserts at
    // the front. The odd numbers 1..2n+1 probe every gap, including before the first key and after
    // the last; for n = 3 the keys are 2, 4, 6 and the probes are 1, 3, 5, 7.
    for (int n = 0; n <= 40; ++n) {
        TFastDictionary<K, int> sized;
        for (int i = n - 1; i >= 0; --i) sized.Add(static_cast<K>(2 * i + 2), i);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(sized.IndexOf(static_cast<K>(2 * i + 2)), i) << "size " << n;
        }
        for (int i = 0; i <= n; ++i) {
            ASSERT_EQ(sized.IndexOf(static_cast<K>(2 * i + 1)), -1) << "size " << n;
        }
        // kMax is above every key at every size and is also the largest value a search bound can
        // reach.
        ASSERT_EQ(sized.IndexOf(kMax), -1);
    }
}

TEST(FastMap, DuplicateAddRaisesAndLeavesMapUnchanged) {
    TRecordingDictionary<uint32_t> map;
    map.Add(5, 50);
    map.Add(3, 30);
    // Drops the two kAdded events from setup so that the emptiness check at the end sees only the
    // refused Add.
    map.events.clear();
    // Recorded so the test can show that a refused Add does not grow the storage.
    const int capacity = map.Capacity();
    try {
        map.Add(5, 99);
        FAIL() << "no error";
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "Duplicates not allowed");
    }
    EXPECT_EQ(map.Count(), 2);
    EXPECT_EQ(map.Capacity(), capacity);
    EXPECT_EQ(map.Item(5), 50);
    EXPECT_TRUE(map.events.empty());
}

// The expected list pins the exact sequence starting from an empty map: 4, 8, 12, then steps of 16
// up to 76, then 95 and 118. These last two steps are each a quarter of the previous capacity
// rounded down (76 / 4 = 19, 95 / 4 = 23).
TEST(FastMap, GrowthSteps) {
    TFastDictionary<uint32_t, int> map;
    const std::vector<int> steps = {4, 8, 12, 28, 44, 60, 76, 95, 118};
    std::vector<int> seen;
    // Adds distinct increasing keys until nine capacity changes have been seen; before holds the
    // capacity just prior to each Add.
    for (uint32_t key = 0; seen.size() < steps.size(); ++key) {
        const int before = map.Capacity();
        map.Add(key, 0);
        if (map.Capacity() != before) seen.push_back(map.Capacity());
    }
    EXPECT_EQ(seen, steps);

    // A capacity given to the constructor is used exactly. The eleventh Add overflows 10 and grows
    // it to 26, that is 10 + 16.
    TFastDictionary<uint32_t, int> preset(10);
    EXPECT_EQ(preset.Capacity(), 10);
    for (uint32_t key = 0; key < 11; ++key) preset.Add(key, 0);
    EXPECT_EQ(preset.Capacity(), 26);
}

TEST(FastMap, IndexErrors) {
    TFastDictionary<uint32_t, int> map;
    map.Add(1, 10);
    map.Add(2, 20);
    struct Case {
        int index;
        bool valid;
    };
    // With two entries the valid indexes are 0 and 1: -1, 2 (equal to Count) and 3 must raise,
    // while index 1 must return the second key, 2.
    for (const Case& c : {Case{-1, false}, Case{2, false}, Case{3, false}, Case{1, true}}) {
        SCOPED_TRACE(c.index);
        if (c.valid) {
            EXPECT_EQ(map.KeyAt(c.index), 2u);
            continue;
        }
        EXPECT_THROW(map.KeyAt(c.index), EListError);
        try {
            map.Delete(c.index);
            FAIL() << "no error";
        } catch (const EListError& e) {
            EXPECT_STREQ(e.what(), "Argument out of range");
        }
        // A failed Delete leaves both entries in place.
        EXPECT_EQ(map.Count(), 2);
    }
}

TEST(FastMap, NotificationsOfDeleteRemoveSetItemAndClear) {
    TRecordingDictionary<uint32_t> map;
    for (uint32_t key : {10u, 20u, 30u, 40u}) map.Add(key, static_cast<int>(key));
    EXPECT_EQ(map.events,
              (std::vector<Event>{{10, kAdded}, {20, kAdded}, {30, kAdded}, {40, kAdded}}));
    map.events.clear();

    map.Delete(1);   // the removed value is reported, the gap closes in order
    map.Remove(99);  // absent: nothing
    map.Remove(40);
    // Index 1 of the sorted keys 10, 20, 30, 40 is key 20, so its value is the first reported
    // removal.
    EXPECT_EQ(map.events, (std::vector<Event>{{20, kRemoved}, {40, kRemoved}}));
    EXPECT_EQ(std::vector<uint32_t>(map.Keys().begin(), map.Keys().end()),
              (std::vector<uint32_t>{10, 30}));
    EXPECT_EQ(map.Item(30), 30);
    map.events.clear();

    map.SetItem(30, 31);  // replace: old removed, new added, count kept
    map.SetItem(5, 6);    // absent: inserted in order
    EXPECT_EQ(map.events, (std::vector<Event>{{30, kRemoved}, {31, kAdded}, {6, kAdded}}));
    EXPECT_EQ(map.Count(), 3);
    // Key 5 sorts before 10 and 30, so SetItem inserted it at index 0.
    EXPECT_EQ(map.KeyAt(0), 5u);
    map.events.clear();

    const int capacity = map.Capacity();
    map.Clear();  // last to first, capacity kept
    // The remaining sorted keys 5, 10, 30 carry the values 6, 10, 31, so a last-to-first Clear
    // reports 31, 10, 6.
    EXPECT_EQ(map.events, (std::vector<Event>{{31, kRemoved}, {10, kRemoved}, {6, kRemoved}}));
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.Capacity(), capacity);
    EXPECT_EQ(map.IndexOf(10), -1);
}

TEST(FastMap, SetCapacityIgnoredBelowCountAndKeepsEntries) {
    TFastDictionary<uint64_t, int> map;
    for (uint64_t key = 0; key < 5; ++key) map.Add(key, static_cast<int>(key) + 100);
    // Five Adds grow an empty map 4 to 8, so the shrink requests below start from 8.
    ASSERT_EQ(map.Capacity(), 8);
    // 4 is below the count of 5 and is ignored; exactly the count is accepted, so shrinking down
    // to the number of entries is allowed.
    map.SetCapacity(4);
    EXPECT_EQ(map.Capacity(), 8);
    map.SetCapacity(5);
    EXPECT_EQ(map.Capacity(), 5);
    map.SetCapacity(50);
    EXPECT_EQ(map.Capacity(), 50);
    // Entries survive both the shrink to 5 and the growth to 50.
    for (uint64_t key = 0; key < 5; ++key) EXPECT_EQ(map.Item(key), static_cast<int>(key) + 100);
}

TEST(FastMap, TryGetValueAndValueTypeDefaults) {
    TLockableAssocList<uint64_t, TIPAddr> map;
    const TIPAddr addr = TIPAddr::Parse("10.1.2.3");
    // The key is an arbitrary 48-bit number; the value type is an address, not a pointer, so no
    // ownership is involved.
    map.Add(0x001122334455ULL, addr);
    TIPAddr found;
    EXPECT_TRUE(map.TryGetValue(0x001122334455ULL, found));
    EXPECT_EQ(found, addr);
    EXPECT_FALSE(map.TryGetValue(0x001122334456ULL, found));
    EXPECT_EQ(found, addr);  // untouched when absent
    // Item on a missing key returns a default-constructed value, here an empty address, instead of
    // raising.
    EXPECT_TRUE(map.Item(7).IsEmpty());
}

// Counts live instances so tests can see what an owning map freed.
struct TTracked {
    // Keeps a reference to the counter, so the counter must outlive every instance.
    explicit TTracked(int& live_count) : live(live_count) { ++live; }
    ~TTracked() { --live; }
    int& live;
};

TEST(FastMap, ObjectDictionaryFreesRemovedValues) {
    int live = 0;
    {
        TFastObjectDictionary<uint32_t, TTracked> map;
        for (uint32_t key = 1; key <= 6; ++key) map.Add(key, std::make_unique<TTracked>(live));
        EXPECT_EQ(live, 6);
        // Delete(0) frees the object of key 1 and Remove(2) that of key 2, taking live from 6 to
        // 4.
        map.Delete(0);
        map.Remove(2);
        EXPECT_EQ(live, 4);

        map.SetItem(3, new TTracked(live));  // the old value of key 3 is freed
        EXPECT_EQ(live, 4);
        EXPECT_EQ(map.Count(), 4);
        map.SetItem(3, map.Item(3));  // the same object again: kept, not freed
        EXPECT_EQ(live, 4);
        // The object stored under key 3 is still valid after being set to itself, so it was not
        // deleted.
        EXPECT_EQ(map.Item(3)->live, live);

        // Duplicate key: the unique_ptr overload frees the refused object, the
        // raw overload leaves it with the caller.
        EXPECT_THROW(map.Add(4, std::make_unique<TTracked>(live)), EListError);
        // The refused unique_ptr was destroyed, so live is back to 4.
        EXPECT_EQ(live, 4);
        auto kept = std::make_unique<TTracked>(live);
        EXPECT_THROW(map.Add(4, kept.get()), EListError);
        // The refused raw pointer is still alive and counted until kept.reset() frees it.
        EXPECT_EQ(live, 5);
        kept.reset();

        // With ownership off, Remove drops the pointer without deleting it: live stays 4 until the
        // test deletes the object itself.
        map.SetOwnsObjects(false);
        TTracked* detached = map.Item(6);
        map.Remove(6);
        EXPECT_EQ(live, 4);
        delete detached;
        // Ownership is restored before Clear, so Clear frees the three remaining objects (keys 3,
        // 4 and 5).
        map.SetOwnsObjects(true);

        map.Clear();
        EXPECT_EQ(live, 0);
        // Added after Clear, these two are freed only by the map's destructor at the end of the
        // block.
        map.Add(9, std::make_unique<TTracked>(live));
        map.Add(8, std::make_unique<TTracked>(live));
    }
    EXPECT_EQ(live, 0);  // the destructor frees what is left
}

// Depth while locked twice, then once. Re-entry is outside what the static
// lock analysis models.
std::pair<int, int> NestedDepths(TLockable& lockable) NO_THREAD_SAFETY_ANALYSIS {
    // The second Lock on the same thread must not block, so the lock is re-entrant; LockDepth
    // reports 2, then 1 after one Unlock.
    lockable.Lock();
    lockable.Lock();
    const int twice = lockable.LockDepth();
    lockable.Unlock();
    const int once = lockable.LockDepth();
    lockable.Unlock();
    return {twice, once};
}

TEST(FastMap, LockableMapsSerialiseWritersAndCountDepth) {
    TLockableAssocObjectList<uintptr_t, int> map;
    EXPECT_EQ(NestedDepths(map), std::make_pair(2, 1));

    constexpr uintptr_t kPerThread = 2000;
    // One writer adds even keys starting at 0 and the other odd keys starting at 1. Together they
    // add 0 to 3999, each once, so KeyAt(i) == i afterwards shows that no Add was lost or
    // duplicated.
    auto writer = [&map](uintptr_t first) {
        for (uintptr_t i = 0; i < kPerThread; ++i) {
            TLockableGuard guard(map);
            map.Add(first + 2 * i, std::make_unique<int>(static_cast<int>(i)));
        }
    };
    {
        // Each jthread joins in its destructor at the end of this block, so both writers have
        // finished before the count is read.
        std::jthread a(writer, 0);
        std::jthread b(writer, 1);
    }
    // Reads take the guard as well, matching the locking discipline the writers followed.
    TLockableGuard guard(map);
    ASSERT_EQ(map.Count(), static_cast<int>(2 * kPerThread));
    for (int i = 0; i < map.Count(); ++i) ASSERT_EQ(map.KeyAt(i), static_cast<uintptr_t>(i));
}

}  // namespace
}  // namespace qb
