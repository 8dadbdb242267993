#pragma once

// Core-only building blocks: the coarse tick clock and the expiring caches
// driven by it, lockable owning lists and queues, the lockable list of the
// machine's own addresses, eventfd-based events, and the worker-thread base
// whose stop request wakes every wait.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/Error.h"
#include "core/base/FastMap.h"
#include "lib/IPUtil.h"

namespace qb {

// ---------------------------------------------------------------------------
// Ticks

// The core's coarse clock: seconds since start-up as counted by the periodic
// timer (TCoreTimer). Lifetimes and ages are measured in ticks and compared by
// unsigned 32-bit subtraction, so the counter may wrap.
class TTickSource {
public:
    virtual ~TTickSource() = default;
    virtual uint32_t Ticks() const = 0;
};

// A tick source moved by hand (tests, tools). Safe to read from any thread.
class TManualTickSource final : public TTickSource {
public:
    explicit TManualTickSource(uint32_t start = 0) : ticks_(start) {}
    uint32_t Ticks() const override { return ticks_.load(std::memory_order_relaxed); }
    void SetTicks(uint32_t ticks) { ticks_.store(ticks, std::memory_order_relaxed); }
    void Advance(uint32_t by = 1) { ticks_.fetch_add(by, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> ticks_;
};

// ---------------------------------------------------------------------------
// Expiring caches

// Base of every cache entry: two tick stamps taken from the cache's tick
// source. The source must outlive the entry.
class TCoreGenericCacheItem {
public:
    explicit TCoreGenericCacheItem(const TTickSource& ticks)
        : ticks_(&ticks), last_touched_(ticks.Ticks()), created_(last_touched_) {}
    virtual ~TCoreGenericCacheItem() = default;

    TCoreGenericCacheItem(const TCoreGenericCacheItem&) = delete;
    TCoreGenericCacheItem& operator=(const TCoreGenericCacheItem&) = delete;

    // Number of ticks an entry lives after its last touch.
    virtual uint32_t TimeToLive() const = 0;

    // (now - LastTouched) >= TimeToLive in unsigned 32-bit arithmetic.
    bool IsExpired() const { return IsExpiredAt(ticks_->Ticks()); }
    bool IsExpiredAt(uint32_t now) const { return now - last_touched_ >= TimeToLive(); }
    void Touch() { last_touched_ = ticks_->Ticks(); }
    // Ticks since creation.
    uint32_t Age() const { return ticks_->Ticks() - created_; }

    uint32_t LastTouched() const { return last_touched_; }
    uint32_t Created() const { return created_; }

private:
    const TTickSource* ticks_;
    uint32_t last_touched_;
    uint32_t created_;
};

// Owning, lockable fast map of cache entries (T derives from
// TCoreGenericCacheItem) that expire after their time to live. Like every
// lockable container it does not lock inside its map operations.
template <class T, class K = uint32_t>
class TCoreGenericAssocCache : public TLockableAssocObjectList<K, T> {
    static_assert(std::is_base_of_v<TCoreGenericCacheItem, T>);
    using Base = TLockableAssocObjectList<K, T>;

public:
    explicit TCoreGenericAssocCache(const TTickSource& ticks, int initial_capacity = 0)
        : Base(initial_capacity), ticks_(ticks) {}

    // The source new entries of this cache take their stamps from.
    const TTickSource& TickSource() const { return ticks_; }

    // Entries a purge looks at under one hold of the cache's lock.
    static constexpr size_t kPurgeSlice = 4096;

    // Where a purge in slices stands: the entries from key `next` on are
    // still to be looked at, unless `done`.
    struct TPurgeCursor {
        K next{};
        bool done = false;
    };

    // One slice of a purge. Of at most max_entries entries from the cursor's
    // key on, those expired at `now` leave the map and are appended to
    // `expired`, for the caller to free once it released its locks; the
    // cursor moves past the last entry looked at, or is done at the end of
    // the map. Entries added or removed between two slices neither shift the
    // walk nor are met twice. Returns how many entries were looked at.
    size_t ExtractExpired(uint32_t now, TPurgeCursor& cursor, size_t max_entries,
                          std::vector<std::unique_ptr<T>>& expired) REQUIRES(this) {
        if (cursor.done) return 0;
        const int count = Base::Count();
        const int begin = Base::LowerBound(cursor.next);
        const int end =
            begin + static_cast<int>(std::min(max_entries, static_cast<size_t>(count - begin)));
        if (end == begin) {
            cursor.done = true;
            return 0;
        }
        const K last = Base::Keys()[static_cast<size_t>(end - 1)];
        Base::ExtractIf(
            begin, end, [now](const K&, const T* value) { return value->IsExpiredAt(now); },
            [&expired](T* value) {
                try {
                    expired.emplace_back(value);
                } catch (...) {
                    delete value;  // no room to free it later: freed now
                }
            });
        cursor.done = end == count || last == std::numeric_limits<K>::max();
        if (!cursor.done) cursor.next = last + 1;
        return static_cast<size_t>(end - begin);
    }

    // Frees every expired entry. The cache's lock is held for kPurgeSlice
    // entries at a time, and the expired ones are freed after it is released.
    // A cache without expired entries is left as it is: no notification.
    void PurgeExpired() {
        const uint32_t now = ticks_.Ticks();  // one reading for every slice
        TPurgeCursor cursor;
        std::vector<std::unique_ptr<T>> expired;
        while (!cursor.done) {
            {
                TLockableGuard guard(*this);
                ExtractExpired(now, cursor, kPurgeSlice, expired);
            }
            expired.clear();
        }
    }

private:
    const TTickSource& ticks_;
};

// ---------------------------------------------------------------------------
// Lockable lists and queues

// An owning list of objects plus its own lock. The list operations do not lock:
// callers bracket their work with Lock/Unlock (or TLockableGuard).
template <class T>
class TLockableGenericObjectList : public TLockable {
public:
    using Items = std::vector<std::unique_ptr<T>>;

    T* Add(std::unique_ptr<T> item) {
        items_.push_back(std::move(item));
        return items_.back().get();
    }
    T* Insert(int index, std::unique_ptr<T> item) {
        if (index < 0 || index > Count()) throw EListError("Argument out of range");
        return items_.insert(items_.begin() + index, std::move(item))->get();
    }
    // Frees the item at the index.
    void Delete(int index) {
        CheckIndex(index);
        items_.erase(items_.begin() + index);
    }
    // Takes the item at the index out of the list without freeing it.
    std::unique_ptr<T> Extract(int index) {
        CheckIndex(index);
        std::unique_ptr<T> item = std::move(items_[static_cast<size_t>(index)]);
        items_.erase(items_.begin() + index);
        return item;
    }
    int IndexOf(const T* item) const {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].get() == item) return static_cast<int>(i);
        }
        return -1;
    }
    // Frees the item if it is in the list.
    bool Remove(const T* item) {
        const int index = IndexOf(item);
        if (index < 0) return false;
        Delete(index);
        return true;
    }
    // Frees every item the predicate accepts, walking from the last to the first;
    // returns how many went.
    template <class Pred>
    int RemoveIf(Pred pred) {
        int removed = 0;
        for (int i = Count() - 1; i >= 0; --i) {
            if (pred(*items_[static_cast<size_t>(i)])) {
                items_.erase(items_.begin() + i);
                ++removed;
            }
        }
        return removed;
    }
    void Clear() { items_.clear(); }

    int Count() const { return static_cast<int>(items_.size()); }
    bool IsEmpty() const { return items_.empty(); }
    T* operator[](int index) const {
        CheckIndex(index);
        return items_[static_cast<size_t>(index)].get();
    }
    typename Items::const_iterator begin() const { return items_.begin(); }
    typename Items::const_iterator end() const { return items_.end(); }

private:
    void CheckIndex(int index) const {
        if (index < 0 || index >= Count()) throw EListError("Argument out of range");
    }

    Items items_;
};

// An owning FIFO queue of objects plus its own lock; the queue operations do
// not lock.
template <class T>
class TLockableGenericObjectQueue : public TLockable {
public:
    using Items = std::deque<std::unique_ptr<T>>;

    void Enqueue(std::unique_ptr<T> item) { items_.push_back(std::move(item)); }
    // The oldest item, or null when the queue is empty.
    std::unique_ptr<T> Dequeue() {
        if (items_.empty()) return nullptr;
        std::unique_ptr<T> item = std::move(items_.front());
        items_.pop_front();
        return item;
    }
    // The oldest item without taking it, or null.
    T* Peek() const { return items_.empty() ? nullptr : items_.front().get(); }
    // Everything queued, oldest first; the queue is left empty. Lets a consumer
    // swap the queue out under the lock and work on it after releasing the lock.
    Items TakeAll() {
        Items taken;
        taken.swap(items_);
        return taken;
    }
    void Clear() { items_.clear(); }

    int Count() const { return static_cast<int>(items_.size()); }
    bool IsEmpty() const { return items_.empty(); }

private:
    Items items_;
};

// The machine's own addresses plus a lock; one process-wide instance, refreshed
// by the service. The list operations do not lock.
class TCoreLocalAddrList : public TIPAddrList, public TLockable {};

// ---------------------------------------------------------------------------
// Events and waits

enum class TWaitResult : uint8_t {
    wrSignaled,  // the event, or one of the caller's descriptors, is ready
    wrStopped,   // the thread's stop event is set
    wrTimeout,
    wrError
};

// Wait without limit.
inline constexpr std::chrono::milliseconds kWaitInfinite{-1};

// poll() over the descriptors until one is ready or the timeout passes, resumed
// after signal interruptions with the remaining time. Returns the number of
// ready descriptors, 0 on time-out, -1 on failure (errno set).
int PollFds(std::span<pollfd> fds, std::chrono::milliseconds timeout);

// An event on an eventfd, so it can sit in a poll set beside other descriptors.
// Manual reset: stays set until Reset, every waiter sees it. Auto reset: a
// successful Wait (or TryConsume) takes the signal, waking one waiter per Set.
class TEvent {
public:
    enum class TResetMode : uint8_t { rmAuto, rmManual };

    explicit TEvent(TResetMode mode = TResetMode::rmAuto, bool initially_set = false);
    ~TEvent();
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void Set();
    void Reset();
    // wrSignaled, wrTimeout or wrError.
    TWaitResult Wait(std::chrono::milliseconds timeout = kWaitInfinite);
    // For waiters that polled the descriptor themselves: whether the event is
    // set; an auto-reset event is reset by a true answer.
    bool TryConsume();
    bool IsSet() const;

    int Fd() const { return fd_; }
    TResetMode Mode() const { return mode_; }

private:
    int fd_;
    TResetMode mode_;
};

// ---------------------------------------------------------------------------
// Worker threads

// Receives errors that escape a worker or a periodic job: who (a class name)
// and the message. The service wires it to the event log's critical entry.
using TErrorSink = std::function<void(const std::string& who, const std::string& message)>;

// Readable class name of a type ("TCoreTimer"), without the namespace.
std::string ClassNameOf(const std::type_info& type);

// Base of the core's worker threads. Start() runs Execute on a std::jthread.
// RequestStop() sets the terminated flag and the stop event (an eventfd that
// stays set), which ends every wait made through WaitForStop/WaitForStopOr at
// once, now or later. Stop() also joins.
//
// The destructor stops and joins, but by then a derived object is already
// destroyed: a derived class whose Execute touches its own members must call
// Stop() in its own destructor.
class TWaitableThread {
public:
    explicit TWaitableThread(TErrorSink error_sink = {});
    virtual ~TWaitableThread();
    TWaitableThread(const TWaitableThread&) = delete;
    TWaitableThread& operator=(const TWaitableThread&) = delete;

    // Starts the thread; once per object. Call after construction is complete.
    void Start();
    // Sets the terminated flag and signals the stop event; does not wait.
    void RequestStop();
    // RequestStop, then waits for the thread to end (not when called from the
    // thread itself). For the owner only; safe to call again and on a thread
    // never started. RequestStop may come from any thread.
    void Stop();

    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    bool Started() const { return started_; }
    // The stop event's descriptor, for poll sets built elsewhere.
    int StopFd() const { return stop_event_.Fd(); }

    // wrStopped as soon as a stop is requested, wrTimeout after the timeout,
    // wrError if the wait failed.
    TWaitResult WaitForStop(std::chrono::milliseconds timeout);
    // Also waits for the caller's descriptors: wrSignaled when one is ready (see
    // their revents; a requested stop takes precedence), else as WaitForStop.
    TWaitResult WaitForStopOr(std::span<pollfd> fds, std::chrono::milliseconds timeout);

    // This object's most-derived class name, as errors are reported.
    std::string ClassName() const { return ClassNameOf(typeid(*this)); }

protected:
    // The thread's work; return when Terminated() is true. An exception that
    // escapes is reported to the error sink under ClassName().
    virtual void Execute() = 0;

    void ReportError(const std::string& who, const std::string& message) const;

private:
    void Run();

    TErrorSink error_sink_;
    TEvent stop_event_{TEvent::TResetMode::rmManual};
    std::atomic<bool> terminated_{false};
    bool started_ = false;
    std::jthread thread_;
};

}  // namespace qb
