/*
 * Builds the property table for a bridge: the inherited properties first, then the source and
 * destination adapter IDs, each read and written through its accessors.
 */
#include "common/Bridges.h"

namespace qb {

const TPropertyTable& TCommonBridgeItem::ClassProperties() {
    using B = TCommonBridgeItem;
    static const TPropertyTable table =
        DefineProperties<B>("TCommonBridgeItem", TManagedItem::ClassProperties())
            .Cardinal("SrcAdapterID", &B::SrcAdapterID, &B::SetSrcAdapterID)
            .Cardinal("DstAdapterID", &B::DstAdapterID, &B::SetDstAdapterID);
    return table;
}

}  // namespace qb
