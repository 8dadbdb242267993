#pragma once

// The streams of the list's rules: making a frame's stream (within the
// stream limits), storing the rows of new streams, loading the STREAM rows,
// freeing streams with what they queued, removing streams by command, and
// purging the streams' connection tables.
//
// Locking: the state here belongs to the rule list and is guarded by its
// lock: the list holds its TRuleStreams GUARDED_BY(this), and the calls that
// reach into the rules take the list and REQUIRES it. The calls that take the
// list lock themselves (StoreNewStreams, PurgeConnections, MakeStreams) are
// static: they reach the streams' state through the list once they hold it.
// The packet path never waits for the database: a new stream's row is stored
// later by StoreNewStreams, which writes without the list lock.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/Settings.h"
#include "core/engine/Frame.h"
#include "core/policy/RuleItem.h"
#include "core/policy/Shaping.h"
#include "core/policy/Stream.h"
#include "core/store/SQLiteDB.h"

namespace qb {

class TCoreRuleList;

class TRuleStreams {
public:
    static constexpr int32_t kDefaultMaxStreamsPerRule = kDefaultStreamsPerRuleLimit;
    static constexpr int32_t kDefaultMaxStreams = kDefaultStreamsLimit;

    // `ticks` stamps new streams' connection tables and must outlive them.
    explicit TRuleStreams(const TTickSource& ticks) : ticks_(ticks) {}

    // Values below 1 mean the defaults.
    void SetLimits(int32_t per_rule, int32_t total);
    void SetQueuedFrameSink(std::function<void(TQueuedFrame&&)> sink) {
        queued_frame_sink_ = std::move(sink);
    }
    const std::function<void(TQueuedFrame&&)>& QueuedFrameSink() const {
        return queued_frame_sink_;
    }

    // The rule's stream for the frame, made when new (see
    // TCoreRuleList::StreamForFrame). A known stream, the common case, costs
    // the key and one lookup.
    TCoreRuleStreamItem* StreamForFrame(TCoreRuleList& list, TCoreRuleItem& rule,
                                        const TFrameInfo& frame) REQUIRES(list) {
        const TStreamAddress address = StreamAddressForFrame(rule.Tracking(), frame);
        const uint32_t key = address.Key();
        if (TCoreRuleStreamItem* found = rule.Streams().ItemByKey(key)) return found;
        return NewStream(list, rule, address, key);
    }

    // Every path that frees streams drains them first: what they queued goes
    // to the queued-frame sink (counted as discarded on their rule), the
    // running stream count is to be counted again and the limits may be
    // logged again.
    void DrainStream(TCoreRuleStreamItem& stream);
    void DrainStreams(TCoreRuleItem& rule);
    // Streams were freed or loaded, or rules came or went.
    void Recount() { tracked_streams_ = -1; }
    // Counts frees of streams, so that work in turns knows whether the
    // streams it took are still where it left them.
    uint64_t Frees() const { return stream_frees_; }

    // Makes every rule's streams afresh from the STREAM rows.
    void LoadStreams(TCoreRuleList& list) REQUIRES(list);

    // A STREAM row as read.
    struct TRowRead {
        uint32_t id;
        uint32_t rule_id;
        int32_t addr_type;
        std::string addr_value;
    };
    // Takes the database lock.
    static std::vector<TRowRead> ReadRows(TSQLiteDBEx& db);
    // Makes the streams of the rows for the rules `rule_of` finds (a rule's
    // stream list owns them; they are not adopted yet) and reads their
    // totals. Touches nothing of the list but its clock, database and error
    // log, so it runs without the list lock. Database lock not held.
    static std::vector<TCoreRuleStreamItem*> MakeStreams(
        TCoreRuleList& list, const std::vector<TRowRead>& rows,
        const std::function<TCoreRuleItem*(uint32_t)>& rule_of);

    // See TCoreRuleList::StoreNewStreams and PurgeConnections.
    static void StoreNewStreams(TCoreRuleList& list);
    static void PurgeConnections(TCoreRuleList& list);

    // See TCoreRuleList::RemoveStreams and RemoveStream.
    void RemoveStreams(TCoreRuleList& list, uint32_t rule_id) REQUIRES(list);
    void RemoveStream(TCoreRuleList& list, uint32_t stream_id) REQUIRES(list);

    // The stream of this rule and key that the list still holds, or null.
    static TCoreRuleStreamItem* LiveStream(const TCoreRuleList& list, uint32_t rule_id,
                                           uint32_t key) REQUIRES(list);

private:
    // Makes the stream of a new address (or the rule's stream "---" when a
    // limit is reached) and queues its row.
    TCoreRuleStreamItem* NewStream(TCoreRuleList& list, TCoreRuleItem& rule, TStreamAddress address,
                                   uint32_t key) REQUIRES(list);
    // Whether the rule may have one more tracked stream; logs the first
    // refusal of each limit.
    bool RoomForStream(const TCoreRuleList& list, const TCoreRuleItem& rule) REQUIRES(list);

    const TTickSource& ticks_;
    std::function<void(TQueuedFrame&&)> queued_frame_sink_;
    int32_t max_streams_per_rule_ = kDefaultMaxStreamsPerRule;
    int32_t max_streams_ = kDefaultMaxStreams;
    // Tracked streams of every rule, kept as streams are made; -1: to be
    // counted again by RoomForStream.
    int32_t tracked_streams_ = -1;
    std::vector<uint32_t> rules_at_limit_;  // rules whose limit was logged
    bool total_limit_logged_ = false;
    // The rows of the streams made since the last StoreNewStreams.
    std::vector<TStreamRow> new_rows_;
    bool row_store_failing_ = false;  // the last store failed and was logged
    uint64_t stream_frees_ = 0;
};

}  // namespace qb
