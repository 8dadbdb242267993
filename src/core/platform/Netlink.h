#pragma once

// The rtnetlink client of the Linux layer: requests (links, routes,
// neighbours) on one socket, and subscriptions to notification groups. The
// queue driver, the address watch and ResolveHWAddr all go through it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "common/Lock.h"
#include "common/ThreadAnnotations.h"
#include "lib/IPUtil.h"

struct mnl_socket;
struct nlattr;
struct nlmsghdr;

namespace qb {

// Attribute table of one netlink message: any type below kMax,
// bounds-checked while parsing.
struct TNetlinkAttrs {
    static constexpr int kMax = 32;
    const nlattr* at[kMax] = {};
};

// Parses the attributes that follow a family header of `header` bytes.
bool ParseNetlinkAttrs(const nlmsghdr* nlh, size_t header, TNetlinkAttrs& attrs);

// Waits until the deadline at most for one datagram on a netlink socket and
// reads it into buf: its length, or minus the error (-ETIMEDOUT when the
// deadline passed first).
ssize_t NetlinkRecvBefore(int fd, std::vector<uint8_t>& buf,
                          std::chrono::steady_clock::time_point deadline);

// The hardware address of an RTM_NEWNEIGH message, when its entry is in a
// usable state (NeighbourStateUsable) and holds an Ethernet address.
std::optional<THWAddr> NeighbourHWAddr(const nlmsghdr* nlh);

// Requests to the routing subsystem, one at a time on one socket. Safe to
// share between threads.
class TRtnetlink {
public:
    using TAnswer = std::function<void(const nlmsghdr*)>;

    TRtnetlink() = default;
    ~TRtnetlink();
    TRtnetlink(const TRtnetlink&) = delete;
    TRtnetlink& operator=(const TRtnetlink&) = delete;

    // 0 or an errno value.
    int Open();
    void Close();

    // Sends `req` (its header is completed here) and hands every answer to
    // `on_answer`: all parts of a dump, or the one answer. 0, or an errno
    // value: the kernel's refusal, ENOTCONN when not open, ETIMEDOUT when no
    // end came within about a second. Answers to an earlier request that
    // timed out are skipped. `on_answer` runs under the client's lock, so it
    // must not call the client.
    int Transact(nlmsghdr* req, bool dump, const TAnswer& on_answer);

    // The neighbour table's hardware address for `addr` on link `ifindex`;
    // with ifindex 0 the whole table of the family is searched.
    std::optional<THWAddr> NeighbourAddress(const TIPAddr& addr, uint32_t ifindex);

private:
    TMutex lock_;
    mnl_socket* socket_ GUARDED_BY(lock_) = nullptr;
    uint32_t seq_ GUARDED_BY(lock_) = 0;
    std::vector<uint8_t> buf_ GUARDED_BY(lock_);
};

// A subscription to rtnetlink notification groups (RTNLGRP_* numbers) on a
// socket of its own, read without blocking whenever Fd() polls readable.
class TRtnlMonitor {
public:
    // Fd() is -1 when the socket could not be set up. A receive buffer of
    // more than 0 bytes is forced where the process may.
    explicit TRtnlMonitor(std::initializer_list<unsigned> groups, int receive_buffer = 0);
    ~TRtnlMonitor();
    TRtnlMonitor(const TRtnlMonitor&) = delete;
    TRtnlMonitor& operator=(const TRtnlMonitor&) = delete;

    int Fd() const { return fd_; }

    struct TReadResult {
        bool lost = false;  // the kernel dropped notifications, or one was cut short
        int error = 0;      // errno of a failed read, 0 when the socket was drained
    };
    // Reads the notifications that wait, at most `max_reads` datagrams (0:
    // until none is left), and hands each message the kernel sent to
    // `on_message`.
    TReadResult ReadPending(const std::function<void(const nlmsghdr*)>& on_message,
                            int max_reads = 0);

private:
    int fd_ = -1;
    std::vector<uint8_t> buf_;
};

// The hardware address of a neighbour from the kernel's neighbour table
// (nothing is sent on the wire), for an entry in a usable state, IPv4 and
// IPv6 alike. nullopt when there is no such entry or the table cannot be
// read within about a second.
std::optional<THWAddr> ResolveHWAddr(const TIPAddr& addr);

}  // namespace qb
