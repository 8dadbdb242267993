#pragma once

// The `nfqueue` packet driver: the machine's IP packets through netfilter
// queues, one queue per adapter in tunnel mode, turned into Ethernet frames
// for the core.
//
// Rules: two chains of our own in the mangle table, hooked at the end of
// PREROUTING (`-i IF`, frames received, direction 2) and POSTROUTING
// (`-o IF`, frames sent, direction 1) for IPv4 and IPv6. Mangle is the only
// table that sees every packet at both hooks (nat sees only the first packet
// of a connection, raw has no POSTROUTING). Its POSTROUTING runs before source
// NAT, so a sent frame shows the addresses before masquerading; received
// frames show them as they came from the wire. Our hooks are appended, so
// the machine's own mangle rules (marks, MSS clamping) still run first; an
// earlier rule that accepts a packet keeps it away from the core.
//
// Every packet read is held by the kernel until it gets exactly one verdict:
// a send (accept, with the new packet when the frame was modified) or a drop.
// The driver keeps the set of held ids per queue, ignores second verdicts,
// and drops whatever is still held at Close. `--queue-bypass` lets traffic
// pass unshaped whenever no driver listens, so a crashed core never cuts the
// network; the next Open removes what the crashed one left. A full queue
// lets packets pass unshaped as well (fail-open, see TNfqueueOptions).
//
// Hand-back: the core decides a connection's frames at each of our hooks
// (an adapter's received or sent frames) alone, and a connection that no
// rule takes at one hook may pass that hook without the core. The hand-back
// bits of the connection mark (TNfqueueOptions::hand_back_mask) hold a
// generation and one bit per hook; before its queue, a packet gets its
// connection's bits in its packet mark, which the core reads. A frame the
// core passes with TDriverFrame::hand_back of the generation in force gets
// its packet back with the "repeat" verdict and a packet mark that adds the
// hook's bit (and the flag); the packet runs through mangle again, our
// chains copy the bits into the connection mark, and from then on every
// packet of the connection returns at that hook before the queue: it passes
// at the kernel's speed. A new generation (the rules changed) puts other
// generation bits in the chains, so every connection handed back before
// comes back through the queues. Open and Close clear the hand-back bits of
// every connection; after a crash the chains stay, and with them the bypass.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/HandBackControl.h"
#include "core/platform/Iptables.h"
#include "core/platform/LinkTable.h"
#include "core/platform/Netlink.h"
#include "core/platform/Nfqueue.h"
#include "core/platform/PacketDriver.h"
#include "core/platform/PacketSocket.h"
#include "core/platform/Program.h"

namespace qb {

struct TNfqueueOptions {
    // Queue numbers are taken from here upwards; a number another program
    // holds is skipped.
    uint16_t first_queue = 7700;
    // Packets each kernel queue holds, including those the core keeps in its
    // stream queues: about 130 saturated streams of 500 frames fill it.
    uint32_t queue_max_len = 65536;
    // A full queue (or a full queue socket) lets packets pass unshaped
    // instead of dropping them, so that saturated streams can never starve
    // the machine's own traffic or the core's command port. Under such a
    // load the excess escapes the rules until the core catches up.
    bool fail_open = true;
    // Receive buffer of each queue socket, in bytes.
    int socket_buffer = 32 * 1024 * 1024;
    // Our chains are <prefix>-PRE and <prefix>-POST.
    std::string chain_prefix = "QB";
    // Folders searched for iptables, iptables-restore, ip6tables, ip6tables-restore.
    std::vector<std::string> program_dirs = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
    std::chrono::milliseconds command_timeout{15000};
    // The bits of the packet and connection marks that hand-back uses, one
    // run of at least 8 set bits (0: connections are never handed back):
    // the highest is the flag, the next 4 the generation, the rest two per
    // adapter (adapters beyond are never handed back). Other programs' marks
    // keep the remaining bits.
    uint32_t hand_back_mask = 0xFFFF0000;
    // Kernel queues per adapter, consecutive numbers; the queue rule spreads
    // the packets over them by the kernel's hash of their addresses
    // (--queue-balance), so all packets of a connection use one queue.
    int queues_per_adapter = 1;
    // The core's state folder: the system's connection-counter switch is
    // kept there while hand-back has it on, and put back at the next Open
    // after a crash (empty: not kept).
    std::string state_dir;
    // Hears warnings the core should log (hand-back held off by another
    // program's marks); called on the hand-back thread.
    std::function<void(const std::string&)> warn;
};

class TNfqueueDriver final : public TPacketDriver {
public:
    explicit TNfqueueDriver(TNfqueueOptions options = {});
    ~TNfqueueDriver() override;
    TNfqueueDriver(const TNfqueueDriver&) = delete;
    TNfqueueDriver& operator=(const TNfqueueDriver&) = delete;

    bool Open() override;
    bool IsLoaded() const override;
    void Close() override;
    std::optional<std::vector<TDriverAdapter>> GetAdapters() override;
    bool SetTunnelMode(TAdapterHandle adapter, bool on) override;
    int FrameEventFd(TAdapterHandle adapter) override;
    size_t ReadPackets(TAdapterHandle adapter, std::span<TDriverFrame> frames) override;
    int QueueCount(TAdapterHandle adapter) override;
    int QueueEventFd(TAdapterHandle adapter, int queue) override;
    size_t ReadQueue(TAdapterHandle adapter, int queue, std::span<TDriverFrame> frames) override;
    void FlushQueueAt(TAdapterHandle adapter, int queue) override;
    bool SendToStack(TAdapterHandle adapter, std::span<const TDriverFrame> frames) override;
    bool SendToNetwork(TAdapterHandle adapter, std::span<const TDriverFrame> frames) override;
    void DropPackets(std::span<const uint64_t> packet_ids) override;
    bool FlushQueue(TAdapterHandle adapter) override;
    std::optional<uint32_t> GetHwFilter(TAdapterHandle adapter) override;
    bool SetHwFilter(TAdapterHandle adapter, uint32_t filter) override;
    int WireEventFd(TAdapterHandle adapter) override;
    int AdapterChangeEventFd() override;
    void ClearAdapterChangeEvent() override;
    bool SetLanFilter(std::span<const TLanFilterRange> ranges) override;
    void SetHandBackGeneration(uint32_t generation) override;
    std::vector<THandBackUsage> TakeHandBackUsage() override;
    void SettleHandBack() override;
    TDriverCounters Counters() const override;
    // The kernel's drops of the adapter's queue: full queue and full socket
    // buffer (/proc/net/netfilter/nfnetlink_queue).
    std::optional<uint64_t> QueueOverflows(TAdapterHandle adapter) const override;
    std::string UnseenTraffic() const override;

    std::string PreChain() const { return iptables_.PreChain(); }
    std::string PostChain() const { return iptables_.PostChain(); }
    // False when ip6tables was not usable at Open: IPv6 then passes unseen.
    bool IPv6Queued() const { return ipv6_.load(); }
    // The generation whose mark the chains hold (0: none); tests wait for it.
    uint32_t HandBackInForce() const { return hand_back_.InForce(); }

private:
    // Rules.
    bool ApplyRules() REQUIRES(rules_lock_);
    // The adapters' hook bits in the chains' terms (none when out of slots).
    TIptables::THandBack HandBackRules() const REQUIRES(rules_lock_);
    // Puts a generation's mark (0: none) into the chains; the hand-back
    // thread calls it. Refuses a mark while another program's rules use the
    // hand-back bits.
    bool ApplyHandBackBits(uint32_t bits);
    // False (with one warning per change) when another program's rules use
    // the hand-back bits or the rules cannot be listed.
    bool HandBackBitsFree() REQUIRES(rules_lock_);

    // Queues. QueueFor gives the adapter's first queue, making all of them
    // with `create`; QueueAt one of them (null when there is none).
    TNfqueue* QueueFor(TAdapterHandle adapter, bool create);
    TNfqueue* QueueAt(TAdapterHandle adapter, int queue);
    // Opens `count` queues with consecutive numbers; false with `error`.
    bool OpenQueueGroup(TAdapterHandle adapter, int count,
                        std::vector<std::shared_ptr<TNfqueue>>& group, std::string& error)
        REQUIRES(queues_lock_);
    std::shared_ptr<TNfqueue> QueueBySlot(uint32_t slot);
    // Unbinds and forgets the adapter's queue; called by its reader.
    void ReleaseQueue(TAdapterHandle adapter);
    bool Verdicts(std::span<const TDriverFrame> frames);
    std::shared_ptr<TPacketSocket> WireSocket(TAdapterHandle adapter);

    const TNfqueueOptions options_;
    const TIptables iptables_;
    std::atomic<bool> loaded_{false};
    std::atomic<bool> ipv6_{false};
    std::atomic<bool> chains_installed_{false};
    // Shared by the queues, which never outlive the driver.
    TNfqueueCounters counters_;
    // One rtnetlink socket for requests (links, routes, neighbours); the link
    // table has its own for notifications.
    TRtnetlink rtnl_;

    // Rules: tunnel adapters, LAN filter, the texts last applied. Held while
    // iptables runs, so never taken on the packet path.
    mutable TRecursiveLock rules_lock_;
    TIptables::TTunnelMap tunnels_ GUARDED_BY(rules_lock_);
    std::vector<TLanFilterRange> lan_filter_ GUARDED_BY(rules_lock_);
    std::string applied_rules_[2] GUARDED_BY(rules_lock_);
    // The generation bits in force in the chains (0: none), and the hook
    // bits of each adapter by their slot, never given to another adapter.
    uint32_t hand_back_bits_ GUARDED_BY(rules_lock_) = 0;
    // The other programs' rules last found on the hand-back bits, warned of
    // once until they change.
    std::string mark_users_warned_ GUARDED_BY(rules_lock_);
    std::map<TAdapterHandle, int> hook_slots_ GUARDED_BY(rules_lock_);

    THandBackControl hand_back_;

    // The packet sockets of promiscuous (bridged) adapters. Readers and
    // writers take a reference and use it outside the lock.
    TMutex wire_lock_;
    std::map<TAdapterHandle, std::shared_ptr<TPacketSocket>> wire_sockets_ GUARDED_BY(wire_lock_);

    // Queue tables; held briefly by readers and senders to find a queue.
    // A queue lives until its adapter's reader releases it (the link is gone
    // or was never tunnelled) or until Close.
    mutable TRecursiveLock queues_lock_ ACQUIRED_AFTER(rules_lock_);
    std::map<uint32_t, std::shared_ptr<TNfqueue>> queues_ GUARDED_BY(queues_lock_);  // by slot
    std::map<TAdapterHandle, std::vector<TNfqueue*>> queue_by_adapter_ GUARDED_BY(queues_lock_);
    uint32_t next_slot_ GUARDED_BY(queues_lock_) = 1;

    TLinkTable links_;
};

}  // namespace qb
