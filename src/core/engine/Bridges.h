#pragma once

// The core's bridges, stored in BRIDGE. Forwarding across bridges is not done
// yet: the list is kept, checked and served.

#include <memory>
#include <string>
#include <vector>

#include "common/Bridges.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreBridgeItem : public TCommonBridgeItem {};

class TCoreBridgeList : public TCoreManagedObjectList<TCoreBridgeItem> {
public:
    explicit TCoreBridgeList(TSQLiteDBEx& db) : TCoreManagedObjectList(db) {}

protected:
    std::string GetTableName() const override { return "BRIDGE"; }
    std::vector<std::string> GetFieldNames() const override {
        return {"SRC_ADAPTER_ID", "DST_ADAPTER_ID"};
    }
    void BindParams(const TCoreBridgeItem& item) override;
    std::unique_ptr<TCoreBridgeItem> CreateItemFromRow() override;
    // A bridge added or edited must join two different adapters.
    void ItemChanged(TCoreBridgeItem* item, TItemChangeKind kind) override REQUIRES(this);
};

}  // namespace qb
