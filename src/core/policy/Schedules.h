#pragma once

// The core's schedules, stored in SCHEDULE (one CHAR(24) column per day).
// Switching rules by their schedules is not done yet: the list is kept,
// checked and served.

#include <memory>
#include <string>
#include <vector>

#include "common/Schedules.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreScheduleItem : public TCommonScheduleItem {};

class TCoreScheduleList : public TCoreManagedObjectList<TCoreScheduleItem> {
public:
    explicit TCoreScheduleList(TSQLiteDBEx& db) : TCoreManagedObjectList(db) {}

protected:
    std::string GetTableName() const override { return "SCHEDULE"; }
    std::vector<std::string> GetFieldNames() const override;
    void BindParams(const TCoreScheduleItem& item) override;
    std::unique_ptr<TCoreScheduleItem> CreateItemFromRow() override;
};

}  // namespace qb
