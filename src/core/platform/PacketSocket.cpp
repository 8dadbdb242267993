#include "core/platform/PacketSocket.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Error.h"
#include "core/platform/WireFrames.h"
#include "lib/Protocols.h"

namespace qb {

namespace {

// Room for the largest merged frame the system hands out (64 KiB of IP and
// the link header), and a tag put back in front.
constexpr size_t kRxBufferSize = 65536 + 256;
constexpr int kReceiveBuffer = 16 * 1024 * 1024;

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

// Keeps frames for the machine (which it receives on its normal path) and
// frames sent on the adapter out of the socket.
sock_filter kNotForUs[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_HOST, 2, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

std::string ErrnoText(const char* what) { return Format("%s: %s", what, std::strerror(errno)); }

}  // namespace

std::unique_ptr<TPacketSocket> TPacketSocket::Open(TAdapterHandle ifindex, std::string& error) {
    // Protocol 0: nothing arrives before the socket is set up and bound.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = ErrnoText("Cannot open a packet socket");
        return nullptr;
    }
    std::unique_ptr<TPacketSocket> sock(new TPacketSocket(fd));
    const int one = 1;
    if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0) {
        error = ErrnoText("Cannot set up the packet socket");
        return nullptr;
    }
    // Older systems lack the option; the filter keeps sent frames out too.
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    sock_fprog program{static_cast<unsigned short>(std::size(kNotForUs)), kNotForUs};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        error = ErrnoText("Cannot filter the packet socket");
        return nullptr;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = ErrnoText("Cannot bind the packet socket to the adapter");
        return nullptr;
    }
    packet_mreq mreq{};
    mreq.mr_ifindex = static_cast<int>(ifindex);
    mreq.mr_type = PACKET_MR_PROMISC;
    if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        error = ErrnoText("Cannot make the adapter promiscuous");
        return nullptr;
    }
    return sock;
}

TPacketSocket::TPacketSocket(int fd) : fd_(fd), rx_(kRxBufferSize) {}

// Closing drops the membership and with it our share of the promiscuity.
TPacketSocket::~TPacketSocket() { close(fd_); }

size_t TPacketSocket::Read(std::span<TDriverFrame> out) {
    size_t n = 0;
    // Bounded: each pass hands out a frame or reads one message.
    for (size_t pass = 0; n < out.size() && pass < 4 * kMaxFrameBatch; ++pass) {
        if (pending_at_ < pending_.size()) {
            out[n++] = pending_[pending_at_++];
            continue;
        }
        pending_.clear();
        pending_at_ = 0;

        TVnetHeader header;
        sockaddr_ll from{};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        // The frame lands a tag's length in, so a tag fits in front.
        iovec iov[2] = {{&header, sizeof header},
                        {rx_.data() + kVLANTagLength, rx_.size() - kVLANTagLength}};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < static_cast<ssize_t>(sizeof header)) break;
        if ((msg.msg_flags & MSG_TRUNC) != 0) {
            unbridgeable_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (from.sll_pkttype == PACKET_HOST || from.sll_pkttype == PACKET_OUTGOING) continue;
        uint8_t* frame = rx_.data() + kVLANTagLength;
        size_t length = static_cast<size_t>(got) - sizeof header;
        if (length < kEthHeaderLength) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
                c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata))) {
                continue;
            }
            tpacket_auxdata aux;
            std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
            if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0) continue;
            // The system took the tag off on receipt; the partner gets it back.
            const uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0
                                      ? aux.tp_vlan_tpid
                                      : kEtherTypeVLAN;
            std::memmove(rx_.data(), frame, 2 * kHWAddrLength);
            frame = rx_.data();
            frame[12] = static_cast<uint8_t>(tpid >> 8);
            frame[13] = static_cast<uint8_t>(tpid);
            frame[14] = static_cast<uint8_t>(aux.tp_vlan_tci >> 8);
            frame[15] = static_cast<uint8_t>(aux.tp_vlan_tci);
            length += kVLANTagLength;
            if ((header.flags & kVnetNeedsCsum) != 0) header.csum_start += kVLANTagLength;
        }
        if (SplitWireFrame(header, {frame, length}, pending_) != TWireSplit::wsDone) {
            unbridgeable_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return n;
}

size_t TPacketSocket::Write(std::span<const TDriverFrame> frames) {
    static const TVnetHeader kPlain{};  // a complete frame: no merge, checksums done
    size_t written = 0;
    for (size_t begin = 0; begin < frames.size();) {
        const size_t count = std::min(frames.size() - begin, kMaxFrameBatch);
        iovec iov[kMaxFrameBatch][2];
        mmsghdr msgs[kMaxFrameBatch];
        size_t m = 0;
        for (size_t i = begin; i < begin + count; ++i) {
            const TDriverFrame& frame = frames[i];
            if (!frame.wire_copy || frame.length < kEthHeaderLength) continue;
            const std::span<const uint8_t> bytes = frame.Bytes();
            iov[m][0] = {const_cast<TVnetHeader*>(&kPlain), sizeof kPlain};
            iov[m][1] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
            msgs[m] = mmsghdr{};
            msgs[m].msg_hdr.msg_iov = iov[m];
            msgs[m].msg_hdr.msg_iovlen = 2;
            ++m;
        }
        begin += count;
        size_t at = 0;
        // Bounded: every round sends at least one message or skips one.
        while (at < m) {
            const int sent = sendmmsg(fd_, msgs + at, static_cast<unsigned>(m - at), 0);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) {
                write_errors_.fetch_add(1, std::memory_order_relaxed);
                ++at;
                continue;
            }
            at += static_cast<size_t>(sent);
            written += static_cast<size_t>(sent);
        }
    }
    return written;
}

}  // namespace qb
