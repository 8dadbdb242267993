/*
 * Watches for adapter and address changes on one thread. It polls the driver's adapter-change
 * descriptor and one rtnetlink address monitor per family, then runs the matching callback. Each
 * handled notification raises a counter under a mutex, and WaitForHandled lets another thread
 * block until the counter reaches a target. The driver descriptor is required at construction,
 * while a family whose monitor has no descriptor is simply not watched.
 */
#include "core/engine/Watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/Error.h"

namespace qb {

// Returns true at the first new- or deleted-address message of the given family. A header whose
// length is below the header size or beyond the remaining bytes ends the walk, so a cut-off buffer
// yields false instead of a read past its end.
bool AddressMessagesChange(std::span<const uint8_t> messages, int family) {
    size_t offset = 0;
    while (messages.size() - offset >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, messages.data() + offset, sizeof(header));
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > messages.size() - offset) {
            break;
        }
        if ((header.nlmsg_type == RTM_NEWADDR || header.nlmsg_type == RTM_DELADDR) &&
            header.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg))) {
            ifaddrmsg address;
            std::memcpy(&address, messages.data() + offset + NLMSG_HDRLEN, sizeof(address));
            if (address.ifa_family == family) return true;
        }
        // The step is the message length rounded up to four bytes. For example, a length of 18
        // advances 20 bytes.
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        // Stopping here keeps offset below size, so messages.size() - offset in the loop test
        // cannot wrap around.
        if (step >= messages.size() - offset) break;
        offset += step;
    }
    return false;
}

// ---------------------------------------------------------------------------
// TAddrWatch

TCoreWatch::TAddrWatch::TAddrWatch(int family)
    : family_(family),
      monitor_(
          {static_cast<unsigned>(family == AF_INET6 ? RTNLGRP_IPV6_IFADDR : RTNLGRP_IPV4_IFADDR)}) {
}

// Drains every pending notification. It reports false without reading when the family has no
// socket.
bool TCoreWatch::TAddrWatch::Rearm() {
    if (monitor_.Fd() < 0) return false;
    bool changed = false;
    const TRtnlMonitor::TReadResult read = monitor_.ReadPending([&](const nlmsghdr* nlh) {
        if (AddressMessagesChange({reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len},
                                  family_)) {
            changed = true;
        }
    });
    if (read.error != 0) throw ESoftException("A WSAIoctl() call failed");
    // The kernel dropped notifications (or one was cut short): assume they
    // were changes.
    return changed || read.lost;
}

// ---------------------------------------------------------------------------
// TCoreWatch

namespace {

// A negative descriptor aborts construction, because the watch cannot work without the driver's
// event.
int ChangeFdOf(TPacketDriver& driver) {
    const int fd = driver.AdapterChangeEventFd();
    if (fd < 0) throw ESoftException("Error assigning adapter change event");
    return fd;
}

}  // namespace

TCoreWatch::TCoreWatch(TPacketDriver& driver, TCallback adapters_changed,
                       TCallback addresses_changed, TErrorSink error_sink)
    : TWaitableThread(std::move(error_sink)),
      driver_(driver),
      adapters_changed_(std::move(adapters_changed)),
      addresses_changed_(std::move(addresses_changed)),
      change_fd_(ChangeFdOf(driver)),
      ipv4_watch_(AF_INET),
      ipv6_watch_(AF_INET6) {}

TCoreWatch::~TCoreWatch() { Stop(); }

bool TCoreWatch::WatchesAddresses(int family) const {
    if (family == AF_INET) return ipv4_watch_.Fd() >= 0;
    if (family == AF_INET6) return ipv6_watch_.Fd() >= 0;
    return false;
}

uint64_t TCoreWatch::Handled() const {
    std::lock_guard<std::mutex> guard(handled_mutex_);
    return handled_;
}

// Returns false if the timeout passes before the count is reached.
bool TCoreWatch::WaitForHandled(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(handled_mutex_);
    return handled_cv_.wait_for(lock, timeout, [&] { return handled_ >= count; });
}

void TCoreWatch::CountHandled() {
    {
        std::lock_guard<std::mutex> guard(handled_mutex_);
        ++handled_;
    }
    // The notification follows the unlock, so woken waiters do not block again on the mutex.
    handled_cv_.notify_all();
}

void TCoreWatch::Execute() {
    // Negative descriptors (a family without a socket) are skipped by poll.
    std::array<pollfd, 3> fds{{
        {change_fd_, POLLIN, 0},
        {ipv4_watch_.Fd(), POLLIN, 0},
        {ipv6_watch_.Fd(), POLLIN, 0},
    }};
    // Slot 0 is the driver descriptor and has no address watch, so the loop below starts at 1.
    std::array<TAddrWatch*, 3> address_watches{nullptr, &ipv4_watch_, &ipv6_watch_};

    while (!Terminated()) {
        const TWaitResult result = WaitForStopOr(fds, kWaitInfinite);
        if (result == TWaitResult::wrStopped) return;
        if (result != TWaitResult::wrSignaled) {
            throw EHardException(Format("Error while waiting for object (%x)", errno));
        }
        for (const pollfd& fd : fds) {
            // A descriptor closed under the watch (the driver closed first).
            if ((fd.revents & POLLNVAL) != 0) {
                throw EHardException(Format("Error while waiting for object (%x)", fd.revents));
            }
        }

        // Each notification is taken before its callback runs: one that comes
        // while the callback runs is handled in the next cycle.
        if (fds[0].revents != 0) {
            driver_.ClearAdapterChangeEvent();
            // The notification is cleared and counted even when not Armed() or when no callback is
            // set.
            if (Armed() && adapters_changed_) adapters_changed_();
            CountHandled();
        }
        bool addresses_changed = false;
        int address_events = 0;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            if (address_watches[i]->Rearm()) addresses_changed = true;
            ++address_events;
        }
        // Both families at once make one callback run.
        if (addresses_changed && Armed() && addresses_changed_) addresses_changed_();
        // One count is added per signalled address descriptor. If both families fire, one callback
        // runs and handled_ rises by 2.
        for (int i = 0; i < address_events; ++i) CountHandled();
    }
}

}  // namespace qb
