#pragma once

// One netfilter queue of the `nfqueue` driver: its socket bound to a queue
// number, the packets it holds (read, no verdict yet), reading packet
// messages into Ethernet frames, and verdicts sent in batches.
//
// Every packet read is held by the kernel until it gets exactly one verdict.
// The queue keeps the set of held ids; a verdict for an id it does not hold
// (given before, or dropped when the queue was released) is stale and never
// reaches the socket. One reader per queue (the capture thread of its
// adapter) reads; senders and DropPackets give verdicts from any thread.

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/Lock.h"
#include "common/ThreadAnnotations.h"
#include "core/platform/Netlink.h"
#include "core/platform/PacketDriver.h"
#include "lib/IPUtil.h"

struct mnl_socket;
struct nlmsghdr;

namespace qb {

// The driver's counters, shared by all its queues.
struct TNfqueueCounters {
    std::atomic<uint64_t> frames_read{0};
    // Packets accepted without reaching the core: unreadable, longer than a
    // frame, no room in the batch, or read while a queue was set up or let go.
    std::atomic<uint64_t> passed_unread{0};
    std::atomic<uint64_t> passed_too_long{0};
    std::atomic<uint64_t> stale_verdicts{0};
    std::atomic<uint64_t> verdict_errors{0};
    std::atomic<uint64_t> handed_back{0};
};

// How a queue is bound.
struct TNfqueueSettings {
    uint32_t queue_max_len = 65536;
    bool fail_open = true;
    int socket_buffer = 32 * 1024 * 1024;
};

class TVerdictBatch;

// Shared by the driver's tables and whoever sends verdicts on it at the
// moment, so a queue released under a sender stays valid until that sender
// is done; its socket closes with the last owner.
class TNfqueue : public std::enable_shared_from_this<TNfqueue> {
public:
    // `slot` is the upper half of the packet ids of this queue, from 1 and
    // never used twice, so a verdict for a released queue's packet cannot
    // reach another queue. The counters and the routing client outlive the
    // queue.
    TNfqueue(TAdapterHandle adapter, uint32_t slot, TNfqueueCounters& counters, TRtnetlink& rtnl);
    ~TNfqueue();
    TNfqueue(const TNfqueue&) = delete;
    TNfqueue& operator=(const TNfqueue&) = delete;

    // Opens the socket and binds the first number from `first` on (at most
    // `attempts` numbers) that is not in `taken` and that no other program
    // holds. False with the reason in `error`.
    bool Open(const TNfqueueSettings& settings, uint16_t first, int attempts,
              const std::unordered_set<uint16_t>& taken, std::string& error);
    bool IsOpen() const { return nl_ != nullptr; }
    int Fd() const;
    TAdapterHandle Adapter() const { return adapter_; }
    uint32_t Slot() const { return slot_; }
    uint16_t Num() const { return num_; }

    // The adapter's hardware address: source of the frames it sends,
    // destination of those it receives for itself.
    void SetHwAddr(const THWAddr& addr);
    // The hand-back bits of the adapter's frames received and sent (0: they
    // are never handed back).
    void SetHookBits(uint32_t received, uint32_t sent);
    uint32_t HookBits(uint32_t device_flags) const {
        return hook_bits_[device_flags == kFrameSent ? 1 : 0].load(std::memory_order_relaxed);
    }

    // Reads up to `max_messages` packet messages without waiting and turns
    // them into frames in `out`, which then are held; what does not fit (or
    // everything, with an empty `out`) passes unread. Reader only.
    size_t Receive(std::span<TDriverFrame> out, size_t max_messages);
    // Passes what waits unread, bounded so that it always ends. Reader only.
    void Flush();

    // Takes `id` out of the held set: false when it was not held (a stale
    // verdict).
    bool Release(uint32_t id);
    size_t HeldCount() const;

    // Passes what waits unread, drops what is held and unbinds the number,
    // which is free for the next queue; later verdicts are stale. With
    // `close_socket` the socket closes now, else with the last owner (a
    // sender may still hold the queue for a moment).
    void LetGo(bool close_socket);

    // The kernel's drops of this queue: full queue and full socket buffer
    // (/proc/net/netfilter/nfnetlink_queue).
    std::optional<uint64_t> Overflows() const;

private:
    friend class TVerdictBatch;

    bool Bind(uint16_t num, const TNfqueueSettings& settings);
    int AwaitAck(uint32_t seq);
    void Unbind();
    void ProcessMessage(const uint8_t* msg, size_t len, std::span<TDriverFrame> out, size_t& n,
                        const THWAddr& own, TVerdictBatch& unread, std::vector<uint32_t>& taken);
    void SendVerdicts(std::span<const uint32_t> ids, int verdict);
    THWAddr NextHopAddress(const TIPAddr& dst);

    const TAdapterHandle adapter_;
    const uint32_t slot_;
    TNfqueueCounters& counters_;
    TRtnetlink& rtnl_;
    std::atomic<uint32_t> hook_bits_[2] = {0, 0};
    uint16_t num_ = 0;
    mnl_socket* nl_ = nullptr;
    uint32_t seq_ = 0;

    // Taken by the reader, the senders and DropPackets; held only for table work.
    mutable TRecursiveLock held_lock_;
    std::unordered_set<uint32_t> held_ GUARDED_BY(held_lock_);
    THWAddr hw_addr_ GUARDED_BY(held_lock_);

    // Owned by the single reader of the adapter.
    std::vector<uint8_t> rx_;
    std::vector<mmsghdr> msgs_;
    std::vector<iovec> iovs_;
    struct THop {
        THWAddr hw_addr;
        std::chrono::steady_clock::time_point expires;
    };
    std::unordered_map<TIPAddr, THop> hops_;
};

// Collects verdict messages and sends them in as few writes as fit, one
// queue at a time. Ids whose verdict the kernel refused are held again
// (dropped when the queue is let go).
class TVerdictBatch {
public:
    explicit TVerdictBatch(std::atomic<uint64_t>& errors) : errors_(errors) {}
    ~TVerdictBatch() { Flush(); }
    TVerdictBatch(const TVerdictBatch&) = delete;
    TVerdictBatch& operator=(const TVerdictBatch&) = delete;

    // The caller has already taken `id` out of the queue's held set.
    void Add(TNfqueue& queue, uint32_t id, int verdict, std::span<const uint8_t> packet,
             std::optional<uint32_t> mark = std::nullopt);
    void Flush();

private:
    std::atomic<uint64_t>& errors_;
    std::shared_ptr<TNfqueue> queue_;
    std::vector<uint8_t> buf_;
    size_t used_ = 0;
    std::vector<std::pair<size_t, uint32_t>> entries_;
};

}  // namespace qb
