/*
 * Builds the core's adapter items from the packet driver's listing and mirrors them into the
 * ADAPTER table. Refresh keys each named adapter by the hash of its internal name through
 * AdapterItemFrom, then rewrites every row inside one locked transaction. BindParams,
 * CreateItemFromRow and AssignItem are the managed-list hooks for writing, reading and copying
 * items; they carry the internal name as NAME and the display name as DESC.
 */
#include "core/engine/Adapters.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/Error.h"
#include "common/Hash.h"

namespace qb {

// Equal names always give equal IDs. An empty name hashes too, but Refresh skips such adapters
// before calling this.
uint32_t AdapterID(const std::string& internal_name) {
    return HashBytes(internal_name.data(), internal_name.size());
}

std::unique_ptr<TCoreAdapterItem> AdapterItemFrom(const TDriverAdapter& adapter) {
    auto item = std::make_unique<TCoreAdapterItem>();
    item->SetInternalName(adapter.name);
    item->SetID(AdapterID(adapter.name));
    // With friendly name "Ethernet 2" and internal name "eth1", Name is "Ethernet 2"; with no
    // friendly name it is "eth1".
    item->SetName(adapter.friendly_name.empty() ? adapter.name : adapter.friendly_name);
    item->SetHandle(adapter.handle);
    item->SetHWAddr(adapter.hw_addr);
    item->SetMedium(adapter.medium);
    // A driver MTU of 9000 is kept as 9000; 70000 is clamped to 65535 rather than wrapping in the
    // 16-bit field.
    item->SetMTU(static_cast<uint16_t>(
        std::min<uint32_t>(adapter.mtu, std::numeric_limits<uint16_t>::max())));
    return item;
}

void TCoreAdapterList::Refresh(TPacketDriver& driver) {
    // Clearing comes before enumeration, so a driver failure leaves the list empty while the table
    // keeps its rows.
    Clear();
    const std::optional<std::vector<TDriverAdapter>> listed = driver.GetAdapters();
    if (!listed) throw EHardException("Error enumerating adapters");
    if (listed->empty()) return;

    for (const TDriverAdapter& adapter : *listed) {
        // An adapter without a name has no key; two names with one hash (or a
        // name listed twice) keep the first, as the table does.
        if (adapter.name.empty() || FindByID(AdapterID(adapter.name)) != nullptr) continue;
        Add(AdapterItemFrom(adapter));
    }

    // The database lock is taken before the transaction opens and is held until the commit.
    TSQLiteDBEx& db = DB();
    TSQLiteLockGuard db_lock(db);
    // One transaction: a reader never sees the table empty, and a failed write
    // leaves the former rows.
    managed_list::TJoinedTransaction transaction(db);
    db.ExecSQL(kDeleteSQL);
    {
        managed_list::TQueryGuard query(db);
        db.OpenQuery(kInsertSQL);
        for (const auto& item : *this) {
            // ID is bound here because BindParams binds only NAME and DESC.
            db.BindInt64("ID", item->ID());
            BindParams(*item);
            db.Exec();
        }
    }
    transaction.Commit();
}

void TCoreAdapterList::BindParams(const TCoreAdapterItem& item) {
    DB().BindText("NAME", item.InternalName());
    DB().BindText("DESC", item.Name());
}

std::unique_ptr<TCoreAdapterItem> TCoreAdapterList::CreateItemFromRow() {
    auto item = std::make_unique<TCoreAdapterItem>();
    item->SetID(managed_list::RowIDToItemID(DB().GetFieldAsInt64("ID")));
    item->SetInternalName(DB().GetFieldAsString("NAME"));
    item->SetName(DB().GetFieldAsString("DESC"));
    return item;
}

void TCoreAdapterList::AssignItem(TCoreAdapterItem& target, const TCoreAdapterItem& source) {
    // The base copies the shared fields; the internal name, which this class adds, is copied after
    // it.
    TCoreManagedObjectList::AssignItem(target, source);
    target.SetInternalName(source.InternalName());
}

}  // namespace qb
