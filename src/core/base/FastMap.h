#pragma once

// The core's maps on plain unsigned integer keys (the sorted-array maps of
// common/AssocList.h) and the lock every lockable container of the core
// carries. The maps never lock themselves; the lockable variants carry a lock
// that callers take around their work.

#include <time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/AssocList.h"
#include "common/Error.h"
#include "common/Lock.h"
#include "common/ThreadAnnotations.h"

namespace qb {

// Map from an unsigned integer key (32-bit, 64-bit or pointer-sized) to a value
// (an object pointer or a small value such as TIPAddr): the sorted-array map,
// keys compared by value. Keys are unique and kept in ascending order;
// Values()[i] belongs to Keys()[i].
template <class K, class V>
class TFastDictionary : public TAssocList<K, V> {
    static_assert(std::is_integral_v<K> && std::is_unsigned_v<K>,
                  "keys are unsigned integers compared by value");
    static_assert(std::is_default_constructible_v<V>);

public:
    using TAssocList<K, V>::TAssocList;
};

// A fast map that owns the objects it points to: a value that is removed
// (Delete, Remove, Clear, replaced through SetItem, destruction) is deleted
// while OwnsObjects() is true, which it is after construction.
template <class K, class T>
class TFastObjectDictionary : public TAssocObjectList<K, T> {
    static_assert(std::is_integral_v<K> && std::is_unsigned_v<K>,
                  "keys are unsigned integers compared by value");

public:
    using TAssocObjectList<K, T>::TAssocObjectList;
};

// The lock every lockable container of the core carries: a re-entrant critical
// section plus a depth counter that records nesting. Lock enters, then counts;
// Unlock counts down, then leaves. Take it through TLockableGuard.
//
// A build with QB_LOCK_TIMING (benchmarks only) can also record, for the locks
// it is switched on for, the longest time the lock was held, from the
// outermost Lock to its Unlock, in wall-clock time and in time the holding
// thread ran, where the longest running hold ended and what the holding thread
// was doing (the name it set with TLockHoldContext, such as a timer job's),
// and the longest hold of each such name and of the unnamed holds; other
// builds carry no trace of it.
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
    void
    Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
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
        int64_t longest_us = 0;             // wall-clock
        int64_t longest_run_us = 0;         // of it the holder ran
        const void* run_where = nullptr;    // the return address of that hold's Unlock
        const char* run_context = nullptr;  // what its thread was doing, or null
    };
    // Switches the recording on; call before other threads use the lock.
    void SetHoldTiming(bool on) { timed_ = on; }
    // The longest holds since the previous call; any thread.
    THoldStats TakeHoldStats() {
        THoldStats stats;
        stats.longest_us = longest_ns_.exchange(0) / 1000;
        stats.longest_run_us = longest_run_ns_.exchange(0) / 1000;
        stats.run_where = run_where_.load();
        stats.run_context = run_context_.load();
        return stats;
    }
    // The longest hold of each name (null: unnamed) since the previous call,
    // those with a hold only; any thread. The first kHoldNames names seen
    // are kept, later ones are not recorded by name.
    struct TNamedHold {
        const char* context = nullptr;
        int64_t longest_us = 0;
        int64_t longest_run_us = 0;
    };
    static constexpr size_t kHoldNames = 32;
    std::vector<TNamedHold> TakeNamedHolds() {
        std::vector<TNamedHold> holds;
        for (TNamedSlot& slot : named_) {
            if (!slot.used.load(std::memory_order_acquire)) break;
            const int64_t ns = slot.longest_ns.exchange(0);
            const int64_t ran = slot.longest_run_ns.exchange(0);
            if (ns > 0 || ran > 0) holds.push_back({slot.context, ns / 1000, ran / 1000});
        }
        return holds;
    }
    // What the calling thread is doing, for the hold records of every timed
    // lock (null: nothing named). Text that lives as long as the process.
    static const char* HoldContext() { return hold_context_; }
    static void SetHoldContext(const char* context) { hold_context_ = context; }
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
        if (ran >= longest) {
            run_where_.store(where);
            run_context_.store(hold_context_);
        }
        // The holders take turns under lock_, so only one thread adds names.
        for (TNamedSlot& slot : named_) {
            if (!slot.used.load(std::memory_order_relaxed)) {
                slot.context = hold_context_;
                slot.used.store(true, std::memory_order_release);
            } else if (slot.context != hold_context_) {
                continue;
            }
            MaxOf(slot.longest_ns, ns);
            MaxOf(slot.longest_run_ns, ran);
            break;
        }
    }
    static void MaxOf(std::atomic<int64_t>& longest, int64_t value) {
        int64_t now = longest.load(std::memory_order_relaxed);
        while (value > now && !longest.compare_exchange_weak(now, value)) {
        }
    }
    struct TNamedSlot {
        const char* context = nullptr;  // set once, before `used`
        std::atomic<bool> used{false};
        std::atomic<int64_t> longest_ns{0};
        std::atomic<int64_t> longest_run_ns{0};
    };
    std::array<TNamedSlot, kHoldNames> named_;
    static inline thread_local const char* hold_context_ = nullptr;
    bool timed_ = false;
    std::chrono::steady_clock::time_point held_since_;  // guarded by lock_
    int64_t ran_since_ = 0;                             // guarded by lock_
    std::atomic<int64_t> longest_ns_{0};
    std::atomic<int64_t> longest_run_ns_{0};
    std::atomic<const void*> run_where_{nullptr};
    std::atomic<const char*> run_context_{nullptr};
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

// Long work under a lockable's lock is done in turns of bounded size, the
// lock released between them. The lock is not fair: a thread that releases it
// and takes it straight back usually wins against a waiter that still has to
// be woken on another core, so a waiting capture thread could miss every gap.
// Call this between two turns, without the lock: a short sleep lets it in.
inline void PauseBetweenTurns() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

// Names what the calling thread does while it lives, for the hold records of
// lock-timing builds; the former name comes back at its end. Other builds
// ignore it.
class TLockHoldContext {
public:
#ifdef QB_LOCK_TIMING
    explicit TLockHoldContext(const char* context) : former_(TLockable::HoldContext()) {
        TLockable::SetHoldContext(context);
    }
    ~TLockHoldContext() { TLockable::SetHoldContext(former_); }
#else
    explicit TLockHoldContext(const char*) {}
#endif
    TLockHoldContext(const TLockHoldContext&) = delete;
    TLockHoldContext& operator=(const TLockHoldContext&) = delete;

#ifdef QB_LOCK_TIMING
private:
    const char* former_;
#endif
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
