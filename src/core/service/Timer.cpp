#include "core/service/Timer.h"

#include <exception>

#ifdef QB_LOCK_TIMING
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <set>
#endif

namespace qb {

#ifdef QB_LOCK_TIMING
namespace {

// The name of a job's code for the lock report, kept for the life of the
// process (a record may name a job that was removed since).
const char* JobName(const TCoreTimer::TTimerItem& item) {
    // A member function pointer starts with the function's address; an odd
    // value is a virtual function's table offset instead.
    uintptr_t address = 0;
    std::memcpy(&address, item.code.bytes.data(), sizeof(address));
    std::string name;
    Dl_info info{};
    if ((address & 1) == 0 && dladdr(reinterpret_cast<void*>(address), &info) != 0) {
        if (info.dli_sname != nullptr && info.dli_saddr == reinterpret_cast<void*>(address)) {
            int status = 0;
            char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
            std::free(demangled);
        } else {
            // Not exported: the offset into its file, for addr2line.
            name = Format(
                "%s+0x%lx", item.owner_class.c_str(),
                static_cast<unsigned long>(address - reinterpret_cast<uintptr_t>(info.dli_fbase)));
        }
    } else {
        name = item.owner_class;
    }
    static std::mutex names_lock;
    static std::set<std::string> names;
    std::lock_guard<std::mutex> guard(names_lock);
    return names.insert(std::move(name)).first->c_str();
}

}  // namespace
#endif

TCoreTimer::TCoreTimer(TErrorSink error_sink, std::chrono::milliseconds cycle)
    : TWaitableThread(std::move(error_sink)), cycle_(cycle) {}

// Execute uses this object's members: the thread must end before they go.
TCoreTimer::~TCoreTimer() { Stop(); }

void TCoreTimer::AddItem(std::unique_ptr<TTimerItem> item) {
    if (item->period < 1) throw EListError("Argument out of range");
#ifdef QB_LOCK_TIMING
    item->job_name = JobName(*item);
#endif
    TLockableGuard guard(items_);
    items_.Add(std::move(item));
}

void TCoreTimer::RemoveCode(const TCallbackCode& code) {
    TLockableGuard guard(items_);
    if (in_pass_) {
        // Called from a job: the pass is walking the list, so only mark.
        for (const auto& item : items_) {
            if (item->code == code) item->removed = true;
        }
        return;
    }
    items_.RemoveIf([&code](const TTimerItem& item) { return item.code == code; });
}

int TCoreTimer::JobCount() {
    TLockableGuard guard(items_);
    int count = 0;
    for (const auto& item : items_) {
        if (!item->removed) ++count;
    }
    return count;
}

int32_t TCoreTimer::NextTick() {
    const int32_t previous = ticks_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int32_t>(static_cast<uint32_t>(previous) + 1U);
}

void TCoreTimer::Step() { RunJobs(NextTick()); }

void TCoreTimer::RunJobs(int32_t tick) {
    try {
        TLockableGuard guard(items_);
        in_pass_ = true;
        try {
            // By index: a job may add registrations (they join this pass if due).
            for (int i = 0; i < items_.Count(); ++i) {
                TTimerItem* item = items_[i];
                if (item->removed || tick % item->period != 0) continue;
                try {
                    const TLockHoldContext context(item->job_name);
                    item->callback();
                } catch (const std::exception& e) {
                    ReportError(ClassName(), Format("Unexpected exception in %s: %s",
                                                    item->owner_class.c_str(), e.what()));
                    break;
                } catch (...) {
                    ReportError(ClassName(), Format("Unexpected exception in %s: %s",
                                                    item->owner_class.c_str(), "Unknown error"));
                    break;
                }
            }
        } catch (...) {
            in_pass_ = false;
            items_.RemoveIf([](const TTimerItem& item) { return item.removed; });
            throw;
        }
        in_pass_ = false;
        items_.RemoveIf([](const TTimerItem& item) { return item.removed; });
    } catch (const std::exception& e) {
        ReportError(ClassName(), e.what());
    }
}

void TCoreTimer::Execute() {
    while (!Terminated()) {
        const int32_t tick = NextTick();
        if (WaitForStop(cycle_) != TWaitResult::wrTimeout) break;
        RunJobs(tick);
    }
}

}  // namespace qb
