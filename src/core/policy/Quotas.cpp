/*
 * Reads and writes quotas and quota boosts in their tables and keeps the quota list and the boost
 * map in step with the rows. Quota rows are read field by field into items that format their texts
 * with the list's settings. A quota that is added new or edited is validated. Each boost write
 * runs against the database under its lock, releases it, and only then changes the map under the
 * map's own lock, so these methods never hold both locks at once. Boost times are cut to whole
 * seconds when stored and matched within a second when deleted.
 */
#include "core/policy/Quotas.h"

#include <cmath>

#include "common/Error.h"

namespace qb {

const TCommonSettings& TCoreQuotaItem::GetSettings() const {
    // One shared default object, built on first use, serves every quota that has no settings, so
    // the returned reference stays valid.
    static const TCommonSettings defaults;
    return settings_ != nullptr ? *settings_ : defaults;
}

std::unique_ptr<TCoreQuotaItem> TCoreQuotaList::CreateItem() const {
    auto quota = std::make_unique<TCoreQuotaItem>();
    quota->SetSettings(settings_);
    return quota;
}

std::unique_ptr<TCoreQuotaItem> TCoreQuotaList::CreateItemFromRow() {
    std::unique_ptr<TCoreQuotaItem> quota = TCoreManagedObjectList::CreateItemFromRow();
    TSQLiteDBEx& db = DB();
    quota->InitialRate().SetValues(db.GetFieldAsInteger("INITIAL_RATE_IN"),
                                   db.GetFieldAsInteger("INITIAL_RATE_OUT"));
    quota->ReducedRate().SetValues(db.GetFieldAsInteger("REDUCED_RATE_IN"),
                                   db.GetFieldAsInteger("REDUCED_RATE_OUT"));
    quota->Threshold().SetValues(db.GetFieldAsInteger("THRESHOLD_IN"),
                                 db.GetFieldAsInteger("THRESHOLD_OUT"));
    quota->SetSmoothDrop(db.GetFieldAsBoolean("SMOOTH_DROP"));
    // An ordinal this release does not know reads as a day period.
    const int32_t period = db.GetFieldAsInteger("PERIOD");
    // The ordinal is range-checked before the cast, so no out-of-range enum value is ever stored
    // in the item.
    quota->SetPeriod(period >= 0 && period <= static_cast<int32_t>(TQuotaPeriod::qpPerMin)
                         ? static_cast<TQuotaPeriod>(period)
                         : TQuotaPeriod::qpPerDay);
    quota->SetHours(static_cast<uint32_t>(db.GetFieldAsInt64("HOURS")));
    quota->SetMinutes(static_cast<uint32_t>(db.GetFieldAsInt64("MINUTES")));
    quota->SetWeekBeginsOn(static_cast<uint8_t>(db.GetFieldAsInteger("WEEK_BEGINS")));
    quota->SetMonthBeginsOn(static_cast<uint8_t>(db.GetFieldAsInteger("MONTH_BEGINS")));
    // Only a stored 1 reads as qcSum; every other value, an unknown one included, reads as
    // qcEither.
    quota->SetCountMethod(db.GetFieldAsInteger("COUNT_METHOD") == 1 ? TQuotaCountMethod::qcSum
                                                                    : TQuotaCountMethod::qcEither);
    return quota;
}

std::vector<std::string> TCoreQuotaList::GetFieldNames() const {
    // These names must match those bound in BindParams and read in CreateItemFromRow.
    return {"INITIAL_RATE_IN", "INITIAL_RATE_OUT", "REDUCED_RATE_IN", "REDUCED_RATE_OUT",
            "THRESHOLD_IN",    "THRESHOLD_OUT",    "SMOOTH_DROP",     "PERIOD",
            "HOURS",           "MINUTES",          "WEEK_BEGINS",     "MONTH_BEGINS",
            "COUNT_METHOD"};
}

void TCoreQuotaList::BindParams(const TCoreQuotaItem& quota) {
    TCoreManagedObjectList::BindParams(quota);
    TSQLiteDBEx& db = DB();
    db.BindInteger("INITIAL_RATE_IN", quota.InitialRate().In());
    db.BindInteger("INITIAL_RATE_OUT", quota.InitialRate().Out());
    db.BindInteger("REDUCED_RATE_IN", quota.ReducedRate().In());
    db.BindInteger("REDUCED_RATE_OUT", quota.ReducedRate().Out());
    db.BindInteger("THRESHOLD_IN", quota.Threshold().In());
    db.BindInteger("THRESHOLD_OUT", quota.Threshold().Out());
    db.BindBoolean("SMOOTH_DROP", quota.SmoothDrop());
    db.BindInteger("PERIOD", static_cast<int32_t>(quota.Period()));
    db.BindInt64("HOURS", quota.Hours());
    db.BindInt64("MINUTES", quota.Minutes());
    db.BindInteger("WEEK_BEGINS", quota.WeekBeginsOn());
    db.BindInteger("MONTH_BEGINS", quota.MonthBeginsOn());
    db.BindInteger("COUNT_METHOD", static_cast<int32_t>(quota.CountMethod()));
}

void TCoreQuotaList::ItemChanged(TCoreQuotaItem* quota, TItemChangeKind kind) {
    // Set on every change, so that a quota made elsewhere formats with this list's settings.
    quota->SetSettings(settings_);
    // A quota being added has no ID yet (the list clears it before adding);
    // loaded rows carry theirs and are not judged again.
    const bool new_item = kind == TItemChangeKind::icAdded && quota->ID() == 0;
    // Removals, moves and loaded rows skip Validate; it can throw for out-of-range hours, minutes
    // or week and month starts.
    if (new_item || kind == TItemChangeKind::icEdited) quota->Validate();
}

// --- boosts ---

void TCoreQuotaBoostDict::LoadBoosts() {
    // Built without the map lock, so readers keep the old map until the swap.
    std::map<uint64_t, std::unique_ptr<TQuotaBoostList>> loaded;
    {
        TSQLiteLockGuard db_lock(db_);
        managed_list::TQueryGuard query(db_);
        // Rows come newest first and Add appends, so each pair's list ends up newest first.
        db_.OpenQuery("SELECT * FROM QUOTA_BOOST ORDER BY EFFECTIVE DESC");
        while (db_.Next()) {
            const TQuotaBoostKey key{static_cast<uint32_t>(db_.GetFieldAsInt64("RULE_ID")),
                                     static_cast<uint32_t>(db_.GetFieldAsInt64("QUOTA_ID"))};
            auto boost = std::make_unique<TQuotaBoostItem>();
            boost->Threshold().SetValues(db_.GetFieldAsInteger("THRESHOLD_IN"),
                                         db_.GetFieldAsInteger("THRESHOLD_OUT"));
            boost->SetEffective(db_.GetFieldAsDateTime("EFFECTIVE"));
            boost->SetComment(db_.GetFieldAsString("COMMENT"));
            // The first row of a pair creates its list here.
            std::unique_ptr<TQuotaBoostList>& list = loaded[key.Value()];
            if (!list) list = std::make_unique<TQuotaBoostList>();
            list->Add(std::move(boost));
        }
    }
    TLockableGuard guard(*this);
    // The old map lives on in `loaded` and is freed after the guard is released, outside the lock.
    lists_.swap(loaded);
}

TQuotaBoostItem* TCoreQuotaBoostDict::AddBoost(TQuotaBoostKey key,
                                               std::unique_ptr<TQuotaBoostItem> boost,
                                               TDateTime effective) {
    // Stored to the second, as the column keeps it: cut, never rounded up, so
    // that a boost counts from the moment it is granted (a boost at 23:59:59.6
    // belongs to its own day). The slack keeps a whole second that the
    // floating-point day fraction puts a hair below itself.
    constexpr double kSlackSeconds = 1e-5;
    // Example: a whole second may come out as 43199.9999999 seconds; adding 1e-5 lifts it to about
    // 43200.00001, which floors to 43200, while 86399.6 still floors to 86399.
    effective = std::floor(effective * kSecsPerDay + kSlackSeconds) / kSecsPerDay;
    boost->SetEffective(effective);
    {
        TSQLiteLockGuard db_lock(db_);
        managed_list::TQueryGuard query(db_);
        db_.OpenQuery(
            "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT, EFFECTIVE, "
            "COMMENT) VALUES (:RULE_ID, :QUOTA_ID, :THRESHOLD_IN, :THRESHOLD_OUT, :EFFECTIVE, "
            ":COMMENT)");
        db_.BindInt64("RULE_ID", key.rule_id);
        db_.BindInt64("QUOTA_ID", key.quota_id);
        db_.BindInteger("THRESHOLD_IN", boost->Threshold().In());
        db_.BindInteger("THRESHOLD_OUT", boost->Threshold().Out());
        db_.BindDateTime("EFFECTIVE", effective);
        db_.BindText("COMMENT", boost->Comment());
        db_.Exec();
    }
    TLockableGuard guard(*this);
    std::unique_ptr<TQuotaBoostList>& list = lists_[key.Value()];
    if (!list) list = std::make_unique<TQuotaBoostList>();
    // Front insertion keeps the list newest first, as LoadBoosts orders it.
    return list->Insert(0, std::move(boost));
}

int TCoreQuotaBoostDict::DeleteBoost(TQuotaBoostKey key, TDateTime effective) {
    // One second as a fraction of a day, the unit of TDateTime.
    constexpr double kSecond = 1.0 / kSecsPerDay;
    {
        // The column keeps whole seconds; the console sends back what it was
        // given, which may carry a fraction the row does not have.
        TSQLiteLockGuard db_lock(db_);
        managed_list::TQueryGuard query(db_);
        db_.OpenQuery(
            "DELETE FROM QUOTA_BOOST WHERE RULE_ID = :RULE_ID AND QUOTA_ID = :QUOTA_ID AND "
            "EFFECTIVE > :LOW AND EFFECTIVE < :HIGH");
        db_.BindInt64("RULE_ID", key.rule_id);
        db_.BindInt64("QUOTA_ID", key.quota_id);
        // Both bounds are strict, so rows less than a second either side go. Example: 10:00:00.4
        // matches rows at both 10:00:00 and 10:00:01.
        db_.BindDateTime("LOW", effective - kSecond);
        db_.BindDateTime("HIGH", effective + kSecond);
        db_.Exec();
    }
    TLockableGuard guard(*this);
    const auto it = lists_.find(key.Value());
    // With no list for the pair, the rows were still deleted but 0 is returned.
    if (it == lists_.end()) return 0;
    int removed = 0;
    TQuotaBoostList& list = *it->second;
    // Walking backwards keeps the indices not yet visited valid after each Delete.
    for (int i = list.Count() - 1; i >= 0; --i) {
        if (std::fabs(list[i]->Effective() - effective) < kSecond) {
            list.Delete(i);
            ++removed;
        }
    }
    // An emptied list is dropped, so Find gives null rather than an empty list.
    if (list.Empty()) lists_.erase(it);
    return removed;
}

void TCoreQuotaBoostDict::DeleteWhere(const char* column, uint32_t id) {
    {
        TSQLiteLockGuard db_lock(db_);
        managed_list::TQueryGuard query(db_);
        // The column is one of the two names passed by the wrappers below.
        db_.OpenQuery(std::string("DELETE FROM QUOTA_BOOST WHERE ") + column + " = :ID");
        db_.BindInt64("ID", id);
        db_.Exec();
    }
    // Many pairs can share the rule or quota, so the map is rebuilt from the rows instead of being
    // edited key by key.
    LoadBoosts();
}

void TCoreQuotaBoostDict::DeleteBoostsOfRule(uint32_t rule_id) { DeleteWhere("RULE_ID", rule_id); }

void TCoreQuotaBoostDict::DeleteBoostsOfQuota(uint32_t quota_id) {
    DeleteWhere("QUOTA_ID", quota_id);
}

TQuotaBoostList* TCoreQuotaBoostDict::Find(TQuotaBoostKey key) const {
    const auto it = lists_.find(key.Value());
    return it == lists_.end() ? nullptr : it->second.get();
}

}  // namespace qb
