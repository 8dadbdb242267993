#pragma once

// The core's quotas (table QUOTA) and quota boosts (table QUOTA_BOOST).
//
// Locking: the quota list and the boost map each have their own re-entrant
// lock. Global order: settings, rule list, quota list, boost map,
// notification list, database.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/QuotaBoosts.h"
#include "common/Quotas.h"
#include "common/Settings.h"
#include "core/base/FastMap.h"
#include "core/store/ManagedList.h"

namespace qb {

class TCoreQuotaItem : public TCommonQuotaItem {
public:
    // The settings the texts are formatted with; without any, the defaults.
    void SetSettings(const TCommonSettings* settings) { settings_ = settings; }
    const TCommonSettings& GetSettings() const override;

private:
    const TCommonSettings* settings_ = nullptr;  // not owned
};

// A quota that is added, or edited, with Hours outside 1-24 or Minutes outside
// 1-60 (or a week or month start out of range) is refused with the
// ESoftException of TCommonQuotaItem::Validate and changes nothing. Rows
// loaded from the database are taken as they are.
class TCoreQuotaList : public TCoreManagedObjectList<TCoreQuotaItem> {
public:
    // settings (may be null) must outlive the list; the list's items format
    // their texts with it.
    explicit TCoreQuotaList(TSQLiteDBEx& db, const TCommonSettings* settings = nullptr)
        : TCoreManagedObjectList(db), settings_(settings) {}

    void Load() REQUIRES(this) { LoadAll(); }
    // An empty quota that formats with the list's settings.
    std::unique_ptr<TCoreQuotaItem> NewItem() const { return CreateItem(); }

protected:
    std::unique_ptr<TCoreQuotaItem> CreateItem() const override;
    std::unique_ptr<TCoreQuotaItem> CreateItemFromRow() override;
    std::string GetTableName() const override { return "QUOTA"; }
    std::vector<std::string> GetFieldNames() const override;
    void BindParams(const TCoreQuotaItem& quota) override;
    void ItemChanged(TCoreQuotaItem* quota, TItemChangeKind kind) override REQUIRES(this);

private:
    const TCommonSettings* settings_;
};

// (rule, quota) key -> the pair's boosts, newest first. The map owns the
// lists. The operations that write take the database lock, release it, and
// only then change the map under its own lock.
class TCoreQuotaBoostDict : public TLockable {
public:
    explicit TCoreQuotaBoostDict(TSQLiteDBEx& db) : db_(db) {}

    // Replaces the map with the rows of QUOTA_BOOST, newest first.
    void LoadBoosts();
    // Stamps the boost with `effective` (now), stores its row and puts it at
    // the front of its pair's list. Returns the boost, owned by the map.
    TQuotaBoostItem* AddBoost(TQuotaBoostKey key, std::unique_ptr<TQuotaBoostItem> boost,
                              TDateTime effective);
    // Deletes the pair's boosts granted less than a second away from
    // `effective`, rows and items. Returns how many items went.
    int DeleteBoost(TQuotaBoostKey key, TDateTime effective);
    // Deletes the rows of every boost of a rule or a quota, then reloads.
    void DeleteBoostsOfRule(uint32_t rule_id);
    void DeleteBoostsOfQuota(uint32_t quota_id);

    // The pair's boosts, or null. Caller holds the map's lock.
    TQuotaBoostList* Find(TQuotaBoostKey key) const REQUIRES(this);
    int Count() const REQUIRES(this) { return static_cast<int>(lists_.size()); }

private:
    void DeleteWhere(const char* column, uint32_t id);

    TSQLiteDBEx& db_;
    std::map<uint64_t, std::unique_ptr<TQuotaBoostList>> lists_ GUARDED_BY(this);
};

}  // namespace qb
