/*
 * Keeps the core's address groups: loads them and their entries from the database, checks
 * references and nesting depth before a group is stored, and finds which entry of a group first
 * matches an IP and hardware address. FirstMatchingEntry takes the lock and sets now_.
 * FirstMatchIn then asks a per-group match cache, then the group's index, which calls back into
 * EntryMatches for entries the tables cannot decide. An entry naming another group recurses one
 * level deeper. AfterInsert and AfterUpdate rewrite entry rows, invalidate indexes and call
 * Changed, which clears every match cache and tells the DNS cache whether domain entries exist.
 */
#include "core/policy/Groups.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "common/Error.h"
#include "common/Hash.h"
#include "core/policy/DNS.h"

namespace qb {

void TCoreGroupList::Load() {
    // While loading_ is set, ItemChanged skips reference checks, because groups arrive before the
    // groups they refer to. The flag is cleared on failure too, so later edits are still checked.
    loading_ = true;
    try {
        LoadAll();
    } catch (...) {
        loading_ = false;
        throw;
    }
    loading_ = false;
}

const TGroupAddrIndex& TCoreGroupItem::Index() const {
    // The index is rebuilt lazily, when a write marked it stale or the entry list's revision moved
    // since the last build.
    if (index_stale_ || index_revision_ != Items().Revision()) {
        index_.Build(Items());
        index_revision_ = Items().Revision();
        index_stale_ = false;
    }
    return index_;
}

bool TCoreGroupList::GroupMatch(uint32_t group_id, const TIPAddr& ip, const THWAddr& hw,
                                uint32_t now, const TLeafAddrTest& leaf) {
    return FirstMatchingEntry(group_id, ip, hw, now, leaf) >= 0;
}

int32_t TCoreGroupList::FirstMatchingEntry(uint32_t group_id, const TIPAddr& ip, const THWAddr& hw,
                                           uint32_t now, const TLeafAddrTest& leaf) {
    TLockableGuard guard(*this);
    now_ = now;
    // Depth starts at 1 for the group asked about and grows by one per group entry followed.
    return FirstMatchIn(*ItemByID(group_id), ip, hw, leaf, 1);
}

int32_t TCoreGroupList::FirstMatchIn(const TCoreGroupItem& group, const TIPAddr& ip,
                                     const THWAddr& hw, const TLeafAddrTest& leaf, int depth) {
    const TGroupAddrList& entries = group.Items();
    // Small groups skip the cache and are searched each time.
    const bool cached = entries.Count() >= kCacheMinEntries;
    uint32_t key = 0;
    if (cached) {
        // The key is a hash of both addresses, so different pairs can share it. That is why a
        // cached position is checked again with EntryMatches before it is returned.
        key = HashBytes(&ip, sizeof(ip)) ^ HashBytes(&hw, sizeof(hw));
        const auto found = group.MatchCache().find(key);
        // A cached result counts only within the tick it was stored in; any older one is searched
        // again.
        if (found != group.MatchCache().end() && found->second.last_touched == now_) {
            const int32_t index = found->second.entry_index;
            // A cached "no match" is returned without a check.
            if (index < 0) return -1;
            // The bound check guards a position from a list that has since shrunk. A failed check
            // falls through to a full search, whose result replaces the cached one.
            if (index < entries.Count() &&
                EntryMatches(*entries.Items(index), ip, hw, leaf, depth)) {
                return index;
            }
        }
    }
    // The tables answer for plain addresses and ranges; the other entries
    // are tested here (Find calls back at once, the lock still held).
    const int32_t hit = group.Index().Find(ip, hw, [&](int32_t i) NO_THREAD_SAFETY_ANALYSIS {
        return EntryMatches(*entries.Items(i), ip, hw, leaf, depth);
    });
    if (cached) {
        TCoreGroupItem::TMatchCache& cache = group.MatchCache();
        const auto found = cache.find(key);
        if (found != cache.end()) {
            found->second = {hit, now_};
        } else if (cache.size() < kMaxCacheEntries) {
            cache.emplace(key, TGroupMatchCacheEntry{hit, now_});
        }
    }
    return hit;
}

bool TCoreGroupList::EntryMatches(const TGroupAddrItem& entry, const TIPAddr& ip, const THWAddr& hw,
                                  const TLeafAddrTest& leaf, int depth) {
    // Every entry that is not a group goes to the caller's leaf test.
    if (entry.AddrType() != TRuleAddrType::atGroup) return leaf(entry, ip, hw);
    // Deeper nesting is refused when groups are stored; one loaded from an
    // older database is cut here rather than followed.
    if (depth >= kMaxNesting) return false;
    // An inverted group entry matches exactly when its group has no matching entry.
    return (FirstMatchIn(*ItemByID(entry.GroupID()), ip, hw, leaf, depth + 1) >= 0) !=
           entry.Inverted();
}

void TCoreGroupList::PurgeMatchCaches(uint32_t now) {
    TLockableGuard guard(*this);
    for (const auto& group : *this) {
        std::erase_if(group->MatchCache(), [now](const auto& item) {
            // Drops cache entries not touched in the last kCacheTimeToLive ticks.
            return now - item.second.last_touched >= kCacheTimeToLive;
        });
    }
}

void TCoreGroupList::Changed() {
    bool domains = false;
    for (const auto& group : *this) {
        // An outcome may rest on any group it went through.
        group->MatchCache().clear();
        for (const auto& entry : group->Items()) {
            domains = domains || entry->AddrType() == TRuleAddrType::atDomainName;
        }
    }
    has_domain_entries_.store(domains, std::memory_order_relaxed);
    // Without a DNS cache attached, only the flag is set.
    if (dns_ != nullptr) dns_->SetWantedByGroups(domains);
}

void TCoreGroupList::CheckReferences(const TCommonGroupItem& group, uint32_t id) const {
    // Walks every group reachable from this one; each is entered once, so a
    // cycle among other groups (stored before these checks) cannot loop.
    std::set<uint32_t> seen;
    // The walk uses an explicit stack, so deep chains do not recurse.
    std::vector<const TCommonGroupItem*> pending{&group};
    while (!pending.empty()) {
        const TCommonGroupItem* current = pending.back();
        pending.pop_back();
        for (const auto& entry : current->Items()) {
            if (entry->AddrType() != TRuleAddrType::atGroup) continue;
            const uint32_t ref = entry->GroupID();
            // An ID of 0 marks a group not yet stored, which nothing can refer to.
            if (id != 0 && ref == id) {
                throw ESoftException(
                    "A group must not contain itself, directly or through "
                    "other groups");
            }
            const TCoreGroupItem* next = FindByID(ref);
            // Each missing reference is refused here, before CheckNesting, which would skip it.
            if (next == nullptr) {
                throw ESoftException(Format("The group refers to group %u, which does not exist",
                                            static_cast<unsigned>(ref)));
            }
            if (seen.insert(ref).second) pending.push_back(next);
        }
    }
    CheckNesting(group, id);
}

void TCoreGroupList::CheckNesting(const TCommonGroupItem& group, uint32_t id) const {
    // Per group: the levels of groups it spans (1 for a group naming none)
    // and whether the checked group is among them. The checked group has
    // no cycle; one among stored groups is cut where it closes.
    struct TNesting {
        int levels = 1;
        bool holds_group = false;
    };
    std::map<uint32_t, TNesting> known;
    std::set<uint32_t> open;
    std::function<TNesting(const TCommonGroupItem&)> visit = [&](const TCommonGroupItem& current) {
        // A group naming no other group spans one level.
        TNesting result{1, &current == &group};
        for (const auto& entry : current.Items()) {
            if (entry->AddrType() != TRuleAddrType::atGroup) continue;
            const uint32_t ref = entry->GroupID();
            // References to the checked ID lead to the group as it is being saved, not to its
            // stored copy, so the depth is measured with the new entries.
            const TCommonGroupItem* next = (id != 0 && ref == id) ? &group : FindByID(ref);
            // A reference that is already on the current path closes a cycle and is not followed
            // again.
            if (next == nullptr || open.contains(ref)) continue;
            auto found = known.find(ref);
            if (found == known.end()) {
                open.insert(ref);
                const TNesting inner = visit(*next);
                open.erase(ref);
                found = known.emplace(ref, inner).first;
            }
            // For A naming B naming C: C spans 1 level, B spans 2 and A spans 3.
            result.levels = std::max(result.levels, found->second.levels + 1);
            result.holds_group = result.holds_group || found->second.holds_group;
        }
        return result;
    };
    const auto refuse = [](const std::string& name) {
        throw ESoftException(Format("Groups must not nest more than %d deep (\"%s\" would)",
                                    kMaxNesting, name.c_str()));
    };
    // Marking the checked ID open stops the walk from entering the group again through its own ID.
    if (id != 0) open.insert(id);
    if (visit(group).levels > kMaxNesting) refuse(group.Name());
    if (id == 0) return;  // no stored group can hold a new one
    open.clear();
    // Every stored group that reaches the checked group is measured through its new version, so a
    // stored group can be what pushes the depth past kMaxNesting.
    for (const auto& other : *this) {
        if (other->ID() == id) continue;
        auto found = known.find(other->ID());
        const TNesting nesting = found != known.end() ? found->second : visit(*other);
        if (nesting.holds_group && nesting.levels > kMaxNesting) refuse(other->Name());
    }
}

TCoreGroupList::TFormerGroups TCoreGroupList::RemoveReferencesTo(uint32_t group_id) {
    TFormerGroups former;
    ItemList changed;
    for (const auto& group : *this) {
        if (IndexOfGroupRef(*group, group_id) < 0) continue;
        // The copy is taken before any delete, so RestoreGroups can put back the group as it was.
        former.emplace_back(group.get(), CopyItem(*group));
        changed.push_back(group.get());
        // The search starts again after each delete, because deleting shifts the positions that
        // follow.
        for (int i = IndexOfGroupRef(*group, group_id); i >= 0;
             i = IndexOfGroupRef(*group, group_id)) {
            group->Items().Delete(i);
        }
    }
    if (changed.empty()) return former;
    try {
        // The changed groups are saved in one call. If the save fails, every group gets its copied
        // values back before the error is passed on.
        UpdateItems(changed);
    } catch (...) {
        RestoreGroups(former);
        throw;
    }
    return former;
}

void TCoreGroupList::RestoreGroups(TFormerGroups& former) noexcept {
    for (auto& [group, values] : former) {
        try {
            // A failing restore is ignored so that the other groups are still restored.
            AssignItem(*group, *values);
        } catch (...) {  // NOLINT(bugprone-empty-catch): the caller's error is the one to report
        }
    }
    former.clear();
}

void TCoreGroupList::BindParams(const TCoreGroupItem& item) {
    TCoreManagedObjectList::BindParams(item);
    DB().BindBoolean("CLEANUP_ENABLED", item.Cleanup());
}

std::unique_ptr<TCoreGroupItem> TCoreGroupList::CreateItemFromRow() {
    std::unique_ptr<TCoreGroupItem> item = TCoreManagedObjectList::CreateItemFromRow();
    item->SetCleanup(DB().GetFieldAsBoolean("CLEANUP_ENABLED"));
    return item;
}

void TCoreGroupList::ItemChanged(TCoreGroupItem* item, TItemChangeKind kind) {
    if (loading_) return;
    if (kind == TItemChangeKind::icAdded || kind == TItemChangeKind::icEdited) {
        CheckReferences(*item, item->ID());
    }
}

void TCoreGroupList::WriteEntries(const ItemList& saved) {
    TSQLiteDBEx& db = DB();
    {
        managed_list::TQueryGuard query(db);
        // Each saved group's rows are deleted and then written again in list order. AfterLoad
        // reads them back by rowid, which keeps that order.
        db.OpenQuery("DELETE FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = :GROUP_ID");
        for (const TCoreGroupItem* group : saved) {
            db.BindInt64("GROUP_ID", group->ID());
            db.Exec();
        }
    }
    managed_list::TQueryGuard query(db);
    db.OpenQuery(
        "INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, COMMENT, GROUP_ID) "
        "VALUES (:ADDR_TYPE, :ADDR_VALUE, :INVERTED, :COMMENT, :GROUP_ID)");
    for (const TCoreGroupItem* group : saved) {
        for (const auto& entry : group->Items()) {
            db.BindInteger("ADDR_TYPE", static_cast<int32_t>(entry->AddrType()));
            db.BindText("ADDR_VALUE", entry->AsString());  // "" is stored as NULL
            db.BindBoolean("INVERTED", entry->Inverted());
            db.BindText("COMMENT", entry->Comment());
            db.BindInt64("GROUP_ID", group->ID());
            db.Exec();
        }
    }
}

void TCoreGroupList::AfterInsert(const ItemList& saved) {
    WriteEntries(saved);
    // Marks each index stale so the next match builds it again from the saved entries.
    for (const TCoreGroupItem* group : saved) group->InvalidateIndex();
    Changed();
}

void TCoreGroupList::AfterUpdate(const ItemList& saved) {
    WriteEntries(saved);
    for (const TCoreGroupItem* group : saved) group->InvalidateIndex();
    Changed();
}

void TCoreGroupList::AfterLoad() {
    struct TRow {
        uint32_t group_id;
        std::unique_ptr<TGroupAddrItem> entry;
    };
    std::vector<TRow> rows;
    {
        TSQLiteDBEx& db = DB();
        // The database lock is held only while the rows are read; the entries are attached to
        // their groups after it is released.
        TSQLiteLockGuard db_lock(db);
        managed_list::TQueryGuard query(db);
        db.OpenQuery("SELECT * FROM ADDR_GROUP_ENTRY ORDER BY GROUP_ID, rowid");
        while (db.Next()) {
            auto entry = std::make_unique<TGroupAddrItem>();
            const int32_t type = db.GetFieldAsInteger("ADDR_TYPE");
            // Types outside the known range stop the load with an error instead of being cast to
            // the enum.
            if (type < 0 || type > static_cast<int32_t>(TRuleAddrType::atDomainName)) {
                throw EConvertError(
                    Format("%d is not a valid value of column ADDR_TYPE", static_cast<int>(type)));
            }
            entry->SetAddrType(static_cast<TRuleAddrType>(type));
            entry->SetAsString(db.GetFieldAsString("ADDR_VALUE"));
            entry->SetInverted(db.GetFieldAsBoolean("INVERTED"));
            entry->SetComment(db.GetFieldAsString("COMMENT"));
            rows.push_back(
                {static_cast<uint32_t>(db.GetFieldAsInt64("GROUP_ID")), std::move(entry)});
        }
    }
    for (TRow& row : rows) {
        // The foreign key keeps entries from outliving their group.
        if (TCoreGroupItem* group = FindByID(row.group_id)) {
            group->Items().Add(std::move(row.entry));
        }
    }
    Changed();
}

}  // namespace qb
