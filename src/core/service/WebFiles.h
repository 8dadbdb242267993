#pragma once

// The core's web files, stored in WEBFILE: files the user pages serve by
// their name from this list (never from the file system).

#include <memory>
#include <string>
#include <vector>

#include "common/WebFiles.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreWebFileItem : public TCommonWebFileItem {};

class TCoreWebFileList : public TCoreManagedObjectList<TCoreWebFileItem> {
public:
    explicit TCoreWebFileList(TSQLiteDBEx& db) : TCoreManagedObjectList(db) {}

protected:
    std::string GetTableName() const override { return "WEBFILE"; }
    std::vector<std::string> GetFieldNames() const override { return {"BYTES"}; }
    void BindParams(const TCoreWebFileItem& item) override;
    std::unique_ptr<TCoreWebFileItem> CreateItemFromRow() override;
    // The column takes no empty file: one added or edited without content is
    // refused with a message of its own.
    void ItemChanged(TCoreWebFileItem* item, TItemChangeKind kind) override REQUIRES(this);
};

}  // namespace qb
