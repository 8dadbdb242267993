#pragma once

// The core's maps on plain unsigned integer keys (the sorted-array maps of
// common/AssocList.h) and the lock every lockable container of the core
// carries. The maps never lock themselves; the lockable variants carry a lock
// that callers take around their work.

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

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
class CAPABILITY("mutex") TLockable {
public:
    void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        lock_.Lock();
        ++lock_depth_;
    }
    void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        --lock_depth_;
        lock_.Unlock();
    }
    // Nesting depth of the holder's Lock calls; read it only while holding the lock.
    int LockDepth() const NO_THREAD_SAFETY_ANALYSIS { return lock_depth_; }

private:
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
