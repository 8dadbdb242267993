#pragma once

// The core's mappings, stored in MAPPING. Mapping frames and the redirect
// servers are not done yet: the list is kept, checked and served.

#include <memory>
#include <string>
#include <vector>

#include "common/Mappings.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreMappingItem : public TCommonMappingItem {};

class TCoreMappingList : public TCoreManagedObjectList<TCoreMappingItem> {
public:
    explicit TCoreMappingList(TSQLiteDBEx& db) : TCoreManagedObjectList(db) {}

protected:
    std::string GetTableName() const override { return "MAPPING"; }
    std::vector<std::string> GetFieldNames() const override {
        return {"MAPPING_TYPE", "LOCAL_PORT", "REDIRECT_URL"};
    }
    void BindParams(const TCoreMappingItem& item) override;
    std::unique_ptr<TCoreMappingItem> CreateItemFromRow() override;
};

}  // namespace qb
