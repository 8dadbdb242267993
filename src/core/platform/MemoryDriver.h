#pragma once

// The `memory` packet driver: virtual adapters inside the process. A test
// (or `qbcore run --driver=memory`) injects frames on an adapter in either
// direction and reads back what the core sent to the stack or the network
// and which packets it dropped. Behaves like the real driver where the core
// can tell: frames wait only in tunnel mode, the LAN filter lets matching
// frames pass unseen, every held packet takes exactly one send or drop.

#include <deque>
#include <map>
#include <unordered_map>

#include "core/platform/PacketDriver.h"

namespace qb {

class TMemoryDriver final : public TPacketDriver {
public:
    // Calls made to fail (or, for promiscuous_ignored, to be accepted without
    // effect), so the core's failure paths can be driven.
    struct TFaults {
        bool open = false;
        bool adapters = false;
        bool tunnel_mode = false;
        bool get_hw_filter = false;
        bool set_hw_filter = false;
        bool promiscuous_ignored = false;
        bool lan_filter = false;
        bool flush = false;
    };

    // A frame that left the driver towards the stack or the network.
    struct THandedFrame {
        TAdapterHandle adapter = 0;
        // Passed without being read: no tunnel mode, LAN filter, flush or close.
        bool unread = false;
        TDriverFrame frame;
    };

    // Frames that may wait on one adapter by default; more are dropped
    // (never read), as the kernel queue does.
    static constexpr size_t kQueueLimit = 65536;

    explicit TMemoryDriver(size_t queue_limit = kQueueLimit) : queue_limit_(queue_limit) {}
    ~TMemoryDriver() override;
    TMemoryDriver(const TMemoryDriver&) = delete;
    TMemoryDriver& operator=(const TMemoryDriver&) = delete;

    // TPacketDriver
    bool Open() override;
    bool IsLoaded() const override;
    void Close() override;
    std::optional<std::vector<TDriverAdapter>> GetAdapters() override;
    bool SetTunnelMode(TAdapterHandle adapter, bool on) override;
    int FrameEventFd(TAdapterHandle adapter) override;
    size_t ReadPackets(TAdapterHandle adapter, std::span<TDriverFrame> frames) override;
    bool SendToStack(TAdapterHandle adapter, std::span<const TDriverFrame> frames) override;
    bool SendToNetwork(TAdapterHandle adapter, std::span<const TDriverFrame> frames) override;
    void DropPackets(std::span<const uint64_t> packet_ids) override;
    bool FlushQueue(TAdapterHandle adapter) override;
    std::optional<uint32_t> GetHwFilter(TAdapterHandle adapter) override;
    bool SetHwFilter(TAdapterHandle adapter, uint32_t filter) override;
    int AdapterChangeEventFd() override;
    void ClearAdapterChangeEvent() override;
    bool SetLanFilter(std::span<const TLanFilterRange> ranges) override;
    TDriverCounters Counters() const override;

    // The test side. Adapters may be added before Open; changes after Open
    // signal the adapter-change event.
    TAdapterHandle AddAdapter(std::string name, const THWAddr& hw_addr, uint32_t mtu = 1500,
                              std::string friendly_name = {});
    // New name, hardware address and MTU for an adapter; false when unknown.
    bool ChangeAdapter(TAdapterHandle adapter, std::string name, const THWAddr& hw_addr,
                       uint32_t mtu);
    // Frames still waiting on it vanish, as they would with a real adapter;
    // held packets stay held until the core hands them back.
    bool RemoveAdapter(TAdapterHandle adapter);

    // Puts a frame (1 .. kFrameBufferSize bytes) on the adapter as if the
    // machine sent it (kFrameSent) or the network delivered it
    // (kFrameReceived). Returns the packet id it waits under; 0 when it does
    // not wait: it passed unread (THandedFrame::unread), or it was refused
    // (unknown adapter, bad direction or size, full queue). On a promiscuous
    // adapter a received frame not addressed to the adapter also waits as a
    // wire copy (no packet id); one for another host waits only as that copy
    // (0 is returned), a broadcast or multicast one as both.
    uint64_t Inject(TAdapterHandle adapter, uint32_t direction, std::span<const uint8_t> frame);

    // Take (and forget) what left the driver so far, in order.
    std::vector<THandedFrame> TakeSentToStack();
    std::vector<THandedFrame> TakeSentToNetwork();
    std::vector<uint64_t> TakeDropped();

    size_t WaitingCount(TAdapterHandle adapter) const;
    bool InTunnelMode(TAdapterHandle adapter) const;
    bool IsPromiscuous(TAdapterHandle adapter) const;
    std::vector<TLanFilterRange> LanFilter() const;
    // Frames refused because their adapter's queue was full.
    uint64_t QueueOverflows() const;
    std::optional<uint64_t> QueueOverflows(TAdapterHandle adapter) const override;
    void SetFaults(const TFaults& faults);

private:
    struct TAdapter {
        TDriverAdapter info;
        bool tunnel = false;
        bool promiscuous = false;
        std::deque<TDriverFrame> waiting;
        uint64_t overflows = 0;
        int event_fd = -1;
    };

    bool Send(TAdapterHandle adapter, std::span<const TDriverFrame> frames, bool to_stack);
    TAdapter* Find(TAdapterHandle adapter) REQUIRES(lock_);
    const TAdapter* Find(TAdapterHandle adapter) const REQUIRES(lock_);
    bool LanFiltered(std::span<const uint8_t> frame) const REQUIRES(lock_);
    void PassUnread(TAdapterHandle adapter, const TDriverFrame& frame) REQUIRES(lock_);
    void SignalChange() REQUIRES(lock_);
    bool Fail(bool fault, const char* call) const;

    const size_t queue_limit_;
    mutable TMutex lock_;
    bool open_ GUARDED_BY(lock_) = false;
    TFaults faults_ GUARDED_BY(lock_);
    TAdapterHandle next_handle_ GUARDED_BY(lock_) = 1;
    uint64_t next_packet_id_ GUARDED_BY(lock_) = 1;
    std::map<TAdapterHandle, TAdapter> adapters_ GUARDED_BY(lock_);
    // Event descriptors of removed adapters stay open until the driver goes,
    // so a capture thread never polls a number that was reused.
    std::vector<int> retired_fds_ GUARDED_BY(lock_);
    int change_fd_ GUARDED_BY(lock_) = -1;
    // Packet id -> adapter it was read from.
    std::unordered_map<uint64_t, TAdapterHandle> held_ GUARDED_BY(lock_);
    std::vector<TLanFilterRange> lan_filter_ GUARDED_BY(lock_);
    std::vector<THandedFrame> to_stack_ GUARDED_BY(lock_);
    std::vector<THandedFrame> to_network_ GUARDED_BY(lock_);
    std::vector<uint64_t> dropped_ GUARDED_BY(lock_);
    TDriverCounters counters_ GUARDED_BY(lock_);
    uint64_t overflows_ GUARDED_BY(lock_) = 0;
};

}  // namespace qb
