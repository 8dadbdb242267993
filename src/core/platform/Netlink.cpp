/*
 * Talks to the kernel's routing subsystem over rtnetlink in two ways: TRtnetlink sends one request
 * at a time on a locked socket and collects the answers until a deadline, and TRtnlMonitor drains
 * notifications from group subscriptions on its own non-blocking socket. NetlinkRecvBefore
 * provides the deadline-bounded read that Transact loops on. ParseNetlinkAttrs and NeighbourHWAddr
 * turn the answers into an attribute table and an Ethernet address. NeighbourAddress builds an
 * RTM_GETNEIGH request and filters the replies. ResolveHWAddr opens a short-lived client for a
 * single lookup.
 */
#include "core/platform/Netlink.h"

#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace qb {

namespace {

// One deadline covers a whole transaction, every dump part included, not each datagram.
constexpr int kNetlinkTimeoutMs = 1000;
// Room for one request of ours (link, route, neighbour).
constexpr size_t kRequestSize = 1024;
// Larger than one datagram of a dump part or a notification.
constexpr size_t kReceiveSize = 64 * 1024;

// Types at or above kMax are skipped so the table is never overrun; a repeated type keeps its last
// attribute, and MNL_CB_OK keeps the parse going.
int CollectAttr(const nlattr* attr, void* data) {
    const int type = mnl_attr_get_type(attr);
    if (type >= 0 && type < TNetlinkAttrs::kMax) static_cast<TNetlinkAttrs*>(data)->at[type] = attr;
    return MNL_CB_OK;
}

// Clamped to 0 once the deadline is reached, so the caller never hands poll a negative timeout,
// which would wait without end.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ssize_t NetlinkRecvBefore(int fd, std::vector<uint8_t>& buf,
                          std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int left = MillisecondsLeft(deadline);
        // With no time left poll is not called at all and the result counts as a timeout.
        const int ready = left == 0 ? 0 : poll(&pfd, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -ETIMEDOUT;
        // MSG_DONTWAIT: if another reader took the datagram after poll, EAGAIN loops back to poll
        // with the remaining time instead of blocking.
        const ssize_t got = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got < 0) return -errno;
        if (got == 0) return -EPROTO;
        return got;
    }
}

bool ParseNetlinkAttrs(const nlmsghdr* nlh, size_t header, TNetlinkAttrs& attrs) {
    // mnl_attr_parse gives MNL_CB_ERROR on a malformed attribute and STOP or OK otherwise, so both
    // of those count as success.
    return mnl_attr_parse(nlh, static_cast<unsigned>(header), CollectAttr, &attrs) >= MNL_CB_STOP;
}

std::optional<THWAddr> NeighbourHWAddr(const nlmsghdr* nlh) {
    // The length is checked before the ndmsg header is read from the payload.
    if (nlh->nlmsg_type != RTM_NEWNEIGH || nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) {
        return std::nullopt;
    }
    const auto* entry = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(nlh));
    TNetlinkAttrs attrs;
    if (!NeighbourStateUsable(entry->ndm_state) || !ParseNetlinkAttrs(nlh, sizeof(ndmsg), attrs)) {
        return std::nullopt;
    }
    const nlattr* ll = attrs.at[NDA_LLADDR];
    // Only a 6-byte link-layer address is taken; any other length gives nullopt.
    if (ll == nullptr || mnl_attr_get_payload_len(ll) != 6) return std::nullopt;
    return THWAddr(
        std::span<const uint8_t, 6>(static_cast<const uint8_t*>(mnl_attr_get_payload(ll)), 6));
}

// ---------------------------------------------------------------------------
// TRtnetlink

TRtnetlink::~TRtnetlink() { Close(); }

int TRtnetlink::Open() {
    TMutexGuard guard(lock_);
    // Opening twice is harmless: an open socket is kept and 0 returned.
    if (socket_ != nullptr) return 0;
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket_ == nullptr) return errno;
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        // errno is saved before mnl_socket_close, which could overwrite it.
        const int error = errno;
        mnl_socket_close(socket_);
        socket_ = nullptr;
        return error;
    }
    return 0;
}

void TRtnetlink::Close() {
    TMutexGuard guard(lock_);
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = nullptr;
}

int TRtnetlink::Transact(nlmsghdr* req, bool dump, const TAnswer& on_answer) {
    TMutexGuard guard(lock_);
    if (socket_ == nullptr) return ENOTCONN;
    // A fresh sequence number lets the filter below skip late answers to a request that timed out
    // earlier.
    req->nlmsg_seq = ++seq_;
    // Flags are ORed in, so any the caller set on the request stay.
    req->nlmsg_flags |= NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    if (mnl_socket_sendto(socket_, req, req->nlmsg_len) < 0) return errno;
    const int fd = mnl_socket_get_fd(socket_);
    const uint32_t portid = mnl_socket_get_portid(socket_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kNetlinkTimeoutMs);
    buf_.resize(kReceiveSize);
    for (;;) {
        const ssize_t got = NetlinkRecvBefore(fd, buf_, deadline);
        if (got < 0) return static_cast<int>(-got);
        int len = static_cast<int>(got);
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.data()); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len)) {
            // Datagrams can mix answers to earlier requests; only ours, matching both sequence and
            // port id, count.
            if (nlh->nlmsg_seq != req->nlmsg_seq || nlh->nlmsg_pid != portid) continue;
            if (nlh->nlmsg_type == NLMSG_DONE) return 0;
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
                // The kernel sends a negative errno, and 0 for a plain acknowledgement; for
                // example -ENOENT becomes ENOENT.
                return -static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh))->error;
            }
            on_answer(nlh);
            // A single request ends with its first answer; a dump reads on until NLMSG_DONE.
            if (!dump) return 0;
        }
    }
}

std::optional<THWAddr> TRtnetlink::NeighbourAddress(const TIPAddr& addr, uint32_t ifindex) {
    const bool ipv6 = addr.IsIPv6();
    const size_t addr_len = ipv6 ? 16 : 4;
    const uint8_t family = ipv6 ? AF_INET6 : AF_INET;
    alignas(nlmsghdr) char buf[kRequestSize];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETNEIGH;
    auto* ndm = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
    ndm->ndm_family = family;
    std::optional<THWAddr> found;
    if (ifindex != 0) {
        // The kernel looks one entry up only on a given link.
        ndm->ndm_ifindex = static_cast<int>(ifindex);
        mnl_attr_put(nlh, NDA_DST, addr_len, addr.V6Addr().bytes.data());
        // The result of Transact is not checked: on a refusal or timeout the callback never runs
        // and found stays nullopt.
        Transact(nlh, false, [&](const nlmsghdr* answer) { found = NeighbourHWAddr(answer); });
        return found;
    }
    Transact(nlh, true, [&](const nlmsghdr* answer) {
        // The first entry that yields an address wins; an entry in an unusable state leaves found
        // empty, so later entries are still tried.
        if (found || answer->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return;
        const auto* entry = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(answer));
        TNetlinkAttrs attrs;
        if (entry->ndm_family != family || !ParseNetlinkAttrs(answer, sizeof(ndmsg), attrs)) return;
        const nlattr* dst = attrs.at[NDA_DST];
        if (dst == nullptr || mnl_attr_get_payload_len(dst) != addr_len ||
            std::memcmp(mnl_attr_get_payload(dst), addr.V6Addr().bytes.data(), addr_len) != 0) {
            return;
        }
        found = NeighbourHWAddr(answer);
    });
    return found;
}

// ---------------------------------------------------------------------------
// TRtnlMonitor

TRtnlMonitor::TRtnlMonitor(std::initializer_list<unsigned> groups, int receive_buffer) {
    // Non-blocking so that ReadPending can drain the queue until EAGAIN.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
    for (unsigned group : groups) {
        // After the first failure the && short-circuits, so no further groups are joined and the
        // socket is closed below.
        ok = ok && setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) == 0;
    }
    if (!ok) {
        close(fd);
        return;
    }
    // Forcing needs CAP_NET_ADMIN; without it the limit of the system applies.
    if (receive_buffer > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    // fd_ is set only after binding and every membership succeeded; otherwise Fd() stays -1.
    fd_ = fd;
}

TRtnlMonitor::~TRtnlMonitor() {
    if (fd_ >= 0) close(fd_);
}

TRtnlMonitor::TReadResult TRtnlMonitor::ReadPending(
    const std::function<void(const nlmsghdr*)>& on_message, int max_reads) {
    TReadResult result;
    if (fd_ < 0) {
        result.error = EBADF;
        return result;
    }
    buf_.resize(kReceiveSize);
    // A retry after EINTR or ENOBUFS also uses up one of max_reads, because continue still
    // increments reads.
    for (int reads = 0; max_reads == 0 || reads < max_reads; ++reads) {
        sockaddr_nl from{};
        socklen_t from_size = sizeof(from);
        // MSG_TRUNC makes recvfrom return the datagram's real length, so a cut-short datagram
        // shows as got larger than the buffer.
        const ssize_t got = recvfrom(fd_, buf_.data(), buf_.size(), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &from_size);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return result;
            // ENOBUFS means the kernel dropped notifications when the receive buffer overflowed;
            // this is reported as lost and reading goes on.
            if (errno == ENOBUFS) {
                result.lost = true;
                continue;
            }
            result.error = errno;
            return result;
        }
        // Only the kernel sends to these groups; anything else is not ours to read.
        if (from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
        if (static_cast<size_t>(got) > buf_.size()) {
            result.lost = true;
            continue;
        }
        int len = static_cast<int>(got);
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.data()); mnl_nlmsg_ok(nlh, len);
             nlh = mnl_nlmsg_next(nlh, &len)) {
            on_message(nlh);
        }
    }
    return result;
}

std::optional<THWAddr> ResolveHWAddr(const TIPAddr& addr) {
    // The client is closed by its destructor when it goes out of scope; ifindex 0 searches the
    // family's whole table.
    TRtnetlink client;
    if (client.Open() != 0) return std::nullopt;
    return client.NeighbourAddress(addr, 0);
}

}  // namespace qb
