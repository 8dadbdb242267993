#pragma once

// The core's address groups, stored in ADDR_GROUP with their entries in
// ADDR_GROUP_ENTRY (in list order). Matching frames against groups is not
// done yet: the list is kept, checked and served.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Groups.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreGroupItem : public TCommonGroupItem {};

class TCoreGroupList : public TCoreManagedObjectList<TCoreGroupItem> {
public:
    explicit TCoreGroupList(TSQLiteDBEx& db) : TCoreManagedObjectList(db) {}

    // Replaces the list with the tables' content. Stored groups are taken as
    // they are (references are checked when a group is added or edited).
    // Caller holds the list lock.
    void Load() REQUIRES(this);

    // How many groups deep one group may hold others: matching never looks
    // further, so a deeper nesting is refused rather than partly ignored.
    static constexpr int kMaxNesting = 16;

    // Refuses (ESoftException) a group, about to be stored under id (0 for a
    // new group), whose entries name a group that does not exist or through
    // which the group would contain itself, directly or through others, and
    // a group that would make it or a group holding it nest more than
    // kMaxNesting groups deep. Every group but id is taken from the list.
    // Caller holds the list lock.
    void CheckReferences(const TCommonGroupItem& group, uint32_t id) const REQUIRES(this);

    // Groups as they were before a change, to give them back.
    using TFormerGroups = std::vector<std::pair<TCoreGroupItem*, std::unique_ptr<TCoreGroupItem>>>;

    // Removes from every group each entry that names group_id and updates the
    // groups that lost entries (joining the caller's transaction when one is
    // open). Returns the changed groups' former values, for RestoreGroups when
    // the caller's transaction fails later. On its own failure the groups get
    // their entries back and the error propagates. Caller holds the list lock.
    TFormerGroups RemoveReferencesTo(uint32_t group_id) REQUIRES(this);
    void RestoreGroups(TFormerGroups& former) noexcept REQUIRES(this);

protected:
    std::string GetTableName() const override { return "ADDR_GROUP"; }
    std::vector<std::string> GetFieldNames() const override { return {"CLEANUP_ENABLED"}; }
    void BindParams(const TCoreGroupItem& item) override;
    std::unique_ptr<TCoreGroupItem> CreateItemFromRow() override;
    void ItemChanged(TCoreGroupItem* item, TItemChangeKind kind) override REQUIRES(this);
    void AfterInsert(const ItemList& saved) override REQUIRES(this);
    void AfterUpdate(const ItemList& saved) override REQUIRES(this);
    void AfterLoad() override REQUIRES(this);

private:
    void CheckNesting(const TCommonGroupItem& group, uint32_t id) const REQUIRES(this);
    // Replaces the entry rows of the groups (database lock held).
    void WriteEntries(const ItemList& saved);

    bool loading_ GUARDED_BY(this) = false;
};

}  // namespace qb
