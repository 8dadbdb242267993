#pragma once

// The daily database maintenance: books what the streams counted, deletes the
// usage, stream, quota-boost and event rows past the retention cut-off of the
// settings, and brings the rules in step with the rows that remain.
//
// It drives the settings, the rule list and the database, and takes their
// locks itself in the core's order: the settings lock, then the rule-list
// lock, then the database lock.

#include <cstdint>
#include <functional>
#include <string>

#include "common/DateTime.h"
#include "common/Settings.h"
#include "common/ThreadAnnotations.h"
#include "core/policy/Rule.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"

namespace qb {

// The parts of the maintenance that belong to units the core does not have
// yet. Each is optional: an empty one is skipped.
struct TCoreMaintenanceHooks {
    // The event log.
    std::function<void(const std::string&)> log_info;
    // Removes the entries of groups with Cleanup set that no stream uses any
    // more (take the group lock, then CleanupGroupEntries per group, reload
    // the groups when something went); returns the number of entries deleted.
    // Runs with the rule list held.
    std::function<int()> cleanup_groups;
    // After usage rows went, with the rule list held and its streams already
    // reloaded.
    std::function<void()> reload_quota_boosts;
    // After anything went, with the settings lock and the rule list released:
    // recompute the quota usage of all rules.
    std::function<void()> recalc_quota_usage;
};

class TCoreMaintenance {
public:
    // settings, rules and db must outlive the maintenance.
    TCoreMaintenance(TCoreSettings& settings, TCoreRuleList& rules, TCoreDB& db,
                     TCoreMaintenanceHooks hooks = {});
    TCoreMaintenance(const TCoreMaintenance&) = delete;
    TCoreMaintenance& operator=(const TCoreMaintenance&) = delete;

    // One run, "now" from the settings' clock. Under the settings lock: takes
    // the rule list, books the streams' counters, deletes the usage rows
    // before the cut-off, the streams left without usage and the old quota
    // boosts in one transaction, cleans the groups, reloads the rules' streams
    // (when usage rows went) and the quota boosts, and releases the rule
    // list; no counted byte and no new stream falls between the purge and the
    // reload. Then the old events go. Returns the rows deleted (group entries
    // not counted); logs the number when it is above 0.
    int Run() EXCLUDES(rules_, db_);

    // First day whose rows are kept: today 0:00 minus a week, 1, 3, 6 or 12
    // months (the day clamped to the shorter month), or 1 day; 0 for
    // krIndefinitely.
    static TDateTime RetentionCutOff(TDBKeepRecords keep, TDateTime now);

    // Deletes the single-address entries of one group that no stream of the
    // same address kind uses; returns the number deleted. Takes the database
    // lock; the caller holds the group list lock.
    static int CleanupGroupEntries(TSQLiteDBEx& db, uint32_t group_id);

private:
    // The usage, stream and quota-boost part of the purge, in one transaction.
    int DeleteUsage(TDateTime cut_off) REQUIRES(rules_) EXCLUDES(db_);

    // Pointers rather than references, so that the lock order can be stated on
    // them: clang checks ACQUIRED_AFTER on data members of capability or
    // pointer type only.
    TCoreSettings* const settings_;
    TCoreRuleList* const rules_ ACQUIRED_AFTER(settings_->SettingsLock());
    TCoreDB* const db_ ACQUIRED_AFTER(rules_);
    const TCoreMaintenanceHooks hooks_;
};

}  // namespace qb
