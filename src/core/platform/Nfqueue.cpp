#include "core/platform/Nfqueue.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/Error.h"
#include "lib/Protocols.h"

namespace qb {

namespace {

// The library's copy of the queue attributes ends at NFQA_SECCTX; the kernel
// adds NFQA_VLAN and then the full link-layer header.
constexpr int kNfqaL2Hdr = NFQA_SECCTX + 2;
// Room for one request of ours (configuration, route).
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
// Packets a flush or a release hands on at most, so it always ends.
constexpr size_t kFlushMax = 200000;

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

void SetReceiveBuffer(int fd, int bytes) {
    // Forcing needs CAP_NET_ADMIN; without it the limit of the system applies.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Verdict batches

void TVerdictBatch::Add(TNfqueue& queue, uint32_t id, int verdict, std::span<const uint8_t> packet,
                        std::optional<uint32_t> mark) {
    if (queue_.get() != &queue || used_ + kVerdictMessageMax > kVerdictBatchBytes) Flush();
    if (queue_.get() != &queue) queue_ = queue.shared_from_this();
    if (buf_.empty()) buf_.resize(kVerdictBatchBytes + kVerdictMessageMax);
    char* at = reinterpret_cast<char*>(buf_.data() + used_);
    nlmsghdr* nlh = nfq_nlmsg_put(at, NFQNL_MSG_VERDICT, queue.num_);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
    if (!packet.empty()) {
        nfq_nlmsg_verdict_put_pkt(nlh, packet.data(), static_cast<uint32_t>(packet.size()));
    }
    if (mark) nfq_nlmsg_verdict_put_mark(nlh, *mark);
    entries_.push_back({used_, id});
    used_ += NLMSG_ALIGN(nlh->nlmsg_len);
}

void TVerdictBatch::Flush() {
    if (queue_ == nullptr || entries_.empty()) {
        used_ = 0;
        entries_.clear();
        return;
    }
    if (mnl_socket_sendto(queue_->nl_, buf_.data(), used_) < 0) {
        // One by one, so only the refused ones stay held.
        for (const auto& [offset, id] : entries_) {
            auto* nlh = reinterpret_cast<nlmsghdr*>(buf_.data() + offset);
            if (mnl_socket_sendto(queue_->nl_, nlh, nlh->nlmsg_len) < 0) {
                ++errors_;
                TLockGuard guard(queue_->held_lock_);
                queue_->held_.insert(id);
            }
        }
    }
    used_ = 0;
    entries_.clear();
}

// ---------------------------------------------------------------------------
// Setting up and letting go

TNfqueue::TNfqueue(TAdapterHandle adapter, uint32_t slot, TNfqueueCounters& counters,
                   TRtnetlink& rtnl)
    : adapter_(adapter), slot_(slot), counters_(counters), rtnl_(rtnl) {}

TNfqueue::~TNfqueue() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
}

int TNfqueue::Fd() const { return nl_ == nullptr ? -1 : mnl_socket_get_fd(nl_); }

bool TNfqueue::Open(const TNfqueueSettings& settings, uint16_t first, int attempts,
                    const std::unordered_set<uint16_t>& taken, std::string& error) {
    nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (nl_ == nullptr || mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        error = ErrnoText("Cannot open a netfilter queue socket");
        return false;
    }
    SetReceiveBuffer(Fd(), settings.socket_buffer);
    int one = 1;
    // Overflows cost packets (dropped by the kernel), never an error that
    // would have to be handled on every read.
    mnl_socket_setsockopt(nl_, NETLINK_NO_ENOBUFS, &one, sizeof one);

    bool bound = false;
    int bind_error = 0;
    for (int i = 0; i < attempts && !bound; ++i) {
        const auto num = static_cast<uint16_t>(first + i);
        if (taken.count(num) != 0) continue;
        bound = Bind(num, settings);
        bind_error = bound ? 0 : errno;
        // EBUSY: another program holds this number; try the next one.
        if (!bound && bind_error != EBUSY) break;
    }
    if (!bound) {
        errno = bind_error;
        error = ErrnoText("Cannot bind a netfilter queue");
        return false;
    }
    rx_.resize(kMaxFrameBatch * kRxSlotSize);
    iovs_.resize(kMaxFrameBatch);
    msgs_.resize(kMaxFrameBatch);
    for (size_t i = 0; i < kMaxFrameBatch; ++i) {
        iovs_[i] = iovec{rx_.data() + i * kRxSlotSize, kRxSlotSize};
    }
    return true;
}

bool TNfqueue::Bind(uint16_t num, const TNfqueueSettings& settings) {
    alignas(nlmsghdr) char buf[kRequestSize];
    auto request = [&](const std::function<void(nlmsghdr*)>& fill) {
        nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, num);
        fill(nlh);
        nlh->nlmsg_flags |= NLM_F_ACK;
        nlh->nlmsg_seq = ++seq_;
        if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return errno;
        return AwaitAck(nlh->nlmsg_seq);
    };
    int error =
        request([](nlmsghdr* nlh) { nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND); });
    if (error != 0) {
        errno = error;
        return false;
    }
    num_ = num;
    // Whole packets up to the largest that fits a frame; a longer one arrives
    // cut short (with its real length) and passes without reaching the core.
    error = request([](nlmsghdr* nlh) {
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET,
                                 static_cast<int>(kFrameBufferSize - kEthHeaderSize));
    });
    if (error == 0) {
        error =
            request([&](nlmsghdr* nlh) { nfq_nlmsg_cfg_put_qmaxlen(nlh, settings.queue_max_len); });
    }
    if (error == 0) {
        // Fail-open as the settings say (a full queue lets packets by unshaped
        // rather than dropping the machine's own traffic with the rest) and
        // no merged GSO packets (the kernel segments them for us).
        const uint32_t flags = settings.fail_open ? NFQA_CFG_F_FAIL_OPEN : 0;
        error = request([flags](nlmsghdr* nlh) {
            mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
            mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO));
        });
    }
    if (error != 0) {
        nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, num);
        nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
        mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
        errno = error;
        return false;
    }
    return true;
}

int TNfqueue::AwaitAck(uint32_t seq) {
    const int fd = Fd();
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
                    ++counters_.passed_unread;
                    const uint32_t ids[1] = {*id};
                    SendVerdicts(ids, NF_ACCEPT);
                }
                continue;
            }
            if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_seq != seq) continue;
            if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
            return -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error;
        }
    }
}

void TNfqueue::Unbind() {
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, num_);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
    mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
}

void TNfqueue::LetGo(bool close_socket) {
    if (nl_ == nullptr) return;
    // What still waits unread passes; what the core holds is dropped here,
    // so later verdicts for it are stale and never reach the socket.
    Flush();
    std::vector<uint32_t> held;
    {
        TLockGuard guard(held_lock_);
        held.assign(held_.begin(), held_.end());
        held_.clear();
    }
    SendVerdicts(held, NF_DROP);
    Unbind();
    if (close_socket) {
        mnl_socket_close(nl_);
        nl_ = nullptr;
    }
}

void TNfqueue::SetHwAddr(const THWAddr& addr) {
    TLockGuard guard(held_lock_);
    hw_addr_ = addr;
}

void TNfqueue::SetHookBits(uint32_t received, uint32_t sent) {
    hook_bits_[0] = received;
    hook_bits_[1] = sent;
}

// ---------------------------------------------------------------------------
// Reading

THWAddr TNfqueue::NextHopAddress(const TIPAddr& dst) {
    const auto now = std::chrono::steady_clock::now();
    if (auto it = hops_.find(dst); it != hops_.end() && it->second.expires > now) {
        return it->second.hw_addr;
    }
    if (hops_.size() >= kHopCacheMax) hops_.clear();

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
    mnl_attr_put_u32(nlh, RTA_OIF, adapter_);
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
    if (routed && !broadcast) found = rtnl_.NeighbourAddress(hop, adapter_);
    // A neighbour not resolved yet (the first packet towards it) gives a zero
    // address, asked again a second later.
    hops_[dst] = THop{found.value_or(THWAddr::kZero),
                      now + (found ? std::chrono::steady_clock::duration(kHopTtl)
                                   : std::chrono::steady_clock::duration(kHopMissTtl))};
    return found.value_or(THWAddr::kZero);
}

void TNfqueue::ProcessMessage(const uint8_t* msg, size_t len, std::span<TDriverFrame> out,
                              size_t& n, const THWAddr& own, TVerdictBatch& unread,
                              std::vector<uint32_t>& taken) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(msg);
    auto pass_unread = [&](uint32_t id) {
        ++counters_.passed_unread;
        unread.Add(*this, id, NF_ACCEPT, {});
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
        ++counters_.passed_too_long;
        return pass_unread(id);  // longer than a frame: cut short by the copy range
    }
    uint32_t direction = 0;
    if (hdr.hook == NF_INET_PRE_ROUTING) direction = kFrameReceived;
    if (hdr.hook == NF_INET_POST_ROUTING) direction = kFrameSent;
    const std::optional<size_t> ip_len = IPPacketLength(packet);
    const std::optional<TIPEnds> ends = IPPacketEnds(packet);
    if (ip_len && *ip_len + kEthHeaderSize > kFrameBufferSize) ++counters_.passed_too_long;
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
    frame.packet_id = (static_cast<uint64_t>(slot_) << 32) | id;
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
            dst = NextHopAddress(ends->dst);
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

size_t TNfqueue::Receive(std::span<TDriverFrame> out, size_t max_messages) {
    THWAddr own;
    {
        TLockGuard guard(held_lock_);
        own = hw_addr_;
    }
    TVerdictBatch unread(counters_.verdict_errors);
    std::vector<uint32_t> taken;
    taken.reserve(out.size());
    size_t n = 0;
    size_t messages = 0;
    const int fd = Fd();
    while (messages < max_messages && (out.empty() || n < out.size())) {
        const size_t want = std::min<size_t>(out.empty() ? kMaxFrameBatch : out.size() - n,
                                             std::min(max_messages - messages, kMaxFrameBatch));
        for (size_t i = 0; i < want; ++i) {
            msgs_[i] = mmsghdr{};
            msgs_[i].msg_hdr.msg_iov = &iovs_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
        }
        const int got =
            recvmmsg(fd, msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
            const uint8_t* data = rx_.data() + static_cast<size_t>(i) * kRxSlotSize;
            int len = static_cast<int>(std::min<size_t>(msgs_[i].msg_len, kRxSlotSize));
            if ((msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                // Cut short by our buffer: the id is all we can still read.
                const auto* nlh = reinterpret_cast<const nlmsghdr*>(data);
                if (len >= static_cast<int>(NLMSG_HDRLEN) && IsPacketMessage(nlh)) {
                    if (auto id = RawPacketId(data, static_cast<size_t>(len))) {
                        ++counters_.passed_unread;
                        ++counters_.passed_too_long;
                        unread.Add(*this, *id, NF_ACCEPT, {});
                    }
                }
                continue;
            }
            for (auto* nlh = reinterpret_cast<const nlmsghdr*>(data); mnl_nlmsg_ok(nlh, len);
                 nlh = mnl_nlmsg_next(nlh, &len)) {
                // Errors answering our verdicts and other messages carry no packet.
                if (!IsPacketMessage(nlh)) continue;
                ProcessMessage(reinterpret_cast<const uint8_t*>(nlh), nlh->nlmsg_len, out, n, own,
                               unread, taken);
            }
        }
        messages += static_cast<size_t>(got);
        if (static_cast<size_t>(got) < want) break;  // nothing more waits
    }
    if (!taken.empty()) {
        TLockGuard guard(held_lock_);
        held_.insert(taken.begin(), taken.end());
    }
    counters_.frames_read += n;
    return n;
}

void TNfqueue::Flush() {
    if (nl_ != nullptr) Receive({}, kFlushMax);
}

// ---------------------------------------------------------------------------
// Verdicts

bool TNfqueue::Release(uint32_t id) {
    TLockGuard guard(held_lock_);
    return held_.erase(id) > 0;
}

size_t TNfqueue::HeldCount() const {
    TLockGuard guard(held_lock_);
    return held_.size();
}

void TNfqueue::SendVerdicts(std::span<const uint32_t> ids, int verdict) {
    TVerdictBatch batch(counters_.verdict_errors);
    for (uint32_t id : ids) batch.Add(*this, id, verdict, {});
}

std::optional<uint64_t> TNfqueue::Overflows() const {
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
        if (complete && values[0] == num_) return values[5] + values[6];
    }
    return std::nullopt;
}

}  // namespace qb
