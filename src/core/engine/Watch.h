#pragma once

// The watch thread: tells the service when the driver's set of adapters
// changed (the capture threads then restart) and when the machine's IPv4 or
// IPv6 addresses changed (the local-address list and the hardware-address map
// are then rebuilt). It is created disarmed, so that nothing restarts the
// capture threads while the core is still starting, and armed as the last
// start-up step. Disarmed, it still takes every notification, so an armed
// watch reports only changes that came after arming.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "core/base/Types.h"
#include "core/platform/Netlink.h"
#include "core/platform/PacketDriver.h"

namespace qb {

// Whether a batch of rtnetlink messages as read from an address group adds or
// removes an address of the family (AF_INET, AF_INET6). Reads only whole
// messages inside the bytes given.
bool AddressMessagesChange(std::span<const uint8_t> messages, int family);

class TCoreWatch final : public TWaitableThread {
public:
    using TCallback = std::function<void()>;

    // Notifications of one address family: an rtnetlink socket in the
    // family's address group (RTNLGRP_IPV4_IFADDR or RTNLGRP_IPV6_IFADDR),
    // non-blocking. The socket belongs to the network namespace of the thread
    // that creates the watch.
    class TAddrWatch {
    public:
        // family: AF_INET or AF_INET6. When the socket cannot be set up, Fd()
        // is -1 and the family is never reported.
        explicit TAddrWatch(int family);

        int Fd() const { return monitor_.Fd(); }
        int Family() const { return family_; }

        // Reads every queued notification, so the socket polls readable again
        // only for changes still to come. True when one of them added or
        // removed an address of the family, or when notifications were lost
        // (the socket's buffer overflowed). Raises ESoftException "A WSAIoctl()
        // call failed" when the socket fails otherwise.
        bool Rearm();

    private:
        int family_;
        TRtnlMonitor monitor_;
    };

    // The driver must be open: its adapter-change descriptor is taken here
    // (none: ESoftException "Error assigning adapter change event"). The
    // callbacks run on the watch thread; an exception from one ends the thread
    // and goes to error_sink. Start() runs the thread.
    TCoreWatch(TPacketDriver& driver, TCallback adapters_changed, TCallback addresses_changed,
               TErrorSink error_sink = {});
    // Stops the thread. Stop before the driver closes.
    ~TCoreWatch() override;

    void SetArmed(bool armed) { armed_.store(armed, std::memory_order_release); }
    bool Armed() const { return armed_.load(std::memory_order_acquire); }

    // Whether the address family's notifications are watched (its socket
    // could be set up); AF_INET or AF_INET6.
    bool WatchesAddresses(int family) const;

    // Notifications taken so far (adapter and address, armed or not), for
    // diagnostics and tests. WaitForHandled waits until at least count were
    // taken and the callbacks they caused returned; false on time-out.
    uint64_t Handled() const;
    bool WaitForHandled(uint64_t count, std::chrono::milliseconds timeout);

protected:
    void Execute() override;

private:
    void CountHandled();

    TPacketDriver& driver_;
    const TCallback adapters_changed_;
    const TCallback addresses_changed_;
    const int change_fd_;
    std::atomic<bool> armed_{false};
    TAddrWatch ipv4_watch_;
    TAddrWatch ipv6_watch_;

    mutable std::mutex handled_mutex_;
    std::condition_variable handled_cv_;
    uint64_t handled_ = 0;  // under handled_mutex_
};

}  // namespace qb
