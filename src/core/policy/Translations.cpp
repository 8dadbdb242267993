/*
 * Rewrites the destination of received frames for mapped rules to the adapter's address and the
 * mapping's target port, and rewrites the source of the machine's replies back to what the client
 * first asked for. MapIncoming stores each client's translation in a cache keyed by a hash of the
 * client's address and port. MapReply reads that translation under the cache lock alone. Entries
 * age by the tick source, and PurgeTranslations drops the expired ones.
 */
#include "core/policy/Translations.h"

#include <array>
#include <cstring>
#include <optional>

#include "common/Hash.h"
#include "core/policy/Mappings.h"
#include "core/policy/Rule.h"

namespace qb {

namespace {

// A ptAny port matches every number; otherwise an inverted port matches the numbers outside its
// set.
bool MappingPortMatches(const TRulePort& port, uint16_t number) {
    if (port.PortType() == TRulePortType::ptAny) return true;
    return port.Ports().Contains(number) != port.Inverted();
}

}  // namespace

uint32_t TranslationKey(const TIPAddr& addr, uint16_t port) {
    // The buffer starts zeroed, so the two bytes after the port are zero; the port is copied in
    // native byte order.
    std::array<uint8_t, sizeof(TIPAddr) + 4> bytes{};
    std::memcpy(bytes.data(), &addr, sizeof(TIPAddr));
    std::memcpy(bytes.data() + sizeof(TIPAddr), &port, sizeof port);
    return HashBytes(bytes.data(), bytes.size());
}

TCoreFrameMapper::TCoreFrameMapper(TCoreRuleList& rules, TCoreMappingList& mappings, THWMap& hw_map,
                                   const TTickSource& ticks)
    : rules_(rules), mappings_(mappings), hw_map_(hw_map), cache_(ticks) {}

void TCoreFrameMapper::MapIncoming(const TFrameOrigin& origin, TRuleRef rule,
                                   TDriverFrame& frame) noexcept {
    // Only frames received from the network, with a real rule index and while any mapping exists,
    // are looked at.
    if (frame.device_flags != kFrameReceived || rule.index < 0 || !mappings_.HasMappings()) return;
    try {
        TFrameInfo info = DecodeFrame(frame.Bytes(), frame.device_flags);
        if (!info.HasPorts()) return;

        // Each list is locked in its own short scope and released before the next one is taken;
        // only copied values (mapping id, target port, local address) pass between the scopes.
        uint32_t mapping_id = 0;
        {
            TLockableGuard guard(rules_);
            if (rule.index >= rules_.Count()) return;
            const TCoreRuleItem& item = *rules_.Items(rule.index);
            // Deleted or moved while the frame waited: no rule.
            if (item.ID() != rule.id) return;
            if (!item.Mapped() || !MappingPortMatches(item.MappingPort(), info.dst_port_num)) {
                return;
            }
            mapping_id = item.MappingID();
        }

        uint16_t target_port = 0;
        {
            TLockableGuard guard(mappings_);
            const TCoreMappingItem* mapping = mappings_.FindByID(mapping_id);
            if (mapping == nullptr) return;  // deleted meanwhile: the rule is unmapped next
            target_port = mapping->TargetPort();
        }
        // A target port of 0 leaves the frame unmapped.
        if (target_port == 0) return;

        std::optional<TIPAddr> local;
        {
            TLockableGuard guard(hw_map_);
            local = hw_map_.Lookup(origin.hw_addr, info.dst_ip_addr.Ver());
        }
        if (!local) return;

        {
            TLockableGuard guard(cache_);
            const uint32_t key = TranslationKey(info.src_ip_addr, info.src_port_num);
            // An entry already under this key is reused and overwritten, so another client with
            // the same key replaces the earlier translation.
            TCoreMappingCacheItem* item = cache_.Item(key);
            if (item == nullptr) {
                auto created = std::make_unique<TCoreMappingCacheItem>(cache_.TickSource());
                item = created.get();
                cache_.Add(key, std::move(created));
            }
            item->client_addr = info.src_ip_addr;
            item->client_port = info.src_port_num;
            item->orig_addr = info.dst_ip_addr;
            item->orig_port = info.dst_port_num;
            item->local_addr = *local;
            item->local_port = target_port;
            item->Touch();
        }

        // The frame is rewritten after the cache scope, with no lock held.
        info.dst_ip_addr = *local;
        info.dst_port_num = target_port;
        EncodeFrame(frame.Bytes(), info);
        frame.modified = true;
    } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Out of memory at most: the frame goes on unmapped.
    }
}

void TCoreFrameMapper::MapReply(TFrameInfo& info, TDriverFrame& frame) {
    if (info.direction != kFrameSent || !info.HasPorts() || !mappings_.HasMappings()) return;
    {
        TLockableGuard guard(cache_);
        const TCoreMappingCacheItem* item =
            cache_.Item(TranslationKey(info.dst_ip_addr, info.dst_port_num));
        // Expired entries are refused here even before the purge removes them.
        if (item == nullptr || item->IsExpired()) return;
        // The key is only a hash, so both endpoints are compared in full; a reply to another
        // client with the same key, or from another source, is left as it is.
        if (item->client_addr != info.dst_ip_addr || item->client_port != info.dst_port_num ||
            item->local_addr != info.src_ip_addr || item->local_port != info.src_port_num) {
            return;
        }
        info.src_ip_addr = item->orig_addr;
        info.src_port_num = item->orig_port;
    }
    EncodeFrame(frame.Bytes(), info);
    frame.modified = true;
}

void TCoreFrameMapper::PurgeTranslations() { cache_.PurgeExpired(); }

int TCoreFrameMapper::TranslationCount() {
    TLockableGuard guard(cache_);
    return cache_.Count();
}

}  // namespace qb
