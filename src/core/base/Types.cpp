/*
 * Implements the core's waits. PollFds resumes poll after signal interruptions against one
 * deadline, and TEvent keeps its state in a non-blocking eventfd counter. The worker base waits on
 * its own manual-reset stop event, which is never reset, so after RequestStop every later wait
 * ends at once. Run hands exceptions that escape Execute to the error sink or to stderr.
 */
#include "core/base/Types.h"

#include <cxxabi.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace qb {

// The deadline is fixed once, so each retry after EINTR polls only for the time left; a negative
// timeout polls with -1, without limit.
int PollFds(std::span<pollfd> fds, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeout.count() < 0;
    const Clock::time_point deadline = Clock::now() + (infinite ? Clock::duration{} : timeout);
    for (;;) {
        int wait_ms = -1;
        if (!infinite) {
            // Rounded up so a remaining 0.3 ms waits 1 ms rather than 0, and clamped to poll's int
            // range; once the deadline has passed, 0 makes poll check once.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait_ms = left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0;
        }
        const int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait_ms);
        if (rc >= 0) return rc;
        if (errno != EINTR) return -1;
    }
}

// ---------------------------------------------------------------------------
// TEvent

TEvent::TEvent(TResetMode mode, bool initially_set)
    : fd_(::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), mode_(mode) {
    if (fd_ < 0) {
        throw EHardException(Format("Could not create an event: %s", std::strerror(errno)));
    }
}

TEvent::~TEvent() { ::close(fd_); }

// Adds 1 to the eventfd counter; Sets that come before a read add up, and one read takes the whole
// count, so they count as a single signal.
void TEvent::Set() {
    const uint64_t one = 1;
    // EAGAIN only when the counter is near its maximum, which still reads as set.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

// Reading zeroes the counter; on an unset event the non-blocking read fails with EAGAIN and
// nothing changes.
void TEvent::Reset() {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof value);
}

bool TEvent::IsSet() const {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) != 0;
}

bool TEvent::TryConsume() {
    if (mode_ == TResetMode::rmManual) return IsSet();
    uint64_t value = 0;
    // Non-blocking: fails with EAGAIN when another waiter took the signal first.
    return ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// Loops because a readable descriptor can be emptied by another auto-reset waiter's read first;
// each round recomputes the time left.
TWaitResult TEvent::Wait(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeout.count() < 0;
    const Clock::time_point deadline = Clock::now() + (infinite ? Clock::duration{} : timeout);
    for (;;) {
        std::chrono::milliseconds left = kWaitInfinite;
        if (!infinite) {
            left = std::max(std::chrono::milliseconds{0},
                            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        }
        pollfd pfd{fd_, POLLIN, 0};
        const int rc = PollFds({&pfd, 1}, left);
        if (rc < 0) return TWaitResult::wrError;
        if (rc == 0) return TWaitResult::wrTimeout;
        if (TryConsume()) return TWaitResult::wrSignaled;
        // Another waiter of an auto-reset event was faster: wait on.
    }
}

// ---------------------------------------------------------------------------
// Worker threads

std::string ClassNameOf(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
    std::free(demangled);
    // Drop the namespaces in front of the class name (not inside template
    // arguments): "qb::(anonymous namespace)::TWorker" -> "TWorker".
    const size_t scope = name.rfind("::", name.find('<'));
    // Example: in "qb::TList<qb::TItem>" the '<' is at 9 and the last "::" before it at 2, leaving
    // "TList<qb::TItem>".
    if (scope != std::string::npos) name.erase(0, scope + 2);
    return name;
}

TWaitableThread::TWaitableThread(TErrorSink error_sink) : error_sink_(std::move(error_sink)) {}

TWaitableThread::~TWaitableThread() { Stop(); }

void TWaitableThread::Start() {
    if (started_) throw EListError("The thread is already started");
    started_ = true;
    thread_ = std::jthread([this] { Run(); });
}

void TWaitableThread::RequestStop() {
    // The release store pairs with Terminated's acquire load; the flag is set before the event, so
    // a thread woken by the event already sees Terminated() true.
    terminated_.store(true, std::memory_order_release);
    stop_event_.Set();
}

void TWaitableThread::Stop() {
    RequestStop();
    // Not joinable when never started or already joined, so repeated calls return here.
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // a worker ending itself cannot wait for itself
    } else {
        thread_.join();
    }
}

TWaitResult TWaitableThread::WaitForStop(std::chrono::milliseconds timeout) {
    if (Terminated()) return TWaitResult::wrStopped;
    pollfd pfd{stop_event_.Fd(), POLLIN, 0};
    const int rc = PollFds({&pfd, 1}, timeout);
    if (rc < 0) return TWaitResult::wrError;
    return rc == 0 ? TWaitResult::wrTimeout : TWaitResult::wrStopped;
}

TWaitResult TWaitableThread::WaitForStopOr(std::span<pollfd> fds,
                                           std::chrono::milliseconds timeout) {
    // Cleared first so a stopped or timed-out return leaves no stale readiness in the caller's
    // set.
    for (pollfd& fd : fds) fd.revents = 0;
    if (Terminated()) return TWaitResult::wrStopped;

    constexpr size_t kInline = 8;
    std::array<pollfd, kInline> inline_set{};
    std::vector<pollfd> heap_set;
    std::span<pollfd> set;
    // Up to 7 caller descriptors plus the stop event fit the stack array; 8 or more take a vector
    // of size + 1.
    if (fds.size() + 1 <= kInline) {
        set = std::span<pollfd>(inline_set.data(), fds.size() + 1);
    } else {
        heap_set.resize(fds.size() + 1);
        set = heap_set;
    }
    set[0] = pollfd{stop_event_.Fd(), POLLIN, 0};
    std::copy(fds.begin(), fds.end(), set.begin() + 1);

    const int rc = PollFds(set, timeout);
    if (rc < 0) return TWaitResult::wrError;
    if (rc == 0) return TWaitResult::wrTimeout;
    // A set stop event wins even when caller descriptors are ready too; their revents are then
    // left at 0.
    if (set[0].revents != 0) return TWaitResult::wrStopped;
    for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = set[i + 1].revents;
    return TWaitResult::wrSignaled;
}

void TWaitableThread::ReportError(const std::string& who, const std::string& message) const {
    if (error_sink_) {
        error_sink_(who, message);
    } else {
        std::fprintf(stderr, "%s: %s\n", who.c_str(), message.c_str());
    }
}

// Catches everything so no exception leaves the thread function, where it would end the process
// through std::terminate.
void TWaitableThread::Run() {
    try {
        Execute();
    } catch (const std::exception& e) {
        ReportError(ClassName(), e.what());
    } catch (...) {
        ReportError(ClassName(), "Unknown error");
    }
}

}  // namespace qb
