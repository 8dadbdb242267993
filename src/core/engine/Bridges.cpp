#include "core/engine/Bridges.h"

#include "common/Error.h"

namespace qb {

void TCoreBridgeList::BindParams(const TCoreBridgeItem& item) {
    TCoreManagedObjectList::BindParams(item);
    DB().BindInt64("SRC_ADAPTER_ID", item.SrcAdapterID());
    DB().BindInt64("DST_ADAPTER_ID", item.DstAdapterID());
}

std::unique_ptr<TCoreBridgeItem> TCoreBridgeList::CreateItemFromRow() {
    std::unique_ptr<TCoreBridgeItem> item = TCoreManagedObjectList::CreateItemFromRow();
    item->SetSrcAdapterID(static_cast<uint32_t>(DB().GetFieldAsInt64("SRC_ADAPTER_ID")));
    item->SetDstAdapterID(static_cast<uint32_t>(DB().GetFieldAsInt64("DST_ADAPTER_ID")));
    return item;
}

void TCoreBridgeList::ItemChanged(TCoreBridgeItem* item, TItemChangeKind kind) {
    if (kind != TItemChangeKind::icAdded && kind != TItemChangeKind::icEdited) return;
    // Stored bridges load as they are; only new values are checked.
    if (kind == TItemChangeKind::icAdded && item->ID() != 0) return;
    if (item->SrcAdapterID() == item->DstAdapterID()) {
        throw ESoftException("A bridge joins two different adapters");
    }
}

}  // namespace qb
