#pragma once

// The core's periodic timer: one thread that calls registered jobs every N
// seconds, and the process-wide seconds counter (ticks) that the rest of the
// core uses as its coarse clock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "core/base/Types.h"

namespace qb {

// Each cycle: advance the tick counter, wait one cycle (1 s) on the stop event,
// then call, in registration order, every job whose period divides the tick
// count. A job of period P first runs P ticks after start, then every P ticks;
// cycles drift by the time the jobs take. Jobs run on the timer thread with the
// job list locked, so a slow job delays registration changes and later jobs.
//
// A job that throws ends that cycle's pass (the jobs still due in it are
// skipped) and is reported to the error sink as "Unexpected exception in
// <owner class>: <message>"; the timer goes on with the next cycle.
class TCoreTimer : public TWaitableThread, public TTickSource {
public:
    // The identity of a job's code: its class and member pointer. Owners are not
    // part of it, so Remove finds a job for every owner.
    struct TCallbackCode {
        std::type_index type{typeid(void)};
        std::array<unsigned char, 2 * sizeof(void*)> bytes{};
        friend bool operator==(const TCallbackCode&, const TCallbackCode&) = default;
    };

    // One registration.
    struct TTimerItem {
        int32_t period = 1;  // ticks, at least 1
        std::function<void()> callback;
        TCallbackCode code;
        std::string owner_class;
        bool removed = false;  // removed by a job during the pass; erased after it
        // Lock-timing builds: the job's name in the lock hold records, its
        // member function's symbol where the build exports it (else its
        // owner class and code address); null in other builds.
        const char* job_name = nullptr;
    };

    // `cycle` is the wait between cycles, one second in the service.
    explicit TCoreTimer(TErrorSink error_sink,
                        std::chrono::milliseconds cycle = std::chrono::seconds(1));
    ~TCoreTimer() override;

    // Registers owner->*callback to run every `period` ticks (at least 1, else
    // EListError "Argument out of range"). Any thread; waits while a pass runs.
    template <class C, class O>
    void Add(int32_t period, void (C::*callback)(), O* owner) {
        static_assert(std::is_base_of_v<C, O>);
        auto item = std::make_unique<TTimerItem>();
        item->period = period;
        item->callback = [callback, owner] { (owner->*callback)(); };
        item->code = CodeOf(callback);
        item->owner_class = ClassNameOf(OwnerType(owner));
        AddItem(std::move(item));
    }

    // Removes every registration of the callback, whatever its owner. Any
    // thread, also a job of this timer.
    template <class C>
    void Remove(void (C::*callback)()) {
        RemoveCode(CodeOf(callback));
    }

    int JobCount();

    // Seconds since start in practice: the number of cycles begun.
    uint32_t Ticks() const override {
        return static_cast<uint32_t>(ticks_.load(std::memory_order_relaxed));
    }
    int32_t TickCount() const { return ticks_.load(std::memory_order_relaxed); }

    // One cycle without the wait: advance the counter and run the jobs due.
    // The thread's own loop does the same; call it only while the thread is
    // not running (tests, tools).
    void Step();
    // Runs the jobs due at the tick on the calling thread.
    void RunJobs(int32_t tick);

protected:
    void Execute() override;

private:
    template <class M>
    static TCallbackCode CodeOf(M callback) {
        static_assert(sizeof(M) <= sizeof(TCallbackCode::bytes));
        TCallbackCode code{typeid(M), {}};
        std::memcpy(code.bytes.data(), &callback, sizeof(M));
        return code;
    }
    template <class O>
    static const std::type_info& OwnerType(O* owner) {
        if constexpr (std::is_polymorphic_v<O>) {
            return typeid(*owner);
        } else {
            return typeid(O);
        }
    }

    void AddItem(std::unique_ptr<TTimerItem> item);
    void RemoveCode(const TCallbackCode& code);
    int32_t NextTick();

    TLockableGenericObjectList<TTimerItem> items_;
    bool in_pass_ GUARDED_BY(items_) = false;
    std::atomic<int32_t> ticks_{0};  // written by the timer thread only
    const std::chrono::milliseconds cycle_;
};

}  // namespace qb
