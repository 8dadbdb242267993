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
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= messages.size() - offset) break;
        offset += step;
    }
    return false;
}

// ---------------------------------------------------------------------------
// TAddrWatch

TCoreWatch::TAddrWatch::TAddrWatch(int family) : family_(family) {
    const unsigned group = family == AF_INET6 ? RTNLGRP_IPV6_IFADDR : RTNLGRP_IPV4_IFADDR;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

TCoreWatch::TAddrWatch::~TAddrWatch() {
    if (fd_ >= 0) close(fd_);
}

bool TCoreWatch::TAddrWatch::Rearm() {
    if (fd_ < 0) return false;
    // Larger than any one message the kernel sends to an address group.
    alignas(nlmsghdr) std::array<uint8_t, 16384> buffer;
    bool changed = false;
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof(from);
        const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
            // The kernel dropped notifications: assume they were changes.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            throw ESoftException("A WSAIoctl() call failed");
        }
        // Only the kernel sends to these groups; anything else is not ours to read.
        if (from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        if (static_cast<size_t>(n) > buffer.size()) {
            changed = true;  // cut short: cannot tell, so count it
            continue;
        }
        if (AddressMessagesChange({buffer.data(), static_cast<size_t>(n)}, family_)) {
            changed = true;
        }
    }
}

// ---------------------------------------------------------------------------
// TCoreWatch

namespace {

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

bool TCoreWatch::WaitForHandled(uint64_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(handled_mutex_);
    return handled_cv_.wait_for(lock, timeout, [&] { return handled_ >= count; });
}

void TCoreWatch::CountHandled() {
    {
        std::lock_guard<std::mutex> guard(handled_mutex_);
        ++handled_;
    }
    handled_cv_.notify_all();
}

void TCoreWatch::Execute() {
    // Negative descriptors (a family without a socket) are skipped by poll.
    std::array<pollfd, 3> fds{{
        {change_fd_, POLLIN, 0},
        {ipv4_watch_.Fd(), POLLIN, 0},
        {ipv6_watch_.Fd(), POLLIN, 0},
    }};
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
        for (int i = 0; i < address_events; ++i) CountHandled();
    }
}

}  // namespace qb
