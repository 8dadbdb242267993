#include "core/engine/Bridges.h"

#include "common/Error.h"
#include "core/engine/ThreadInfo.h"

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

std::optional<uint32_t> TCoreBridgeList::Partner(uint32_t adapter_id) {
    for (const auto& bridge : *this) {
        if (bridge->SrcAdapterID() == adapter_id) return bridge->DstAdapterID();
        if (bridge->DstAdapterID() == adapter_id) return bridge->SrcAdapterID();
    }
    return std::nullopt;
}

void TCoreBridgeList::ItemChanged(TCoreBridgeItem* item, TItemChangeKind kind) {
    // Stored bridges load as they are; only new values are checked.
    const bool fresh =
        kind == TItemChangeKind::icEdited || (kind == TItemChangeKind::icAdded && item->ID() == 0);
    if (fresh && item->SrcAdapterID() == item->DstAdapterID()) {
        throw ESoftException("A bridge joins two different adapters");
    }
    // The threads look at the list once they get its lock, which the change
    // holds until it is complete.
    if (threads_ != nullptr) threads_->BroadcastBridgesChanged();
}

}  // namespace qb
