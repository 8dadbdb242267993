#include "core/platform/Conntrack.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/Error.h"

namespace qb {

namespace {

struct TSocketCloser {
    void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};
using TSocket = std::unique_ptr<mnl_socket, TSocketCloser>;

// A connection whose mark is to change: its family and its original
// tuple attribute as the table gave it (header included), which names it.
struct TMarked {
    uint8_t family = 0;
    std::vector<uint8_t> tuple;
    std::optional<uint16_t> zone;  // network byte order
};

TSocket OpenSocket(std::string* error) {
    TSocket nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
    if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
        *error = Format("Cannot open the connection table: %s", std::strerror(errno));
        return nullptr;
    }
    timeval timeout{2, 0};
    setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return nl;
}

nlmsghdr* PutHeader(char* buf, uint8_t type, uint16_t flags, uint8_t family, uint32_t seq) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | type);
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = family;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = 0;
    return nlh;
}

// The connections whose mark has any `mask` bit, at most `limit`.
std::optional<std::vector<TMarked>> FindMarked(mnl_socket* nl, uint32_t mask, size_t limit,
                                               std::string* error) {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 8);
    const uint32_t seq = 1;
    nlmsghdr* nlh =
        PutHeader(buf.data(), IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP, AF_UNSPEC, seq);
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
        *error = Format("Cannot read the connection table: %s", std::strerror(errno));
        return std::nullopt;
    }
    struct TState {
        uint32_t mask;
        size_t limit;
        std::vector<TMarked> found;
    } state{mask, limit, {}};
    const unsigned port = mnl_socket_get_portid(nl);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = Format("Cannot read the connection table: %s", std::strerror(errno));
            return std::nullopt;
        }
        const int result = mnl_cb_run(
            buf.data(), static_cast<size_t>(n), seq, port,
            [](const nlmsghdr* msg, void* data) -> int {
                auto& st = *static_cast<TState*>(data);
                const nlattr* attrs[CTA_MAX + 1] = {};
                mnl_attr_parse(
                    msg, sizeof(nfgenmsg),
                    [](const nlattr* attr, void* at) -> int {
                        const int type = mnl_attr_get_type(attr);
                        if (type <= CTA_MAX) static_cast<const nlattr**>(at)[type] = attr;
                        return MNL_CB_OK;
                    },
                    attrs);
                const nlattr* mark = attrs[CTA_MARK];
                const nlattr* tuple = attrs[CTA_TUPLE_ORIG];
                if (mark == nullptr || tuple == nullptr || mnl_attr_get_payload_len(mark) < 4 ||
                    (ntohl(mnl_attr_get_u32(mark)) & st.mask) == 0 || st.found.size() >= st.limit) {
                    return MNL_CB_OK;
                }
                TMarked marked;
                marked.family =
                    static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(msg))->nfgen_family;
                const auto* bytes = reinterpret_cast<const uint8_t*>(tuple);
                marked.tuple.assign(bytes, bytes + tuple->nla_len);
                if (const nlattr* zone = attrs[CTA_ZONE];
                    zone != nullptr && mnl_attr_get_payload_len(zone) >= 2) {
                    marked.zone = mnl_attr_get_u16(zone);
                }
                st.found.push_back(std::move(marked));
                return MNL_CB_OK;
            },
            &state);
        if (result == MNL_CB_ERROR) {
            *error = Format("Cannot read the connection table: %s", std::strerror(errno));
            return std::nullopt;
        }
        if (result == MNL_CB_STOP) break;
    }
    return std::move(state.found);
}

}  // namespace

std::optional<size_t> CountConnectionMarks(uint32_t mask, std::string* error) {
    TSocket nl = OpenSocket(error);
    if (!nl) return std::nullopt;
    std::optional<std::vector<TMarked>> found = FindMarked(nl.get(), mask, SIZE_MAX, error);
    if (!found) return std::nullopt;
    return found->size();
}

std::optional<size_t> ClearConnectionMarks(uint32_t mask, std::string* error, size_t limit) {
    TSocket nl = OpenSocket(error);
    if (!nl) return std::nullopt;
    std::optional<std::vector<TMarked>> found = FindMarked(nl.get(), mask, limit, error);
    if (!found) return std::nullopt;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    const unsigned port = mnl_socket_get_portid(nl.get());
    size_t cleared = 0;
    uint32_t seq = 1;
    for (const TMarked& marked : *found) {
        // An update of an existing connection: the mask bits become 0.
        nlmsghdr* nlh = PutHeader(buf.data(), IPCTNL_MSG_CT_NEW, NLM_F_REQUEST | NLM_F_ACK,
                                  marked.family, ++seq);
        std::memcpy(mnl_nlmsg_get_payload_tail(nlh), marked.tuple.data(), marked.tuple.size());
        nlh->nlmsg_len += MNL_ALIGN(static_cast<uint32_t>(marked.tuple.size()));
        mnl_attr_put_u32(nlh, CTA_MARK, 0);
        mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
        if (marked.zone) mnl_attr_put_u16(nlh, CTA_ZONE, *marked.zone);
        if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) continue;
        const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        if (n > 0 && mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, port, nullptr, nullptr) !=
                         MNL_CB_ERROR) {
            ++cleared;
        }
    }
    return cleared;
}

}  // namespace qb
