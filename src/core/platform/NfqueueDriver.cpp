#include "core/platform/NfqueueDriver.h"

// net/if.h comes before the linux/ headers, which defer to it.
// clang-format off
#include <net/if.h>
// clang-format on
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <linux/netfilter.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/Error.h"
#include "core/platform/Conntrack.h"
#include "lib/Protocols.h"

namespace qb {

namespace {

// The library's copy of the queue attributes ends at NFQA_SECCTX; the kernel
// adds NFQA_VLAN and then the full link-layer header.
constexpr int kNfqaL2Hdr = NFQA_SECCTX + 2;
// Room for one request of ours (configuration, link, route).
constexpr size_t kRequestSize = 1024;

// Receive slots of a queue: one packet message each. A message carries at most
// kFrameBufferSize - 14 packet bytes (the copy range) and a few hundred bytes of
// attributes.
constexpr size_t kRxSlotSize = 4096;
// Verdict messages are sent in batches of about this many bytes.
constexpr size_t kVerdictBatchBytes = 60 * 1024;
constexpr size_t kVerdictMessageMax = 2048;
// Next-hop cache of a queue.
constexpr size_t kHopCacheMax = 4096;
constexpr auto kHopTtl = std::chrono::seconds(30);
constexpr auto kHopMissTtl = std::chrono::seconds(1);
constexpr int kNetlinkTimeoutMs = 1000;
// Queue numbers tried before binding gives up.
constexpr int kQueueNumberAttempts = 256;
// Packets a flush or close hands on at most, so it always ends.
constexpr size_t kFlushMax = 200000;

void Signal(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(fd, &one, sizeof one);
}

std::string ErrnoText(const char* what) { return Format("%s: %s", what, std::strerror(errno)); }

// The Ethernet multicast or broadcast address of an IP destination, if it is one.
std::optional<THWAddr> GroupAddress(const TIPAddr& dst) {
    const auto& b = dst.V6Addr().bytes;
    if (dst.IsIPv4()) {
        if (dst.V4Addr() == 0xFFFFFFFFu) return THWAddr::kBroadcast;
        if ((b[0] & 0xF0) == 0xE0) {
            return THWAddr(
                THWAddr::THWBytes{0x01, 0x00, 0x5E, static_cast<uint8_t>(b[1] & 0x7F), b[2], b[3]});
        }
        return std::nullopt;
    }
    if (b[0] == 0xFF) return THWAddr(THWAddr::THWBytes{0x33, 0x33, b[12], b[13], b[14], b[15]});
    return std::nullopt;
}

// The packet id of a queued packet message whose attributes could not all be
// read (cut short or malformed), from its first attribute, which the kernel
// always writes first.
std::optional<uint32_t> RawPacketId(const uint8_t* msg, size_t len) {
    const size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
    if (len < at + sizeof(nlattr) + sizeof(nfqnl_msg_packet_hdr)) return std::nullopt;
    nlattr attr;
    std::memcpy(&attr, msg + at, sizeof attr);
    if ((attr.nla_type & NLA_TYPE_MASK) != NFQA_PACKET_HDR ||
        attr.nla_len < sizeof(nlattr) + sizeof(nfqnl_msg_packet_hdr)) {
        return std::nullopt;
    }
    nfqnl_msg_packet_hdr hdr;
    std::memcpy(&hdr, msg + at + sizeof(nlattr), sizeof hdr);
    return ntohl(hdr.packet_id);
}

bool IsPacketMessage(const nlmsghdr* nlh) {
    return (nlh->nlmsg_type >> 8) == NFNL_SUBSYS_QUEUE &&
           (nlh->nlmsg_type & 0xFF) == NFQNL_MSG_PACKET;
}

// An adapter as the link table describes it; false for links that are no
// Ethernet adapters (loopback, tunnels, ...).
bool ParseLink(const nlmsghdr* nlh, TDriverAdapter& adapter, uint32_t* promiscuity) {
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    TNetlinkAttrs attrs;
    if (!ParseNetlinkAttrs(nlh, sizeof(ifinfomsg), attrs)) return false;
    adapter = TDriverAdapter{};
    adapter.handle = static_cast<TAdapterHandle>(ifi->ifi_index);
    if (const nlattr* a = attrs.at[IFLA_IFNAME]; a != nullptr) {
        const auto* text = static_cast<const char*>(mnl_attr_get_payload(a));
        adapter.name.assign(text, strnlen(text, mnl_attr_get_payload_len(a)));
    }
    if (const nlattr* a = attrs.at[IFLA_ADDRESS];
        a != nullptr && mnl_attr_get_payload_len(a) == 6) {
        adapter.hw_addr = THWAddr(
            std::span<const uint8_t, 6>(static_cast<const uint8_t*>(mnl_attr_get_payload(a)), 6));
    }
    if (const nlattr* a = attrs.at[IFLA_MTU]; a != nullptr && mnl_attr_get_payload_len(a) >= 4) {
        adapter.mtu = mnl_attr_get_u32(a);
    }
    if (const nlattr* a = attrs.at[IFLA_IFALIAS]; a != nullptr) {
        const auto* text = static_cast<const char*>(mnl_attr_get_payload(a));
        adapter.friendly_name.assign(text, strnlen(text, mnl_attr_get_payload_len(a)));
    }
    if (adapter.friendly_name.empty()) adapter.friendly_name = adapter.name;
    if (promiscuity != nullptr) {
        const nlattr* a = attrs.at[IFLA_PROMISCUITY];
        *promiscuity = a != nullptr && mnl_attr_get_payload_len(a) >= 4 ? mnl_attr_get_u32(a) : 0;
    }
    return ifi->ifi_type == ARPHRD_ETHER && (ifi->ifi_flags & IFF_LOOPBACK) == 0 &&
           !adapter.name.empty();
}

void SetReceiveBuffer(int fd, int bytes) {
    // Forcing needs CAP_NET_ADMIN; without it the limit of the system applies.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Queues

// Shared by the driver's tables and whoever sends verdicts on it at the
// moment, so a queue released under a sender stays valid until that sender
// is done; its socket closes with the last owner.
struct TNfqueueDriver::TQueue : std::enable_shared_from_this<TQueue> {
    TQueue() = default;
    TQueue(const TQueue&) = delete;
    TQueue& operator=(const TQueue&) = delete;
    ~TQueue() {
        if (nl != nullptr) mnl_socket_close(nl);
    }

    TAdapterHandle adapter = 0;
    // The hand-back bits of the adapter's frames received and sent (0: they
    // are never handed back).
    std::atomic<uint32_t> hook_bits[2] = {0, 0};
    // Upper half of the packet ids of this queue, from 1; never used twice,
    // so a verdict for a released queue's packet cannot reach another queue.
    uint32_t slot = 0;
    uint16_t num = 0;
    mnl_socket* nl = nullptr;
    uint32_t seq = 0;

    // Taken by the reader, the senders and DropPackets; held only for table work.
    TRecursiveLock held_lock;
    std::unordered_set<uint32_t> held GUARDED_BY(held_lock);
    THWAddr hw_addr GUARDED_BY(held_lock);

    // Owned by the single reader of the adapter.
    std::vector<uint8_t> rx;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iovs;
    struct THop {
        THWAddr hw_addr;
        std::chrono::steady_clock::time_point expires;
    };
    std::unordered_map<TIPAddr, THop> hops;

    int Fd() const { return nl == nullptr ? -1 : mnl_socket_get_fd(nl); }
};

// Collects verdict messages of one queue and sends them in as few writes as
// fit. Ids whose verdict the kernel refused are held again (dropped at close).
class TVerdictBatch {
public:
    explicit TVerdictBatch(std::atomic<uint64_t>& errors) : errors_(errors) {}
    ~TVerdictBatch() { Flush(); }
    TVerdictBatch(const TVerdictBatch&) = delete;
    TVerdictBatch& operator=(const TVerdictBatch&) = delete;

    // The caller has already taken `id` out of the queue's held set.
    void Add(TNfqueueDriver::TQueue& queue, uint32_t id, int verdict,
             std::span<const uint8_t> packet, std::optional<uint32_t> mark = std::nullopt) {
        if (queue_.get() != &queue || used_ + kVerdictMessageMax > kVerdictBatchBytes) Flush();
        if (queue_.get() != &queue) queue_ = queue.shared_from_this();
        if (buf_.empty()) buf_.resize(kVerdictBatchBytes + kVerdictMessageMax);
        char* at = reinterpret_cast<char*>(buf_.data() + used_);
        nlmsghdr* nlh = nfq_nlmsg_put(at, NFQNL_MSG_VERDICT, queue.num);
        nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
        if (!packet.empty()) {
            nfq_nlmsg_verdict_put_pkt(nlh, packet.data(), static_cast<uint32_t>(packet.size()));
        }
        if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
        entries_.push_back({used_, id});
        used_ += NLMSG_ALIGN(nlh->nlmsg_len);
    }

    void Flush() {
        if (queue_ == nullptr || entries_.empty()) {
            used_ = 0;
            entries_.clear();
            return;
        }
        if (mnl_socket_sendto(queue_->nl, buf_.data(), used_) < 0) {
            // One by one, so only the refused ones stay held.
            for (const auto& [offset, id] : entries_) {
                auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data() + offset);
                if (mnl_socket_sendto(queue_->nl, nlh, nlh->nlmsg_len) < 0) {
                    ++errors_;
                    TLockGuard guard(queue_->held_lock);
                    queue_->held.insert(id);
                }
            }
        }
        used_ = 0;
        entries_.clear();
    }

private:
    std::atomic<uint64_t>& errors_;
    std::shared_ptr<TNfqueueDriver::TQueue> queue_;
    std::vector<uint8_t> buf_;
    size_t used_ = 0;
    std::vector<std::pair<size_t, uint32_t>> entries_;
};

TNfqueueDriver::TNfqueueDriver(TNfqueueOptions options)
    : options_(std::move(options)),
      iptables_(options_.chain_prefix, options_.program_dirs, options_.command_timeout),
      layout_(LayoutFor(options_.hand_back_mask)) {}

TNfqueueDriver::THandBackLayout TNfqueueDriver::LayoutFor(uint32_t mask) {
    THandBackLayout layout;
    if (mask == 0) return layout;
    const int low = __builtin_ctz(mask);
    const int bits = __builtin_popcount(mask);
    // One run of at least 8 bits: flag, 4 generation bits, a slot or more.
    if (bits < 8 || (uint64_t{mask} >> low) != (uint64_t{1} << bits) - 1) return layout;
    layout.mask = mask;
    layout.flag = uint32_t{1} << (low + bits - 1);
    layout.generation_shift = low + bits - 5;
    layout.generation_mask = uint32_t{0xF} << layout.generation_shift;
    layout.hook_shift = low;
    layout.hook_mask = ((uint32_t{1} << (bits - 5)) - 1) << low;
    layout.slots = (bits - 5) / 2;
    return layout;
}

TNfqueueDriver::~TNfqueueDriver() { Close(); }

// ---------------------------------------------------------------------------
// Rules

bool TNfqueueDriver::ApplyRules() {
    for (bool ipv6 : {false, true}) {
        if (ipv6 && !ipv6_.load()) continue;
        std::string text = iptables_.RuleText(ipv6, lan_filter_, tunnels_, HandBackRules());
        std::string& applied = applied_rules_[ipv6 ? 1 : 0];
        if (text == applied) continue;
        // The restore replaces the contents of both chains in one step.
        const std::string program =
            iptables_.Program(ipv6 ? "ip6tables-restore" : "iptables-restore");
        if (program.empty()) {
            SetLastError(
                Format("%s was not found", ipv6 ? "ip6tables-restore" : "iptables-restore"));
            return false;
        }
        TCommandResult result = iptables_.Restore(program, text);
        if (result.exit_code != 0) {
            applied.clear();
            SetLastError(
                Format("%s refused the rules: %s", program.c_str(), result.output.c_str()));
            return false;
        }
        applied = std::move(text);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Open and close

bool TNfqueueDriver::Open() {
    if (loaded_.load()) return true;
    if (iptables_.Program("iptables").empty() || iptables_.Program("iptables-restore").empty()) {
        SetLastError("iptables was not found");
        return false;
    }
    if (const int error = rtnl_.Open(); error != 0) {
        SetLastError(Format("Cannot open a routing socket: %s", std::strerror(error)));
        return false;
    }
    // What a crashed run left behind goes first, with the marks of the
    // connections it handed back.
    std::string left_behind;
    const bool handed_back_before =
        layout_.mask != 0 &&
        iptables_.Run(false, {"-t", "mangle", "-S", iptables_.PreChain()}, &left_behind) &&
        left_behind.find("CONNMARK") != std::string::npos;
    chains_installed_ = true;
    iptables_.RemoveChains(false);
    iptables_.RemoveChains(true);
    if (std::string error; !iptables_.InstallChains(false, &error)) {
        Close();
        SetLastError(error);
        return false;
    }
    std::string ipv6_error;
    ipv6_ = !iptables_.Program("ip6tables").empty() &&
            !iptables_.Program("ip6tables-restore").empty() &&
            iptables_.InstallChains(true, &ipv6_error);
    if (!ipv6_error.empty()) SetLastError(ipv6_error);
    if (!ipv6_) iptables_.RemoveChains(true);
    if (handed_back_before) ClearHandBackMarks();

    monitor_ = std::make_unique<TRtnlMonitor>(std::initializer_list<unsigned>{RTNLGRP_LINK},
                                              4 * 1024 * 1024);
    change_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stop_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (monitor_->Fd() < 0 || change_fd_ < 0 || stop_fd_ < 0) {
        SetLastError(ErrnoText("Cannot watch the adapters"));
        Close();
        return false;
    }
    // Subscribed before the snapshot, so no change falls between the two.
    std::optional<TLinkMap> links = DumpLinks(nullptr);
    if (!links) {
        std::string error = LastError();
        Close();
        SetLastError(error);
        return false;
    }
    loaded_ = true;
    if (layout_.mask != 0) {
        hand_back_thread_ = std::jthread([this](std::stop_token stop) { ApplyHandBack(stop); });
    }
    watcher_ = std::jthread([this, snapshot = std::move(*links)](std::stop_token stop) mutable {
        WatchLinks(std::move(stop), std::move(snapshot));
    });
    return true;
}

bool TNfqueueDriver::IsLoaded() const { return loaded_.load(); }

std::string TNfqueueDriver::UnseenTraffic() const {
    if (!loaded_.load() || ipv6_.load()) return {};
    return "IPv6 traffic passes unshaped and uncounted because ip6tables cannot be used.";
}

void TNfqueueDriver::Close() {
    loaded_ = false;
    StopHandBack();
    if (watcher_.joinable()) {
        watcher_.request_stop();
        Signal(stop_fd_);
        watcher_.join();
    }
    {
        TLockGuard guard(rules_lock_);
        tunnels_.clear();
        lan_filter_.clear();
        applied_rules_[0].clear();
        applied_rules_[1].clear();
        hand_back_bits_ = 0;
    }
    {
        TMutexGuard guard(wire_lock_);
        wire_sockets_.clear();
    }
    // Rules first, so nothing new arrives; then what waits unread passes and
    // what is held is dropped.
    if (chains_installed_.exchange(false)) {
        iptables_.RemoveChains(false);
        iptables_.RemoveChains(true);
        // What connections booked to a rule carried up to here is read
        // before their marks go.
        StopLedger();
        if (hand_back_used_.exchange(false)) ClearHandBackMarks();
    }
    StopLedger();
    std::vector<std::shared_ptr<TQueue>> queues;
    {
        TLockGuard guard(queues_lock_);
        for (auto& [slot, queue] : queues_) queues.push_back(queue);
    }
    for (const std::shared_ptr<TQueue>& queue : queues) {
        if (queue->nl == nullptr) continue;
        FlushQueue(queue->adapter);
        std::vector<uint32_t> held;
        {
            TLockGuard guard(queue->held_lock);
            held.assign(queue->held.begin(), queue->held.end());
            queue->held.clear();
        }
        SendVerdicts(*queue, held, NF_DROP);
        alignas(nlmsghdr) char buf[kRequestSize];
        nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue->num);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
        mnl_socket_sendto(queue->nl, nlh, nlh->nlmsg_len);
        mnl_socket_close(queue->nl);
        queue->nl = nullptr;
    }
    {
        TLockGuard guard(queues_lock_);
        queue_by_adapter_.clear();
        queues_.clear();
    }
    monitor_.reset();
    for (int* fd : {&change_fd_, &stop_fd_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    rtnl_.Close();
}

// ---------------------------------------------------------------------------
// Adapters

std::optional<TNfqueueDriver::TLinkMap> TNfqueueDriver::DumpLinks(
    std::vector<TDriverAdapter>* adapters) {
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    TLinkMap links;
    const int error = rtnl_.Transact(nlh, true, [&](const nlmsghdr* answer) {
        TDriverAdapter adapter;
        if (answer->nlmsg_type != RTM_NEWLINK || !ParseLink(answer, adapter, nullptr)) return;
        links[adapter.handle] = TLinkState{adapter.name, adapter.hw_addr, adapter.mtu};
        if (adapters != nullptr) adapters->push_back(std::move(adapter));
    });
    if (error != 0) {
        SetLastError(Format("Cannot list the adapters: %s", std::strerror(error)));
        return std::nullopt;
    }
    return links;
}

std::optional<TDriverAdapter> TNfqueueDriver::QueryLink(TAdapterHandle handle,
                                                        uint32_t* promiscuity) {
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(handle);
    std::optional<TDriverAdapter> found;
    const int error = rtnl_.Transact(nlh, false, [&](const nlmsghdr* answer) {
        TDriverAdapter adapter;
        if (answer->nlmsg_type == RTM_NEWLINK && ParseLink(answer, adapter, promiscuity) &&
            adapter.handle == handle) {
            found = std::move(adapter);
        }
    });
    if (!found) {
        SetLastError(error == 0 || error == ENODEV
                         ? Format("No adapter with handle %u", handle)
                         : Format("Cannot read adapter %u: %s", handle, std::strerror(error)));
    }
    return found;
}

std::optional<std::vector<TDriverAdapter>> TNfqueueDriver::GetAdapters() {
    std::vector<TDriverAdapter> adapters;
    if (!DumpLinks(&adapters)) return std::nullopt;
    return adapters;
}

void TNfqueueDriver::WatchLinks(std::stop_token stop, TLinkMap links) {
    const int fd = monitor_->Fd();
    while (!stop.stop_requested()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            SetLastError(ErrnoText("Watching the adapters failed"));
            return;
        }
        if (fds[1].revents != 0) return;
        bool changed = false;
        // Lost notifications: compare the whole table.
        const bool lost =
            monitor_
                ->ReadPending(
                    [&](const nlmsghdr* nlh) {
                        if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK)
                            return;
                        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
                        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
                        const auto handle = static_cast<TAdapterHandle>(ifi->ifi_index);
                        TDriverAdapter adapter;
                        const bool listed =
                            nlh->nlmsg_type == RTM_NEWLINK && ParseLink(nlh, adapter, nullptr);
                        if (!listed) {
                            changed |= links.erase(handle) > 0;
                            return;
                        }
                        // Promiscuity, carrier and state changes come as RTM_NEWLINK
                        // too; only name, address and MTU count.
                        TLinkState state{adapter.name, adapter.hw_addr, adapter.mtu};
                        auto it = links.find(handle);
                        if (it == links.end() || !(it->second == state)) {
                            links[handle] = std::move(state);
                            changed = true;
                        }
                    },
                    1024)
                .lost;
        if (lost) {
            if (std::optional<TLinkMap> now = DumpLinks(nullptr); now && !(*now == links)) {
                links = std::move(*now);
                changed = true;
            }
        }
        if (changed) Signal(change_fd_);
    }
}

int TNfqueueDriver::AdapterChangeEventFd() { return loaded_.load() ? change_fd_ : -1; }

void TNfqueueDriver::ClearAdapterChangeEvent() { DrainEventFd(change_fd_); }

std::optional<uint32_t> TNfqueueDriver::GetHwFilter(TAdapterHandle handle) {
    uint32_t promiscuity = 0;
    if (!QueryLink(handle, &promiscuity)) return std::nullopt;
    return kHwFilterNormal | (promiscuity > 0 ? kHwFilterPromiscuous : 0);
}

bool TNfqueueDriver::SetHwFilter(TAdapterHandle handle, uint32_t filter) {
    if (!loaded_.load()) {
        SetLastError("The driver is not open");
        return false;
    }
    const bool want = (filter & kHwFilterPromiscuous) != 0;
    std::shared_ptr<TPacketSocket> gone;
    {
        TMutexGuard guard(wire_lock_);
        auto it = wire_sockets_.find(handle);
        if (!want) {
            // Closing the socket (with its last user) drops its membership and
            // with it our share of the adapter's promiscuity count.
            if (it != wire_sockets_.end()) {
                gone = std::move(it->second);
                wire_sockets_.erase(it);
            }
            return true;
        }
        if (it != wire_sockets_.end()) return true;
    }
    std::string error;
    std::unique_ptr<TPacketSocket> sock = TPacketSocket::Open(handle, error);
    if (!sock) {
        SetLastError(error);
        return false;
    }
    TMutexGuard guard(wire_lock_);
    wire_sockets_.emplace(handle, std::move(sock));
    return true;
}

int TNfqueueDriver::WireEventFd(TAdapterHandle handle) {
    TMutexGuard guard(wire_lock_);
    auto it = wire_sockets_.find(handle);
    return it == wire_sockets_.end() ? -1 : it->second->Fd();
}

std::shared_ptr<TPacketSocket> TNfqueueDriver::WireSocket(TAdapterHandle handle) {
    TMutexGuard guard(wire_lock_);
    auto it = wire_sockets_.find(handle);
    return it == wire_sockets_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Tunnel mode and the LAN filter

bool TNfqueueDriver::BindQueue(TQueue& queue, uint16_t num) {
    alignas(nlmsghdr) char buf[kRequestSize];
    auto request = [&](const std::function<void(nlmsghdr*)>& fill) {
        nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, num);
        fill(nlh);
        nlh->nlmsg_flags |= NLM_F_ACK;
        nlh->nlmsg_seq = ++queue.seq;
        if (mnl_socket_sendto(queue.nl, nlh, nlh->nlmsg_len) < 0) return errno;
        return AwaitAck(queue, nlh->nlmsg_seq);
    };
    int error =
        request([](nlmsghdr* nlh) { nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND); });
    if (error != 0) {
        errno = error;
        return false;
    }
    queue.num = num;
    // Whole packets up to the largest that fits a frame; a longer one arrives
    // cut short (with its real length) and passes without reaching the core.
    error = request([](nlmsghdr* nlh) {
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET,
                                 static_cast<int>(kFrameBufferSize - kEthHeaderSize));
    });
    if (error == 0) {
        error =
            request([&](nlmsghdr* nlh) { nfq_nlmsg_cfg_put_qmaxlen(nlh, options_.queue_max_len); });
    }
    if (error == 0) {
        // Fail-open as the options say (a full queue lets packets by unshaped
        // rather than dropping the machine's own traffic with the rest) and
        // no merged GSO packets (the kernel segments them for us).
        const uint32_t flags = options_.fail_open ? NFQA_CFG_F_FAIL_OPEN : 0;
        error = request([flags](nlmsghdr* nlh) {
            mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
            mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
        });
    }
    if (error != 0) {
        nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, num);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
        mnl_socket_sendto(queue.nl, nlh, nlh->nlmsg_len);
        errno = error;
        return false;
    }
    return true;
}

int TNfqueueDriver::AwaitAck(TQueue& queue, uint32_t seq) {
    const int fd = queue.Fd();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kNetlinkTimeoutMs);
    std::vector<uint8_t> buf(kRxSlotSize * 2);
    for (;;) {
        const ssize_t got = NetlinkRecvBefore(fd, buf, deadline);
        if (got < 0) return static_cast<int>(-got);
        int len = static_cast<int>(got);
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len)) {
            if (IsPacketMessage(nlh)) {
                // A packet that came early: it must not be forgotten.
                if (auto id = RawPacketId(reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len)) {
                    ++passed_unread_;
                    const uint32_t ids[1] = {*id};
                    SendVerdicts(queue, ids, NF_ACCEPT);
                }
                continue;
            }
            if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_seq != seq) continue;
            if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
            return -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error;
        }
    }
}

TNfqueueDriver::TQueue* TNfqueueDriver::QueueFor(TAdapterHandle handle, bool create) {
    TLockGuard guard(queues_lock_);
    if (auto it = queue_by_adapter_.find(handle); it != queue_by_adapter_.end()) return it->second;
    if (!create) return nullptr;
    if (!loaded_.load()) {
        SetLastError("The driver is not open");
        return nullptr;
    }
    auto queue = std::make_shared<TQueue>();
    queue->adapter = handle;
    queue->nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (queue->nl == nullptr || mnl_socket_bind(queue->nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        SetLastError(ErrnoText("Cannot open a netfilter queue socket"));
        return nullptr;
    }
    SetReceiveBuffer(queue->Fd(), options_.socket_buffer);
    int one = 1;
    // Overflows cost packets (dropped by the kernel), never an error that
    // would have to be handled on every read.
    mnl_socket_setsockopt(queue->nl, NETLINK_NO_ENOBUFS, &one, sizeof one);

    std::unordered_set<uint16_t> taken;
    for (const auto& [slot, other] : queues_) taken.insert(other->num);
    bool bound = false;
    int error = 0;
    for (int i = 0; i < kQueueNumberAttempts && !bound; ++i) {
        const auto num = static_cast<uint16_t>(options_.first_queue + i);
        if (taken.count(num) != 0) continue;
        bound = BindQueue(*queue, num);
        error = bound ? 0 : errno;
        // EBUSY: another program holds this number; try the next one.
        if (!bound && error != EBUSY) break;
    }
    if (!bound) {
        errno = error;
        SetLastError(ErrnoText("Cannot bind a netfilter queue"));
        return nullptr;
    }
    queue->rx.resize(kMaxFrameBatch * kRxSlotSize);
    queue->iovs.resize(kMaxFrameBatch);
    queue->msgs.resize(kMaxFrameBatch);
    for (size_t i = 0; i < kMaxFrameBatch; ++i) {
        queue->iovs[i] = iovec{queue->rx.data() + i * kRxSlotSize, kRxSlotSize};
    }
    queue->slot = next_slot_++;
    TQueue* raw = queue.get();
    queues_.emplace(raw->slot, std::move(queue));
    queue_by_adapter_[handle] = raw;
    return raw;
}

std::shared_ptr<TNfqueueDriver::TQueue> TNfqueueDriver::QueueBySlot(uint32_t slot) {
    TLockGuard guard(queues_lock_);
    auto it = queues_.find(slot);
    return it == queues_.end() ? nullptr : it->second;
}

bool TNfqueueDriver::LinkGone(TAdapterHandle handle) {
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(handle);
    return rtnl_.Transact(nlh, false, [](const nlmsghdr*) {}) == ENODEV;
}

void TNfqueueDriver::ReleaseQueue(TAdapterHandle handle) {
    std::shared_ptr<TQueue> queue;
    {
        TLockGuard guard(queues_lock_);
        auto it = queue_by_adapter_.find(handle);
        if (it == queue_by_adapter_.end()) return;
        queue = queues_.at(it->second->slot);
        queues_.erase(queue->slot);
        queue_by_adapter_.erase(it);
    }
    // What still waits unread passes; what the core holds is dropped here,
    // so later verdicts for it are stale and never reach the socket.
    Receive(*queue, {}, kFlushMax);
    std::vector<uint32_t> held;
    {
        TLockGuard guard(queue->held_lock);
        held.assign(queue->held.begin(), queue->held.end());
        queue->held.clear();
    }
    SendVerdicts(*queue, held, NF_DROP);
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue->num);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
    mnl_socket_sendto(queue->nl, nlh, nlh->nlmsg_len);
    // The socket and the buffers go with the last owner (a sender may still
    // hold the queue for a moment); the number is free for the next queue.
}

bool TNfqueueDriver::SetTunnelMode(TAdapterHandle handle, bool on) {
    if (!loaded_.load()) {
        SetLastError("The driver is not open");
        return false;
    }
    if (!on) {
        bool ok = true;
        bool tunnelled = false;
        {
            TLockGuard guard(rules_lock_);
            tunnelled = tunnels_.erase(handle) > 0;
            if (tunnelled) ok = ApplyRules();
        }
        // The reader is done with the adapter: a queue that never had rules,
        // or whose link is gone, is released (socket, buffers and number).
        // One whose link stays is kept for the next capture of the adapter.
        if (QueueFor(handle, false) != nullptr && (!tunnelled || LinkGone(handle))) {
            ReleaseQueue(handle);
        }
        return ok;
    }
    std::optional<TDriverAdapter> link = QueryLink(handle, nullptr);
    if (!link) return false;
    if (!IsSafeInterfaceName(link->name)) {
        SetLastError(
            Format("The adapter name \"%s\" cannot be used in filter rules", link->name.c_str()));
        return false;
    }
    TQueue* queue = QueueFor(handle, true);
    if (queue == nullptr) return false;
    {
        TLockGuard guard(queue->held_lock);
        queue->hw_addr = link->hw_addr;
    }
    TLockGuard guard(rules_lock_);
    // The adapter keeps its hand-back bits while the driver is open.
    auto slot = hook_slots_.find(handle);
    if (slot == hook_slots_.end() && static_cast<int>(hook_slots_.size()) < layout_.slots) {
        slot = hook_slots_.emplace(handle, static_cast<int>(hook_slots_.size())).first;
    }
    if (slot != hook_slots_.end()) {
        queue->hook_bits[0] = uint32_t{1} << (layout_.hook_shift + 2 * slot->second);
        queue->hook_bits[1] = uint32_t{1} << (layout_.hook_shift + 2 * slot->second + 1);
    }
    tunnels_[handle] = {link->name, queue->num};
    if (!ApplyRules()) {
        const std::string error = LastError();
        tunnels_.erase(handle);
        ApplyRules();
        SetLastError(error);
        return false;
    }
    return true;
}

bool TNfqueueDriver::SetLanFilter(std::span<const TLanFilterRange> ranges) {
    for (const TLanFilterRange& range : ranges) {
        if (!range.IsValid()) {
            SetLastError(Format("Invalid LAN filter range %s-%s", range.first.AsString().c_str(),
                                range.last.AsString().c_str()));
            return false;
        }
    }
    if (!loaded_.load()) {
        SetLastError("The driver is not open");
        return false;
    }
    TLockGuard guard(rules_lock_);
    std::vector<TLanFilterRange> previous = std::move(lan_filter_);
    lan_filter_.assign(ranges.begin(), ranges.end());
    if (!ApplyRules()) {
        const std::string error = LastError();
        lan_filter_ = std::move(previous);
        ApplyRules();
        SetLastError(error);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Frames

int TNfqueueDriver::FrameEventFd(TAdapterHandle handle) {
    TQueue* queue = QueueFor(handle, true);
    return queue == nullptr ? -1 : queue->Fd();
}

THWAddr TNfqueueDriver::NextHopAddress(TQueue& queue, const TIPAddr& dst) {
    const auto now = std::chrono::steady_clock::now();
    if (auto it = queue.hops.find(dst); it != queue.hops.end() && it->second.expires > now) {
        return it->second.hw_addr;
    }
    if (queue.hops.size() >= kHopCacheMax) queue.hops.clear();

    const bool ipv6 = dst.IsIPv6();
    const size_t addr_len = ipv6 ? 16 : 4;
    const uint8_t family = ipv6 ? AF_INET6 : AF_INET;
    std::optional<THWAddr> found;
    TIPAddr hop = dst;
    bool broadcast = false;
    // The route gives the gateway (or none: the destination is on the link).
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = family;
    rtm->rtm_dst_len = static_cast<uint8_t>(addr_len * 8);
    mnl_attr_put(nlh, RTA_DST, addr_len, dst.V6Addr().bytes.data());
    mnl_attr_put_u32(nlh, RTA_OIF, queue.adapter);
    const bool routed = 0 == rtnl_.Transact(nlh, false, [&](const nlmsghdr* answer) {
        if (answer->nlmsg_type != RTM_NEWROUTE || answer->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
            return;
        }
        const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(answer));
        broadcast = route->rtm_type == RTN_BROADCAST;
        TNetlinkAttrs attrs;
        if (!ParseNetlinkAttrs(answer, sizeof(rtmsg), attrs)) return;
        if (const nlattr* gw = attrs.at[RTA_GATEWAY];
            gw != nullptr && mnl_attr_get_payload_len(gw) == addr_len) {
            TIn6_addr bytes;
            std::memcpy(bytes.bytes.data(), mnl_attr_get_payload(gw), addr_len);
            if (ipv6) {
                hop = TIPAddr(bytes);
            } else {
                uint32_t v4;
                std::memcpy(&v4, bytes.bytes.data(), 4);
                hop = TIPAddr(v4);
            }
        }
    });
    if (routed && broadcast) found = THWAddr::kBroadcast;
    if (routed && !broadcast) found = rtnl_.NeighbourAddress(hop, queue.adapter);
    // A neighbour not resolved yet (the first packet towards it) gives a zero
    // address, asked again a second later.
    queue.hops[dst] =
        TQueue::THop{found.value_or(THWAddr::kZero),
                     now + (found ? std::chrono::steady_clock::duration(kHopTtl)
                                  : std::chrono::steady_clock::duration(kHopMissTtl))};
    return found.value_or(THWAddr::kZero);
}

void TNfqueueDriver::ProcessMessage(TQueue& queue, const uint8_t* msg, size_t len,
                                    std::span<TDriverFrame> out, size_t& n, const THWAddr& own,
                                    TVerdictBatch& unread, std::vector<uint32_t>& taken) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(msg);
    auto pass_unread = [&](uint32_t id) {
        ++passed_unread_;
        unread.Add(queue, id, NF_ACCEPT, {});
    };
    TNetlinkAttrs attrs;
    const nlattr* hdr_attr = nullptr;
    if (!ParseNetlinkAttrs(nlh, sizeof(nfgenmsg), attrs) ||
        (hdr_attr = attrs.at[NFQA_PACKET_HDR]) == nullptr ||
        mnl_attr_get_payload_len(hdr_attr) < sizeof(nfqnl_msg_packet_hdr)) {
        if (auto id = RawPacketId(msg, len)) pass_unread(*id);
        return;
    }
    nfqnl_msg_packet_hdr hdr;
    std::memcpy(&hdr, mnl_attr_get_payload(hdr_attr), sizeof hdr);
    const uint32_t id = ntohl(hdr.packet_id);

    const nlattr* payload_attr = attrs.at[NFQA_PAYLOAD];
    if (payload_attr == nullptr || n >= out.size()) return pass_unread(id);
    std::span<const uint8_t> packet(static_cast<const uint8_t*>(mnl_attr_get_payload(payload_attr)),
                                    mnl_attr_get_payload_len(payload_attr));
    if (const nlattr* cap = attrs.at[NFQA_CAP_LEN]; cap != nullptr &&
                                                    mnl_attr_get_payload_len(cap) >= 4 &&
                                                    ntohl(mnl_attr_get_u32(cap)) > packet.size()) {
        ++passed_too_long_;
        return pass_unread(id);  // longer than a frame: cut short by the copy range
    }
    uint32_t direction = 0;
    if (hdr.hook == NF_INET_PRE_ROUTING) direction = kFrameReceived;
    if (hdr.hook == NF_INET_POST_ROUTING) direction = kFrameSent;
    const std::optional<size_t> ip_len = IPPacketLength(packet);
    const std::optional<TIPEnds> ends = IPPacketEnds(packet);
    if (ip_len && *ip_len + kEthHeaderSize > kFrameBufferSize) ++passed_too_long_;
    if (direction == 0 || !ip_len || !ends || *ip_len + kEthHeaderSize > kFrameBufferSize) {
        return pass_unread(id);
    }

    TDriverFrame& frame = out[n];
    frame.device_flags = direction;
    frame.packet_flags = 0;
    frame.modified = false;
    frame.hand_back = 0;
    frame.hand_back_rule = 0;
    frame.mark = 0;
    if (const nlattr* a = attrs.at[NFQA_MARK]; a != nullptr && mnl_attr_get_payload_len(a) >= 4) {
        frame.mark = ntohl(mnl_attr_get_u32(a));
    }
    frame.length = static_cast<uint32_t>(*ip_len + kEthHeaderSize);
    frame.packet_id = (static_cast<uint64_t>(queue.slot) << 32) | id;
    uint8_t* eth = frame.data.data();
    THWAddr src;
    THWAddr dst;
    if (direction == kFrameReceived) {
        if (const nlattr* a = attrs.at[NFQA_HWADDR];
            a != nullptr && mnl_attr_get_payload_len(a) >= sizeof(nfqnl_msg_packet_hw)) {
            nfqnl_msg_packet_hw hw;
            std::memcpy(&hw, mnl_attr_get_payload(a), sizeof hw);
            if (ntohs(hw.hw_addrlen) == 6)
                src = THWAddr(std::span<const uint8_t, 6>(hw.hw_addr, 6));
        }
        // The link-layer header as it arrived says where the frame went (the
        // adapter, or a broadcast or multicast address); without it the IP
        // destination does.
        const nlattr* l2 = attrs.at[kNfqaL2Hdr];
        if (l2 != nullptr && mnl_attr_get_payload_len(l2) >= kEthHeaderSize) {
            dst = THWAddr(std::span<const uint8_t, 6>(
                static_cast<const uint8_t*>(mnl_attr_get_payload(l2)), 6));
        } else {
            dst = GroupAddress(ends->dst).value_or(own);
        }
    } else {
        src = own;
        if (auto group = GroupAddress(ends->dst)) {
            dst = *group;
        } else {
            dst = NextHopAddress(queue, ends->dst);
        }
    }
    std::memcpy(eth, dst.Value().data(), 6);
    std::memcpy(eth + 6, src.Value().data(), 6);
    const uint16_t ether_type = ends->dst.IsIPv6() ? kEtherTypeIPv6 : kEtherTypeIPv4;
    eth[12] = static_cast<uint8_t>(ether_type >> 8);
    eth[13] = static_cast<uint8_t>(ether_type);
    std::memcpy(eth + kEthHeaderSize, packet.data(), *ip_len);
    taken.push_back(id);
    ++n;
}

size_t TNfqueueDriver::Receive(TQueue& queue, std::span<TDriverFrame> out, size_t max_messages) {
    THWAddr own;
    {
        TLockGuard guard(queue.held_lock);
        own = queue.hw_addr;
    }
    TVerdictBatch unread(verdict_errors_);
    std::vector<uint32_t> taken;
    taken.reserve(out.size());
    size_t n = 0;
    size_t messages = 0;
    const int fd = queue.Fd();
    while (messages < max_messages && (out.empty() || n < out.size())) {
        const size_t want = std::min<size_t>(out.empty() ? kMaxFrameBatch : out.size() - n,
                                             std::min(max_messages - messages, kMaxFrameBatch));
        for (size_t i = 0; i < want; ++i) {
            queue.msgs[i] = mmsghdr{};
            queue.msgs[i].msg_hdr.msg_iov = &queue.iovs[i];
            queue.msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int got =
            recvmmsg(fd, queue.msgs.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
            const uint8_t* data = queue.rx.data() + static_cast<size_t>(i) * kRxSlotSize;
            int len = static_cast<int>(std::min<size_t>(queue.msgs[i].msg_len, kRxSlotSize));
            if ((queue.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                // Cut short by our buffer: the id is all we can still read.
                const auto* nlh = reinterpret_cast<const nlmsghdr*>(data);
                if (len >= static_cast<int>(NLMSG_HDRLEN) && IsPacketMessage(nlh)) {
                    if (auto id = RawPacketId(data, static_cast<size_t>(len))) {
                        ++passed_unread_;
                        ++passed_too_long_;
                        unread.Add(queue, *id, NF_ACCEPT, {});
                    }
                }
                continue;
            }
            for (auto* nlh = reinterpret_cast<const nlmsghdr*>(data); mnl_nlmsg_ok(nlh, len);
                 nlh = mnl_nlmsg_next(nlh, &len)) {
                // Errors answering our verdicts and other messages carry no packet.
                if (!IsPacketMessage(nlh)) continue;
                ProcessMessage(queue, reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len, out, n,
                               own, unread, taken);
            }
        }
        messages += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < want) break;  // nothing more waits
    }
    if (!taken.empty()) {
        TLockGuard guard(queue.held_lock);
        queue.held.insert(taken.begin(), taken.end());
    }
    frames_read_ += n;
    return n;
}

size_t TNfqueueDriver::ReadPackets(TAdapterHandle handle, std::span<TDriverFrame> frames) {
    frames = frames.first(std::min(frames.size(), kMaxFrameBatch));
    if (frames.empty()) return 0;
    const std::shared_ptr<TPacketSocket> wire = WireSocket(handle);
    size_t n = 0;
    // A bridged adapter shares each batch between the machine's packets and
    // the wire copies, so neither starves the other.
    if (wire) n = wire->Read(frames.first(frames.size() / 2));
    TQueue* queue = QueueFor(handle, false);
    if (queue != nullptr && queue->nl != nullptr && n < frames.size()) {
        n += Receive(*queue, frames.subspan(n), kMaxFrameBatch);
    }
    if (wire && n < frames.size()) n += wire->Read(frames.subspan(n));
    return n;
}

bool TNfqueueDriver::FlushQueue(TAdapterHandle handle) {
    TQueue* queue = QueueFor(handle, false);
    if (queue == nullptr || queue->nl == nullptr) return true;
    Receive(*queue, {}, kFlushMax);
    return true;
}

void TNfqueueDriver::SendVerdicts(TQueue& queue, std::span<const uint32_t> ids, int verdict) {
    TVerdictBatch batch(verdict_errors_);
    for (uint32_t id : ids) batch.Add(queue, id, verdict, {});
}

bool TNfqueueDriver::Verdicts(std::span<const TDriverFrame> frames) {
    TVerdictBatch batch(verdict_errors_);
    std::shared_ptr<TQueue> queue;
    uint32_t slot = 0;
    const uint64_t in_force = hand_back_in_force_.load(std::memory_order_acquire);
    const auto generation = static_cast<uint32_t>(in_force >> 32);
    const auto generation_bits = static_cast<uint32_t>(in_force);
    for (const TDriverFrame& frame : frames) {
        if (frame.wire_copy) continue;  // no packet behind it
        const auto frame_slot = static_cast<uint32_t>(frame.packet_id >> 32);
        const auto id = static_cast<uint32_t>(frame.packet_id);
        if (queue == nullptr || frame_slot != slot) {
            slot = frame_slot;
            queue = QueueBySlot(slot);
        }
        bool was_held = false;
        if (queue != nullptr) {
            TLockGuard guard(queue->held_lock);
            was_held = queue->held.erase(id) > 0;
        }
        if (!was_held) {
            ++stale_verdicts_;
            continue;
        }
        // A connection is handed back with the generation in force, if the
        // rules have not moved on since, and never on an adapter that is
        // bridged: its wire copies need the core.
        const uint32_t hook = queue->hook_bits[frame.device_flags == kFrameSent ? 1 : 0].load(
            std::memory_order_relaxed);
        if (!frame.modified && generation_bits != 0 && hook != 0 && frame.hand_back == generation &&
            generation == hand_back_wanted_now_.load(std::memory_order_acquire) &&
            !WireSocket(queue->adapter)) {
            // The connection's bits as the chains put them in the packet
            // mark: the hooks handed back before count in this generation only.
            const uint32_t ours = frame.mark & layout_.mask;
            const uint32_t hooks =
                (ours & layout_.generation_mask) == generation_bits ? ours & layout_.hook_mask : 0;
            if (frame.hand_back_rule != 0) {
                // Booked to a rule: the ledger marks the connection once it
                // has its counters; until then its frames keep coming.
                if (THandBackLedger* ledger = ledger_ptr_.load(std::memory_order_acquire)) {
                    ledger->Ask(frame, queue->adapter, hook, generation_bits);
                }
                batch.Add(*queue, id, NF_ACCEPT, {});
            } else {
                ++handed_back_;
                batch.Add(
                    *queue, id, NF_REPEAT, {},
                    (frame.mark & ~layout_.mask) | layout_.flag | generation_bits | hooks | hook);
            }
        } else if (!frame.modified) {
            batch.Add(*queue, id, NF_ACCEPT, {});
        } else if (frame.length > kEthHeaderSize && frame.length <= frame.data.size()) {
            batch.Add(*queue, id, NF_ACCEPT, frame.Bytes().subspan(kEthHeaderSize));
        } else {
            batch.Add(*queue, id, NF_DROP, {});  // nothing left to send
        }
    }
    return true;
}

bool TNfqueueDriver::SendToStack(TAdapterHandle, std::span<const TDriverFrame> frames) {
    // The packet's own hook knows where it goes: both are the accept verdict.
    // A wire copy never goes up: the machine had the frame on its own path.
    return Verdicts(frames);
}

bool TNfqueueDriver::SendToNetwork(TAdapterHandle handle, std::span<const TDriverFrame> frames) {
    const bool bridged = std::any_of(frames.begin(), frames.end(),
                                     [](const TDriverFrame& frame) { return frame.wire_copy; });
    if (bridged) {
        // Frames bridged to an adapter that left its bridge meanwhile vanish.
        if (const std::shared_ptr<TPacketSocket> wire = WireSocket(handle)) wire->Write(frames);
    }
    return Verdicts(frames);
}

void TNfqueueDriver::DropPackets(std::span<const uint64_t> packet_ids) {
    TVerdictBatch batch(verdict_errors_);
    for (uint64_t packet_id : packet_ids) {
        std::shared_ptr<TQueue> queue = QueueBySlot(static_cast<uint32_t>(packet_id >> 32));
        const auto id = static_cast<uint32_t>(packet_id);
        bool was_held = false;
        if (queue != nullptr) {
            TLockGuard guard(queue->held_lock);
            was_held = queue->held.erase(id) > 0;
        }
        if (!was_held) {
            ++stale_verdicts_;
            continue;
        }
        batch.Add(*queue, id, NF_DROP, {});
    }
}

std::optional<uint64_t> TNfqueueDriver::QueueOverflows(TAdapterHandle adapter) const {
    uint16_t num = 0;
    {
        TLockGuard guard(queues_lock_);
        auto it = queue_by_adapter_.find(adapter);
        if (it == queue_by_adapter_.end()) return std::nullopt;
        num = it->second->num;
    }
    // One line per queue of this network namespace: number, port id, packets
    // waiting, copy mode, copy range, dropped for a full queue, dropped for a
    // full socket buffer, last packet id, 1.
    std::ifstream in("/proc/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        uint64_t values[7] = {};
        bool complete = true;
        for (uint64_t& value : values) {
            if (!(fields >> value)) {
                complete = false;
                break;
            }
        }
        if (complete && values[0] == num) return values[5] + values[6];
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Hand-back

uint32_t TNfqueueDriver::HandBackMark(uint32_t generation) const {
    return ((generation - 1) % 15 + 1) << layout_.generation_shift;
}

TIptables::THandBack TNfqueueDriver::HandBackRules() const {
    TIptables::THandBack rules;
    if (hand_back_bits_ == 0) return rules;
    rules.mask = layout_.mask;
    rules.flag = layout_.flag;
    rules.generation = hand_back_bits_;
    rules.generation_mask = layout_.generation_mask;
    for (const auto& [handle, slot] : hook_slots_) {
        rules.hooks[handle] = {uint32_t{1} << (layout_.hook_shift + 2 * slot),
                               uint32_t{1} << (layout_.hook_shift + 2 * slot + 1)};
    }
    return rules;
}

void TNfqueueDriver::SetHandBackGeneration(uint32_t generation) {
    if (layout_.mask == 0) return;
    {
        std::lock_guard guard(hand_back_lock_);
        hand_back_wanted_ = generation;
        // Frames decided before stop handing back at once; the chains follow.
        hand_back_wanted_now_.store(generation, std::memory_order_release);
    }
    hand_back_wake_.notify_all();
}

void TNfqueueDriver::ApplyHandBack(std::stop_token stop) {
    uint32_t last_mark = 0;
    for (;;) {
        uint32_t wanted = 0;
        {
            std::unique_lock guard(hand_back_lock_);
            const uint32_t current = static_cast<uint32_t>(hand_back_in_force_.load() >> 32);
            if (!hand_back_wake_.wait(guard, stop, [&] { return hand_back_wanted_ != current; })) {
                return;
            }
            wanted = hand_back_wanted_;
        }
        const uint32_t mark = wanted == 0 ? 0 : HandBackMark(wanted);
        if (mark != 0 && !ledger_ && !ledger_failed_) StartLedger();
        bool applied = false;
        auto switch_chains = [&] {
            // The marks go round: connections that kept an old one lose it
            // before it comes into force again.
            if (mark != 0 && mark <= last_mark) ClearHandBackMarks();
            if (mark != 0) {
                last_mark = mark;
                hand_back_used_ = true;
            }
            TLockGuard guard(rules_lock_);
            hand_back_bits_ = mark;
            applied = ApplyRules();
            if (!applied) {
                hand_back_bits_ = 0;
                ApplyRules();
            }
        };
        // Connections booked to a rule are booked up to the switch, and
        // come back to the core with the others.
        if (ledger_) {
            ledger_->Renew(switch_chains);
        } else {
            switch_chains();
        }
        // Refused (no connmark support): nothing is handed back, and the same
        // generation is not tried again.
        hand_back_in_force_.store(
            applied && mark != 0 ? (uint64_t{wanted} << 32) | mark : uint64_t{wanted} << 32,
            std::memory_order_release);
    }
}

void TNfqueueDriver::StartLedger() {
    THandBackLedger::TLayout layout;
    layout.kept = layout_.mask & ~layout_.flag;
    layout.generation_mask = layout_.generation_mask;
    layout.hook_mask = layout_.hook_mask;
    auto ledger = std::make_unique<THandBackLedger>(layout, [this] {
        return static_cast<uint32_t>(hand_back_in_force_.load(std::memory_order_acquire));
    });
    std::string error;
    if (!ledger->Start(&error)) {
        // Connections under a rule keep coming; those no rule takes still
        // bypass the core.
        SetLastError("Connections under Unlimited rules are not handed back: " + error);
        ledger_failed_ = true;
        return;
    }
    ledger_ = std::move(ledger);
    ledger_ptr_.store(ledger_.get(), std::memory_order_release);
}

std::vector<THandBackUsage> TNfqueueDriver::TakeHandBackUsage() {
    THandBackLedger* ledger = ledger_ptr_.load(std::memory_order_acquire);
    return ledger != nullptr ? ledger->TakeUsage() : std::vector<THandBackUsage>{};
}

void TNfqueueDriver::SettleHandBack() {
    if (layout_.mask == 0 || !hand_back_thread_.joinable()) return;
    SetHandBackGeneration(0);
    const auto deadline = std::chrono::steady_clock::now() + options_.command_timeout;
    while ((hand_back_in_force_.load() >> 32) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TNfqueueDriver::StopHandBack() {
    if (hand_back_thread_.joinable()) {
        hand_back_thread_.request_stop();
        hand_back_wake_.notify_all();
        hand_back_thread_.join();
    }
    hand_back_in_force_ = 0;
    hand_back_wanted_now_ = 0;
    std::lock_guard guard(hand_back_lock_);
    hand_back_wanted_ = 0;
}

void TNfqueueDriver::StopLedger() {
    ledger_ptr_.store(nullptr, std::memory_order_release);
    if (ledger_) ledger_->Stop();
    ledger_.reset();
    ledger_failed_ = false;
}

void TNfqueueDriver::ClearHandBackMarks() {
    if (layout_.mask == 0) return;
    std::string error;
    if (!ClearConnectionMarks(layout_.mask, &error)) SetLastError(error);
}

TDriverCounters TNfqueueDriver::Counters() const {
    TDriverCounters counters;
    counters.frames_read = frames_read_.load();
    counters.passed_unread = passed_unread_.load();
    counters.passed_too_long = passed_too_long_.load();
    counters.stale_verdicts = stale_verdicts_.load();
    counters.verdict_errors = verdict_errors_.load();
    counters.handed_back = handed_back_.load();
    TLockGuard guard(queues_lock_);
    for (const auto& [slot, queue] : queues_) {
        TLockGuard held_guard(queue->held_lock);
        counters.held += queue->held.size();
    }
    return counters;
}

}  // namespace qb
