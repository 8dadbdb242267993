#pragma once

// Destination translation of mapped connections. A frame received for a
// mapped rule (its destination port in the rule's MappingPort) gets this
// adapter's own address and the mapping's target port as destination, and the
// client's (address, port) remembers the destination it asked for; the
// machine's replies to that client from the target get the original
// destination back as their source before the rules see them. A translation
// lives 30 timer ticks after the client's last mapped frame.

#include <cstdint>
#include <memory>

#include "common/ThreadAnnotations.h"
#include "core/base/Types.h"
#include "core/engine/Frame.h"
#include "core/engine/HWMap.h"
#include "core/engine/Sender.h"

namespace qb {

class TCoreMappingList;
class TCoreRuleList;

// One client's translation: what it asked for and where its frames went.
class TCoreMappingCacheItem : public TCoreGenericCacheItem {
public:
    static constexpr uint32_t kTimeToLive = 30;

    using TCoreGenericCacheItem::TCoreGenericCacheItem;
    uint32_t TimeToLive() const override { return kTimeToLive; }

    // The client; kept to tell two clients with the same key apart.
    TIPAddr client_addr;
    uint16_t client_port = 0;
    // The destination the client asked for.
    TIPAddr orig_addr;
    uint16_t orig_port = 0;
    // Where its frames were sent instead: replies come from here.
    TIPAddr local_addr;
    uint16_t local_port = 0;
};

class TCoreMappingCache : public TCoreGenericAssocCache<TCoreMappingCacheItem> {
public:
    using TCoreGenericAssocCache::TCoreGenericAssocCache;
};

// The cache key of a client: HashBytes over its 20-byte address, its port
// (host order, native layout) and two zero bytes.
uint32_t TranslationKey(const TIPAddr& addr, uint16_t port);

class TCoreFrameMapper final : public TFrameMapper {
public:
    // Everything must outlive the mapper; `ticks` stamps the translations.
    TCoreFrameMapper(TCoreRuleList& rules, TCoreMappingList& mappings, THWMap& hw_map,
                     const TTickSource& ticks);
    TCoreFrameMapper(const TCoreFrameMapper&) = delete;
    TCoreFrameMapper& operator=(const TCoreFrameMapper&) = delete;

    // A frame received from the network that passed for rule `rule`: when the
    // rule (still the same at its index) is mapped and the frame has ports,
    // its destination port lies in the rule's MappingPort, the mapping exists
    // with a target port and the adapter has an address of the frame's IP
    // version, the frame's destination becomes that address and port (fresh
    // checksums, marked modified) and the client's translation is set and
    // touched. Anything else leaves the frame as it is and no translation
    // behind. Takes the rule list lock (re-entrant: the dequeue round holds
    // it), then the mapping list, the cache and the hardware map, one after
    // the other.
    void MapIncoming(const TFrameOrigin& origin, TRuleRef rule,
                     TDriverFrame& frame) noexcept override;

    // A frame the machine sends (decoded as `info`): when it goes to a client
    // with a live translation and comes from where that client's frames were
    // sent, its source becomes the destination the client asked for, in the
    // frame and in `info`. Replies do not touch the translation. Takes only
    // the cache lock.
    void MapReply(TFrameInfo& info, TDriverFrame& frame);

    // Timer job (30 s): drops the translations that expired.
    void PurgeTranslations();

    // Translations held, expired ones included until the purge.
    int TranslationCount();

private:
    TCoreRuleList& rules_;
    TCoreMappingList& mappings_;
    THWMap& hw_map_;
    TCoreMappingCache cache_;
};

}  // namespace qb
