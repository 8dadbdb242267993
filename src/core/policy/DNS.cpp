/*
 * Learns names from traffic for TCoreDNSCache. SnoopFrame cuts out the UDP payload of port 53 or
 * the TCP payload sent to port 443 and hands it to SnoopDNS or SnoopTLS. A query is stored under a
 * key made of client, server, client port, ID and question. An answer teaches names only if it
 * finds that key within kQueryTimeToLive ticks. Answers and greetings end in Learn, which maps an
 * address to a name after following the alias map through Resolve, while DomainMatch, NameOf and
 * Purge read and age the tables under the object's own lock.
 */
#include "core/policy/DNS.h"

#include <algorithm>
#include <utility>

#include "core/policy/NameParse.h"
#include "lib/Protocols.h"

namespace qb {

namespace {

constexpr uint16_t kDNSPort = 53;
constexpr uint16_t kTLSPort = 443;
constexpr size_t kUDPHeaderSize = 8;

// Only `other` is folded to lower case, and only its ASCII letters, so `lower` must already be
// lower case: "Www" as the first argument never matches "www".
bool LabelEqualsIgnoringCase(const std::string& lower, const std::string& other) {
    return lower.size() == other.size() &&
           std::equal(lower.begin(), lower.end(), other.begin(), [](char a, char b) {
               const char c = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
               return a == c;
           });
}

// name (lower case) within suffix, comparing suffix's labels in any case.
bool WithinIgnoringCase(const TDomainName& name, const TDomainName& suffix) {
    const auto& labels = name.Labels();
    const auto& wanted = suffix.Labels();
    // An empty suffix matches nothing, and a suffix with more labels than the name cannot contain
    // it.
    if (wanted.empty() || labels.size() < wanted.size()) return false;
    // Compares the first wanted.size() labels of both names, index 0 upward, and stops at the
    // first that differs.
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (!LabelEqualsIgnoringCase(labels[i], wanted[i])) return false;
    }
    return true;
}

}  // namespace

void TCoreDNSCache::SnoopFrame(const TFrameInfo& info, std::span<const uint8_t> frame) {
    if (!info.HasIP() || !info.HasPorts()) return;
    const size_t offset = info.payload_offset;
    if (offset > frame.size()) return;
    if (info.ip_proto == kIPProtoUDP &&
        (info.src_port_num == kDNSPort || info.dst_port_num == kDNSPort)) {
        // The UDP length, not the frame's end, bounds the message (short
        // frames carry padding).
        if (offset < kUDPHeaderSize) return;
        // The UDP header ends where the payload starts, and its bytes 4 and 5 hold the big-endian
        // length of header plus data. For example, 0x00 0x28 gives 40, so the message is 32 bytes
        // long.
        const size_t udp_length = static_cast<size_t>((frame[offset - kUDPHeaderSize + 4] << 8) |
                                                      frame[offset - kUDPHeaderSize + 5]);
        if (udp_length < kUDPHeaderSize) return;
        // The min keeps a length that claims more than the frame holds inside the frame: a UDP
        // length of 40 with only 20 bytes after the offset reads 20.
        const size_t length = std::min(udp_length - kUDPHeaderSize, frame.size() - offset);
        SnoopDNS(info, frame.subspan(offset, length));
    } else if (info.ip_proto == kIPProtoTCP && info.dst_port_num == kTLSPort) {
        // Only client-to-server segments are read, since the greeting travels to port 443.
        SnoopTLS(info, frame.subspan(offset));
    }
}

void TCoreDNSCache::SnoopDNS(const TFrameInfo& info, std::span<const uint8_t> payload) {
    const std::optional<TDNSMessage> message = ParseDNSMessage(payload);
    // Only standard queries (opcode 0) are used; other opcodes are dropped in both directions.
    if (!message || message->opcode != 0) return;
    const uint32_t now = ticks_.Ticks();
    if (!message->response) {
        if (info.dst_port_num != kDNSPort) return;
        // The source is the client here; the answer builds the same key with its addresses and
        // ports swapped.
        TQueryKey key{info.src_ip_addr,      info.dst_ip_addr,       info.src_port_num,
                      message->id,           message->question.type, message->question.klass,
                      message->question.name};
        TLockableGuard guard(*this);
        // A repeated query refreshes its tick, which leaves its older queue entry stale.
        queries_.insert_or_assign(key, now);
        query_order_.emplace_back(std::move(key), now);
        // Bounded: the oldest queries go first.
        while (queries_.size() > kMaxPendingQueries ||
               query_order_.size() > 2 * kMaxPendingQueries) {
            // A queue entry erases its query only if the stored tick still equals its own. A stale
            // entry from a refreshed query is just popped, and twice the table's size is allowed
            // in the queue to make room for such stale entries.
            const auto& [oldest, seen] = query_order_.front();
            const auto found = queries_.find(oldest);
            if (found != queries_.end() && found->second == seen) queries_.erase(found);
            query_order_.pop_front();
        }
        return;
    }
    if (info.src_port_num != kDNSPort || message->rcode != 0) return;
    const TQueryKey key{info.dst_ip_addr,      info.src_ip_addr,       info.dst_port_num,
                        message->id,           message->question.type, message->question.klass,
                        message->question.name};
    TLockableGuard guard(*this);
    const auto query = queries_.find(key);
    // The unsigned difference stays right across a wrap of the tick counter. A query seen at tick
    // 10 is accepted up to tick 39 and refused from tick 40.
    if (query == queries_.end() || now - query->second >= kQueryTimeToLive) return;
    // One answer per query: a second one (a race of forgers) teaches nothing.
    queries_.erase(query);
    for (const TDNSRecord& record : message->answers) {
        switch (record.type) {
            case kDNSTypeCNAME:
            case kDNSTypeDNAME:
                SetAlias(record.target, Resolve(record.owner));
                break;
            case kDNSTypeA:
            case kDNSTypeAAAA:
                Learn(record.owner, record.ttl, record.addr, true);
                break;
            default:
                break;
        }
    }
}

void TCoreDNSCache::SnoopTLS(const TFrameInfo& info, std::span<const uint8_t> payload) {
    // Segments outside these sizes are skipped before any parsing.
    if (payload.size() < kMinTLSPayload || payload.size() > kMaxTLSPayload) return;
    const std::optional<std::string> name = ParseTLSServerName(payload);
    if (!name) return;
    TLockableGuard guard(*this);
    // The server name is tied to the destination address, the server the client is greeting.
    Learn(*name, kTLSNameTTL, info.dst_ip_addr, false);
}

const std::string& TCoreDNSCache::Resolve(const std::string& name) const {
    const auto found = aliases_.find(name);
    // Returns a reference either into the map or to the argument itself, so the result lives no
    // longer than whichever it came from.
    return found == aliases_.end() ? name : found->second.first;
}

void TCoreDNSCache::SetAlias(const std::string& target, const std::string& first) {
    // The serial marks this assignment, so that older queue entries for the same target are known
    // to be stale when they reach the front.
    const uint64_t serial = ++alias_serial_;
    std::string first_copy = first;  // `first` may live in the map
    aliases_.insert_or_assign(target, TAlias{std::move(first_copy), serial});
    alias_order_.emplace_back(target, serial);
    while (aliases_.size() > kMaxAliases || alias_order_.size() > 2 * kMaxAliases) {
        const auto& [oldest, oldest_serial] = alias_order_.front();
        const auto found = aliases_.find(oldest);
        if (found != aliases_.end() && found->second.serial == oldest_serial) aliases_.erase(found);
        alias_order_.pop_front();
    }
}

void TCoreDNSCache::Learn(const std::string& name, uint32_t ttl, const TIPAddr& ip, bool from_dns) {
    const uint32_t now = ticks_.Ticks();
    auto found = items_.find(ip);
    if (found == items_.end()) {
        // When the table is full, new addresses are dropped rather than evicting others; known
        // addresses are still updated.
        if (items_.size() >= kMaxAddresses) return;
        found = items_.emplace(ip, TItem{}).first;
    } else if (found->second.from_dns && !from_dns) {
        return;  // a greeting never overrides what the resolver said
    }
    TItem& item = found->second;
    item.name.SetText(Resolve(name));
    // A name lives twice its TTL from its last use, and the 64-bit product cannot overflow. A TTL
    // of 0 gives the name no life, so the next Purge drops it.
    item.time_to_live = uint64_t{2} * ttl;
    item.last_touched = now;
    item.from_dns = from_dns;
}

bool TCoreDNSCache::DomainMatch(const TDomainName& domain, const TIPAddr& ip) {
    TLockableGuard guard(*this);
    const auto found = items_.find(ip);
    if (found == items_.end()) return false;
    // A lookup that finds the address counts as use, even when the name does not match, and
    // restarts its life.
    found->second.last_touched = ticks_.Ticks();
    return WithinIgnoringCase(found->second.name, domain);
}

std::optional<std::string> TCoreDNSCache::NameOf(const TIPAddr& ip) {
    TLockableGuard guard(*this);
    const auto found = items_.find(ip);
    if (found == items_.end()) return std::nullopt;
    return found->second.name.Text();
}

void TCoreDNSCache::Purge() {
    TLockableGuard guard(*this);
    const uint32_t now = ticks_.Ticks();
    std::erase_if(items_, [now](const auto& entry) {
        // Unsigned, like the query check: with a life of 7200, an entry last touched at tick 100
        // goes from tick 7300 on.
        return now - entry.second.last_touched >= entry.second.time_to_live;
    });
    std::erase_if(queries_,
                  [now](const auto& entry) { return now - entry.second >= kQueryTimeToLive; });
    // Pops old queue entries from the front only, stopping at the first recent one.
    while (!query_order_.empty() && now - query_order_.front().second >= kQueryTimeToLive) {
        query_order_.pop_front();
    }
}

}  // namespace qb
