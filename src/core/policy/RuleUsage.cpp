#include "core/policy/RuleUsage.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/policy/Rule.h"

namespace qb {

void TRuleUsage::FlushUsage(TCoreRuleList& list, TDateTime now) {
    TRuleStreams::StoreNewStreams(list);
    const TDateParts parts = DecodeDateTime(now);
    const TDateTime day = EncodeDate(parts.year, parts.month, parts.day);

    // What each stream with a row had pending; the stream pointers hold while
    // no stream was freed meanwhile, else the streams are looked up again.
    struct TTaken {
        TCoreRuleStreamItem* stream;
        uint32_t rule_id;
        uint32_t key;
        uint32_t stream_id;
        uint64_t recv;
        uint64_t send;
    };
    std::vector<TTaken> taken;
    uint64_t frees = 0;
    // The steps run inside StreamsInTurns, which holds the list lock around them.
    list.turns_.StreamsInTurns(
        list,
        [&]() NO_THREAD_SAFETY_ANALYSIS {
            frees = list.streams_.Frees();
            // Room for every stream and some that may come meanwhile, so that
            // no turn copies what earlier turns took.
            size_t streams = 0;
            for (const auto& rule : list) streams += static_cast<size_t>(rule->Streams().Count());
            taken.reserve(streams + streams / 8 + 64);
        },
        [&](TCoreRuleItem& rule, TCoreRuleStreamItem& stream) {
            if (stream.ID() == 0) return;  // its bytes wait for its row
            taken.push_back({&stream, rule.ID(), stream.Hash(), stream.ID(), stream.PendingRecv(),
                             stream.PendingSend()});
            stream.ClearPending();
        });
    // The stream still held by the list that the entry was taken from, or
    // null; called with the list lock held.
    const auto find = [&](const TTaken& t) NO_THREAD_SAFETY_ANALYSIS -> TCoreRuleStreamItem* {
        if (list.streams_.Frees() == frees) return t.stream;
        TCoreRuleStreamItem* stream = TRuleStreams::LiveStream(list, t.rule_id, t.key);
        return stream != nullptr && stream->ID() == t.stream_id ? stream : nullptr;
    };

    // Streams without bytes to book cost no database work at all, so a flush
    // on a quiet list (or right after the periodic one) is nearly free.
    const bool any = std::any_of(taken.begin(), taken.end(),
                                 [](const TTaken& t) { return t.recv != 0 || t.send != 0; });
    try {
        if (any) {
            TSQLiteDBEx& db = list.DB();
            TSQLiteLockGuard db_lock(db);
            // Joins the caller's transaction when one runs (daily maintenance).
            managed_list::TJoinedTransaction transaction(db);
            {
                managed_list::TQueryGuard query(db);
                // A stream deleted since its counters were taken has no row
                // left to book to: its bytes went with it.
                db.OpenQuery(
                    "INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) SELECT "
                    ":STREAM_ID, :DAY, :HOUR, :RECV_BYTES, :SEND_BYTES WHERE EXISTS (SELECT 1 "
                    "FROM STREAM WHERE ID = :STREAM_ID) ON CONFLICT(STREAM_ID, DAY, HOUR) DO "
                    "UPDATE SET RECV_BYTES = RECV_BYTES + excluded.RECV_BYTES, SEND_BYTES = "
                    "SEND_BYTES + excluded.SEND_BYTES");
                db.BindDate("DAY", day);
                db.BindInteger("HOUR", parts.hour);
                for (const TTaken& t : taken) {
                    if (t.recv == 0 && t.send == 0) continue;
                    db.BindInt64("STREAM_ID", t.stream_id);
                    db.BindInt64("RECV_BYTES", static_cast<int64_t>(t.recv));
                    db.BindInt64("SEND_BYTES", static_cast<int64_t>(t.send));
                    db.Exec();
                }
            }
            {
                // The day's row takes the same bytes as the hour's, in the same
                // transaction, so it stays the sum of the day's hours without
                // summing them again.
                managed_list::TQueryGuard query(db);
                db.OpenQuery(
                    "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) SELECT "
                    ":STREAM_ID, :DAY, :RECV_BYTES, :SEND_BYTES WHERE EXISTS (SELECT 1 FROM "
                    "STREAM WHERE ID = :STREAM_ID) ON CONFLICT(STREAM_ID, DAY) DO UPDATE SET "
                    "RECV_BYTES = RECV_BYTES + excluded.RECV_BYTES, SEND_BYTES = SEND_BYTES + "
                    "excluded.SEND_BYTES");
                db.BindDate("DAY", day);
                for (const TTaken& t : taken) {
                    if (t.recv == 0 && t.send == 0) continue;
                    db.BindInt64("STREAM_ID", t.stream_id);
                    db.BindInt64("RECV_BYTES", static_cast<int64_t>(t.recv));
                    db.BindInt64("SEND_BYTES", static_cast<int64_t>(t.send));
                    db.Exec();
                }
            }
            transaction.Commit();
        }
    } catch (...) {
        list.turns_.InTurns(list, taken.size(), [&](size_t i) {
            if (TCoreRuleStreamItem* stream = find(taken[i])) {
                stream->ReturnPending(taken[i].recv, taken[i].send);
            }
        });
        throw;
    }
    list.turns_.InTurns(list, taken.size(), [&](size_t i) {
        if (TCoreRuleStreamItem* stream = find(taken[i])) {
            stream->RollMinutes(static_cast<uint32_t>(parts.minute), taken[i].recv, taken[i].send);
        }
    });
}

TCoreLiveUsage TRuleUsage::LiveUsage(TCoreRuleList& list, uint32_t max_items) {
    struct TBusy {
        uint32_t rule_id;
        uint32_t key;
        uint64_t recv;
        uint64_t send;
    };
    std::vector<TBusy> busy;
    TCoreLiveUsage usage;
    list.turns_.StreamsInTurns(
        list, [] {},
        [&](TCoreRuleItem& rule, TCoreRuleStreamItem& stream) {
            const uint64_t recv = stream.RecvRate();
            const uint64_t send = stream.SendRate();
            if (recv == 0 && send == 0) return;
            usage.in_total += recv;
            usage.out_total += send;
            busy.push_back({rule.ID(), stream.Hash(), recv, send});
        });
    std::stable_sort(busy.begin(), busy.end(), [](const TBusy& a, const TBusy& b) {
        return a.recv + a.send > b.recv + b.send;
    });
    if (busy.size() > max_items) busy.resize(max_items);
    // The items are made without the lock and filled in under it.
    std::vector<std::unique_ptr<TCoreLiveUsageItem>> items(busy.size());
    for (auto& item : items) item = std::make_unique<TCoreLiveUsageItem>();
    std::vector<bool> found(busy.size(), false);
    // The steps run inside InTurns, which holds the list lock around them.
    list.turns_.InTurns(list, busy.size(), [&](size_t i) NO_THREAD_SAFETY_ANALYSIS {
        const TCoreRuleStreamItem* stream =
            TRuleStreams::LiveStream(list, busy[i].rule_id, busy[i].key);
        if (stream == nullptr) return;  // freed since its rate was read
        TCoreLiveUsageItem& item = *items[i];
        item.SetID(stream->ID());
        item.SetConnCount(static_cast<uint32_t>(stream->Connections().Count()));
        item.RecvSamples().Samples() = stream->RecvSamples().Samples();
        item.SendSamples().Samples() = stream->SendSamples().Samples();
        found[i] = true;
    });
    usage.items = std::make_unique<TCoreLiveUsageList>();
    for (size_t i = 0; i < items.size(); ++i) {
        if (found[i]) usage.items->Add(std::move(items[i]));
    }
    return usage;
}

std::vector<TRuleMetrics> TRuleUsage::CollectMetrics(TCoreRuleList& list) {
    std::vector<TRuleMetrics> rules;
    std::unordered_map<uint32_t, size_t> by_id;
    // Both lambdas run inside StreamsInTurns, which holds the list lock.
    list.turns_.StreamsInTurns(
        list,
        [&]() NO_THREAD_SAFETY_ANALYSIS {
            rules.reserve(static_cast<size_t>(list.Count()));
            for (const auto& rule : list) {
                by_id.emplace(rule->ID(), rules.size());
                TRuleMetrics& metrics = rules.emplace_back();
                metrics.id = rule->ID();
                metrics.name = rule->Name();
                metrics.traffic = rule->Traffic();
                metrics.streams = static_cast<uint64_t>(rule->Streams().Count());
            }
        },
        [&](TCoreRuleItem& rule, TCoreRuleStreamItem& stream) NO_THREAD_SAFETY_ANALYSIS {
            auto found = by_id.find(rule.ID());
            if (found == by_id.end()) return;
            TRuleMetrics& metrics = rules[found->second];
            metrics.receive_rate += stream.RecvRate();
            metrics.send_rate += stream.SendRate();
            const TStreamRateState& state = stream.RateState();
            metrics.queued_frames += state.recv_queue.Count() + state.send_queue.Count();
            metrics.queued_bytes += state.recv_queue.Bytes() + state.send_queue.Bytes();
        });
    return rules;
}

}  // namespace qb
