#pragma once

// Sorted-array maps on plain unsigned integer keys for the packet path: one
// contiguous key array searched by binary search, the values beside it by
// index, no comparer objects and no hashing. The maps never lock themselves;
// the lockable variants carry a lock that callers take around their work.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "common/AssocList.h"  // TCollectionNotification
#include "common/Error.h"
#include "common/Lock.h"
#include "common/ThreadAnnotations.h"

namespace qb {

// Map from an unsigned integer key (32-bit, 64-bit or pointer-sized) to a value
// (an object pointer or a small value such as TIPAddr). Keys are unique and kept
// in ascending unsigned order; Values()[i] belongs to Keys()[i].
template <class K, class V>
class TFastDictionary {
    static_assert(std::is_integral_v<K> && std::is_unsigned_v<K>,
                  "keys are unsigned integers compared by value");
    static_assert(std::is_default_constructible_v<V>);

public:
    explicit TFastDictionary(int initial_capacity = 0) {
        if (initial_capacity > 0) SetCapacity(initial_capacity);
    }
    // Reports cnRemoved for every value still held, through this class's Notify
    // only: a derived class that must act on removal clears itself in its own
    // destructor.
    virtual ~TFastDictionary() { Clear(); }

    TFastDictionary(const TFastDictionary&) = delete;
    TFastDictionary& operator=(const TFastDictionary&) = delete;

    // Position of the key, or -1. Always a binary search, whatever the count.
    int IndexOf(K key) const {
        int low = 0;
        int high = count_ - 1;
        while (low <= high) {
            const int middle = static_cast<int>(
                (static_cast<unsigned>(low) + static_cast<unsigned>(high)) / 2);
            const K probe = keys_[middle];
            if (probe < key) {
                low = middle + 1;
            } else if (probe > key) {
                high = middle - 1;
            } else {
                return middle;
            }
        }
        return -1;
    }

    bool ContainsKey(K key) const { return IndexOf(key) >= 0; }

    bool TryGetValue(K key, V& value) const {
        const int index = IndexOf(key);
        if (index < 0) return false;
        value = values_[index];
        return true;
    }

    // The value under the key, or V{} (nullptr for pointers) when absent.
    V Item(K key) const {
        const int index = IndexOf(key);
        return index >= 0 ? values_[index] : V{};
    }

    // An existing key: cnRemoved for the old value (an owning map frees it), the
    // new value is stored, cnAdded for it. An absent key is inserted as by Add.
    void SetItem(K key, V value) {
        const int index = IndexOf(key);
        if (index < 0) {
            Add(key, std::move(value));
            return;
        }
        Notify(values_[index], TCollectionNotification::cnRemoved);
        values_[index] = std::move(value);
        Notify(values_[index], TCollectionNotification::cnAdded);
    }

    // Inserts at the sorted position. A key already present raises EListError
    // "Duplicates not allowed" and leaves the map (and its capacity) unchanged.
    void Add(K key, V value) {
        const int pos = LowerBound(key);
        if (pos < count_ && keys_[pos] == key) throw EListError("Duplicates not allowed");
        if (count_ == capacity_) Grow();
        for (int i = count_; i > pos; --i) {
            keys_[i] = keys_[i - 1];
            values_[i] = std::move(values_[i - 1]);
        }
        keys_[pos] = key;
        values_[pos] = std::move(value);
        ++count_;
        Notify(values_[pos], TCollectionNotification::cnAdded);
    }

    // Deletes the key if present; an absent key is no error.
    void Remove(K key) {
        const int index = IndexOf(key);
        if (index >= 0) Delete(index);
    }

    // cnRemoved for the value, then the gap is closed. An index outside
    // 0..Count-1 raises EListError "Argument out of range".
    void Delete(int index) {
        CheckIndex(index);
        Notify(values_[index], TCollectionNotification::cnRemoved);
        for (int i = index; i < count_ - 1; ++i) {
            keys_[i] = keys_[i + 1];
            values_[i] = std::move(values_[i + 1]);
        }
        --count_;
        values_[count_] = V{};
    }

    // cnRemoved for every value from the last to the first; the capacity stays.
    void Clear() {
        for (int i = count_ - 1; i >= 0; --i) {
            Notify(values_[i], TCollectionNotification::cnRemoved);
            values_[i] = V{};
        }
        count_ = 0;
    }

    int Count() const { return count_; }
    int Capacity() const { return capacity_; }

    // Ignored when n equals the capacity or is below Count.
    void SetCapacity(int n) {
        if (n == capacity_ || n < count_) return;
        std::unique_ptr<K[]> keys;
        std::unique_ptr<V[]> values;
        if (n > 0) {
            keys = std::make_unique<K[]>(static_cast<size_t>(n));
            values = std::make_unique<V[]>(static_cast<size_t>(n));
            for (int i = 0; i < count_; ++i) {
                keys[i] = keys_[i];
                values[i] = std::move(values_[i]);
            }
        }
        keys_ = std::move(keys);
        values_ = std::move(values);
        capacity_ = n;
    }

    // Index access; an index outside 0..Count-1 raises "Argument out of range".
    K KeyAt(int index) const {
        CheckIndex(index);
        return keys_[index];
    }
    const V& ValueAt(int index) const {
        CheckIndex(index);
        return values_[index];
    }

    // The keys in ascending order and their values, position by position.
    std::span<const K> Keys() const { return {keys_.get(), static_cast<size_t>(count_)}; }
    std::span<const V> Values() const { return {values_.get(), static_cast<size_t>(count_)}; }

protected:
    // Called after a value was added and before a value is removed.
    virtual void Notify(V& /*value*/, TCollectionNotification /*action*/) {}

private:
    // First position whose key is not below the key.
    int LowerBound(K key) const {
        int low = 0;
        int high = count_ - 1;
        while (low <= high) {
            const int middle = static_cast<int>(
                (static_cast<unsigned>(low) + static_cast<unsigned>(high)) / 2);
            if (keys_[middle] < key) {
                low = middle + 1;
            } else {
                high = middle - 1;
            }
        }
        return low;
    }

    // 0 -> 4 -> 8 -> 12 -> 28 -> 44 -> 60 -> 76 -> 95 -> ...
    void Grow() {
        int delta = 4;
        if (capacity_ > 64) {
            delta = capacity_ / 4;
        } else if (capacity_ > 8) {
            delta = 16;
        }
        SetCapacity(capacity_ + delta);
    }

    void CheckIndex(int index) const {
        if (index < 0 || index >= count_) throw EListError("Argument out of range");
    }

    int capacity_ = 0;
    int count_ = 0;
    std::unique_ptr<K[]> keys_;
    std::unique_ptr<V[]> values_;
};

// A map that owns the objects it points to: a value that is removed (Delete,
// Remove, Clear, replaced through SetItem, destruction) is deleted while
// OwnsObjects() is true, which it is after construction.
template <class K, class T>
class TFastObjectDictionary : public TFastDictionary<K, T*> {
    using Base = TFastDictionary<K, T*>;

public:
    explicit TFastObjectDictionary(int initial_capacity = 0) : Base(initial_capacity) {}
    // The base destructor cannot reach this class's Notify, so the values are
    // freed here.
    ~TFastObjectDictionary() override { Base::Clear(); }

    // Raw pointer: on a duplicate key the map does not take ownership and the
    // caller keeps the object.
    using Base::Add;

    // Takes ownership; on a duplicate key the object is freed and the error raised.
    void Add(K key, std::unique_ptr<T> value) {
        Base::Add(key, value.get());
        value.release();  // NOLINT(bugprone-unused-return-value): now owned by the map
    }

    // Storing the object the key already holds is a no-op (replacing it would
    // free the object that stays stored).
    void SetItem(K key, T* value) {
        const int index = Base::IndexOf(key);
        if (index >= 0 && Base::Values()[static_cast<size_t>(index)] == value) return;
        Base::SetItem(key, value);
    }

    bool OwnsObjects() const { return owns_objects_; }
    void SetOwnsObjects(bool owns) { owns_objects_ = owns; }

protected:
    void Notify(T*& value, TCollectionNotification action) override {
        if (owns_objects_ && action == TCollectionNotification::cnRemoved) {
            delete value;
            value = nullptr;
        }
    }

private:
    bool owns_objects_ = true;
};

// The lock every lockable container of the core carries: a re-entrant critical
// section plus a depth counter that records nesting. Lock enters, then counts;
// Unlock counts down, then leaves. Take it through TLockableGuard.
//
// A build with QB_LOCK_TIMING (benchmarks only) can also record, for the locks
// it is switched on for, the longest time the lock was held, from the
// outermost Lock to its Unlock, in wall-clock time and in time the holding
// thread ran, and where the longest running hold ended; other builds carry no
// trace of it.
class CAPABILITY("mutex") TLockable {
public:
    void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        lock_.Lock();
        ++lock_depth_;
#ifdef QB_LOCK_TIMING
        if (timed_ && lock_depth_ == 1) {
            held_since_ = std::chrono::steady_clock::now();
            ran_since_ = ThreadRunNs();
        }
#endif
    }
#ifdef QB_LOCK_TIMING
    [[gnu::noinline]]
#endif
    void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
#ifdef QB_LOCK_TIMING
        if (timed_ && lock_depth_ == 1) RecordHold(__builtin_return_address(0));
#endif
        --lock_depth_;
        lock_.Unlock();
    }
    // Nesting depth of the holder's Lock calls; read it only while holding the lock.
    int LockDepth() const NO_THREAD_SAFETY_ANALYSIS { return lock_depth_; }

#ifdef QB_LOCK_TIMING
    struct THoldStats {
        int64_t longest_us = 0;      // wall-clock
        int64_t longest_run_us = 0;  // of it the holder ran
        const void* run_where = nullptr;  // the return address of that hold's Unlock
    };
    // Switches the recording on; call before other threads use the lock.
    void SetHoldTiming(bool on) { timed_ = on; }
    // The longest holds since the previous call; any thread.
    THoldStats TakeHoldStats() {
        THoldStats stats;
        stats.longest_us = longest_ns_.exchange(0) / 1000;
        stats.longest_run_us = longest_run_ns_.exchange(0) / 1000;
        stats.run_where = run_where_.load();
        return stats;
    }
#endif

private:
#ifdef QB_LOCK_TIMING
    static int64_t ThreadRunNs() {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    void RecordHold(const void* where) {
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - held_since_)
                               .count();
        const int64_t ran = ThreadRunNs() - ran_since_;
        int64_t longest = longest_ns_.load(std::memory_order_relaxed);
        while (ns > longest && !longest_ns_.compare_exchange_weak(longest, ns)) {
        }
        longest = longest_run_ns_.load(std::memory_order_relaxed);
        while (ran > longest && !longest_run_ns_.compare_exchange_weak(longest, ran)) {
        }
        if (ran >= longest) run_where_.store(where);
    }
    bool timed_ = false;
    std::chrono::steady_clock::time_point held_since_;  // guarded by lock_
    int64_t ran_since_ = 0;                              // guarded by lock_
    std::atomic<int64_t> longest_ns_{0};
    std::atomic<int64_t> longest_run_ns_{0};
    std::atomic<const void*> run_where_{nullptr};
#endif
    TRecursiveLock lock_;
    int lock_depth_ GUARDED_BY(lock_) = 0;
};

// Scoped Lock/Unlock of any lockable container.
class SCOPED_CAPABILITY TLockableGuard {
public:
    explicit TLockableGuard(TLockable& lockable) ACQUIRE(lockable) : lockable_(lockable) {
        lockable_.Lock();
    }
    ~TLockableGuard() RELEASE() { lockable_.Unlock(); }
    TLockableGuard(const TLockableGuard&) = delete;
    TLockableGuard& operator=(const TLockableGuard&) = delete;

private:
    TLockable& lockable_;
};

// Owning fast map with its own lock. Its map operations do not lock: callers
// bracket multi-step work with Lock/Unlock.
template <class K, class T>
class TLockableAssocObjectList : public TFastObjectDictionary<K, T>, public TLockable {
public:
    explicit TLockableAssocObjectList(int initial_capacity = 0)
        : TFastObjectDictionary<K, T>(initial_capacity) {}
};

// Non-owning fast map with its own lock; the map operations do not lock.
template <class K, class V>
class TLockableAssocList : public TFastDictionary<K, V>, public TLockable {
public:
    explicit TLockableAssocList(int initial_capacity = 0)
        : TFastDictionary<K, V>(initial_capacity) {}
};

}  // namespace qb
