#pragma once

// The streams of a rule: one per tracked host (or one for the whole rule),
// each with its byte counters, one-second samples, per-minute history, rate
// state and connection table; the STREAM row that gives a stream its ID; and
// the live-usage records built from the streams for the console.
//
// The streams are guarded by the rule list lock (core/Rule.h). The row store
// takes only the database lock and runs without the rule list lock: the list
// hands it copies of what it stores.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Usage.h"
#include "core/base/Types.h"
#include "core/engine/Frame.h"
#include "core/policy/Shaping.h"
#include "core/policy/StreamChain.h"
#include "core/store/SQLiteDB.h"
#include "lib/IPUtil.h"

namespace qb {

class TCoreRuleItem;

// Samples with the running byte total they are taken from.
class TCoreRealTimeSamples : public TCommonRealTimeSamples {
public:
    // Every byte counted, the total at the previous sample, samples taken.
    uint64_t Total() const { return total_; }
    uint64_t LastTotal() const { return last_total_; }
    uint32_t SampleCount() const { return sample_count_; }

    void Count(uint64_t bytes) { total_ += bytes; }
    // Bytes moved since the previous sample, which was itself not the first.
    bool IsActive() const { return last_total_ != 0 && last_total_ != total_; }
    // One second: unless this is the first sample since creation or reset,
    // shift the samples one place towards the oldest and store the bytes of
    // the second as the newest; then remember the total.
    void TakeSample();
    // `count` seconds without bytes went by while the samples were all zero
    // and nothing was counted: they count as samples taken, which changes
    // nothing else.
    void SkipSilentSamples(uint64_t count);

    // Zeroes the samples, the totals and the sample count.
    void Clear() override;

private:
    uint64_t total_ = 0;
    uint64_t last_total_ = 0;
    uint32_t sample_count_ = 0;
};

class TCoreRuleStreamItem : public TCommonRuleStreamItem {
public:
    static constexpr int kMinutes = 60;

    // The untracked stream (0.0.0.0). `ticks` stamps the connection table's
    // entries and must outlive the stream.
    explicit TCoreRuleStreamItem(const TTickSource& ticks);
    TCoreRuleStreamItem(const TTickSource& ticks, const TIPAddr& addr);
    TCoreRuleStreamItem(const TTickSource& ticks, const THWAddr& addr);
    // Leaves the chains of the rule list that hold it.
    ~TCoreRuleStreamItem() override;

    // The owner rule; setting it copies the rule's RateValue into the stream's.
    TCoreRuleItem* Rule() const { return rule_; }
    void SetRule(TCoreRuleItem* rule);

    TCoreRealTimeSamples& CoreRecvSamples() { return *core_recv_; }
    const TCoreRealTimeSamples& CoreRecvSamples() const { return *core_recv_; }
    TCoreRealTimeSamples& CoreSendSamples() { return *core_send_; }
    const TCoreRealTimeSamples& CoreSendSamples() const { return *core_send_; }

    // Buckets, budgets, sample clock, wide-throttle hit and the two queues.
    TStreamRateState& RateState() { return rate_state_; }
    const TStreamRateState& RateState() const { return rate_state_; }
    TCoreRuleConnTrackCache& Connections() { return connections_; }
    const TCoreRuleConnTrackCache& Connections() const { return connections_; }

    // Bytes counted since the last flush to the database.
    uint64_t PendingRecv() const { return pending_recv_; }
    uint64_t PendingSend() const { return pending_send_; }
    void ClearPending() { pending_recv_ = pending_send_ = 0; }
    // Gives back bytes that a flush took out and could not book.
    void ReturnPending(uint64_t recv, uint64_t send) {
        pending_recv_ += recv;
        pending_send_ += send;
    }

    // Per-minute byte history, entry 0 the current minute; MinuteStamp is the
    // minute of the hour (0..59) of entry 0.
    uint32_t MinuteStamp() const { return minute_stamp_; }
    const std::array<uint64_t, kMinutes>& MinuteRecv() const { return minute_recv_; }
    const std::array<uint64_t, kMinutes>& MinuteSend() const { return minute_send_; }

    // Core seconds of the last host-name resolution; 0 = never.
    uint32_t HostNameTime() const { return host_name_time_; }

    // Adds n bytes of `frames` frames to the total, the pending counter and
    // the samples' running total; the stream then waits in its list's sample
    // wheel for its next second.
    void CountRecv(uint64_t n, uint64_t frames = 1);
    void CountSend(uint64_t n, uint64_t frames = 1);

    // One second of token-timer time: LastActive = today when either sample
    // set moved since its previous sample, then both sample sets take their
    // sample.
    void SampleSecond(TDateTime today);

    // Folds the pending counters into the minute history at minute `minute`
    // (0..59 of the local hour): added to entry 0 while the minute is the
    // same, else the history shifts by one entry (the oldest is lost) and
    // entry 0 starts with the pending counters. The pending counters stay.
    void RollMinutes(uint32_t minute) { RollMinutes(minute, pending_recv_, pending_send_); }
    // The same with the bytes a flush booked, which left the pending counters
    // before it wrote them.
    void RollMinutes(uint32_t minute, uint64_t recv, uint64_t send);

    // Whether the resolver should look this stream's address up at core
    // second `now`: only IP streams other than 0.0.0.0; never resolved yet,
    // or a name older than a day, or no name for more than an hour.
    bool NeedsHostName(uint32_t now) const;
    void SetResolvedHostName(std::string name, uint32_t now);

    // Also resets the running totals of the samples.
    void Reset() override;

    // The current rate, bytes per second: the average of the 30 samples.
    uint64_t RecvRate() const { return RecvSamples().Average(); }
    uint64_t SendRate() const { return SendSamples().Average(); }

private:
    friend class TStreamChain;
    friend class TSampleWheel;

    TCoreRuleStreamItem(const TTickSource& ticks, std::unique_ptr<TCoreRealTimeSamples> recv,
                        std::unique_ptr<TCoreRealTimeSamples> send);

    TCoreRealTimeSamples* core_recv_;  // the base's sample objects, owned there
    TCoreRealTimeSamples* core_send_;
    TCoreRuleItem* rule_ = nullptr;
    // Where the rule list schedules the stream (core/policy/StreamChain.h):
    // the rule's chain of streams the tick refills or the dequeue serves, and
    // the wheel slot of streams waiting for a sample. Next to the rate state,
    // which the same walks read.
    TStreamLink active_link_;
    TStreamLink sample_link_;
    TSampleWheel* wheel_ = nullptr;  // the list's wheel, null outside a list
    uint64_t sampled_at_ = 0;        // wheel tick of the latest sample, or of adoption
    TStreamRateState rate_state_;
    uint32_t minute_stamp_ = 0;
    uint64_t pending_recv_ = 0;
    uint64_t pending_send_ = 0;
    std::array<uint64_t, kMinutes> minute_recv_{};
    std::array<uint64_t, kMinutes> minute_send_{};
    TCoreRuleConnTrackCache connections_;
    uint32_t host_name_time_ = 0;
};

// A rule's streams by their hash. Items it reads from XML belong to its rule.
class TCoreRuleStreamList : public TRemotableAssocList<TCoreRuleStreamItem> {
public:
    TCoreRuleStreamList(TCoreRuleItem& rule, const TTickSource& ticks)
        : rule_(rule), ticks_(&ticks) {}

    TCoreRuleItem& Rule() const { return rule_; }
    const TTickSource& Ticks() const { return *ticks_; }
    void SetTicks(const TTickSource& ticks) { ticks_ = &ticks; }

    // The stream with this database ID, or null.
    TCoreRuleStreamItem* FindByID(uint32_t id) const;

protected:
    std::unique_ptr<TCoreRuleStreamItem> CreateItem() const override;

private:
    TCoreRuleItem& rule_;
    const TTickSource* ticks_;
};

// What a frame's stream is tracked by, and its key in the rule's streams.
struct TStreamAddress {
    TCommonRuleStreamAddrType type = TCommonRuleStreamAddrType::atIPAddr;
    TIPAddr ip_addr;  // for atIPAddr
    THWAddr hw_addr;  // for atHWAddr
    // HashBytes of the address record; equals the stream's Hash().
    uint32_t Key() const;
};

// The address a rule with this tracking keeps the frame's stream by. No
// tracking, or a frame without an IP header: 0.0.0.0 (the untracked stream).
// Otherwise the remote end: the source of a received frame (direction 2) and
// the destination of a sent one, by IP or by hardware address.
TStreamAddress StreamAddressForFrame(TRuleTracking tracking, const TFrameInfo& frame);

// A STREAM row to store for a stream that has none yet, and (once stored) its ID.
struct TStreamRow {
    uint32_t rule_id = 0;
    uint32_t key = 0;  // the stream's key in its rule's streams
    TCommonRuleStreamAddrType addr_type = TCommonRuleStreamAddrType::atIPAddr;
    std::string addr_value;
    uint32_t id = 0;
};

// Stores every row in one transaction (joining the caller's when one runs)
// and fills in their IDs: a row's own, or the existing row's when (RULE_ID,
// ADDR_TYPE, ADDR_VALUE) is already stored. Takes the database lock; raises
// ESQLiteException on failure, and then no ID is filled in.
void StoreStreamRows(TSQLiteDBEx& db, std::vector<TStreamRow>& rows);

// One stream in the live-usage reply.
class TCoreLiveUsageItem : public TCommonLiveUsageItem {};

class TCoreLiveUsageList : public TRemotableList<TCoreLiveUsageItem> {};

}  // namespace qb
