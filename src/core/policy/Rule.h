#pragma once

// The core's ordered rule list: which rule, and which stream of it, a decoded
// frame belongs to; the rules' rows in RULE and RULE_NOTIFICATION; the
// commands that change them and the reload that follows the database.
//
// The list composes its units, each with its own state and lock contract:
//   RuleRow       the columns of a rule's RULE row
//   RuleMatch     matching and the rule cache (TRuleMatcher, TCoreRuleCache)
//   RuleStreams   stream creation and limits, STREAM rows, purges (TRuleStreams)
//   RuleShaping   token ticks, dequeue rounds, held frames (TRuleShaping)
//   RuleUsage     usage flush, live usage, metrics (TRuleUsage)
//   RuleTurns     long work in short holds of the list lock (TRuleTurns)
// The list owns them; the calls below are the list's interface to them.
//
// Locking: every operation here expects the caller to hold the list lock
// (TLockable of the managed list) unless it says otherwise; REQUIRES(this)
// makes the compiler check it. The units' state is guarded by the list lock
// (GUARDED_BY(this) below). The rule cache has its own lock, taken inside the
// list lock; the database lock comes last. The packet path never waits for
// the database: a new stream's row is stored later by StoreNewStreams, which
// like FlushUsage writes without the list lock.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Rule.h"
#include "common/Settings.h"
#include "core/base/Types.h"
#include "core/engine/Frame.h"
#include "core/policy/RuleItem.h"
#include "core/policy/RuleMatch.h"
#include "core/policy/RuleShaping.h"
#include "core/policy/RuleStreams.h"
#include "core/policy/RuleTurns.h"
#include "core/policy/RuleUsage.h"
#include "core/policy/Stream.h"
#include "core/store/ManagedList.h"

namespace qb {

// Receives error texts for the event log (a stream row that could not be
// stored, a duplicate stream at load).
using TRuleErrorLog = std::function<void(const std::string& message)>;

class TCoreRuleList : public TCoreManagedObjectList<TCoreRuleItem> {
public:
    // Above this many rules the cache is used; below, the scan is cheaper.
    static constexpr int kCacheMinRules = TRuleMatcher::kCacheMinRules;
    static constexpr int32_t kDefaultMaxStreamsPerRule = TRuleStreams::kDefaultMaxStreamsPerRule;
    static constexpr int32_t kDefaultMaxStreams = TRuleStreams::kDefaultMaxStreams;

    // db, ticks and local_addrs (may be null: "local host" then matches
    // nothing) must outlive the list.
    TCoreRuleList(TSQLiteDBEx& db, const TTickSource& ticks,
                  TCoreLocalAddrList* local_addrs = nullptr);
    ~TCoreRuleList() override;

    void SetErrorLog(TRuleErrorLog log) { error_log_ = std::move(log); }
    // Receives warnings for the event log: one per loaded rule that names a
    // condition the core cannot apply yet (mappings), so that such rules are
    // not silently idle, and a stream limit reached.
    void SetWarningLog(TRuleErrorLog log) { warning_log_ = std::move(log); }
    // The most streams a rule, and all rules together, may track (values
    // below 1 mean the defaults). A frame of a new address beyond either
    // limit is counted and shaped on its rule's stream "---", which every
    // rule may have on top; the first time a limit stops a stream is logged.
    void SetStreamLimits(int32_t per_rule, int32_t total) REQUIRES(this) {
        streams_.SetLimits(per_rule, total);
    }
    // Receives the queued frames of every stream the list frees (a deleted
    // rule, a stream reset, a reload), so that their held packets are
    // released; without a sink the frames are freed with the stream. This
    // and the next three setters take the list lock.
    void SetQueuedFrameSink(std::function<void(TQueuedFrame&&)> sink) {
        TLockableGuard guard(*this);
        streams_.SetQueuedFrameSink(std::move(sink));
    }
    // The address groups rule addresses of type atGroup name (not owned;
    // null: such addresses match nothing). Their lock is taken inside the
    // list's.
    void SetGroups(TCoreGroupList* groups) {
        TLockableGuard guard(*this);
        matcher_.SetGroups(groups);
    }
    // The names learned from traffic that rule addresses of type
    // atDomainName match by (not owned; null: they match nothing). Its lock
    // is taken inside the list's. Set before the rules are loaded.
    void SetDNSCache(TCoreDNSCache* dns) {
        TLockableGuard guard(*this);
        matcher_.SetDNSCache(dns);
    }
    // Detection for rules with a DPI mask and for wide throttles; without
    // it, DPI conditions never match and their answer never becomes final.
    void SetDPIDetect(TDPIDetect detect) {
        TLockableGuard guard(*this);
        matcher_.SetDPIDetect(std::move(detect));
    }

    // --- the packet path ---

    // The index of the first rule the frame matches, or -1; `stream` is that
    // rule's stream for the frame (null on -1). With more than 5 rules, the
    // flow key's cache entry is tried first and a match is cached, unless an
    // earlier rule's DPI answer for the frame is still pending or an earlier
    // rule has a condition outside the flow key (DSCP, hop limit).
    int FindRule(const TFrameInfo& frame, std::span<const uint8_t> buffer,
                 TCoreRuleStreamItem*& stream) REQUIRES(this) {
        return matcher_.FindRule(*this, frame, buffer, stream);
    }
    // Whether the rule takes the frame; creates the stream when it does (and
    // also when only the stream's own rate is Suspended).
    bool MatchRule(TCoreRuleItem& rule, const TFrameInfo& frame, std::span<const uint8_t> buffer,
                   TCoreRuleStreamItem*& stream) REQUIRES(this) {
        return matcher_.MatchRule(*this, rule, frame, buffer, stream);
    }
    // The DPI groups of the frame of the latest FindRule, which must be
    // `frame`: detection runs once per frame, for the first rule or wide
    // throttle that asks, and later questions get the same answer.
    TDPIGroups FrameDPIGroups(const TFrameInfo& frame, std::span<const uint8_t> buffer)
        REQUIRES(this) {
        return matcher_.FrameDPIGroups(frame, buffer);
    }
    // The rule's stream for the frame, created when new (or the rule's stream
    // "---" when a stream limit is reached). A new stream counts at once; it
    // has ID 0 until StoreNewStreams has stored its row.
    TCoreRuleStreamItem* StreamForFrame(TCoreRuleItem& rule, const TFrameInfo& frame)
        REQUIRES(this) {
        return streams_.StreamForFrame(*this, rule, frame);
    }

    // --- rate limiting (the arithmetic lives in core/policy/Shaping.h) ---

    // The stream's rate settings: its own rate under a quota, else the rule's.
    static TRateParams RateParamsFor(const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream) {
        return TRuleShaping::RateParamsFor(rule, stream);
    }
    // One token-timer tick of period_ms: refills the buckets of every stream
    // and, once a second of ticks has gone by for a stream, takes its
    // one-second samples (today is the date they mark as last active). Only
    // the rules' active streams and the streams whose second ends now are
    // visited: the others would not change.
    void TokenTick(uint32_t period_ms, TDateTime today) REQUIRES(this) {
        shaping_.TokenTick(*this, period_ms, today);
    }
    // The packet path took tokens from the stream or queued a frame on it:
    // the tick refills it again and the dequeue round serves it.
    void StreamCharged(TCoreRuleStreamItem& stream) REQUIRES(this) {
        TRuleShaping::StreamCharged(stream);
    }
    // Streams waiting for a one-second sample (tests).
    size_t SamplingStreams() const REQUIRES(this) { return shaping_.SamplingStreams(); }
    // One wake-up of the dequeue thread over every stream in list order. A
    // released frame is counted on its stream (its length, by its direction)
    // and handed to `forward`. A stream whose rate is now Blocked or
    // Suspended gives what it queued to the queued-frame sink (dropped).
    // Counts the frames still held afterwards (HeldFrames). Returns the number
    // of frames released.
    size_t DequeueRound(const TShapingSettings& settings, uint64_t wake_up,
                        const std::function<void(TQueuedFrame&&)>& forward) REQUIRES(this) {
        return shaping_.DequeueRound(*this, settings, wake_up, forward);
    }

    // Frames every stream holds queued, as counted after the latest dequeue
    // round plus those queued since: never below the truth.
    uint64_t HeldFrames() const REQUIRES(this) { return shaping_.HeldFrames(); }
    // The packet path queued a frame on a stream.
    void FrameQueued() REQUIRES(this) { shaping_.FrameQueued(); }

    // --- commands; each changes the database and the list ---

    // Load: the rows of RULE by POS, their streams and totals, notifications.
    // Every rule and stream is made afresh.
    void Load() REQUIRES(this) { LoadAll(); }
    // Brings the list to the database's rules, keeping what did not change:
    // the tables are read without the list lock (unless the caller holds
    // it), then, under it, the rules are compared with the list's by ID. A
    // rule whose matching and shaping settings are the same keeps its object
    // with its streams, buckets, queued frames, counters and connection
    // state, at its new position; only its name, user fields and
    // notifications follow the row, and its streams follow the STREAM rows
    // (a stream whose row went is freed, a row it lacks is added). A changed
    // rule is replaced: its streams start afresh, with the totals and pending
    // counters of the streams they replace, so nothing counted is lost or
    // booked twice. A rule no longer stored is freed; the queued frames of
    // what is freed go to the queued-frame sink.
    void Reload();
    // Appends the rule and stores it; the database gives it its ID.
    TCoreRuleItem* AddRule(std::unique_ptr<TCoreRuleItem> rule) REQUIRES(this);
    // Adds the rule (any ID it carries is dropped) and moves it before the
    // rule before_id, in one transaction; if that fails the rule is not added.
    TCoreRuleItem* InsertRuleAt(std::unique_ptr<TCoreRuleItem> rule, uint32_t before_id)
        REQUIRES(this);
    // The reader stands on the request's item element (with "id").
    TCoreRuleItem* UpdateRule(TXMLReader& reader) REQUIRES(this) { return EditFromXML(reader); }
    // Deletes the rule and renumbers the positions of the rules after it, in
    // one transaction.
    void DeleteRule(uint32_t id) REQUIRES(this);
    void DeleteAllRules() REQUIRES(this) { DeleteAll(); }
    // Moves rule from_id to the position of rule to_id and stores every
    // rule's position in one transaction. On a database error the list gets
    // its former order back and the error propagates.
    void MoveRule(uint32_t from_id, uint32_t to_id) REQUIRES(this);
    // On a database error every rule gets its former state back.
    void EnableAllRules(bool value) REQUIRES(this);

    // Connections no rule takes may bypass the core while the rules stay as
    // they are (TDriverFrame::hand_back): the list's generation, which every
    // change counts up, or 0 while some rule's answer for a connection may
    // change without a change of the list (detection, learned names, address
    // groups, local addresses, hardware addresses (a next hop's is learned
    // after the first frames), schedules and validity dates, DSCP or hop
    // limit conditions, mappings).
    uint32_t HandBackGeneration() const REQUIRES(this) { return hand_back_generation_; }
    // Hears every change's HandBackGeneration, under the list lock; must not
    // wait for anything.
    void SetHandBackHook(std::function<void(uint32_t)> hook) { hand_back_hook_ = std::move(hook); }

    // The OR of DPIMask and WideThrottle.DPIMask over the enabled rules.
    uint32_t DPIGroupsInUse() const REQUIRES(this);
    bool HasDomainRules() const REQUIRES(this) { return matcher_.HasDomainRules(); }

    // --- cache and periodic jobs ---

    void ClearCache() REQUIRES(this) { matcher_.ClearCache(); }
    // 30 s: drops cache entries unused for 30 s. Needs no list lock: takes
    // the cache's own, in slices.
    void PurgeCache() { cache_.PurgeExpired(); }
    // 5 s: drops expired entries of every stream's connection table. Takes
    // the list lock itself, a few hundred streams or some thousand
    // connections at a time (a big table goes over several turns); the
    // expired entries are freed without it.
    void PurgeConnections() { TRuleStreams::PurgeConnections(*this); }
    TCoreRuleCache& Cache() { return cache_; }

    // --- streams ---

    // Stores the rows of the streams created since the last call, in one
    // transaction, and gives each stream that still exists its row's ID.
    // Takes the list lock itself, only to take the rows out and to hand the
    // IDs in: the database work runs without it (unless the caller holds it).
    // On failure the rows wait for the next call; the error is logged once
    // until a store succeeds again.
    void StoreNewStreams() { TRuleStreams::StoreNewStreams(*this); }

    // Stores new streams' rows (StoreNewStreams), then books every stream's
    // pending bytes to the hour of `now` (local time) in HOUR_USAGE, rebuilds
    // that day's DAY_USAGE rows, and folds the booked bytes into the streams'
    // minute history. The pending counters are taken out under the list lock,
    // a few hundred streams at a time, and written without it, in one
    // transaction; a failed write gives them back to their streams (and
    // raises), so nothing is lost or booked twice. A stream without a row
    // keeps its bytes pending until it has one, as does a stream that came
    // behind the walk while it went on. Takes the list lock itself, as
    // StoreNewStreams does.
    void FlushUsage(TDateTime now) { TRuleUsage::FlushUsage(*this, now); }

    // The active streams (average receive or send rate above 0), busiest
    // first, at most max_items of them; the totals cover every active stream.
    // Takes the list lock itself, in turns: the rates are read a few hundred
    // streams at a time, and the busiest streams looked up again for their
    // figures (one freed meanwhile is left out).
    TCoreLiveUsage LiveUsage(uint32_t max_items) { return TRuleUsage::LiveUsage(*this, max_items); }
    // Every rule's figures, in list order. Takes the list lock itself, in
    // turns: the rules' counters are copied in the first turn, the streams'
    // rates and queues summed a few hundred streams at a time.
    std::vector<TRuleMetrics> CollectMetrics() { return TRuleUsage::CollectMetrics(*this); }

    // Empties the streams of rule rule_id (every rule for 0) and deletes
    // their rows.
    void RemoveStreams(uint32_t rule_id) REQUIRES(this) { streams_.RemoveStreams(*this, rule_id); }
    // Removes the stream with this ID from whichever rule holds it (every
    // stream for 0) and deletes its row.
    void RemoveStream(uint32_t stream_id) REQUIRES(this) {
        streams_.RemoveStream(*this, stream_id);
    }

    const TTickSource& Ticks() const { return ticks_; }

    // Tests: runs between two turns of work done in turns (RuleTurns.h),
    // without the list lock unless the caller holds it. Set before the list
    // is used.
    void SetTurnHook(std::function<void()> hook) { turns_.SetHook(std::move(hook)); }

protected:
    std::unique_ptr<TCoreRuleItem> CreateItem() const override;
    std::unique_ptr<TCoreRuleItem> CreateItemFromRow() override;
    // POS is kept equal to the list position; ID only settles ties that a
    // database written by older versions may hold.
    std::string GetOrderField() const override { return "POS, ID"; }
    std::string GetTableName() const override { return "RULE"; }
    std::vector<std::string> GetFieldNames() const override;
    void BindParams(const TCoreRuleItem& rule) override;
    void ItemChanged(TCoreRuleItem* rule, TItemChangeKind kind) override REQUIRES(this);
    void AfterInsert(const ItemList& saved) override REQUIRES(this);
    void AfterUpdate(const ItemList& saved) override REQUIRES(this);
    void AfterLoad() override REQUIRES(this);
    void Changed() override REQUIRES(this);

private:
    friend class TRuleMatcher;
    friend class TRuleShaping;
    friend class TRuleStreams;
    friend class TRuleUsage;

    void WriteNotifications(const ItemList& saved);
    // The rules as stored, each with its notifications and its streams (with
    // their totals), made outside the list: nothing of the list is touched.
    std::vector<std::unique_ptr<TCoreRuleItem>> ReadRules();
    // The reload's work under the list lock (see Reload).
    void ApplyReload(std::vector<std::unique_ptr<TCoreRuleItem>> loaded) REQUIRES(this);
    // A kept rule takes the stored rule's other fields and streams.
    void KeepRule(TCoreRuleItem& kept, TCoreRuleItem& stored) REQUIRES(this);
    // The counters of a replaced rule's streams go to the stored rule's
    // streams of the same address.
    void CarryCounters(TCoreRuleItem& former, TCoreRuleItem& stored) const REQUIRES(this);
    // Stores every rule's list position as its POS, or each rule's position
    // in `order` (the list as it is to be after a change). Database lock held.
    void WritePositions();
    void WritePositions(const std::vector<const TCoreRuleItem*>& order);
    void LogError(const std::string& message) const;
    void LogWarning(const std::string& message) const;

    const TTickSource& ticks_;
    // Set before the list is used; called with or without the list lock.
    TRuleErrorLog error_log_;
    TRuleErrorLog warning_log_;
    std::function<void(uint32_t)> hand_back_hook_;
    // Has its own lock; the matcher uses it, the purge needs no list lock.
    TCoreRuleCache cache_;
    // Take the list lock themselves.
    TRuleTurns turns_;
    // The units, guarded by the list lock.
    TRuleMatcher matcher_ GUARDED_BY(this);
    TRuleStreams streams_ GUARDED_BY(this);
    TRuleShaping shaping_ GUARDED_BY(this);
    uint32_t generation_ GUARDED_BY(this) = 0;
    uint32_t hand_back_generation_ GUARDED_BY(this) = 0;
};

}  // namespace qb
