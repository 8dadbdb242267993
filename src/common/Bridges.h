#pragma once

// Bridges: two adapters of the machine joined into one Ethernet segment. The
// two sides are symmetric; frames cross both ways.

#include <cstdint>

#include "common/Types.h"

namespace qb {

// Published, in this order: ID, Name, SrcAdapterID, DstAdapterID (adapter IDs).
class TCommonBridgeItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    uint32_t SrcAdapterID() const { return src_adapter_id_; }
    void SetSrcAdapterID(uint32_t value) { src_adapter_id_ = value; }
    uint32_t DstAdapterID() const { return dst_adapter_id_; }
    void SetDstAdapterID(uint32_t value) { dst_adapter_id_ = value; }

private:
    uint32_t src_adapter_id_ = 0;
    uint32_t dst_adapter_id_ = 0;
};

}  // namespace qb
