/*
 * Purges database rows older than the configured retention period and keeps the in-memory rule
 * list in step with what remains. Run derives a cut-off day from the settings and holds the
 * settings lock throughout. Under the rule-list lock it books the counters, then deletes usage,
 * orphaned streams and old quota boosts in one transaction. Old events go afterwards under the
 * database lock alone. Optional hooks extend the stages, and a static helper lets them clean group
 * entries.
 */
#include "core/service/Maintenance.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/Error.h"
#include "common/Lock.h"
#include "core/store/ManagedList.h"
#include "core/store/SQLiteDB.h"

namespace qb {
namespace {

// Runs one DELETE with a single named cut-off parameter; returns the rows
// deleted.
int DeleteBefore(TSQLiteDBEx& db, const std::string& sql, std::string_view param, TDateTime cut_off,
                 bool date_time) REQUIRES(db) {
    managed_list::TQueryGuard query(db);
    db.OpenQuery(sql);
    // date_time chooses between binding the full timestamp and binding only the day: the usage
    // tables are keyed by DAY, while events and quota boosts are keyed by a timestamp.
    if (date_time) {
        db.BindDateTime(param, cut_off);
    } else {
        db.BindDate(param, cut_off);
    }
    db.Exec();
    // RowsAffected reports the rows of this Exec only, so callers can add up the results of
    // successive calls.
    return db.RowsAffected();
}

// Same as DeleteBefore for a statement without parameters; used for the orphaned-stream purge.
int DeleteAll(TSQLiteDBEx& db, const std::string& sql) REQUIRES(db) {
    managed_list::TQueryGuard query(db);
    db.OpenQuery(sql);
    db.Exec();
    return db.RowsAffected();
}

TDateTime AddMonths(TDateTime date, int months) {
    TDateParts p = DecodeDateTime(date);
    // Counts months from year zero so that borrowing across a year needs no special case: January
    // minus one month gives index year*12 - 1, which divides back to the previous year and month
    // 12.
    int index = p.year * 12 + (p.month - 1) + months;
    int year = index / 12;
    int month = index % 12 + 1;
    // Clamps the day so that the 31st of March minus one month lands on the last day of February
    // (28 or 29) instead of spilling into March.
    int day = std::min(p.day, DaysInMonth(year, month));
    return EncodeDate(year, month, day);
}

}  // namespace

TCoreMaintenance::TCoreMaintenance(TCoreSettings& settings, TCoreRuleList& rules, TCoreDB& db,
                                   TCoreMaintenanceHooks hooks)
    : settings_(&settings), rules_(&rules), db_(&db), hooks_(std::move(hooks)) {}

TDateTime TCoreMaintenance::RetentionCutOff(TDBKeepRecords keep, TDateTime now) {
    // The time of day is dropped first, so cut-offs are whole days and the strict less-than in the
    // DELETE statements keeps the rows of the cut-off day itself.
    const TDateTime today = DateOf(now);
    switch (keep) {
        case TDBKeepRecords::krOneWeek:
            return today - 7;
        case TDBKeepRecords::krOneMonth:
            return AddMonths(today, -1);
        case TDBKeepRecords::krThreeMonths:
            return AddMonths(today, -3);
        case TDBKeepRecords::krSixMonths:
            return AddMonths(today, -6);
        case TDBKeepRecords::krOneYear:
            return AddMonths(today, -12);
        case TDBKeepRecords::krOneDay:
            return today - 1;
        case TDBKeepRecords::krIndefinitely:
            break;
    }
    // 0 doubles as the keep-everything marker; Run returns before touching anything when it sees
    // it.
    return 0;
}

int TCoreMaintenance::Run() {
    int deleted = 0;
    {
        TLockGuard settings_guard(settings_->SettingsLock());
        const TDateTime now = settings_->Current();
        const TDateTime cut_off = RetentionCutOff(settings_->DBKeepRecords(), now);
        if (cut_off == 0) return 0;

        int usage_deleted = 0;
        {
            // Counters reach the tables before old rows go, and no stream is
            // created or counted until the rules know which streams remain.
            TLockableGuard rules_guard(*rules_);
            rules_->FlushUsage(now);
            usage_deleted = DeleteUsage(cut_off);
            if (hooks_.cleanup_groups) hooks_.cleanup_groups();
            if (usage_deleted > 0) {
                // The counters were just booked under the same lock: reading
                // the rules and their streams afresh loses no byte and drops
                // the streams whose rows went with their usage.
                rules_->Load();
                if (hooks_.reload_quota_boosts) hooks_.reload_quota_boosts();
            }
        }

        int events_deleted = 0;
        {
            // Events do not concern the rules, so they are purged after the rule-list lock is
            // released, though still under the settings lock.
            TSQLiteLockGuard db_guard(*db_);
            events_deleted =
                DeleteBefore(*db_, "DELETE FROM EVENT WHERE MESSAGE_TIME < :MESSAGE_TIME",
                             "MESSAGE_TIME", cut_off, true);
        }
        deleted = usage_deleted + events_deleted;
    }
    // These hooks run only after the settings lock scope has closed, as the header's contract for
    // recalc_quota_usage asks.
    if (deleted > 0) {
        if (hooks_.recalc_quota_usage) hooks_.recalc_quota_usage();
        if (hooks_.log_info) {
            hooks_.log_info(Format("Database maintenance complete (%d records deleted)", deleted));
        }
    }
    return deleted;
}

int TCoreMaintenance::DeleteUsage(TDateTime cut_off) {
    TSQLiteLockGuard db_guard(*db_);
    // All four deletes share one transaction, so if Commit is not reached, none of the usage,
    // stream or boost deletions is committed.
    TSQLiteTransaction transaction(*db_);
    int usage =
        DeleteBefore(*db_, "DELETE FROM HOUR_USAGE WHERE DAY < :DAY", "DAY", cut_off, false);
    usage += DeleteBefore(*db_, "DELETE FROM DAY_USAGE WHERE DAY < :DAY", "DAY", cut_off, false);
    // A stream can only lose its last usage rows when some usage went, so the orphan scan is
    // skipped otherwise; a stream is judged by DAY_USAGE alone.
    if (usage > 0) {
        usage += DeleteAll(*db_,
                           "DELETE FROM STREAM WHERE NOT EXISTS "
                           "(SELECT * FROM DAY_USAGE WHERE STREAM_ID = STREAM.ID)");
    }
    usage += DeleteBefore(*db_, "DELETE FROM QUOTA_BOOST WHERE EFFECTIVE < :EFFECTIVE", "EFFECTIVE",
                          cut_off, true);
    transaction.Commit();
    return usage;
}

int TCoreMaintenance::CleanupGroupEntries(TSQLiteDBEx& db, uint32_t group_id) {
    // (entry address type, stream address type): hardware, IPv4, IPv6.
    static constexpr std::pair<int, int> kKinds[] = {{6, 1}, {2, 0}, {3, 0}};
    TSQLiteLockGuard db_guard(db);
    managed_list::TQueryGuard query(db);
    // One prepared statement serves all three address kinds; its positional parameters are rebound
    // before each Exec.
    db.OpenQuery(
        "DELETE FROM ADDR_GROUP_ENTRY WHERE ADDR_TYPE = ? AND NOT EXISTS (SELECT * FROM STREAM "
        "WHERE STREAM.ADDR_TYPE = ? AND STREAM.ADDR_VALUE = ADDR_GROUP_ENTRY.ADDR_VALUE) AND "
        "GROUP_ID = ?");
    int deleted = 0;
    for (const auto& [entry_type, stream_type] : kKinds) {
        db.BindInteger(1, entry_type);
        db.BindInteger(2, stream_type);
        // Bound as a 64-bit integer so that the full unsigned 32-bit range is carried.
        db.BindInt64(3, group_id);
        db.Exec();
        // Sums across the kinds: 2 hardware, 0 IPv4 and 1 IPv6 entries return 3.
        deleted += db.RowsAffected();
    }
    return deleted;
}

}  // namespace qb
