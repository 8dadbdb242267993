/*
 * Builds the lookup from this machine's own hardware addresses to its IP addresses. Rebuild()
 * collects pairs from getifaddrs: for each AF_PACKET link with a 6-byte address, it takes every
 * IPv4 and IPv6 entry whose adapter name matches. It then hands those pairs to Rebuild(entries),
 * which clears the map and refills it under its lock with one key per (hardware address, version).
 * Lookup reads the same key back while the caller holds that lock.
 */
#include "core/engine/HWMap.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace qb {

namespace {

// IPv4 addresses may carry a label ("eth0:1"); the adapter is the part before
// the colon.
std::string_view AdapterName(const char* name) {
    std::string_view text(name);
    // With no colon, find returns npos and substr keeps the whole name: "eth0:1" gives "eth0", and
    // "eth0" stays "eth0".
    return text.substr(0, text.find(':'));
}

}  // namespace

uint64_t THWMap::Key(const THWAddr& hw_addr, TAddrType ver) {
    uint64_t key = 0;
    // Bytes 01 02 03 04 05 06 give 0x060504030201; the version is shifted to bit 48, above all six
    // bytes, so the two never overlap.
    for (size_t i = 0; i < 6; ++i) key |= static_cast<uint64_t>(hw_addr[i]) << (8 * i);
    return key | (static_cast<uint64_t>(ver) << 48);
}

void THWMap::Rebuild() {
    std::vector<TEntry> entries;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        // One AF_PACKET entry per adapter carries its hardware address; its IP
        // addresses are the entries of the other families with its name.
        for (const ifaddrs* link = list; link != nullptr; link = link->ifa_next) {
            if (link->ifa_addr == nullptr || link->ifa_addr->sa_family != AF_PACKET) continue;
            sockaddr_ll ll;
            std::memcpy(&ll, link->ifa_addr, sizeof ll);
            // Only 6-byte link addresses fit THWAddr; links with other lengths are skipped.
            if (ll.sll_halen != 6) continue;
            const THWAddr hw_addr(std::span<const uint8_t, 6>(ll.sll_addr, 6));
            const std::string_view name(link->ifa_name);
            // Rescans the whole list for each link; the AF_PACKET entries of that name match
            // neither family test below.
            for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
                if (ifa->ifa_addr == nullptr || AdapterName(ifa->ifa_name) != name) continue;
                if (ifa->ifa_addr->sa_family == AF_INET) {
                    sockaddr_in sin;
                    std::memcpy(&sin, ifa->ifa_addr, sizeof sin);
                    entries.emplace_back(hw_addr, TIPAddr(sin.sin_addr.s_addr));
                } else if (ifa->ifa_addr->sa_family == AF_INET6) {
                    sockaddr_in6 sin6;
                    std::memcpy(&sin6, ifa->ifa_addr, sizeof sin6);
                    TIn6_addr v6;
                    std::memcpy(v6.bytes.data(), &sin6.sin6_addr, 16);
                    entries.emplace_back(hw_addr, TIPAddr(v6));
                }
            }
        }
        // Freed only when getifaddrs succeeded; on failure `entries` stays empty and the call
        // below still clears the map.
        freeifaddrs(list);
    }
    Rebuild(entries);
}

void THWMap::Rebuild(std::span<const TEntry> entries) {
    TLockableGuard guard(*this);
    Clear();
    for (const auto& [hw_addr, addr] : entries) {
        if (hw_addr == THWAddr::kZero) continue;  // loopback and links without an address
        const uint64_t key = Key(hw_addr, addr.Ver());
        // A later entry with the same key is ignored.
        if (!ContainsKey(key)) Add(key, addr);
    }
}

std::optional<TIPAddr> THWMap::Lookup(const THWAddr& hw_addr, TAddrType ver) const {
    TIPAddr addr;
    if (!TryGetValue(Key(hw_addr, ver), addr)) return std::nullopt;
    return addr;
}

}  // namespace qb
