/*
 * Builds the two usage reports from DAY_USAGE joined to STREAM. FilterSQL turns a TUsageFilter
 * into a WHERE clause with named placeholders, and BindFilter binds the matching values. Each Fill
 * runs its query under the database lock and appends one item per result row. FilterSQL and
 * BindFilter test the same three fields in the same way, so every placeholder in the text gets
 * exactly one binding.
 */
#include "core/store/Usage.h"

#include <memory>
#include <string>

#include "core/store/ManagedList.h"

namespace qb {

namespace {

// The WHERE clause of a report; every value is bound by BindFilter.
std::string FilterSQL(const TUsageFilter& filter) {
    std::string where;
    // The first condition opens with WHERE and later ones join with AND; rule_id 3 with limit set
    // gives "WHERE STREAM.RULE_ID = :RULE_ID AND DAY_USAGE.DAY = :DAY".
    const auto add = [&where](const char* condition) {
        where += where.empty() ? "WHERE " : " AND ";
        where += condition;
    };
    if (filter.rule_id != 0) add("STREAM.RULE_ID = :RULE_ID");
    if (filter.limit) add("DAY_USAGE.DAY = :DAY");
    if (filter.stream_id != 0) add("STREAM.ID = :STREAM_ID");
    // An all-default filter gives an empty string, so the query ends at the join; otherwise the
    // trailing newline keeps the clause apart from a following GROUP BY.
    return where.empty() ? where : where + "\n";
}

void BindFilter(TSQLiteDB& db, const TUsageFilter& filter) {
    if (filter.rule_id != 0) db.BindInt64("RULE_ID", filter.rule_id);
    if (filter.limit) db.BindDate("DAY", filter.day);
    if (filter.stream_id != 0) db.BindInt64("STREAM_ID", filter.stream_id);
}

// Byte counts are read as signed 64-bit values and converted to unsigned.
uint64_t Bytes(TSQLiteDB& db, const char* field) {
    return static_cast<uint64_t>(db.GetFieldAsInt64(field));
}

}  // namespace

void TCoreUsageGroupedList::Fill(TSQLiteDBEx& db, const TUsageFilter& filter) {
    const std::string sql =
        "SELECT DAY_USAGE.DAY,\n"
        "SUM(DAY_USAGE.RECV_BYTES) AS RECV_BYTES,\n"
        "SUM(DAY_USAGE.SEND_BYTES) AS SEND_BYTES\n"
        "FROM DAY_USAGE INNER JOIN STREAM\n"
        "ON DAY_USAGE.STREAM_ID = STREAM.ID\n" +
        FilterSQL(filter) + "GROUP BY DAY_USAGE.DAY";
    // The database lock is held from opening the query until the last row has been appended.
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    db.OpenQuery(sql);
    // Values are bound after OpenQuery, to the names FilterSQL placed in the text.
    BindFilter(db, filter);
    while (db.Next()) {
        auto item = std::make_unique<TCoreUsageGroupedItem>();
        item->SetDay(db.GetFieldAsDate("DAY"));
        item->SetRecvBytes(Bytes(db, "RECV_BYTES"));
        item->SetSendBytes(Bytes(db, "SEND_BYTES"));
        Add(std::move(item));
    }
}

void TCoreUsageUngroupedList::Fill(TSQLiteDBEx& db, const TUsageFilter& filter) {
    const std::string sql =
        "SELECT DAY_USAGE.STREAM_ID, DAY_USAGE.DAY,\n"
        "DAY_USAGE.RECV_BYTES, DAY_USAGE.SEND_BYTES\n"
        "FROM DAY_USAGE INNER JOIN STREAM\n"
        "ON DAY_USAGE.STREAM_ID = STREAM.ID\n" +
        FilterSQL(filter);
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    db.OpenQuery(sql);
    BindFilter(db, filter);
    while (db.Next()) {
        auto item = std::make_unique<TCoreUsageUngroupedItem>();
        // STREAM_ID is narrowed to 32 bits, the width of the ids in TUsageFilter.
        item->SetStreamID(static_cast<uint32_t>(db.GetFieldAsInt64("STREAM_ID")));
        item->SetDay(db.GetFieldAsDate("DAY"));
        item->SetRecvBytes(Bytes(db, "RECV_BYTES"));
        item->SetSendBytes(Bytes(db, "SEND_BYTES"));
        Add(std::move(item));
    }
}

}  // namespace qb
