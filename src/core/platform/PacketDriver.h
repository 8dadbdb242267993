#pragma once

// The packet driver under the core: adapters, tunnel mode, batch reads of the
// frames the machine sends and receives, and handing them on (or dropping
// them). One interface, several backends: `nfqueue` for real traffic and
// `memory` for tests and runs without root.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/Lock.h"
#include "common/ThreadAnnotations.h"
#include "lib/IPUtil.h"

namespace qb {

inline constexpr size_t kEthHeaderSize = 14;
// The largest frame a backend hands to the core: an Ethernet header and a
// 1,500-byte packet.
inline constexpr size_t kMaxFrameSize = 1514;
// Room in every frame buffer: one header more than the largest frame, so a
// tagged frame or a rewritten header still fits.
inline constexpr size_t kFrameBufferSize = kMaxFrameSize + kEthHeaderSize;
// The most frames one read or send call handles.
inline constexpr size_t kMaxFrameBatch = 256;

// The driver's handle of an adapter (the interface index for nfqueue).
using TAdapterHandle = uint32_t;

// Device flags of a frame: its direction.
inline constexpr uint32_t kFrameSent = 1;      // sent by the machine
inline constexpr uint32_t kFrameReceived = 2;  // received from the network

// Hardware filter bits. Only the promiscuous bit is ever changed.
inline constexpr uint32_t kHwFilterDirected = 0x01;
inline constexpr uint32_t kHwFilterMulticast = 0x02;
inline constexpr uint32_t kHwFilterAllMulticast = 0x04;
inline constexpr uint32_t kHwFilterBroadcast = 0x08;
inline constexpr uint32_t kHwFilterPromiscuous = 0x20;
// Packet flag the core sets on a frame it carries across a bridge.
inline constexpr uint32_t kPacketFlagBridged = 0x80;
// What an adapter that is not promiscuous reports.
inline constexpr uint32_t kHwFilterNormal =
    kHwFilterDirected | kHwFilterMulticast | kHwFilterBroadcast;

// One frame as the driver reads it and takes it back. The packet id ties the
// frame to the packet the driver holds; copies of a frame share the id, and
// exactly one of them may be sent or dropped.
struct TDriverFrame {
    uint32_t device_flags = 0;  // kFrameSent or kFrameReceived
    uint32_t packet_flags = 0;  // the core's own marks; the driver never reads them
    uint32_t length = 0;        // bytes used in data, header included
    // Set by whoever changes the bytes after the read: only then does the
    // driver hand the new packet back instead of the one it holds.
    bool modified = false;
    uint64_t packet_id = 0;  // 0: no held packet behind this frame
    // A copy of a frame on the wire, read off a promiscuous (bridged) adapter
    // for the bridge partner: the machine receives the frame on its own path
    // or not at all, so the copy holds no packet and never goes to the stack.
    // Sent to the network, it is written on the adapter it is sent by.
    bool wire_copy = false;
    // Set by the core on a frame it passes: its connection may bypass the
    // core from now on, as long as the rules are those of this generation
    // (SetHandBackGeneration); 0: the connection keeps coming. A driver that
    // cannot hand connections back ignores it.
    uint32_t hand_back = 0;
    // With hand_back: the ID of the rule that books the connection's bytes
    // (an Unlimited rule); 0: no rule takes it. A connection booked to a rule
    // is handed back only where the driver can still count what it carries
    // (TakeHandBackUsage); elsewhere it keeps coming.
    uint32_t hand_back_rule = 0;
    // The packet's firewall mark as the driver read it (drivers that have one).
    uint32_t mark = 0;
    std::array<uint8_t, kFrameBufferSize> data{};

    // The used bytes; never longer than the buffer, whatever length says.
    std::span<uint8_t> Bytes() { return {data.data(), std::min<size_t>(length, data.size())}; }
    std::span<const uint8_t> Bytes() const {
        return {data.data(), std::min<size_t>(length, data.size())};
    }
    // Replaces the bytes and marks the frame modified. False (frame unchanged)
    // when they do not fit.
    bool Assign(std::span<const uint8_t> bytes);
};

// What connections handed back under a rule carried at one point where the
// core sees traffic, since the last report.
struct THandBackUsage {
    uint32_t rule_id = 0;
    TAdapterHandle adapter = 0;
    uint32_t device_flags = 0;  // kFrameSent or kFrameReceived
    // The first bytes of the frame that handed the connection back (Ethernet,
    // IP and transport headers), which tell its stream.
    std::vector<uint8_t> head;
    uint64_t bytes = 0;   // as wire frames: IP length + 14 per segment
    uint64_t frames = 0;  // segments on the wire
};

struct TDriverAdapter {
    std::string name;  // internal name; the adapter ID is HashBytes of it
    TAdapterHandle handle = 0;
    uint32_t medium = 0;  // 0: Ethernet
    THWAddr hw_addr;
    uint32_t mtu = 0;
    std::string friendly_name;
};

// One entry of the static LAN filter: a frame whose source and destination
// both lie in [first, last] passes without reaching the core.
struct TLanFilterRange {
    TIPAddr first;
    TIPAddr last;

    // Both addresses of one version and first <= last.
    bool IsValid() const;
};

// What a driver has seen since it was opened. `held` is the number of
// packets read and not yet sent or dropped.
struct TDriverCounters {
    uint64_t frames_read = 0;
    // Packets passed on without reaching the core: too large for a frame,
    // unreadable, or still waiting in a queue that was flushed.
    uint64_t passed_unread = 0;
    // Part of passed_unread: packets longer than a frame (or than the queue
    // copies), which pass unshaped and uncounted.
    uint64_t passed_too_long = 0;
    // Sends or drops for packets that were not held (already handed back,
    // unknown or from an earlier queue); they are ignored.
    uint64_t stale_verdicts = 0;
    // Verdicts the system refused; the packet stays held and is dropped at close.
    uint64_t verdict_errors = 0;
    uint64_t held = 0;
    // Connections handed back to the system (their frames bypass the core).
    uint64_t handed_back = 0;
};

// The calls the core relies on. All calls are thread-safe except where said.
// Per adapter there is a single reader: ReadPackets and FlushQueue of one
// adapter are called from one thread at a time. Calls that fail return
// false, nullopt or -1 and leave a text in LastError(); nothing here throws
// for what the system or the network hands in.
class TPacketDriver {
public:
    virtual ~TPacketDriver() = default;

    // Opens the driver for the whole process. Safe to call once only.
    virtual bool Open() = 0;
    virtual bool IsLoaded() const = 0;
    // Hands back every held packet (dropped), leaves tunnel mode on every
    // adapter and removes what Open installed. No other call may run during it.
    virtual void Close() = 0;

    virtual std::optional<std::vector<TDriverAdapter>> GetAdapters() = 0;

    // Tunnel mode on: the adapter's frames wait for the core; off: they pass.
    // Off comes from the adapter's reader when it is done with the adapter;
    // a backend then releases what it keeps for an adapter that is gone (or
    // never got into tunnel mode), and FrameEventFd's descriptor with it.
    virtual bool SetTunnelMode(TAdapterHandle adapter, bool on) = 0;
    // A descriptor that polls readable while frames of the adapter may be
    // waiting; read with ReadPackets until it returns 0. Owned by the driver,
    // valid until Close. -1 on failure.
    virtual int FrameEventFd(TAdapterHandle adapter) = 0;
    // Reads up to min(frames.size(), kMaxFrameBatch) frames into frames[0..n).
    // 0 when none waits (or on failure).
    virtual size_t ReadPackets(TAdapterHandle adapter, std::span<TDriverFrame> frames) = 0;
    // Backends that spread an adapter's frames over several queues: how many
    // it has once in tunnel mode. Queue 0 is the one of FrameEventFd and
    // ReadPackets; each further queue has a reader of its own (QueueEventFd,
    // ReadQueue, FlushQueueAt), and frames of one connection always come on
    // the same queue.
    virtual int QueueCount(TAdapterHandle /*adapter*/) { return 1; }
    virtual int QueueEventFd(TAdapterHandle adapter, int queue) {
        return queue == 0 ? FrameEventFd(adapter) : -1;
    }
    virtual size_t ReadQueue(TAdapterHandle adapter, int queue, std::span<TDriverFrame> frames) {
        return queue == 0 ? ReadPackets(adapter, frames) : 0;
    }
    virtual void FlushQueueAt(TAdapterHandle adapter, int queue) {
        if (queue == 0) FlushQueue(adapter);
    }
    // Hand frames up to the machine's protocol stack or down to the network.
    // A frame carries its packet id; a modified frame replaces the packet.
    virtual bool SendToStack(TAdapterHandle adapter, std::span<const TDriverFrame> frames) = 0;
    virtual bool SendToNetwork(TAdapterHandle adapter, std::span<const TDriverFrame> frames) = 0;
    // Drops held packets: every frame that vanishes in the core (blocked,
    // queue full, stream removed, shutdown) must end here or in a send.
    virtual void DropPackets(std::span<const uint64_t> packet_ids) = 0;
    void DropFrames(std::span<const TDriverFrame> frames);
    // Lets the frames still waiting for a read pass unseen.
    virtual bool FlushQueue(TAdapterHandle adapter) = 0;

    virtual std::optional<uint32_t> GetHwFilter(TAdapterHandle adapter) = 0;
    // Only kHwFilterPromiscuous matters: set, the adapter becomes promiscuous;
    // clear (any other value, 0 included), it receives normally again. While
    // the core holds an adapter promiscuous, ReadPackets also returns wire
    // copies (TDriverFrame::wire_copy) of the frames for other hosts and of
    // broadcast and multicast frames, and SendToNetwork writes wire copies
    // on the adapter. Called by the adapter's reader (and Close).
    virtual bool SetHwFilter(TAdapterHandle adapter, uint32_t filter) = 0;
    // A second descriptor for the adapter's reader to poll while the adapter
    // is promiscuous, when the wire copies arrive apart from the frame event;
    // -1 otherwise. Valid until the next SetHwFilter of the adapter.
    virtual int WireEventFd(TAdapterHandle /*adapter*/) { return -1; }

    // A descriptor that polls readable after the set of adapters changed
    // (added, removed, renamed, new hardware address or MTU). Valid while
    // open; -1 when closed.
    virtual int AdapterChangeEventFd() = 0;
    virtual void ClearAdapterChangeEvent() = 0;

    // Replaces the static LAN filter table (empty: no filter). False, table
    // unchanged, when a range is invalid or the system refused it.
    virtual bool SetLanFilter(std::span<const TLanFilterRange> ranges) = 0;

    // The rules changed: connections handed back under another generation
    // come back to the core, and frames of this generation (not 0) may hand
    // theirs back. 0: no connection bypasses the core. Does not wait for the
    // system; frames of a generation not in force yet keep their connection.
    virtual void SetHandBackGeneration(uint32_t /*generation*/) {}
    // What connections handed back under a rule carried since the last call
    // (counted by the system, about once a second).
    virtual std::vector<THandBackUsage> TakeHandBackUsage() { return {}; }
    // Before a stop: no connection bypasses the core any more and what the
    // handed-back ones carried is ready for TakeHandBackUsage. Waits for the
    // system, a few seconds at most.
    virtual void SettleHandBack() {}

    virtual TDriverCounters Counters() const = 0;
    // Packets the system dropped because the adapter's queue to the core was
    // full, since the queue was made; nullopt when the backend cannot tell.
    virtual std::optional<uint64_t> QueueOverflows(TAdapterHandle /*adapter*/) const {
        return std::nullopt;
    }
    // A sentence naming traffic the driver can never bring to the core while
    // open (it passes unshaped and uncounted); empty when there is none.
    virtual std::string UnseenTraffic() const { return {}; }

    std::string LastError() const;

protected:
    void SetLastError(std::string text) const;

private:
    mutable TMutex error_lock_;
    mutable std::string last_error_ GUARDED_BY(error_lock_);
};

// What the service tells the backend it makes (the nfqueue driver's; the
// memory driver has no use for them).
struct TDriverSettings {
    // The bits of the packet and connection marks hand-back uses.
    uint32_t hand_back_mask = 0xFFFF0000;
    // Queues per adapter (see TPacketDriver::QueueCount).
    int queues_per_adapter = 1;
    // The core's state folder (empty: nothing is kept there).
    std::string state_dir;
    // Warnings for the core's log, from any thread.
    std::function<void(const std::string&)> warn;
};

// "nfqueue" or "memory"; nullptr for any other name.
std::unique_ptr<TPacketDriver> CreatePacketDriver(std::string_view backend,
                                                  TDriverSettings settings = {});

// Helpers shared by the backends.

// Reads an eventfd or pipe until empty; for the frame and change events.
void DrainEventFd(int fd);
// The length an IP packet claims (IPv4 total length, IPv6 payload length +
// 40) when its header is complete and the claim fits in the bytes given;
// nullopt otherwise (an IPv6 jumbogram included).
std::optional<size_t> IPPacketLength(std::span<const uint8_t> ip_packet);
// Source and destination of an IP packet, nullopt when it is no complete
// IPv4 or IPv6 header.
struct TIPEnds {
    TIPAddr src;
    TIPAddr dst;
};
std::optional<TIPEnds> IPPacketEnds(std::span<const uint8_t> ip_packet);

}  // namespace qb
