#pragma once

// TCoreManagedObjectList: the database-backed list every configuration list of
// the core derives from (rules, groups, quotas, schedules, notifications,
// adapters, bridges, mappings, web files). The list owns its items, keeps
// them in memory in the order of its table's order column, and writes every
// change to its table through the core's database object.
//
// Locking: the list has its own re-entrant lock (TLockable). The list lock is
// always taken before the database lock, never the other way round. The plain
// operations (LoadAll, AddItem, InsertItems, UpdateItems, DeleteByID,
// DeleteAll, Move) take only the database lock and expect the caller to hold
// the list lock (REQUIRES(this), checked by clang's analysis); AddItemLocked,
// DeleteByIDLocked, DeleteAllLocked and EditFromXML take the list lock
// themselves. The lock is re-entrant, but the analysis cannot count: inside a
// function that holds the list, call the plain operations.
//
// SQL: table and column names come from the list's own hooks (code), are
// checked to be plain identifiers, and every value is a bound parameter.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/Error.h"
#include "common/Remoting.h"
#include "common/Streaming.h"
#include "common/Types.h"
#include "core/base/FastMap.h"
#include "core/store/SQLiteDB.h"

namespace qb {

// What happened to an item; the ordinals are fixed.
enum class TItemChangeKind : uint8_t {
    icAdded = 0,
    icRemoved = 1,
    icExtracted = 2,
    icEdited = 3,  // from a remote command or a bulk change
    icMoved = 4,   // moved to another position in the list
};

namespace managed_list {

// Raises EListError unless name is a plain SQL identifier ([A-Za-z_][A-Za-z0-9_]*).
void CheckIdentifier(const std::string& name);
// The order clause may list several columns: identifiers separated by ",",
// each optionally followed by ASC or DESC.
void CheckOrderClause(const std::string& order);

// Statement texts, one clause per line.
//   INSERT INTO / table / ( / [ID,] NAME, fields... / ) VALUES ( / [:ID,] :NAME, :fields... / )
//   UPDATE / table / SET / NAME = :NAME, field = :field... / WHERE ID = :ID
std::string InsertSQL(const std::string& table, const std::vector<std::string>& fields,
                      bool with_id);
std::string UpdateSQL(const std::string& table, const std::vector<std::string>& fields);
std::string SelectSQL(const std::string& table, const std::string& order);
std::string DeleteByIDSQL(const std::string& table);
std::string DeleteAllSQL(const std::string& table);

// A row ID as an item ID; outside 1..2^32-1 raises ESQLiteException.
uint32_t RowIDToItemID(int64_t row_id);

// Copies every published property of source onto target: scalars and nested
// objects as Assign does, and also lists and string lists (Assign skips those).
// source must be of target's class or derived from it.
void CopyPublishedProperties(const TRemotable& source, TRemotable& target);

// Frees the connection's one prepared statement when the scope ends. Declare
// it after the database lock guard.
class TQueryGuard {
public:
    explicit TQueryGuard(TSQLiteDB& db) : db_(db) {}
    ~TQueryGuard();
    TQueryGuard(const TQueryGuard&) = delete;
    TQueryGuard& operator=(const TQueryGuard&) = delete;

private:
    TSQLiteDB& db_;
};

// A transaction of its own, or none when the caller already runs one (then the
// caller's transaction commits or rolls back the work).
class TJoinedTransaction {
public:
    explicit TJoinedTransaction(TSQLiteDB& db) {
        if (!db.InTransaction()) own_.emplace(db);
    }
    void Commit() {
        if (own_) own_->Commit();
    }

private:
    std::optional<TSQLiteTransaction> own_;
};

}  // namespace managed_list

template <class T>
class TCoreManagedObjectList : public TManagedList<T>, public TLockable {
    static_assert(std::is_base_of_v<TManagedItem, T>, "items of a managed list are TManagedItems");
    using Base = TManagedList<T>;

public:
    using ItemList = std::vector<T*>;

    // db must outlive the list.
    explicit TCoreManagedObjectList(TSQLiteDBEx& db) : db_(db) {}

    // Replaces the list's content with the table's rows in the order of
    // GetOrderField, then calls AfterLoad. The rows are read completely before
    // the list is cleared, so a failed read leaves the list as it was.
    // Caller holds the list lock.
    void LoadAll() REQUIRES(this) {
        const std::string sql = SelectSQL();
        std::vector<std::unique_ptr<T>> loaded;
        {
            TSQLiteLockGuard db_lock(db_);
            managed_list::TQueryGuard query(db_);
            db_.OpenQuery(sql);
            while (db_.Next()) loaded.push_back(CreateItemFromRow());
        }
        this->Clear();
        for (std::unique_ptr<T>& item : loaded) this->Add(std::move(item));
        AfterLoad();
    }

    // Appends the item and inserts its row; the database assigns its ID (an ID
    // the item carried is discarded). If the insert fails, the item is removed
    // from the list again (and freed) and the error propagates. Caller holds
    // the list lock. Returns the item, now owned by the list.
    T* AddItem(std::unique_ptr<T> item) REQUIRES(this) {
        item->SetID(0);
        T* added = this->Add(std::move(item));
        try {
            InsertItems({added}, false);
        } catch (...) {
            this->Remove(added);
            throw;
        }
        return added;
    }

    T* AddItemLocked(std::unique_ptr<T> item) {
        TLockableGuard guard(*this);
        return AddItem(std::move(item));
    }

    // Inserts one row per item in one transaction (joining the caller's when
    // one is open), then AfterInsert. With with_id the items keep their IDs
    // (bound as :ID); without, each item takes the row ID the database gave
    // it and the ID index is brought up to date. On error the transaction is
    // rolled back, IDs handed out by this call are taken back, and the error
    // propagates.
    void InsertItems(const ItemList& saved, bool with_id) REQUIRES(this) {
        const std::string sql = InsertSQL(with_id);
        std::vector<uint32_t> old_ids;
        old_ids.reserve(saved.size());
        for (const T* item : saved) old_ids.push_back(item->ID());

        TSQLiteLockGuard db_lock(db_);
        try {
            managed_list::TJoinedTransaction transaction(db_);
            {
                managed_list::TQueryGuard query(db_);
                db_.OpenQuery(sql);
                for (T* item : saved) {
                    if (with_id) db_.BindInt64("ID", item->ID());
                    BindParams(*item);
                    db_.Exec();
                    if (!with_id) {
                        item->SetID(managed_list::RowIDToItemID(db_.LastInsertRowId()));
                    }
                }
            }
            if (!with_id) this->ReindexAll();
            AfterInsert(saved);
            transaction.Commit();
        } catch (...) {
            if (!with_id) {
                for (size_t i = 0; i < saved.size(); ++i) saved[i]->SetID(old_ids[i]);
                this->ReindexAll();
            }
            throw;
        }
    }

    // Updates the rows of the items in one transaction (joining the caller's
    // when one is open), then AfterUpdate. On error the transaction is rolled
    // back and the error propagates; the items themselves are not touched.
    void UpdateItems(const ItemList& saved) REQUIRES(this) {
        const std::string sql = UpdateSQL();
        TSQLiteLockGuard db_lock(db_);
        managed_list::TJoinedTransaction transaction(db_);
        {
            managed_list::TQueryGuard query(db_);
            db_.OpenQuery(sql);
            for (T* item : saved) {
                BindParams(*item);
                db_.BindInt64("ID", item->ID());
                db_.Exec();
            }
        }
        AfterUpdate(saved);
        transaction.Commit();
    }

    // Applies an edit request, the reader standing on the request's "item"
    // element: finds the item by the "id" in it (none -> ESoftException
    // "Object for this action was not found"), reads the request into a copy of
    // the item, and only when that succeeded gives the live item the copy's
    // values, marks it edited and updates its row. If the update fails the
    // live item gets its former values back (and is marked edited again so
    // that derived state follows) before the error propagates. All of it runs
    // under the list lock, so no other thread sees the values in between.
    // Returns the live item.
    T* EditFromXML(TXMLReader& reader) {
        TLockableGuard guard(*this);
        const uint32_t id = reader.ReadCardinal("id");
        T* live = this->ItemByID(id);

        std::unique_ptr<T> edited = CopyItem(*live);
        edited->LoadFromXML(reader);
        edited->SetID(id);
        const std::unique_ptr<T> former = CopyItem(*live);

        AssignItem(*live, *edited);
        try {
            ItemChanged(live, TItemChangeKind::icEdited);
            UpdateItems({live});
        } catch (...) {
            RestoreAfterFailedEdit(*live, *former);
            throw;
        }
        return live;
    }

    // Deletes the row with this ID, then the item (freeing it), then
    // AfterDelete. An ID that no item has raises ESoftException "Object for
    // this action was not found" (after the DELETE, which then found no row).
    // Caller holds the list lock.
    void DeleteByID(uint32_t id) REQUIRES(this) {
        const std::string sql = managed_list::DeleteByIDSQL(GetTableName());
        {
            TSQLiteLockGuard db_lock(db_);
            managed_list::TQueryGuard query(db_);
            db_.OpenQuery(sql);
            db_.BindInt64("ID", id);
            db_.Exec();
        }
        this->Delete(this->IndexByID(id));
        AfterDelete();
    }

    void DeleteByIDLocked(uint32_t id) {
        TLockableGuard guard(*this);
        DeleteByID(id);
    }

    // Deletes every row of the table and every item, then AfterDelete. Caller
    // holds the list lock.
    void DeleteAll() REQUIRES(this) {
        const std::string sql = managed_list::DeleteAllSQL(GetTableName());
        {
            TSQLiteLockGuard db_lock(db_);
            db_.ExecSQL(sql);
        }
        this->Clear();
        AfterDelete();
    }

    void DeleteAllLocked() {
        TLockableGuard guard(*this);
        DeleteAll();
    }

    // Moves one item within the list and marks the item now at to as moved.
    // Positions are not written here: a list whose order is stored persists it
    // itself. Caller holds the list lock.
    void Move(int from, int to) REQUIRES(this) {
        Base::Move(from, to);
        ItemChanged(this->Items(to), TItemChangeKind::icMoved);
    }

    // The statement texts this list runs.
    std::string InsertSQL(bool with_id) const {
        return managed_list::InsertSQL(GetTableName(), GetFieldNames(), with_id);
    }
    std::string UpdateSQL() const {
        return managed_list::UpdateSQL(GetTableName(), GetFieldNames());
    }
    std::string SelectSQL() const {
        return managed_list::SelectSQL(GetTableName(), GetOrderField());
    }

protected:
    TSQLiteDBEx& DB() const { return db_; }

    // A new item from the current row of the open query (database lock held);
    // the base reads ID and NAME.
    virtual std::unique_ptr<T> CreateItemFromRow() {
        std::unique_ptr<T> item = this->CreateItem();
        item->SetID(managed_list::RowIDToItemID(db_.GetFieldAsInt64("ID")));
        item->SetName(db_.GetFieldAsString("NAME"));
        return item;
    }

    // The column (or columns) the rows are loaded in order of.
    virtual std::string GetOrderField() const { return "ID"; }
    virtual std::string GetTableName() const = 0;
    // The item's columns besides ID and NAME; a derived list appends its own
    // to its base's.
    virtual std::vector<std::string> GetFieldNames() const { return {}; }
    // Binds the named parameters of the prepared insert or update statement
    // (database lock held); the base binds :NAME. :ID is bound by the list.
    virtual void BindParams(const T& item) { db_.BindText("NAME", item.Name()); }

    // Called on every change of an item. Runs with the list lock held by the
    // caller; for icAdded the item is already in the list and indexed, for
    // icRemoved and icExtracted it still is.
    virtual void ItemChanged(T* /*item*/, TItemChangeKind /*kind*/) REQUIRES(this) {}

    // Called inside the insert or update transaction (database lock held, no
    // statement prepared): a list with rows in other tables writes them here.
    virtual void AfterInsert(const ItemList& /*saved*/) REQUIRES(this) { Changed(); }
    virtual void AfterUpdate(const ItemList& /*saved*/) REQUIRES(this) { Changed(); }
    // Called after the database lock was released.
    virtual void AfterLoad() REQUIRES(this) { Changed(); }
    virtual void AfterDelete() REQUIRES(this) { Changed(); }
    // After every insert, update, load and delete: derived lists rebuild their
    // caches or tell the packet engine here.
    virtual void Changed() REQUIRES(this) {}

    // Gives target the published values of source (an edit applies the
    // request's values, a failed edit restores the former ones). The item
    // keeps its identity and whatever unpublished state it carries. Override
    // when an item has values outside its property table that an edit changes.
    virtual void AssignItem(T& target, const T& source) {
        managed_list::CopyPublishedProperties(source, target);
    }

    std::unique_ptr<T> CopyItem(const T& source) {
        std::unique_ptr<T> copy = this->CreateItem();
        AssignItem(*copy, source);
        return copy;
    }

    // Item change notifications of the list become ItemChanged calls. An
    // added item is indexed first (a duplicate ID is refused before anyone
    // hears of it); if ItemChanged refuses it, the index entry is dropped
    // again and the list undoes the addition. The list's own operations call
    // it, so the list lock is held.
    void Notify(T* item, TCollectionNotification action) override REQUIRES(this) {
        switch (action) {
            case TCollectionNotification::cnAdded:
                Base::Notify(item, action);
                try {
                    ItemChanged(item, TItemChangeKind::icAdded);
                } catch (...) {
                    Base::Notify(item, TCollectionNotification::cnRemoved);
                    throw;
                }
                return;
            case TCollectionNotification::cnRemoved:
                ItemChanged(item, TItemChangeKind::icRemoved);
                break;
            case TCollectionNotification::cnExtracted:
                ItemChanged(item, TItemChangeKind::icExtracted);
                break;
            default:
                break;
        }
        Base::Notify(item, action);
    }

private:
    // The edit's error is the one that matters; a failure while putting the
    // former values back must not replace it.
    void RestoreAfterFailedEdit(T& live, const T& former) noexcept REQUIRES(this) {
        try {
            AssignItem(live, former);
            ItemChanged(&live, TItemChangeKind::icEdited);
            Changed();
        } catch (...) {  // NOLINT(bugprone-empty-catch)
        }
    }

    TSQLiteDBEx& db_;
};

}  // namespace qb
