/*
 * Keeps the rule list's streams, one per tracked address of a rule. Streams are created on the
 * packet path within a per-rule and a total limit; past either limit, traffic goes to the rule's
 * untracked stream "---". Frees drain a stream's queued frames. Loading builds streams from STREAM
 * rows, with usage totals from DAY_USAGE. The row of a new stream is queued with ID 0, and
 * StoreNewStreams later writes it off the packet path and sets the ID. The tracked count (negative
 * means recompute), the once-only limit warnings and the queue of new rows are shared across these
 * paths.
 */
#include "core/policy/RuleStreams.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include "core/policy/Rule.h"

namespace qb {

namespace {

// The rule's streams without its stream "---", which the limits do not count.
int TrackedStreams(const TCoreRuleItem& rule) {
    // The key of a default TStreamAddress identifies the stream "---". It is computed once.
    static const uint32_t kUntrackedKey = TStreamAddress{}.Key();
    // A rule holding five streams, one of them "---", counts as 4.
    return rule.Streams().Count() - (rule.Streams().Contains(kUntrackedKey) ? 1 : 0);
}

// A purge looks at this many connections of a table in one step of a turn;
// a table looks at most kConnsPerSlice of them in one turn.
constexpr size_t kConnsPerStep = 16;
// A slice that looks at 4096 connections is charged 1 + 4096 / 16 = 257 steps.
constexpr size_t kConnsPerSlice = 4096;

}  // namespace

// A value below 1 selects the default, so SetLimits(0, 500) keeps the default per rule and allows
// 500 streams in all.
void TRuleStreams::SetLimits(int32_t per_rule, int32_t total) {
    max_streams_per_rule_ = per_rule >= 1 ? per_rule : kDefaultMaxStreamsPerRule;
    max_streams_ = total >= 1 ? total : kDefaultMaxStreams;
}

// --- making streams ----------------------------------------------------------------

bool TRuleStreams::RoomForStream(const TCoreRuleList& list, const TCoreRuleItem& rule) {
    // The per-rule limit is checked first. Keeping the rule's ID in rules_at_limit_ logs the
    // warning once per rule; a drained stream clears the list, so the warning may come again.
    if (TrackedStreams(rule) >= max_streams_per_rule_) {
        if (std::find(rules_at_limit_.begin(), rules_at_limit_.end(), rule.ID()) ==
            rules_at_limit_.end()) {
            rules_at_limit_.push_back(rule.ID());
            list.LogWarning(
                Format("Rule \"%s\" reached its limit of %d streams; traffic of "
                       "further addresses is counted on its stream ---",
                       rule.Name().c_str(), max_streams_per_rule_));
        }
        return false;
    }
    // A negative count is rebuilt by summing every rule's tracked streams. It is then kept up to
    // date by NewStream.
    if (tracked_streams_ < 0) {
        tracked_streams_ = 0;
        for (const auto& other : list) tracked_streams_ += TrackedStreams(*other);
    }
    // The total limit is warned about once, until a stream is drained.
    if (tracked_streams_ >= max_streams_) {
        if (!total_limit_logged_) {
            total_limit_logged_ = true;
            list.LogWarning(
                Format("The rules reached the limit of %d streams in all; traffic "
                       "of further addresses is counted on each rule's stream ---",
                       max_streams_));
        }
        return false;
    }
    return true;
}

TCoreRuleStreamItem* TRuleStreams::NewStream(TCoreRuleList& list, TCoreRuleItem& rule,
                                             TStreamAddress address, uint32_t key) {
    const TStreamAddress untracked;
    // Creating "---" itself never needs room. Without room, the address becomes the untracked one
    // and an existing "---" stream is returned; otherwise "---" is created below.
    if (key != untracked.Key() && !RoomForStream(list, rule)) {
        address = untracked;
        key = address.Key();
        if (TCoreRuleStreamItem* found = rule.Streams().ItemByKey(key)) return found;
    }

    // An IP-address stream and a hardware-address stream use different constructors.
    auto created = address.type == TCommonRuleStreamAddrType::atIPAddr
                       ? std::make_unique<TCoreRuleStreamItem>(ticks_, address.ip_addr)
                       : std::make_unique<TCoreRuleStreamItem>(ticks_, address.hw_addr);
    created->SetRule(&rule);
    TCoreRuleStreamItem* stream = created.get();
    rule.Streams().Add(key, std::move(created));
    // The count is kept up only while it is known; a negative count is rebuilt anyway on the next
    // check.
    if (key != untracked.Key() && tracked_streams_ >= 0) ++tracked_streams_;
    // Adopt puts the stream on its rule's active chain and starts its one-second samples.
    list.shaping_.Adopt(rule, *stream);
    // The row is stored off the packet path; until then the stream has ID 0.
    new_rows_.push_back({rule.ID(), key, stream->AddrType(), stream->AddrData(), 0});
    return stream;
}

// --- freeing streams ---------------------------------------------------------------

void TRuleStreams::DrainStream(TCoreRuleStreamItem& stream) {
    // Freeing a stream makes room, so both limit warnings are re-armed and the count is
    // recomputed. The frames still queued are charged to the rule as discarded drops before being
    // handed to the sink.
    ++stream_frees_;
    Recount();
    rules_at_limit_.clear();
    total_limit_logged_ = false;
    TStreamRateState& state = stream.RateState();
    if (stream.Rule() != nullptr) {
        stream.Rule()->CountDrop(TRuleDropKind::dkDiscarded,
                                 state.recv_queue.Count() + state.send_queue.Count());
    }
    // Without a sink set, the queues are left as they are.
    if (queued_frame_sink_) state.DrainQueues(queued_frame_sink_);
}

void TRuleStreams::DrainStreams(TCoreRuleItem& rule) {
    ++stream_frees_;
    Recount();
    rules_at_limit_.clear();
    total_limit_logged_ = false;
    // The streams stay in the rule's map; each caller clears it afterwards.
    for (TCoreRuleStreamItem* stream : rule.Streams().Values()) DrainStream(*stream);
}

// --- STREAM rows -------------------------------------------------------------------

std::vector<TRuleStreams::TRowRead> TRuleStreams::ReadRows(TSQLiteDBEx& db) {
    std::vector<TRowRead> rows;
    // The database lock and the query guard are held only while rows are copied into plain
    // structs; no stream is touched here.
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    db.OpenQuery("SELECT * FROM STREAM");
    while (db.Next()) {
        rows.push_back({managed_list::RowIDToItemID(db.GetFieldAsInt64("ID")),
                        static_cast<uint32_t>(db.GetFieldAsInt64("RULE_ID")),
                        db.GetFieldAsInteger("ADDR_TYPE"), db.GetFieldAsString("ADDR_VALUE")});
    }
    return rows;
}

std::vector<TCoreRuleStreamItem*> TRuleStreams::MakeStreams(
    TCoreRuleList& list, const std::vector<TRowRead>& rows,
    const std::function<TCoreRuleItem*(uint32_t)>& rule_of) {
    std::vector<TCoreRuleStreamItem*> made;
    made.reserve(rows.size());
    for (const TRowRead& row : rows) {
        // A row left behind by a rule deleted without the cascade (a
        // connection without foreign keys) belongs to no rule: skipped.
        TCoreRuleItem* rule = rule_of(row.rule_id);
        if (rule == nullptr) continue;
        // An address type outside the enumeration's range is logged and skipped rather than cast.
        if (row.addr_type < 0 ||
            row.addr_type > static_cast<int32_t>(TCommonRuleStreamAddrType::atHWAddr)) {
            list.LogError(Format("Stream %u has an unknown address type %d and was skipped", row.id,
                                 row.addr_type));
            continue;
        }
        auto stream = std::make_unique<TCoreRuleStreamItem>(list.Ticks());
        stream->SetID(row.id);
        stream->SetAddrType(static_cast<TCommonRuleStreamAddrType>(row.addr_type));
        stream->SetAddrData(row.addr_value);
        // A malformed address is never read as another one (0.0.0.0).
        bool malformed = false;
        if (stream->AddrType() == TCommonRuleStreamAddrType::atIPAddr) {
            try {
                // Only IP addresses are checked by parsing. A hardware address is kept as stored.
                TIPAddr::Parse(row.addr_value);
            } catch (const EConvertError&) {
                malformed = true;
            }
        }
        if (malformed) {
            list.LogError(Format("Stream %u has the malformed address \"%s\" and was skipped",
                                 row.id, row.addr_value.c_str()));
            continue;
        }
        stream->SetRule(rule);
        const uint32_t key = stream->Hash();
        // Two rows with the same address in one rule share a key. The first row read wins and
        // later ones are logged and skipped.
        if (rule->Streams().Contains(key)) {
            list.LogError(
                Format("Stream %u of rule \"%s\" duplicates the address %s and was skipped", row.id,
                       rule->Name().c_str(), row.addr_value.c_str()));
            continue;
        }
        made.push_back(stream.get());
        // Ownership moves to the rule's map; `made` keeps a raw pointer for the usage query below.
        rule->Streams().Add(key, std::move(stream));
    }

    TSQLiteDBEx& db = list.DB();
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    // A single prepared query serves every stream: bind, step, then Reset before the next bind.
    db.OpenQuery(
        "SELECT SUM(RECV_BYTES) AS RECV_BYTES, SUM(SEND_BYTES) AS SEND_BYTES, MIN(DAY) AS "
        "DAY_SINCE, MAX(DAY) AS LAST_ACTIVE FROM DAY_USAGE WHERE STREAM_ID = :STREAM_ID");
    for (TCoreRuleStreamItem* stream : made) {
        db.BindInt64("STREAM_ID", stream->ID());
        // The aggregate query always returns one row. For a stream with no DAY_USAGE rows,
        // MIN(DAY) is NULL and the stream keeps its defaults.
        if (db.Next() && !db.GetFieldIsNull("DAY_SINCE")) {
            stream->SetRecvBytes(static_cast<uint64_t>(db.GetFieldAsInt64("RECV_BYTES")));
            stream->SetSendBytes(static_cast<uint64_t>(db.GetFieldAsInt64("SEND_BYTES")));
            stream->SetSinceDate(db.GetFieldAsDate("DAY_SINCE"));
            stream->SetLastActive(db.GetFieldAsDate("LAST_ACTIVE"));
        }
        db.Reset();
    }
    return made;
}

void TRuleStreams::LoadStreams(TCoreRuleList& list) {
    // Rows are read before the old streams are drained. A failing read therefore throws with the
    // current streams still in place.
    const std::vector<TRowRead> rows = ReadRows(list.DB());
    for (const auto& rule : list) {
        DrainStreams(*rule);
        rule->Streams().Clear();
    }
    Recount();
    const std::vector<TCoreRuleStreamItem*> made =
        MakeStreams(list, rows, [&list](uint32_t id) { return list.FindByID(id); });
    // Loaded streams join the shaping rounds only after every row has been made.
    for (TCoreRuleStreamItem* stream : made) list.shaping_.Adopt(*stream->Rule(), *stream);
}

// Returns nullptr when the rule or the stream with that key is gone, which lets a queued row be
// checked against the live list.
TCoreRuleStreamItem* TRuleStreams::LiveStream(const TCoreRuleList& list, uint32_t rule_id,
                                              uint32_t key) {
    const TCoreRuleItem* rule = list.FindByID(rule_id);
    return rule != nullptr ? rule->Streams().ItemByKey(key) : nullptr;
}

void TRuleStreams::StoreNewStreams(TCoreRuleList& list) {
    std::vector<TStreamRow> queued;
    {
        // The queue is swapped out under the list lock. The packet path can then keep queuing into
        // an empty vector while the database work runs without the lock.
        TLockableGuard guard(list);
        queued.swap(list.streams_.new_rows_);
    }
    if (queued.empty()) return;
    // Streams freed since they were created need no row.
    std::vector<TStreamRow> rows;
    rows.reserve(queued.size());
    // The steps run inside InTurns, which holds the list lock around them.
    list.turns_.InTurns(list, queued.size(), [&](size_t i) NO_THREAD_SAFETY_ANALYSIS {
        const TCoreRuleStreamItem* stream = LiveStream(list, queued[i].rule_id, queued[i].key);
        // A stream freed since it was queued, or one that already has an ID, gets no new row.
        if (stream != nullptr && stream->ID() == 0) rows.push_back(std::move(queued[i]));
    });
    if (rows.empty()) return;
    try {
        // The IDs the rows get here are the ones later set on their streams.
        StoreStreamRows(list.DB(), rows);
    } catch (const std::exception& e) {
        TLockableGuard guard(list);
        TRuleStreams& self = list.streams_;
        // The error is logged once per run of failures; a successful store re-arms it.
        if (!self.row_store_failing_) {
            self.row_store_failing_ = true;
            list.LogError(
                Format("New streams could not be stored in the database and are tried "
                       "again (%s)",
                       e.what()));
        }
        // Failed rows go back ahead of the rows queued meanwhile, so they are tried again on the
        // next call.
        rows.insert(rows.end(), std::make_move_iterator(self.new_rows_.begin()),
                    std::make_move_iterator(self.new_rows_.end()));
        self.new_rows_.swap(rows);
        return;
    }
    {
        TLockableGuard guard(list);
        list.streams_.row_store_failing_ = false;
    }
    list.turns_.InTurns(list, rows.size(), [&](size_t i) NO_THREAD_SAFETY_ANALYSIS {
        TCoreRuleStreamItem* stream = LiveStream(list, rows[i].rule_id, rows[i].key);
        // The lock was released during the write, so each stream is looked up again; one freed
        // meanwhile is skipped.
        if (stream != nullptr && stream->ID() == 0) stream->SetID(rows[i].id);
    });
}

// --- commands and purges -----------------------------------------------------------

void TRuleStreams::RemoveStreams(TCoreRuleList& list, uint32_t rule_id) {
    TSQLiteDBEx& db = list.DB();
    // A rule ID of 0 means every rule, and every STREAM row is deleted.
    if (rule_id == 0) {
        for (const auto& rule : list) {
            DrainStreams(*rule);
            rule->Streams().Clear();
        }
        TSQLiteLockGuard db_lock(db);
        db.ExecSQL("DELETE FROM STREAM");
        return;
    }
    TCoreRuleItem* rule = list.ItemByID(rule_id);
    DrainStreams(*rule);
    rule->Streams().Clear();
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    db.OpenQuery("DELETE FROM STREAM WHERE RULE_ID = :RULE_ID");
    db.BindInt64("RULE_ID", rule_id);
    db.Exec();
}

void TRuleStreams::RemoveStream(TCoreRuleList& list, uint32_t stream_id) {
    if (stream_id == 0) {
        RemoveStreams(list, 0);
        return;
    }
    for (const auto& rule : list) {
        // Only the first stream with that ID is freed. The row is deleted from the database even
        // when no live stream matched.
        if (TCoreRuleStreamItem* stream = rule->Streams().FindByID(stream_id)) {
            DrainStream(*stream);
            rule->Streams().Remove(stream->Hash());
            break;
        }
    }
    TSQLiteDBEx& db = list.DB();
    TSQLiteLockGuard db_lock(db);
    managed_list::TQueryGuard query(db);
    db.OpenQuery("DELETE FROM STREAM WHERE ID = :ID");
    db.BindInt64("ID", stream_id);
    db.Exec();
}

void TRuleStreams::PurgeConnections(TCoreRuleList& list) {
    // A single `now` serves the whole purge. Expired connections are gathered into `expired` and
    // freed at the end.
    const uint32_t now = list.Ticks().Ticks();
    TCoreRuleConnTrackCache::TExpired expired;
    // The table the previous slice stopped in, and where.
    const TCoreRuleConnTrackCache* table = nullptr;
    TCoreRuleConnTrackCache::TPurgeCursor cursor;
    // The steps run inside StreamsInTurns, which holds the list lock around
    // them; the stream's table has its lock too.
    list.turns_.StreamsInTurns(
        list, [] {},
        [&](TCoreRuleItem&, TCoreRuleStreamItem& stream) NO_THREAD_SAFETY_ANALYSIS {
            TCoreRuleConnTrackCache& connections = stream.Connections();
            // The cursor is reset when a step reaches a different table. A table spanning several
            // slices resumes where its cursor stopped.
            if (&connections != table) {
                table = &connections;
                cursor = {};
            }
            TLockableGuard guard(connections);
            const size_t looked = connections.ExtractExpired(now, cursor, kConnsPerSlice, expired);
            // Returns the work done as steps, together with !cursor.done, which is true while the
            // cursor has not reached done.
            return TStreamTurnStep{1 + looked / kConnsPerStep, !cursor.done};
        });
    // Freed here, without the list lock (unless the caller holds it).
    expired.clear();
}

}  // namespace qb
