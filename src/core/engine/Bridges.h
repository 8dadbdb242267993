#pragma once

// The core's bridges, stored in BRIDGE. Every change tells the capture
// threads, which put their adapters into promiscuous mode while a bridge
// names them and take them out again when none does; the senders look up an
// adapter's partner here for every frame that crosses.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Bridges.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreBridgeItem : public TCommonBridgeItem {};

class TCoreThreadInfoList;

class TCoreBridgeList : public TCoreManagedObjectList<TCoreBridgeItem> {
public:
    explicit TCoreBridgeList(TSQLiteDBEx& db) : TCoreManagedObjectList(db) {}

    // The capture threads told about every change (not owned; null: none).
    // Set before the bridges are loaded and cleared after the threads stop.
    void SetThreadInfo(TCoreThreadInfoList* threads) REQUIRES(this) { threads_ = threads; }

    // The other side of the first bridge, in list order, that names the adapter.
    std::optional<uint32_t> Partner(uint32_t adapter_id) REQUIRES(this);
    // Whether any bridge names the adapter.
    bool Bridged(uint32_t adapter_id) REQUIRES(this) { return Partner(adapter_id).has_value(); }

protected:
    std::string GetTableName() const override { return "BRIDGE"; }
    std::vector<std::string> GetFieldNames() const override {
        return {"SRC_ADAPTER_ID", "DST_ADAPTER_ID"};
    }
    void BindParams(const TCoreBridgeItem& item) override;
    std::unique_ptr<TCoreBridgeItem> CreateItemFromRow() override;
    // A bridge added or edited must join two different adapters. Every
    // change is told to the capture threads.
    void ItemChanged(TCoreBridgeItem* item, TItemChangeKind kind) override REQUIRES(this);

private:
    TCoreThreadInfoList* threads_ GUARDED_BY(this) = nullptr;
};

}  // namespace qb
