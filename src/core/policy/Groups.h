#pragma once

// The core's address groups, stored in ADDR_GROUP with their entries in
// ADDR_GROUP_ENTRY (in list order), and the test of a frame's address
// against a group for rule matching.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/Groups.h"
#include "core/policy/GroupIndex.h"
#include "core/store/ManagedList.h"

namespace qb {

// What a group's match cache remembers for one address pair: the position
// of the entry that matched (-1: none did) and the tick it was found at.
struct TGroupMatchCacheEntry {
    int32_t entry_index = -1;
    uint32_t last_touched = 0;
};

class TCoreGroupItem : public TCommonGroupItem {
public:
    // Address pair hash -> the latest outcome for it; guarded by the list
    // lock. Used only by groups of more than 5 entries.
    using TMatchCache = std::unordered_map<uint32_t, TGroupMatchCacheEntry>;
    TMatchCache& MatchCache() const { return match_cache_; }

    // The lookup tables of the entries, built again first when entries were
    // added or removed since, or after InvalidateIndex (the list calls it for
    // every group it stores). Guarded by the list lock.
    const TGroupAddrIndex& Index() const;
    void InvalidateIndex() const { index_stale_ = true; }

private:
    mutable TMatchCache match_cache_;
    mutable TGroupAddrIndex index_;  // of an empty list until entries come
    mutable uint64_t index_revision_ = 0;
    mutable bool index_stale_ = false;
};

// Tests a rule address of any type but atGroup against an IP and a hardware
// address, Inverted applied (the rule list's address test).
using TLeafAddrTest =
    std::function<bool(const TRuleAddr& addr, const TIPAddr& ip, const THWAddr& hw)>;

class TCoreDNSCache;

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
    // A group with more entries than this remembers, per address pair, its
    // outcome for the current tick; an outcome goes at the purge once unused
    // for kCacheTimeToLive ticks. At most kMaxCacheEntries pairs per group.
    static constexpr int kCacheMinEntries = 6;
    static constexpr uint32_t kCacheTimeToLive = 30;
    static constexpr size_t kMaxCacheEntries = size_t{1} << 16;

    // Whether an entry of group group_id matches (ip, hw): entries in list
    // order, each with its own Inverted, an entry naming a group tested
    // through that group, never deeper than kMaxNesting groups (a deeper one
    // matches nothing). `leaf` tests every other entry. A group with more
    // than 5 entries answers from its cache what it found in the same tick
    // `now`, provided the remembered entry still matches. A missing group
    // raises "Object for this action was not found". Takes the list lock.
    bool GroupMatch(uint32_t group_id, const TIPAddr& ip, const THWAddr& hw, uint32_t now,
                    const TLeafAddrTest& leaf) EXCLUDES(this);
    // The same test, giving the position of the first entry that matches
    // (-1: none does).
    int32_t FirstMatchingEntry(uint32_t group_id, const TIPAddr& ip, const THWAddr& hw,
                               uint32_t now, const TLeafAddrTest& leaf) EXCLUDES(this);
    // Drops every cache outcome unused for kCacheTimeToLive ticks. Takes the
    // list lock.
    void PurgeMatchCaches(uint32_t now) EXCLUDES(this);
    // Some entry of some group is a domain name. Read without the lock.
    bool HasDomainEntries() const { return has_domain_entries_.load(std::memory_order_relaxed); }
    // Told whether some entry is a domain name after every change (not
    // owned; may be null).
    void SetDNSCache(TCoreDNSCache* dns) { dns_ = dns; }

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
    void Changed() override REQUIRES(this);

private:
    int32_t FirstMatchIn(const TCoreGroupItem& group, const TIPAddr& ip, const THWAddr& hw,
                         const TLeafAddrTest& leaf, int depth) REQUIRES(this);
    bool EntryMatches(const TGroupAddrItem& entry, const TIPAddr& ip, const THWAddr& hw,
                      const TLeafAddrTest& leaf, int depth) REQUIRES(this);

    void CheckNesting(const TCommonGroupItem& group, uint32_t id) const REQUIRES(this);
    // Replaces the entry rows of the groups (database lock held).
    void WriteEntries(const ItemList& saved);

    bool loading_ GUARDED_BY(this) = false;
    uint32_t now_ GUARDED_BY(this) = 0;  // the tick of the match in progress
    std::atomic<bool> has_domain_entries_{false};
    TCoreDNSCache* dns_ = nullptr;
};

}  // namespace qb
