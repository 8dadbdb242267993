/*
 * Tests TAssocList, a list of key-value pairs kept sorted by key, and TAssocObjectList, which can
 * own its values as pointers. Fill adds keys out of order, so any sorted result must come from the
 * list itself. KeysOf reads the keys back by index, giving the stored order. The tests cover
 * lookup across the linear-scan limit, refusal of duplicates, removal with on_notify callbacks,
 * capacity growth and trimming, and a reversed comparer. They also check that owned values are
 * freed once each, and only after the observer has seen them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/AssocList.h"

namespace qb {
namespace {

using IntMap = TAssocList<uint32_t, std::string>;

// Keys 10, 20, ... added in a scrambled order.
void Fill(IntMap& map, int n) {
    std::vector<uint32_t> keys;
    for (int i = 1; i <= n; ++i) keys.push_back(static_cast<uint32_t>(i * 10));
    // Adds even positions first, then odd ones: for n=5 the order is 10, 30, 50, 20, 40.
    for (size_t i = 0; i < keys.size(); i += 2) map.Add(keys[i], std::to_string(keys[i]));
    for (size_t i = 1; i < keys.size(); i += 2) map.Add(keys[i], std::to_string(keys[i]));
}

std::vector<uint32_t> KeysOf(const IntMap& map) {
    std::vector<uint32_t> keys;
    // Walks indices 0 to Count()-1, so the result is the list's own sort order.
    for (int i = 0; i < map.Count(); ++i) keys.push_back(map.KeyAt(i));
    return keys;
}

// 5 entries are scanned linearly, 6 and more binary-searched; both must agree
// on every key present and absent, including ones before, between and after.
TEST(AssocListTest, LookupAgreesAroundTheLinearScanLimit) {
    // 0 and 1 are the empty and single cases, 4 and 5 take the linear scan, and 6 and more the
    // binary search; both odd and even counts are covered.
    for (int n : {0, 1, 4, 5, 6, 7, 12, 13}) {
        IntMap map;
        Fill(map, n);
        ASSERT_EQ(map.Count(), n);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(map.KeyAt(i), static_cast<uint32_t>((i + 1) * 10)) << "sorted, n=" << n;
        }
        // For n=5 this tries keys 0 to 65: 0 to 9 lie before the first key, the non-multiples fall
        // between keys, and 51 to 65 lie after the last.
        for (uint32_t key = 0; key <= static_cast<uint32_t>(n * 10 + 15); ++key) {
            const bool present = key % 10 == 0 && key >= 10 && key <= static_cast<uint32_t>(n * 10);
            // Key 30 is the third key, so its expected index is 30/10-1 = 2.
            const int expected = present ? static_cast<int>(key / 10 - 1) : -1;
            EXPECT_EQ(map.IndexOf(key), expected) << "n=" << n << " key=" << key;
            // An absent key yields a default-constructed value, here an empty string.
            EXPECT_EQ(map.ItemByKey(key), present ? std::to_string(key) : "")
                << "n=" << n << " key=" << key;
        }
        EXPECT_EQ(map.IndexOf(0xFFFFFFFFu), -1);
    }
}

TEST(AssocListTest, DuplicateAddRaisesAndLeavesMapUnchanged) {
    for (int n : {1, 4, 5, 6, 8}) {  // 4 and 8: a full array must not grow either
        IntMap map;
        Fill(map, n);
        int added = 0;
        // Counts every notification, so any Add that reached the notifier would show up here.
        map.on_notify = [&](std::string&, TCollectionNotification) { ++added; };
        const auto keys = KeysOf(map);
        // Taken before the duplicates, so growth caused by a refused Add can be detected.
        const int capacity = map.Capacity();
        for (int i = 0; i < n; ++i) {
            const uint32_t key = keys[static_cast<size_t>(i)];
            try {
                map.Add(key, "other");
                // Reached only if Add returned instead of throwing.
                FAIL() << "no error for duplicate " << key;
            } catch (const EListError& e) {
                EXPECT_STREQ(e.what(), "Duplicates not allowed");
            }
        }
        EXPECT_EQ(KeysOf(map), keys);
        EXPECT_EQ(map.Capacity(), capacity);
        EXPECT_EQ(added, 0);
        // The stored values must still be the originals, not "other".
        for (uint32_t key : keys) EXPECT_EQ(map.ItemByKey(key), std::to_string(key));
    }
}

TEST(AssocListTest, RemoveAndNotifications) {
    IntMap map;
    std::vector<std::string> log;
    map.on_notify = [&](std::string& v, TCollectionNotification action) {
        log.push_back((action == TCollectionNotification::cnAdded ? "+" : "-") + v);
    };
    Fill(map, 7);
    // Drops the seven "+" entries that Fill produced, so only removals are compared.
    log.clear();

    map.Remove(35);  // absent: no error, no notification
    EXPECT_TRUE(log.empty());
    map.Remove(30);
    // After 30 is gone, index 0 holds key 10.
    map.RemoveAt(0);
    EXPECT_EQ(KeysOf(map), (std::vector<uint32_t>{20, 40, 50, 60, 70}));
    // Count is now 5, so index 5 is one past the end.
    EXPECT_THROW(map.RemoveAt(5), EListError);
    EXPECT_THROW(map.RemoveAt(-1), EListError);
    EXPECT_THROW(map.KeyAt(5), EListError);
    map.Clear();
    // Clear notifies from the last key back to the first.
    EXPECT_EQ(log, (std::vector<std::string>{"-30", "-10", "-70", "-60", "-50", "-40", "-20"}));
    EXPECT_EQ(map.Count(), 0);
    // Seven adds grew the capacity 0, 4, 8, as the growth test also records.
    EXPECT_EQ(map.Capacity(), 8);  // Clear keeps the capacity

    try {
        map.RemoveAt(0);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_STREQ(e.what(), "Argument out of range");
    }
}

TEST(AssocListTest, CapacityGrowthAndTrim) {
    IntMap map;
    // Starts with the capacity of an empty map, 0.
    std::vector<int> seen{map.Capacity()};
    for (uint32_t key = 0; key < 96; ++key) {
        map.Add(key, {});
        if (map.Capacity() != seen.back()) seen.push_back(map.Capacity());
    }
    // The expected steps grow by 4 up to 12, then by 16 up to 76, then by a quarter rounded down:
    // 76+19=95 and 95+23=118.
    EXPECT_EQ(seen, (std::vector<int>{0, 4, 8, 12, 28, 44, 60, 76, 95, 118}));

    // Count is 96 here.
    map.SetCapacity(50);  // below Count: ignored
    EXPECT_EQ(map.Capacity(), 118);
    map.SetCapacity(200);
    EXPECT_EQ(map.Capacity(), 200);
    for (uint32_t key = 0; key < 90; ++key) map.Remove(key);
    // Six keys remain, so trimming leaves capacity 6.
    map.TrimToSize();
    EXPECT_EQ(map.Capacity(), 6);
    EXPECT_EQ(KeysOf(map), (std::vector<uint32_t>{90, 91, 92, 93, 94, 95}));

    // The constructor argument sets the initial capacity without adding entries.
    IntMap preset(10);
    EXPECT_EQ(preset.Capacity(), 10);
    EXPECT_EQ(preset.Count(), 0);
}

TEST(AssocListTest, CustomComparer) {
    // std::greater sorts keys in descending order, so the largest key sits at index 0.
    TAssocList<std::string, int, std::greater<std::string>> map;
    for (const char* k : {"b", "d", "a", "c", "f", "e"}) map.Add(k, k[0]);
    EXPECT_EQ(map.KeyAt(0), "f");
    EXPECT_EQ(map.KeyAt(5), "a");
    EXPECT_EQ(map.ItemByKey("c"), 'c');
    // "g" sorts before every stored key and must not be found.
    EXPECT_EQ(map.IndexOf("g"), -1);
}

// Counts its destructions in an order log shared by the test.
struct Tracked {
    Tracked(int id, std::vector<int>* log) : id_(id), log_(log) {}
    // Appends the id on destruction, so the log records the order of destruction.
    ~Tracked() { log_->push_back(id_); }
    int id_;
    std::vector<int>* log_;
};

TEST(AssocObjectListTest, FreesEveryValueExactlyOnceLastFirst) {
    std::vector<int> freed;
    {
        TAssocObjectList<int, Tracked> map;
        // Keys go in scrambled, yet Clear frees them from the highest key down.
        for (int id : {3, 1, 4, 2, 5, 6}) map.Add(id, std::make_unique<Tracked>(id, &freed));
        map.Clear();
        EXPECT_EQ(freed, (std::vector<int>{6, 5, 4, 3, 2, 1}));
        EXPECT_EQ(map.Count(), 0);
    }
    EXPECT_EQ(freed.size(), 6u);  // destroying the emptied map frees nothing twice
}

TEST(AssocObjectListTest, FreesOnRemoveAndDestruction) {
    std::vector<int> freed;
    std::vector<int> observed;
    {
        TAssocObjectList<int, Tracked> map;
        // The observer reads v->id_, which is valid only while the value has not yet been freed.
        map.on_notify = [&](Tracked*& v, TCollectionNotification action) {
            if (action == TCollectionNotification::cnRemoved) observed.push_back(v->id_);
        };
        for (int id = 1; id <= 7; ++id) map.Add(id, std::make_unique<Tracked>(id, &freed));
        map.Remove(4);
        map.RemoveAt(0);
        EXPECT_EQ(freed, (std::vector<int>{4, 1}));

        // A duplicate handed over as unique_ptr is freed; the stored one stays.
        EXPECT_THROW(map.Add(2, std::make_unique<Tracked>(20, &freed)), EListError);
        EXPECT_EQ(freed, (std::vector<int>{4, 1, 20}));
        EXPECT_EQ(map.ItemByKey(2)->id_, 2);
        // A removed key yields a null pointer.
        EXPECT_EQ(map.ItemByKey(4), nullptr);
    }
    // Destroying the map frees the remaining 7, 6, 5, 3, 2, last key first.
    EXPECT_EQ(freed, (std::vector<int>{4, 1, 20, 7, 6, 5, 3, 2}));
    // The observer saw each removal before the value was freed.
    EXPECT_EQ(observed, (std::vector<int>{4, 1, 7, 6, 5, 3, 2}));
}

TEST(AssocObjectListTest, NotOwningLeavesValuesAlone) {
    std::vector<int> freed;
    Tracked a(1, &freed);
    Tracked b(2, &freed);
    {
        TAssocObjectList<int, Tracked> map;
        // a and b live on the stack; if the map deleted them, they would be destroyed a second
        // time at the end of the test.
        map.SetOwnsObjects(false);
        map.Add(1, &a);
        map.Add(2, &b);
        map.Remove(1);
    }
    // a and b are still alive here; their destructors run only after this check.
    EXPECT_TRUE(freed.empty());
}

}  // namespace
}  // namespace qb
