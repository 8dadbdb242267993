#pragma once

// The names the core learns from the DNS answers and TLS client greetings
// that pass through it, so that rules can name domains. Traffic decides which
// rules match, so a client must not be able to teach names at will:
// - an answer is learned only when it comes from port 53 and answers a query
//   (same ID, question, addresses and client port) that went through the
//   core in the other direction, and only while that query is recent;
// - a name from a TLS greeting never replaces a name from DNS;
// - the alias map (CNAME, DNAME) and every other table are bounded, the
//   oldest entries going first;
// - names are kept and compared in lower case.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/TextUtil.h"
#include "common/ThreadAnnotations.h"
#include "core/base/FastMap.h"
#include "core/base/Types.h"
#include "core/engine/Frame.h"

namespace qb {

class TCoreDNSCache : public TLockable {
public:
    static constexpr size_t kMaxAliases = 65536;
    static constexpr size_t kMaxAddresses = 262144;
    static constexpr size_t kMaxPendingQueries = 65536;
    // Ticks a query waits for its answer.
    static constexpr uint32_t kQueryTimeToLive = 30;
    // The TTL given to a name from a TLS greeting.
    static constexpr uint32_t kTLSNameTTL = 3600;
    // Greetings are read only from segments of this size.
    static constexpr size_t kMinTLSPayload = 128;
    static constexpr size_t kMaxTLSPayload = 512;

    // `ticks` stamps the entries and must outlive the cache.
    explicit TCoreDNSCache(const TTickSource& ticks) : ticks_(ticks) {}

    // Whether some rule or group names a domain: only then do frames need to
    // be read for names. Read and set without the lock.
    bool Wanted() const {
        return rules_want_.load(std::memory_order_relaxed) ||
               groups_want_.load(std::memory_order_relaxed);
    }
    void SetWantedByRules(bool value) { rules_want_.store(value, std::memory_order_relaxed); }
    void SetWantedByGroups(bool value) { groups_want_.store(value, std::memory_order_relaxed); }

    // Reads one decoded frame: a UDP query to port 53 is remembered, a UDP
    // answer from port 53 to a remembered query is learned, a TCP segment to
    // port 443 holding a whole ClientHello teaches its server name for the
    // destination address. Anything else, or anything malformed, is ignored.
    // Takes the lock.
    void SnoopFrame(const TFrameInfo& info, std::span<const uint8_t> frame) EXCLUDES(this);

    // The two halves of SnoopFrame, for a UDP payload of port 53 and a TCP
    // payload to port 443.
    void SnoopDNS(const TFrameInfo& info, std::span<const uint8_t> payload) EXCLUDES(this);
    void SnoopTLS(const TFrameInfo& info, std::span<const uint8_t> payload) EXCLUDES(this);

    // Whether the name known for `ip` lies within `domain` (label-wise,
    // ignoring case). A hit keeps the name alive. Takes the lock.
    bool DomainMatch(const TDomainName& domain, const TIPAddr& ip) EXCLUDES(this);

    // The name known for `ip`, or nothing. Takes the lock.
    std::optional<std::string> NameOf(const TIPAddr& ip) EXCLUDES(this);

    // Drops names unused for twice their TTL and queries left unanswered for
    // kQueryTimeToLive ticks. Takes the lock.
    void Purge() EXCLUDES(this);

private:
    struct TItem {
        TDomainName name;  // lower case
        uint64_t time_to_live = 0;
        uint32_t last_touched = 0;
        bool from_dns = false;
    };
    // A query as its answer must repeat it.
    struct TQueryKey {
        TIPAddr client;
        TIPAddr server;
        uint16_t client_port = 0;
        uint16_t id = 0;
        uint16_t type = 0;
        uint16_t klass = 0;
        std::string name;
        auto operator<=>(const TQueryKey&) const = default;
    };
    struct TAddrHash {
        size_t operator()(const TIPAddr& ip) const { return ip.Hash(); }
    };
    struct TAlias {
        std::string first;
        uint64_t serial = 0;
    };

    void Learn(const std::string& name, uint32_t ttl, const TIPAddr& ip, bool from_dns)
        REQUIRES(this);
    void SetAlias(const std::string& target, const std::string& first) REQUIRES(this);
    const std::string& Resolve(const std::string& name) const REQUIRES(this);

    const TTickSource& ticks_;
    std::atomic<bool> rules_want_{false};
    std::atomic<bool> groups_want_{false};
    std::unordered_map<TIPAddr, TItem, TAddrHash> items_ GUARDED_BY(this);
    // target name -> the first name of its alias chain; oldest first in the
    // queue (entries whose serial no longer matches were replaced since).
    std::unordered_map<std::string, TAlias> aliases_ GUARDED_BY(this);
    std::deque<std::pair<std::string, uint64_t>> alias_order_ GUARDED_BY(this);
    uint64_t alias_serial_ GUARDED_BY(this) = 0;
    // Queries waiting for their answer, with the tick they were seen at.
    std::map<TQueryKey, uint32_t> queries_ GUARDED_BY(this);
    std::deque<std::pair<TQueryKey, uint32_t>> query_order_ GUARDED_BY(this);
};

}  // namespace qb
