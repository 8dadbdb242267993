#pragma once

// The map from this machine's own hardware addresses to their IP addresses:
// which address an adapter answers on, per IP version. Rebuilt at start-up and
// whenever the local addresses change.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/base/FastMap.h"
#include "lib/IPUtil.h"

namespace qb {

class THWMap : public TLockableAssocList<uint64_t, TIPAddr> {
public:
    // (hardware address, version) -> address, as the system lists them.
    using TEntry = std::pair<THWAddr, TIPAddr>;

    // The 6 bytes of the hardware address little-endian in bits 0..47 (byte 0
    // lowest), the address version (TAddrType) in bits 48..55.
    static uint64_t Key(const THWAddr& hw_addr, TAddrType ver);

    // Clears the map and fills it from the machine's adapters: for every adapter
    // with a hardware address and every unicast IPv4 or IPv6 address on it, the
    // first address of each version. A failing system query leaves it empty.
    // Takes the map's lock.
    void Rebuild();
    // The same from a given list, in its order: entries with an all-zero
    // hardware address are skipped, and the first entry of a (hardware address,
    // version) pair wins. Takes the map's lock.
    void Rebuild(std::span<const TEntry> entries);

    // The adapter's address of that version, if it has one. The caller holds
    // the map's lock.
    std::optional<TIPAddr> Lookup(const THWAddr& hw_addr, TAddrType ver) const REQUIRES(this);
};

}  // namespace qb
