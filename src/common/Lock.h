#pragma once

#include <mutex>

#include "common/ThreadAnnotations.h"

namespace qb {

// A re-entrant lock with explicit Lock/Unlock, as every list, map and cache
// of the system carries one. Containers never lock themselves: callers take
// the lock, preferably through TLockGuard.
class CAPABILITY("mutex") TRecursiveLock {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// A plain (non-re-entrant) leaf lock for short critical sections.
class CAPABILITY("mutex") TMutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

class SCOPED_CAPABILITY TMutexGuard {
public:
    explicit TMutexGuard(TMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~TMutexGuard() RELEASE() { mutex_.Unlock(); }
    TMutexGuard(const TMutexGuard&) = delete;
    TMutexGuard& operator=(const TMutexGuard&) = delete;

private:
    TMutex& mutex_;
};

class SCOPED_CAPABILITY TLockGuard {
public:
    explicit TLockGuard(TRecursiveLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
    ~TLockGuard() RELEASE() { lock_.Unlock(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    TRecursiveLock& lock_;
};

}  // namespace qb
