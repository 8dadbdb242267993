#pragma once

// The core's ordered rule list: which rule, and which stream of it, a decoded
// frame belongs to; the rules' rows in RULE, RULE_NOTIFICATION and STREAM; the
// rule cache that spares repeated frames of a flow the linear scan; the
// periodic jobs of the rules; live usage and the stream reset commands.
//
// Locking: every operation here expects the caller to hold the list lock
// (TLockable of the managed list) unless it says otherwise; REQUIRES(this)
// makes the compiler check it. The rule cache has its own lock, taken inside
// the list lock; the database lock comes last. The packet path never waits
// for the database: a new stream's row is stored later by StoreNewStreams,
// which like FlushUsage writes without the list lock.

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
#include "core/policy/Stream.h"
#include "core/store/ManagedList.h"

namespace qb {

// Why the core dropped frames of a rule: the decision's reasons (blocked,
// penalty factor 0, queue full) and frames that waited in a queue that was
// emptied (the stream was blocked, suspended, reset or deleted).
enum class TRuleDropKind : uint8_t { dkBlocked, dkPenalty, dkQueueFull, dkDiscarded };
inline constexpr size_t kRuleDropKinds = 4;

// What a rule carried since it was loaded; the frames a stream counts and the
// frames the packet path drops for it. Guarded by the rule list lock.
struct TRuleTraffic {
    uint64_t received_bytes = 0;
    uint64_t received_frames = 0;
    uint64_t sent_bytes = 0;
    uint64_t sent_frames = 0;
    std::array<uint64_t, kRuleDropKinds> dropped{};
};

// One rule's figures for the metrics endpoint, copied out of the list.
struct TRuleMetrics {
    uint32_t id = 0;
    std::string name;
    TRuleTraffic traffic;
    uint64_t streams = 0;
    uint64_t receive_rate = 0;  // bytes per second, summed over the streams
    uint64_t send_rate = 0;
    uint64_t queued_frames = 0;
    uint64_t queued_bytes = 0;
};

// A rule with its streams. The streams are written after the published
// properties under "streams" but never read from XML: a rule read or edited
// from the console keeps the streams it has.
class TCoreRuleItem : public TCommonRuleItem {
public:
    // `ticks` stamps the connection tables of the rule's streams; the list
    // gives its rules its own source when they are added.
    explicit TCoreRuleItem(const TTickSource& ticks = StoppedTicks());

    TCoreRuleStreamList& Streams() { return streams_; }
    const TCoreRuleStreamList& Streams() const { return streams_; }
    // The streams the token tick refills and the dequeue round serves: those
    // for which NeedsTicks may hold (the tick drops the others).
    TStreamChain& ActiveStreams() { return active_streams_; }
    const TStreamChain& ActiveStreams() const { return active_streams_; }

    void SaveToXML(TXMLWriter& writer) const override;

    TRuleTraffic& Traffic() { return traffic_; }
    const TRuleTraffic& Traffic() const { return traffic_; }
    void CountDrop(TRuleDropKind kind, uint64_t frames = 1) {
        traffic_.dropped[static_cast<size_t>(kind)] += frames;
    }

    // A clock that never moves, for rules made outside a list.
    static const TTickSource& StoppedTicks();

private:
    // Before the streams, which leave it when they go.
    TStreamChain active_streams_{TStreamChainKind::ckActive};
    TCoreRuleStreamList streams_;
    TRuleTraffic traffic_;
};

// A rule cache entry: the rule a flow key matched last, by position and ID,
// and the tick it was last used at.
class TCoreRuleCacheItem {
public:
    TCoreRuleCacheItem(uint32_t rule_id, int32_t rule_index, uint32_t now)
        : rule_id_(rule_id), rule_index_(rule_index), last_touched_(now) {}

    uint32_t RuleID() const { return rule_id_; }
    int32_t RuleIndex() const { return rule_index_; }
    uint32_t LastTouched() const { return last_touched_; }

private:
    friend class TCoreRuleCache;
    uint32_t rule_id_;
    int32_t rule_index_;
    uint32_t last_touched_;
};

// Flow key hash -> rule cache entry, in a hash table: a new flow costs the
// same however many flows are cached, so a flood of new flows between two
// purges does not make every frame slower. An entry unused for kTimeToLive
// ticks goes at the next purge. At most kMaxEntries are kept; beyond that a
// new flow is not cached (its frames are scanned, as without a cache) until a
// purge makes room. The cache has its own lock; its operations do not take it
// (PurgeExpired does).
class TCoreRuleCache : public TLockable {
public:
    static constexpr uint32_t kTimeToLive = 30;
    static constexpr size_t kMaxEntries = size_t{1} << 21;

    // `ticks` stamps the entries and must outlive the cache.
    explicit TCoreRuleCache(const TTickSource& ticks, size_t max_entries = kMaxEntries)
        : ticks_(ticks), max_entries_(max_entries) {}

    // The key's entry, or null. The pointer is valid until the next change.
    TCoreRuleCacheItem* Item(uint32_t key);
    // Stores the key's entry, stamped now; replaces an entry the key had.
    void Put(uint32_t key, uint32_t rule_id, int32_t rule_index);
    // Stamps the entry as used now.
    void Touch(TCoreRuleCacheItem& item) const { item.last_touched_ = ticks_.Ticks(); }
    void Remove(uint32_t key) { entries_.erase(key); }
    void Clear() { entries_.clear(); }
    int Count() const { return static_cast<int>(entries_.size()); }
    // Entries (and buckets) a purge looks at under one hold of the lock.
    static constexpr size_t kPurgeSlice = 4096;

    // Drops every entry unused for kTimeToLive ticks. Takes the cache's lock
    // itself, for kPurgeSlice buckets and entries at a time.
    void PurgeExpired();

private:
    const TTickSource& ticks_;
    const size_t max_entries_;
    std::unordered_map<uint32_t, TCoreRuleCacheItem> entries_;
};

// What the DPI engine says of a frame's connection: the bits of the groups
// its protocol counts for (0 while not known, and for a protocol no active
// group holds), and whether that answer is final. While it is not, detection
// goes on and a later frame of the connection may fall into a group.
struct TDPIGroups {
    uint32_t groups = 0;
    bool final = false;
};
using TDPIDetect =
    std::function<TDPIGroups(const TFrameInfo& frame, std::span<const uint8_t> buffer)>;

// Receives error texts for the event log (a stream row that could not be
// stored, a duplicate stream at load).
using TRuleErrorLog = std::function<void(const std::string& message)>;

class TCoreDNSCache;
class TCoreGroupList;

// What a step of a walk over the streams in turns did: how many steps of
// work it counts as, and whether its stream needs another step (the work was
// cut to keep the turn short).
struct TStreamTurnStep {
    size_t steps = 1;
    bool unfinished = false;
};

struct TCoreLiveUsage {
    std::unique_ptr<TCoreLiveUsageList> items;
    uint64_t in_total = 0;  // bytes per second over every active stream
    uint64_t out_total = 0;
};

class TCoreRuleList : public TCoreManagedObjectList<TCoreRuleItem> {
public:
    // Above this many rules the cache is used; below, the scan is cheaper.
    static constexpr int kCacheMinRules = 6;
    static constexpr int32_t kDefaultMaxStreamsPerRule = kDefaultStreamsPerRuleLimit;
    static constexpr int32_t kDefaultMaxStreams = kDefaultStreamsLimit;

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
    void SetStreamLimits(int32_t per_rule, int32_t total) REQUIRES(this);
    // Receives the queued frames of every stream the list frees (a deleted
    // rule, a stream reset, a reload), so that their held packets are
    // released; without a sink the frames are freed with the stream.
    void SetQueuedFrameSink(std::function<void(TQueuedFrame&&)> sink) {
        queued_frame_sink_ = std::move(sink);
    }
    // The address groups rule addresses of type atGroup name (not owned;
    // null: such addresses match nothing). Their lock is taken inside the
    // list's.
    void SetGroups(TCoreGroupList* groups) { groups_ = groups; }
    // The names learned from traffic that rule addresses of type
    // atDomainName match by (not owned; null: they match nothing). Its lock
    // is taken inside the list's. Set before the rules are loaded.
    void SetDNSCache(TCoreDNSCache* dns) { dns_ = dns; }
    // Detection for rules with a DPI mask and for wide throttles; without
    // it, DPI conditions never match and their answer never becomes final.
    void SetDPIDetect(TDPIDetect detect) { dpi_detect_ = std::move(detect); }

    // --- the packet path ---

    // The index of the first rule the frame matches, or -1; `stream` is that
    // rule's stream for the frame (null on -1). With more than 5 rules, the
    // flow key's cache entry is tried first and a match is cached, unless an
    // earlier rule's DPI answer for the frame is still pending or an earlier
    // rule has a condition outside the flow key (DSCP, hop limit).
    int FindRule(const TFrameInfo& frame, std::span<const uint8_t> buffer,
                 TCoreRuleStreamItem*& stream) REQUIRES(this);
    // Whether the rule takes the frame; creates the stream when it does (and
    // also when only the stream's own rate is Suspended).
    bool MatchRule(TCoreRuleItem& rule, const TFrameInfo& frame, std::span<const uint8_t> buffer,
                   TCoreRuleStreamItem*& stream) REQUIRES(this);
    // The DPI groups of the frame of the latest FindRule, which must be
    // `frame`: detection runs once per frame, for the first rule or wide
    // throttle that asks, and later questions get the same answer.
    TDPIGroups FrameDPIGroups(const TFrameInfo& frame, std::span<const uint8_t> buffer)
        REQUIRES(this);
    // The rule's stream for the frame, created when new (or the rule's stream
    // "---" when a stream limit is reached). A new stream counts at once; it
    // has ID 0 until StoreNewStreams has stored its row.
    TCoreRuleStreamItem* StreamForFrame(TCoreRuleItem& rule, const TFrameInfo& frame)
        REQUIRES(this);

    // --- rate limiting (the arithmetic lives in core/Shaping.h) ---

    // The stream's rate settings: its own rate under a quota, else the rule's.
    static TRateParams RateParamsFor(const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream);
    // One token-timer tick of period_ms: refills the buckets of every stream
    // and, once a second of ticks has gone by for a stream, takes its
    // one-second samples (today is the date they mark as last active). Only
    // the rules' active streams and the streams whose second ends now are
    // visited: the others would not change.
    void TokenTick(uint32_t period_ms, TDateTime today) REQUIRES(this);
    // The packet path took tokens from the stream or queued a frame on it:
    // the tick refills it again and the dequeue round serves it.
    void StreamCharged(TCoreRuleStreamItem& stream) REQUIRES(this) {
        stream.Rule()->ActiveStreams().PushBack(stream);
    }
    // Streams waiting for a one-second sample (tests).
    size_t SamplingStreams() const REQUIRES(this) { return wheel_.Count(); }
    // One wake-up of the dequeue thread over every stream in list order. A
    // released frame is counted on its stream (its length, by its direction)
    // and handed to `forward`. A stream whose rate is now Blocked or
    // Suspended gives what it queued to the queued-frame sink (dropped).
    // Counts the frames still held afterwards (HeldFrames). Returns the number
    // of frames released.
    size_t DequeueRound(const TShapingSettings& settings, uint64_t wake_up,
                        const std::function<void(TQueuedFrame&&)>& forward) REQUIRES(this);

    // Frames every stream holds queued, as counted after the latest dequeue
    // round plus those queued since: never below the truth.
    uint64_t HeldFrames() const REQUIRES(this) { return held_after_round_ + queued_since_round_; }
    // The packet path queued a frame on a stream.
    void FrameQueued() REQUIRES(this) { ++queued_since_round_; }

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
    bool HasDomainRules() const REQUIRES(this) { return has_domain_rules_; }

    // --- cache and periodic jobs ---

    void ClearCache() REQUIRES(this);
    // 30 s: drops cache entries unused for 30 s. Needs no list lock: takes
    // the cache's own, in slices.
    void PurgeCache() { cache_.PurgeExpired(); }
    // 5 s: drops expired entries of every stream's connection table. Takes
    // the list lock itself, a few hundred streams or some thousand
    // connections at a time (a big table goes over several turns); the
    // expired entries are freed without it.
    void PurgeConnections();
    TCoreRuleCache& Cache() { return cache_; }

    // --- streams ---

    // Stores the rows of the streams created since the last call, in one
    // transaction, and gives each stream that still exists its row's ID.
    // Takes the list lock itself, only to take the rows out and to hand the
    // IDs in: the database work runs without it (unless the caller holds it).
    // On failure the rows wait for the next call; the error is logged once
    // until a store succeeds again.
    void StoreNewStreams();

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
    void FlushUsage(TDateTime now);

    // The active streams (average receive or send rate above 0), busiest
    // first, at most max_items of them; the totals cover every active stream.
    // Takes the list lock itself, in turns: the rates are read a few hundred
    // streams at a time, and the busiest streams looked up again for their
    // figures (one freed meanwhile is left out).
    TCoreLiveUsage LiveUsage(uint32_t max_items);
    // Every rule's figures, in list order. Takes the list lock itself, in
    // turns: the rules' counters are copied in the first turn, the streams'
    // rates and queues summed a few hundred streams at a time.
    std::vector<TRuleMetrics> CollectMetrics();

    // Empties the streams of rule rule_id (every rule for 0) and deletes
    // their rows.
    void RemoveStreams(uint32_t rule_id) REQUIRES(this);
    // Removes the stream with this ID from whichever rule holds it (every
    // stream for 0) and deletes its row.
    void RemoveStream(uint32_t stream_id) REQUIRES(this);

    const TTickSource& Ticks() const { return ticks_; }

    // Tests: runs between two turns of work done in turns (see InTurns),
    // without the list lock unless the caller holds it.
    void SetTurnHook(std::function<void()> hook) { turn_hook_ = std::move(hook); }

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
    bool AddrMatches(const TRuleAddr& addr, const TIPAddr& ip, const THWAddr& hw) const;
    bool IsLocalAddr(const TIPAddr& ip) const;
    void WriteNotifications(const ItemList& saved);
    void LoadStreams() REQUIRES(this);
    // The rules as stored, each with its notifications and its streams (with
    // their totals), made outside the list: nothing of the list is touched.
    std::vector<std::unique_ptr<TCoreRuleItem>> ReadRules();
    // Makes the streams of the STREAM rows for the rules `rule_of` finds (a
    // rule's stream list owns them; they are not adopted yet) and reads
    // their totals. Database lock not held.
    struct TStreamRowRead {
        uint32_t id;
        uint32_t rule_id;
        int32_t addr_type;
        std::string addr_value;
    };
    static std::vector<TStreamRowRead> ReadStreamRows(TSQLiteDBEx& db);
    std::vector<TCoreRuleStreamItem*> MakeStreams(
        const std::vector<TStreamRowRead>& rows,
        const std::function<TCoreRuleItem*(uint32_t)>& rule_of);
    // The reload's work under the list lock (see Reload).
    void ApplyReload(std::vector<std::unique_ptr<TCoreRuleItem>> loaded) REQUIRES(this);
    // A kept rule takes the stored rule's other fields and streams.
    void KeepRule(TCoreRuleItem& kept, TCoreRuleItem& stored) REQUIRES(this);
    // The counters of a replaced rule's streams go to the stored rule's
    // streams of the same address.
    void CarryCounters(TCoreRuleItem& former, TCoreRuleItem& stored) const REQUIRES(this);
    void LogError(const std::string& message) const;
    void DrainStream(TCoreRuleStreamItem& stream) REQUIRES(this);
    void DrainStreams(TCoreRuleItem& rule) REQUIRES(this);
    // A stream new to the list: its seconds start now, and it starts active
    // (its buckets are empty).
    void AdoptStream(TCoreRuleItem& rule, TCoreRuleStreamItem& stream) REQUIRES(this);
    void FindKeyBlindIndex() REQUIRES(this);
    // Also collects the states of the streams that held frames before it.
    size_t ReleaseQueued(const TShapingSettings& settings, uint64_t wake_up,
                         const std::function<void(TQueuedFrame&&)>& forward,
                         std::vector<const TStreamRateState*>& holding) REQUIRES(this);
    // Stores every rule's list position as its POS, leaving out `skipped`
    // (a rule about to be deleted). Database lock held.
    void WritePositions(const TCoreRuleItem* skipped = nullptr);
    // Whether the rule may have one more tracked stream; logs the first
    // refusal of each limit.
    bool RoomForStream(const TCoreRuleItem& rule) REQUIRES(this);
    // The stream of this rule and key that the list still holds, or null.
    TCoreRuleStreamItem* LiveStream(uint32_t rule_id, uint32_t key) const REQUIRES(this);
    // step(0) ... step(count - 1), the list lock held for a few hundred steps
    // at a time, so that long work on many streams never holds it long.
    template <class F>
    void InTurns(size_t count, F&& step);
    // Between two turns: lets waiting threads take the lock (when the caller
    // does not hold it anyway) and runs the tests' hook.
    void BetweenTurns(bool nested);
    // start() under the first turn's lock, then step(rule, stream) for every
    // stream of every rule, the list lock held for a few hundred streams at a
    // time. The rules are visited by the IDs they had at the start, the
    // streams of each rule by key from after the last key the previous turn
    // saw: streams that come or go between turns neither shift the walk nor
    // are met twice; one that comes behind the walk's place is not met. A
    // step returns nothing (one step), a number of steps, or a
    // TStreamTurnStep: one that is not finished ends the turn and is called
    // again for the same stream in the next.
    template <class S, class F>
    void StreamsInTurns(S&& start, F&& step);
    // The running count of tracked streams is to be counted again (streams
    // were freed or loaded, rules came or went).
    void RecountStreams() REQUIRES(this) { tracked_streams_ = -1; }

    const TTickSource& ticks_;
    TCoreLocalAddrList* local_addrs_;
    TCoreRuleCache cache_;
    TRuleErrorLog error_log_;
    TRuleErrorLog warning_log_;
    TDPIDetect dpi_detect_;
    TCoreGroupList* groups_ = nullptr;
    TCoreDNSCache* dns_ = nullptr;
    // AddrMatches, as the group list tests the entries that name no group.
    const std::function<bool(const TRuleAddr&, const TIPAddr&, const THWAddr&)> leaf_test_;
    std::function<void(TQueuedFrame&&)> queued_frame_sink_;
    bool has_domain_rules_ GUARDED_BY(this) = false;
    uint32_t generation_ GUARDED_BY(this) = 0;
    uint32_t hand_back_generation_ GUARDED_BY(this) = 0;
    std::function<void(uint32_t)> hand_back_hook_;
    // Set by MatchRule when a DPI answer it asked for was still pending.
    bool dpi_pending_ GUARDED_BY(this) = false;
    // The current frame's detection, once asked for (FrameDPIGroups).
    bool frame_dpi_known_ GUARDED_BY(this) = false;
    TDPIGroups frame_dpi_ GUARDED_BY(this);
    // The position of the first rule with a condition the flow key cannot
    // decide (DSCP or hop limit), Count() when none has one: a cache hint
    // past it would skip that rule for a frame it takes. Kept by Changed and
    // by moves.
    int key_blind_index_ GUARDED_BY(this) = 0;
    // The one-second samples of every stream of the list's rules.
    TSampleWheel wheel_ GUARDED_BY(this){kTokenPeriodMs};
    uint64_t held_after_round_ GUARDED_BY(this) = 0;
    uint64_t queued_since_round_ GUARDED_BY(this) = 0;

    // Stream limits and the rows of new streams.
    int32_t max_streams_per_rule_ GUARDED_BY(this) = kDefaultMaxStreamsPerRule;
    int32_t max_streams_ GUARDED_BY(this) = kDefaultMaxStreams;
    // Tracked streams of every rule, kept as streams are made; -1: to be
    // counted again by RoomForStream.
    int32_t tracked_streams_ GUARDED_BY(this) = -1;
    std::vector<uint32_t> rules_at_limit_ GUARDED_BY(this);  // rules whose limit was logged
    bool total_limit_logged_ GUARDED_BY(this) = false;
    std::vector<TStreamRow> new_rows_ GUARDED_BY(this);
    bool row_store_failing_ GUARDED_BY(this) = false;  // the last store failed and was logged
    // Counts frees of streams, so that a flush knows whether the streams it
    // took counters from are still where it left them.
    uint64_t stream_frees_ GUARDED_BY(this) = 0;
    std::function<void()> turn_hook_;
};

}  // namespace qb
