#pragma once

// The core's list of the machine's adapters: refreshed from the packet driver
// whenever the capture threads restart, and mirrored into the ADAPTER table so
// that consoles and reports can name the adapters that rules and bridges refer
// to by ID. The list is never loaded from the table.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Adapters.h"
#include "core/platform/PacketDriver.h"
#include "core/store/ManagedList.h"
#include "core/store/SQLiteDB.h"

namespace qb {

class TCoreAdapterItem : public TCommonAdapterItem {
public:
    // The driver's name of the adapter (the interface name); ID is its hash.
    const std::string& InternalName() const { return internal_name_; }
    void SetInternalName(std::string value) { internal_name_ = std::move(value); }

private:
    std::string internal_name_;
};

// The adapter key: HashBytes over the bytes of the internal name (no
// terminator). Stored in the database, so it never changes between runs.
uint32_t AdapterID(const std::string& internal_name);

// An item as the driver describes the adapter: ID from the internal name,
// Name the friendly name (the internal name when the driver gives none), MTU
// capped at 65,535.
std::unique_ptr<TCoreAdapterItem> AdapterItemFrom(const TDriverAdapter& adapter);

class TCoreAdapterList : public TCoreManagedObjectList<TCoreAdapterItem> {
public:
    static constexpr const char* kDeleteSQL = "DELETE FROM ADAPTER";
    static constexpr const char* kInsertSQL =
        "INSERT OR IGNORE INTO ADAPTER (ID, NAME, DESC) VALUES (:ID, :NAME, :DESC)";

    explicit TCoreAdapterList(TSQLiteDBEx& db) : TCoreManagedObjectList(db) {}

    // Empties the list and fills it with the driver's adapters in the driver's
    // order, then replaces the ADAPTER rows with them in one transaction (NAME =
    // internal name, DESC = friendly name). A driver that lists no adapters
    // leaves the list empty and the rows as they were. Raises EHardException
    // "Error enumerating adapters" when the driver cannot list them, and the
    // database's error when the rows cannot be written (the old rows stay).
    // Caller holds the list lock.
    void Refresh(TPacketDriver& driver) REQUIRES(this);

protected:
    std::string GetTableName() const override { return "ADAPTER"; }
    std::vector<std::string> GetFieldNames() const override { return {"DESC"}; }
    void BindParams(const TCoreAdapterItem& item) override;
    std::unique_ptr<TCoreAdapterItem> CreateItemFromRow() override;
    void AssignItem(TCoreAdapterItem& target, const TCoreAdapterItem& source) override;
};

}  // namespace qb
