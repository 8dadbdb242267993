/*
 * Reads and changes the system's connection table through a netfilter netlink socket (libmnl), and
 * reads and writes the kernel's connection-accounting switch. ClearConnectionMarks and
 * CountConnectionMarks each open their own socket: FindMarked dumps the table and collects the
 * connections whose mark has any of the mask bits, and ClearConnectionMarks then sends one update
 * per connection. TConntrack keeps one socket, a sequence counter and a receive buffer across
 * calls. Open must succeed first; after that, Find, Reread, SetMark and Dump each send one request
 * and read only the answers that carry its sequence number. A connection is named in later
 * requests by the raw original-tuple attribute bytes the table gave, together with its family and
 * zone.
 */
#include "core/platform/Conntrack.h"

#include <arpa/inet.h>
#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/Error.h"

namespace qb {

namespace {

// Lets a unique_ptr close the libmnl socket, so every early return in the callers closes it.
struct TSocketCloser {
    void operator()(mnl_socket* nl) const { mnl_socket_close(nl); }
};
using TSocket = std::unique_ptr<mnl_socket, TSocketCloser>;

// A connection whose mark is to change: its family and its original
// tuple attribute as the table gave it (header included), which names it.
struct TMarked {
    uint8_t family = 0;
    // The whole attribute (header and payload, nla_len bytes) is copied, so it can be pasted
    // unchanged into a later update request.
    std::vector<uint8_t> tuple;
    // Kept exactly as read, so it goes back into a request without conversion.
    std::optional<uint16_t> zone;  // network byte order
};

// Binds with a port id the kernel picks. On failure it returns null with the reason in error, and
// the unique_ptr closes a socket that was opened but not bound.
TSocket OpenSocket(std::string* error) {
    TSocket nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC));
    if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
        *error = Format("Cannot open the connection table: %s", std::strerror(errno));
        return nullptr;
    }
    // A two-second receive time-out makes a recvfrom waiting for an answer that never comes fail
    // instead of blocking for ever. A late answer to that request then carries an old sequence
    // number, which Get, SetMark and Dump skip.
    timeval timeout{2, 0};
    setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return nl;
}

// Writes the netlink header and the nfgenmsg header at the start of buf. The type puts the
// ctnetlink subsystem in the high byte and the message type in the low byte. nlmsg_len then covers
// both headers, so attributes can be appended.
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

// The top-level attributes of a connection message, by type.
const nlattr* const* ParseTop(const nlmsghdr* msg, const nlattr** attrs) {
    // Fills attrs[type] for each top-level attribute after the nfgenmsg header. Types above
    // CTA_MAX are skipped, and a later duplicate overwrites an earlier one. The caller must pass a
    // zeroed array, so that absent attributes stay null.
    mnl_attr_parse(
        msg, sizeof(nfgenmsg),
        [](const nlattr* attr, void* at) -> int {
            const int type = mnl_attr_get_type(attr);
            if (type <= CTA_MAX) static_cast<const nlattr**>(at)[type] = attr;
            return MNL_CB_OK;
        },
        attrs);
    return attrs;
}

// The connections whose mark has any `mask` bit, at most `limit`.
std::optional<std::vector<TMarked>> FindMarked(mnl_socket* nl, uint32_t mask, size_t limit,
                                               std::string* error) {
    // Eight socket-buffer sizes, so that one recvfrom can take a large batch of dump messages.
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 8);
    // A fixed sequence number is enough, because this is the first request on a freshly opened
    // socket.
    const uint32_t seq = 1;
    // AF_UNSPEC dumps both families, IPv4 and IPv6, in one request.
    nlmsghdr* nlh =
        PutHeader(buf.data(), IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP, AF_UNSPEC, seq);
    if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) {
        *error = Format("Cannot read the connection table: %s", std::strerror(errno));
        return std::nullopt;
    }
    // Passed through void* because the callback is a captureless lambda.
    struct TState {
        uint32_t mask;
        size_t limit;
        std::vector<TMarked> found;
    } state{mask, limit, {}};
    // mnl_cb_run uses the port id with seq to drop messages not meant for this request.
    const unsigned port = mnl_socket_get_portid(nl);
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
        if (n < 0) {
            // An interrupted read is retried. Any other error, including the receive time-out,
            // ends the dump.
            if (errno == EINTR) continue;
            *error = Format("Cannot read the connection table: %s", std::strerror(errno));
            return std::nullopt;
        }
        const int result = mnl_cb_run(
            buf.data(), static_cast<size_t>(n), seq, port,
            [](const nlmsghdr* msg, void* data) -> int {
                auto& st = *static_cast<TState*>(data);
                // Zeroed so that ParseTop leaves absent attributes null.
                const nlattr* attrs[CTA_MAX + 1] = {};
                ParseTop(msg, attrs);
                const nlattr* mark = attrs[CTA_MARK];
                const nlattr* tuple = attrs[CTA_TUPLE_ORIG];
                // Skips an entry without a mark or a tuple, one whose mark payload is too short,
                // one with none of the mask bits, or any entry once limit is reached. The dump is
                // still read to its end. Example: with mask 0xFF00, mark 0x0300 is taken and mark
                // 0x00FF is skipped.
                if (mark == nullptr || tuple == nullptr || mnl_attr_get_payload_len(mark) < 4 ||
                    (ntohl(mnl_attr_get_u32(mark)) & st.mask) == 0 || st.found.size() >= st.limit) {
                    return MNL_CB_OK;
                }
                TMarked marked;
                // The family comes from the message's nfgenmsg header, not from the tuple.
                marked.family =
                    static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(msg))->nfgen_family;
                const auto* bytes = reinterpret_cast<const uint8_t*>(tuple);
                marked.tuple.assign(bytes, bytes + tuple->nla_len);
                if (const nlattr* zone = attrs[CTA_ZONE];
                    zone != nullptr && mnl_attr_get_payload_len(zone) >= 2) {
                    // The zone stays in network byte order, as TMarked documents.
                    marked.zone = mnl_attr_get_u16(zone);
                }
                st.found.push_back(std::move(marked));
                return MNL_CB_OK;
            },
            &state);
        // A kernel error message, or a message with another sequence number or port, fails the
        // whole dump.
        if (result == MNL_CB_ERROR) {
            *error = Format("Cannot read the connection table: %s", std::strerror(errno));
            return std::nullopt;
        }
        // MNL_CB_STOP means NLMSG_DONE was reached. MNL_CB_OK means more batches follow.
        if (result == MNL_CB_STOP) break;
    }
    return std::move(state.found);
}

}  // namespace

// Counts with no limit, on a socket of its own.
std::optional<size_t> CountConnectionMarks(uint32_t mask, std::string* error) {
    TSocket nl = OpenSocket(error);
    if (!nl) return std::nullopt;
    std::optional<std::vector<TMarked>> found = FindMarked(nl.get(), mask, SIZE_MAX, error);
    if (!found) return std::nullopt;
    return found->size();
}

// Works in two passes on one socket: first a dump collects up to limit matching connections, then
// one acknowledged update is sent per connection. A connection whose send, read or acknowledgement
// fails, for example because it ended in between, is simply not counted, so the result can be
// smaller than the number found. nullopt comes only from a failed open or a failed dump.
std::optional<size_t> ClearConnectionMarks(uint32_t mask, std::string* error, size_t limit) {
    TSocket nl = OpenSocket(error);
    if (!nl) return std::nullopt;
    std::optional<std::vector<TMarked>> found = FindMarked(nl.get(), mask, limit, error);
    if (!found) return std::nullopt;
    // One buffer size holds one update request and its acknowledgement.
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    const unsigned port = mnl_socket_get_portid(nl.get());
    size_t cleared = 0;
    // Updates are numbered from 2 up, after the dump's 1, so no leftover dump message matches an
    // update's acknowledgement.
    uint32_t seq = 1;
    for (const TMarked& marked : *found) {
        // An update of an existing connection: the mask bits become 0.
        nlmsghdr* nlh = PutHeader(buf.data(), IPCTNL_MSG_CT_NEW, NLM_F_REQUEST | NLM_F_ACK,
                                  marked.family, ++seq);
        // The raw tuple attribute goes right after the headers, and the length grows by its
        // aligned size.
        std::memcpy(mnl_nlmsg_get_payload_tail(nlh), marked.tuple.data(), marked.tuple.size());
        nlh->nlmsg_len += MNL_ALIGN(static_cast<uint32_t>(marked.tuple.size()));
        // A value of 0 under CTA_MARK_MASK clears the mask bits and keeps the others. Example:
        // mark 0x12FF with mask 0xFF00 becomes 0x00FF.
        mnl_attr_put_u32(nlh, CTA_MARK, 0);
        mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
        // Without the zone, a connection in a non-default zone would not be found.
        if (marked.zone) mnl_attr_put_u16(nlh, CTA_ZONE, *marked.zone);
        if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0) continue;
        const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
        // No callback is needed, because only the acknowledgement or the error matters. An empty
        // read, or an error answer for this seq, leaves the connection uncounted.
        if (n > 0 && mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, port, nullptr, nullptr) !=
                         MNL_CB_ERROR) {
            ++cleared;
        }
    }
    return cleared;
}

// ---------------------------------------------------------------------------
// TConntrack

namespace {

// Returns nullopt when the nest is missing, or when either counter is missing or shorter than 8
// bytes. The values travel big-endian, hence be64toh.
std::optional<TConnCounters> ReadCounters(const nlattr* nest) {
    if (nest == nullptr) return std::nullopt;
    const nlattr* inner[CTA_COUNTERS_MAX + 1] = {};
    mnl_attr_parse_nested(
        nest,
        [](const nlattr* attr, void* at) -> int {
            const int type = mnl_attr_get_type(attr);
            if (type <= CTA_COUNTERS_MAX) static_cast<const nlattr**>(at)[type] = attr;
            return MNL_CB_OK;
        },
        inner);
    auto u64 = [](const nlattr* a) -> std::optional<uint64_t> {
        if (a == nullptr || mnl_attr_get_payload_len(a) < 8) return std::nullopt;
        return be64toh(mnl_attr_get_u64(a));
    };
    const std::optional<uint64_t> bytes = u64(inner[CTA_COUNTERS_BYTES]);
    const std::optional<uint64_t> packets = u64(inner[CTA_COUNTERS_PACKETS]);
    if (!bytes || !packets) return std::nullopt;
    return TConnCounters{*bytes, *packets};
}

// The bound is a template parameter because the captureless callback cannot capture it.
template <int Max>
void ParseNested(const nlattr* nest, const nlattr** at) {
    mnl_attr_parse_nested(
        nest,
        [](const nlattr* attr, void* data) -> int {
            const int type = mnl_attr_get_type(attr);
            if (type <= Max) static_cast<const nlattr**>(data)[type] = attr;
            return MNL_CB_OK;
        },
        at);
}

// Checks the IPv4 pair first, then the IPv6 pair. It returns nullopt when neither pair is complete
// or when the protocol number is missing. Ports are optional and stay 0 when absent. The IPv4
// words go to TIPAddr as read, with no byte swap.
std::optional<TConnTuple> ReadTuple(const nlattr* nest) {
    if (nest == nullptr) return std::nullopt;
    const nlattr* parts[CTA_TUPLE_MAX + 1] = {};
    ParseNested<CTA_TUPLE_MAX>(nest, parts);
    if (parts[CTA_TUPLE_IP] == nullptr || parts[CTA_TUPLE_PROTO] == nullptr) return std::nullopt;
    const nlattr* ip[CTA_IP_MAX + 1] = {};
    ParseNested<CTA_IP_MAX>(parts[CTA_TUPLE_IP], ip);
    const nlattr* proto[CTA_PROTO_MAX + 1] = {};
    ParseNested<CTA_PROTO_MAX>(parts[CTA_TUPLE_PROTO], proto);
    TConnTuple tuple;
    if (ip[CTA_IP_V4_SRC] != nullptr && ip[CTA_IP_V4_DST] != nullptr &&
        mnl_attr_get_payload_len(ip[CTA_IP_V4_SRC]) >= 4 &&
        mnl_attr_get_payload_len(ip[CTA_IP_V4_DST]) >= 4) {
        tuple.src = TIPAddr(mnl_attr_get_u32(ip[CTA_IP_V4_SRC]));
        tuple.dst = TIPAddr(mnl_attr_get_u32(ip[CTA_IP_V4_DST]));
    } else if (ip[CTA_IP_V6_SRC] != nullptr && ip[CTA_IP_V6_DST] != nullptr &&
               mnl_attr_get_payload_len(ip[CTA_IP_V6_SRC]) >= 16 &&
               mnl_attr_get_payload_len(ip[CTA_IP_V6_DST]) >= 16) {
        TIn6_addr src;
        TIn6_addr dst;
        std::memcpy(src.bytes.data(), mnl_attr_get_payload(ip[CTA_IP_V6_SRC]), 16);
        std::memcpy(dst.bytes.data(), mnl_attr_get_payload(ip[CTA_IP_V6_DST]), 16);
        tuple.src = TIPAddr(src);
        tuple.dst = TIPAddr(dst);
    } else {
        return std::nullopt;
    }
    if (proto[CTA_PROTO_NUM] == nullptr) return std::nullopt;
    tuple.protocol = mnl_attr_get_u8(proto[CTA_PROTO_NUM]);
    if (proto[CTA_PROTO_SRC_PORT] != nullptr) {
        tuple.src_port = ntohs(mnl_attr_get_u16(proto[CTA_PROTO_SRC_PORT]));
    }
    if (proto[CTA_PROTO_DST_PORT] != nullptr) {
        tuple.dst_port = ntohs(mnl_attr_get_u16(proto[CTA_PROTO_DST_PORT]));
    }
    return tuple;
}

// Each field is filled only when its attribute is present and long enough; otherwise it keeps its
// default. reply stays false here, and only Find sets it.
TConnEntry ReadEntry(const nlmsghdr* msg) {
    const nlattr* attrs[CTA_MAX + 1] = {};
    ParseTop(msg, attrs);
    TConnEntry entry;
    entry.family = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(msg))->nfgen_family;
    if (const nlattr* a = attrs[CTA_ID]; a != nullptr && mnl_attr_get_payload_len(a) >= 4) {
        entry.id = ntohl(mnl_attr_get_u32(a));
    }
    if (const nlattr* a = attrs[CTA_MARK]; a != nullptr && mnl_attr_get_payload_len(a) >= 4) {
        entry.mark = ntohl(mnl_attr_get_u32(a));
    }
    entry.orig = ReadCounters(attrs[CTA_COUNTERS_ORIG]);
    entry.replies = ReadCounters(attrs[CTA_COUNTERS_REPLY]);
    entry.orig_tuple_value = ReadTuple(attrs[CTA_TUPLE_ORIG]);
    entry.reply_tuple_value = ReadTuple(attrs[CTA_TUPLE_REPLY]);
    // The raw bytes are kept beside the decoded tuple, so that later requests name the connection
    // exactly as the table does.
    if (const nlattr* tuple = attrs[CTA_TUPLE_ORIG]) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(tuple);
        entry.orig_tuple.assign(bytes, bytes + tuple->nla_len);
    }
    if (const nlattr* zone = attrs[CTA_ZONE];
        zone != nullptr && mnl_attr_get_payload_len(zone) >= 2) {
        entry.zone = mnl_attr_get_u16(zone);
    }
    return entry;
}

// The tuple attribute `type` (CTA_TUPLE_ORIG or CTA_TUPLE_REPLY) for the
// tuple, appended to the message.
void PutTuple(nlmsghdr* nlh, uint16_t type, const TConnTuple& tuple) {
    // Builds an outer nest holding an IP nest and a protocol nest. Both ports are always written,
    // even when 0, in network byte order.
    nlattr* outer = mnl_attr_nest_start(nlh, type);
    nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
    // The source address alone decides the family for both addresses.
    if (tuple.src.IsIPv6()) {
        mnl_attr_put(nlh, CTA_IP_V6_SRC, 16, tuple.src.V6Addr().bytes.data());
        mnl_attr_put(nlh, CTA_IP_V6_DST, 16, tuple.dst.V6Addr().bytes.data());
    } else {
        mnl_attr_put_u32(nlh, CTA_IP_V4_SRC, tuple.src.V4Addr());
        mnl_attr_put_u32(nlh, CTA_IP_V4_DST, tuple.dst.V4Addr());
    }
    mnl_attr_nest_end(nlh, ip);
    nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(nlh, CTA_PROTO_NUM, tuple.protocol);
    mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(tuple.src_port));
    mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(tuple.dst_port));
    mnl_attr_nest_end(nlh, proto);
    mnl_attr_nest_end(nlh, outer);
}

// The caller's buffer must have room after the current tail for attr.size() bytes plus alignment.
void PutRaw(nlmsghdr* nlh, std::span<const uint8_t> attr) {
    std::memcpy(mnl_nlmsg_get_payload_tail(nlh), attr.data(), attr.size());
    nlh->nlmsg_len += MNL_ALIGN(static_cast<uint32_t>(attr.size()));
}

}  // namespace

// The session owns the raw socket pointer, and closes it only here.
TConntrack::~TConntrack() {
    if (nl_ != nullptr) mnl_socket_close(nl_);
}

// Calling it on an open session returns true and does nothing. The buffer is sized on the first
// successful open. Get, SetMark and Dump fail while the session is not open.
bool TConntrack::Open(std::string* error) {
    if (nl_ != nullptr) return true;
    TSocket nl = OpenSocket(error);
    if (!nl) return false;
    // Ownership moves from the unique_ptr into nl_.
    nl_ = nl.release();
    buf_.resize(MNL_SOCKET_BUFFER_SIZE * 8);
    return true;
}

// Sends one GET for the tuple attribute and returns the entry from the first answer. Find and
// Reread both go through it.
std::optional<TConnEntry> TConntrack::Get(std::span<const uint8_t> tuple_attr, uint8_t family,
                                          std::optional<uint16_t> zone) {
    if (nl_ == nullptr) return std::nullopt;
    // Each request gets a new sequence number, so answers to earlier, timed-out requests can be
    // told apart.
    const uint32_t seq = ++seq_;
    nlmsghdr* nlh = PutHeader(buf_.data(), IPCTNL_MSG_CT_GET, NLM_F_REQUEST, family, seq);
    PutRaw(nlh, tuple_attr);
    if (zone) mnl_attr_put_u16(nlh, CTA_ZONE, *zone);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return std::nullopt;
    std::optional<TConnEntry> found;
    for (;;) {
        // A read that times out, or fails for any reason other than EINTR, gives nullopt.
        const ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        const int result = mnl_cb_run(
            buf_.data(), static_cast<size_t>(n), seq, mnl_socket_get_portid(nl_),
            [](const nlmsghdr* msg, void* data) -> int {
                *static_cast<std::optional<TConnEntry>*>(data) = ReadEntry(msg);
                // A single answer is expected, so parsing stops after it. An error answer, such as
                // no such connection, leaves found empty.
                return MNL_CB_STOP;
            },
            &found);
        // An answer of another request (one that timed out) is skipped.
        if (result == MNL_CB_ERROR && errno == EPROTO) continue;
        return found;
    }
}

std::optional<TConnEntry> TConntrack::Find(const TConnTuple& tuple) {
    // Only TCP and UDP are looked up. Anything else returns nullopt without sending a request.
    if (tuple.protocol != IPPROTO_TCP && tuple.protocol != IPPROTO_UDP) return std::nullopt;
    const uint8_t family = tuple.src.IsIPv6() ? AF_INET6 : AF_INET;
    // The table finds a connection by the tuple of either direction. A frame
    // shows one of them, or (between address translations) one reversed.
    for (const bool swapped : {false, true}) {
        // A scratch message lets PutTuple's nest calls build the attribute. Only the bytes after
        // the header are then sent, and 256 bytes holds an IPv6 tuple.
        std::vector<char> attr(256);
        auto* scratch = reinterpret_cast<nlmsghdr*>(attr.data());
        // Only the header length is set, so the attribute starts right after the header.
        scratch->nlmsg_len = MNL_NLMSG_HDRLEN;
        PutTuple(scratch, CTA_TUPLE_ORIG, swapped ? tuple.Swapped() : tuple);
        const std::span<const uint8_t> bytes(
            reinterpret_cast<const uint8_t*>(attr.data()) + MNL_NLMSG_HDRLEN,
            scratch->nlmsg_len - MNL_NLMSG_HDRLEN);
        // A frame gives no zone, so the lookup is made without one.
        std::optional<TConnEntry> entry = Get(bytes, family, std::nullopt);
        if (!entry) continue;
        const std::optional<TConnTuple>& orig = entry->orig_tuple_value;
        const std::optional<TConnTuple>& reply = entry->reply_tuple_value;
        // The direction comes from comparing the frame's tuple with the table's tuples. Example: a
        // frame A:1000→B:80 equal to orig is not a reply; equal to the reply tuple, it is. If the
        // reversed frame B:80→A:1000 equals orig, the frame goes the reply direction.
        if (orig && tuple == *orig) {
            entry->reply = false;
        } else if (reply && tuple == *reply) {
            entry->reply = true;
        } else if (orig && tuple.Swapped() == *orig) {
            entry->reply = true;
        } else if (reply && tuple.Swapped() == *reply) {
            entry->reply = false;
        } else {
            // The table gave a connection that matches in neither direction. This returns at once,
            // without trying the swapped lookup.
            return std::nullopt;  // its direction cannot be told
        }
        return entry;
    }
    return std::nullopt;
}

// The lookup uses the stored raw tuple, family and zone. A different id means another connection
// now has the tuple, so this gives nullopt. reply is copied over because Get never sets it.
std::optional<TConnEntry> TConntrack::Reread(const TConnEntry& entry) {
    std::optional<TConnEntry> again = Get(entry.orig_tuple, entry.family, entry.zone);
    if (!again || again->id != entry.id) return std::nullopt;
    again->reply = entry.reply;
    return again;
}

// Masks value before sending, and returns true only on an acknowledgement without an error.
// Example: value 0x1234 with mask 0xFF00 sends 0x1200 and leaves the low byte as it was.
bool TConntrack::SetMark(const TConnEntry& entry, uint32_t value, uint32_t mask) {
    if (nl_ == nullptr) return false;
    const uint32_t seq = ++seq_;
    nlmsghdr* nlh =
        PutHeader(buf_.data(), IPCTNL_MSG_CT_NEW, NLM_F_REQUEST | NLM_F_ACK, entry.family, seq);
    PutRaw(nlh, entry.orig_tuple);
    mnl_attr_put_u32(nlh, CTA_MARK, htonl(value & mask));
    mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
    if (entry.zone) mnl_attr_put_u16(nlh, CTA_ZONE, *entry.zone);
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return false;
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const int result = mnl_cb_run(buf_.data(), static_cast<size_t>(n), seq,
                                      mnl_socket_get_portid(nl_), nullptr, nullptr);
        // An acknowledgement belonging to another request is skipped and the read continues.
        if (result == MNL_CB_ERROR && errno == EPROTO) continue;
        return result != MNL_CB_ERROR;
    }
}

// Calls each on the calling thread, during the call, for every entry whose mark matches.
bool TConntrack::Dump(uint32_t value, uint32_t mask,
                      const std::function<void(const TConnEntry&)>& each, std::string* error) {
    if (nl_ == nullptr) {
        *error = "The connection table is not open";
        return false;
    }
    const uint32_t seq = ++seq_;
    nlmsghdr* nlh =
        PutHeader(buf_.data(), IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP, AF_UNSPEC, seq);
    // The table filters by mark itself; the check below covers kernels that
    // ignore the filter.
    mnl_attr_put_u32(nlh, CTA_MARK, htonl(value & mask));
    mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) {
        *error = Format("Cannot read the connection table: %s", std::strerror(errno));
        return false;
    }
    struct TState {
        uint32_t value;
        uint32_t mask;
        const std::function<void(const TConnEntry&)>* each;
    } state{value & mask, mask, &each};
    for (;;) {
        const ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = Format("Cannot read the connection table: %s", std::strerror(errno));
            return false;
        }
        const int result = mnl_cb_run(
            buf_.data(), static_cast<size_t>(n), seq, mnl_socket_get_portid(nl_),
            [](const nlmsghdr* msg, void* data) -> int {
                auto& st = *static_cast<TState*>(data);
                const TConnEntry entry = ReadEntry(msg);
                if ((entry.mark & st.mask) == st.value) (*st.each)(entry);
                return MNL_CB_OK;
            },
            &state);
        if (result == MNL_CB_ERROR) {
            // Stale answers of earlier requests are skipped rather than failing the dump.
            if (errno == EPROTO) continue;
            *error = Format("Cannot read the connection table: %s", std::strerror(errno));
            return false;
        }
        if (result == MNL_CB_STOP) return true;
    }
}

namespace {

constexpr const char* kAccountingPath = "/proc/sys/net/netfilter/nf_conntrack_acct";

// Reads the first integer in the file, giving nullopt when the file cannot be opened or holds no
// number. The "e" mode sets close-on-exec.
std::optional<int> ReadNumberFile(const char* path) {
    FILE* in = std::fopen(path, "re");
    if (in == nullptr) return std::nullopt;
    int value = 0;
    const int read = std::fscanf(in, "%d", &value);
    std::fclose(in);
    if (read != 1) return std::nullopt;
    return value;
}

}  // namespace

// Only a file that cannot be opened is an error. Contents that do not parse read as 0.
std::optional<int> ConnectionAccounting(std::string* error) {
    if (FILE* in = std::fopen(kAccountingPath, "re")) {
        int value = 0;
        const int read = std::fscanf(in, "%d", &value);
        std::fclose(in);
        return read == 1 ? value : 0;
    }
    *error = Format("Cannot read %s: %s", kAccountingPath, std::strerror(errno));
    return std::nullopt;
}

bool RecordConnectionAccounting(const std::string& record, int value, std::string* error) {
    // Writes to a temporary file, flushes and syncs it, then renames it over the record. The
    // record thus holds either its old contents or the whole new value.
    const std::string temp = record + ".new";
    FILE* out = std::fopen(temp.c_str(), "we");
    if (out == nullptr) {
        *error = Format("Cannot write %s: %s", temp.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fprintf(out, "%d\n", value) > 0;
    const bool synced = std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    const bool closed = std::fclose(out) == 0;
    if (!written || !synced || !closed || std::rename(temp.c_str(), record.c_str()) != 0) {
        *error = Format("Cannot write %s: %s", record.c_str(), std::strerror(errno));
        // On any failure the temporary file is removed and the record is left as it was.
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

// An empty name means there is no record. The record is removed once its value is restored, or
// when it holds no number. If the restore fails, the record is kept so that the next start tries
// again.
void RestoreRecordedAccounting(const std::string& record) {
    if (record.empty()) return;
    const std::optional<int> former = ReadNumberFile(record.c_str());
    if (former) {
        std::string error;
        if (!SetConnectionAccounting(*former, &error)) return;  // tried again next start
    }
    std::remove(record.c_str());
}

// Returns the former value, so that the caller can record it. When the switch already holds value,
// nothing is written.
std::optional<int> SetConnectionAccounting(int value, std::string* error) {
    const char* path = kAccountingPath;
    const std::optional<int> found = ConnectionAccounting(error);
    if (!found) return std::nullopt;
    const int former = *found;
    if (former == value) return former;
    // The new value is written straight to the kernel's file.
    FILE* out = std::fopen(path, "we");
    if (out == nullptr) {
        *error = Format("Cannot write %s: %s", path, std::strerror(errno));
        return std::nullopt;
    }
    const bool written = std::fprintf(out, "%d\n", value) > 0;
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        *error = Format("Cannot write %s", path);
        return std::nullopt;
    }
    return former;
}

}  // namespace qb
