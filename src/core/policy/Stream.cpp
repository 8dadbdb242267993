/*
 * Implements a rule's per-host stream: bytes received or sent are added to the stream's totals,
 * its pending counters, its rule's traffic and its one-second samples, and the pending counters
 * are later folded into a per-minute history. The stream list creates streams bound to its rule
 * and tick source and finds them by database ID. A frame is mapped to the address its stream is
 * kept by. New streams get their STREAM IDs from one batched upsert run under the database lock.
 */
#include "core/policy/Stream.h"

#include <algorithm>
#include <utility>

#include "common/Hash.h"
#include "core/policy/Rule.h"
#include "core/store/ManagedList.h"

namespace qb {

// --- TCoreRealTimeSamples -------------------------------------------------------

void TCoreRealTimeSamples::TakeSample() {
    // The first sample only records the total, because the difference from creation or reset is
    // not one second's bytes. Example: total 500 at the first sample leaves the samples alone and
    // sets last_total_ to 500; at 800 a second later the newest sample becomes 300.
    if (sample_count_ > 0) {
        std::array<int64_t, kCount>& samples = Samples();
        // Shifts towards index 0, so samples[0], the oldest, is dropped.
        std::move(samples.begin() + 1, samples.end(), samples.begin());
        samples[kCount - 1] = static_cast<int64_t>(total_ - last_total_);
    }
    last_total_ = total_;
    ++sample_count_;
}

void TCoreRealTimeSamples::SkipSilentSamples(uint64_t count) {
    // Caps sample_count_ at UINT32_MAX; taking the min before the cast keeps a huge count from
    // being truncated. Example: with sample_count_ at UINT32_MAX - 2, a count of 5 adds only 2.
    const uint64_t room = UINT32_MAX - sample_count_;
    sample_count_ += static_cast<uint32_t>(std::min(count, room));
}

void TCoreRealTimeSamples::Clear() {
    // Zeroing sample_count_ makes the next TakeSample act as a first sample again.
    TCommonRealTimeSamples::Clear();
    total_ = 0;
    last_total_ = 0;
    sample_count_ = 0;
}

// --- TCoreRuleStreamItem ------------------------------------------------------------

TCoreRuleStreamItem::TCoreRuleStreamItem(const TTickSource& ticks,
                                         std::unique_ptr<TCoreRealTimeSamples> recv,
                                         std::unique_ptr<TCoreRealTimeSamples> send)
    : TCommonRuleStreamItem(std::move(recv), std::move(send)), connections_(ticks) {
    // These casts hold because the delegating constructors pass only TCoreRealTimeSamples objects
    // to the base.
    core_recv_ = static_cast<TCoreRealTimeSamples*>(&RecvSamples());
    core_send_ = static_cast<TCoreRealTimeSamples*>(&SendSamples());
}

TCoreRuleStreamItem::TCoreRuleStreamItem(const TTickSource& ticks)
    : TCoreRuleStreamItem(ticks, std::make_unique<TCoreRealTimeSamples>(),
                          std::make_unique<TCoreRealTimeSamples>()) {}

TCoreRuleStreamItem::TCoreRuleStreamItem(const TTickSource& ticks, const TIPAddr& addr)
    : TCoreRuleStreamItem(ticks) {
    SetIPAddr(addr);
}

TCoreRuleStreamItem::TCoreRuleStreamItem(const TTickSource& ticks, const THWAddr& addr)
    : TCoreRuleStreamItem(ticks) {
    SetHWAddr(addr);
}

TCoreRuleStreamItem::~TCoreRuleStreamItem() {
    // Unlinking here keeps the rule's chain and the wheel slot from holding a pointer to a
    // destroyed stream.
    if (active_link_.chain != nullptr) active_link_.chain->Remove(*this);
    if (sample_link_.chain != nullptr) sample_link_.chain->Remove(*this);
}

void TCoreRuleStreamItem::SetRule(TCoreRuleItem* rule) {
    rule_ = rule;
    // The rule's rate values are copied once, at this call; a null rule leaves the stream's
    // RateValue unchanged.
    if (rule != nullptr) RateValue().SetValues(rule->RateValue().In(), rule->RateValue().Out());
}

void TCoreRuleStreamItem::CountRecv(uint64_t n, uint64_t frames) {
    // The stream enters the wheel only when its list has one and it is not already in a slot, so
    // several counts within one second enter it once.
    if (wheel_ != nullptr && sample_link_.chain == nullptr) wheel_->Enter(*this);
    SetRecvBytes(RecvBytes() + n);
    pending_recv_ += n;
    if (rule_ != nullptr) {
        rule_->Traffic().received_bytes += n;
        rule_->Traffic().received_frames += frames;
    }
    core_recv_->Count(n);
}

void TCoreRuleStreamItem::CountSend(uint64_t n, uint64_t frames) {
    if (wheel_ != nullptr && sample_link_.chain == nullptr) wheel_->Enter(*this);
    SetSendBytes(SendBytes() + n);
    pending_send_ += n;
    if (rule_ != nullptr) {
        rule_->Traffic().sent_bytes += n;
        rule_->Traffic().sent_frames += frames;
    }
    core_send_->Count(n);
}

void TCoreRuleStreamItem::SampleSecond(TDateTime today) {
    if (core_recv_->IsActive() || core_send_->IsActive()) SetLastActive(today);
    core_recv_->TakeSample();
    core_send_->TakeSample();
}

void TCoreRuleStreamItem::RollMinutes(uint32_t minute, uint64_t recv, uint64_t send) {
    // Same minute: bytes accumulate in entry 0. Example: stamp 14, a call for minute 14 with recv
    // 100 adds 100 to entry 0; a call for minute 15 shifts every entry up one place and sets entry
    // 0 to recv. A gap of several minutes still shifts by one place.
    if (minute == minute_stamp_) {
        minute_recv_[0] += recv;
        minute_send_[0] += send;
        return;
    }
    std::move_backward(minute_recv_.begin(), minute_recv_.end() - 1, minute_recv_.end());
    std::move_backward(minute_send_.begin(), minute_send_.end() - 1, minute_send_.end());
    minute_recv_[0] = recv;
    minute_send_[0] = send;
    minute_stamp_ = minute;
}

bool TCoreRuleStreamItem::NeedsHostName(uint32_t now) const {
    if (AddrType() != TCommonRuleStreamAddrType::atIPAddr || IPAddr() == TIPAddr()) return false;
    if (host_name_time_ == 0) return true;
    // Example: resolved at second 1000 with no name, a lookup is due once now passes 4600; with a
    // name, once it passes 87400.
    const uint32_t age = now - host_name_time_;
    return HostName().empty() ? age > 3'600 : age > 86'400;
}

void TCoreRuleStreamItem::SetResolvedHostName(std::string name, uint32_t now) {
    SetHostName(std::move(name));
    // The time is stamped even for an empty name, so a lookup that found nothing is retried after
    // an hour.
    host_name_time_ = now;
}

void TCoreRuleStreamItem::Reset() {
    TCommonRuleStreamItem::Reset();  // clears both sample objects, ours included
}

// --- TCoreRuleStreamList ------------------------------------------------------------

TCoreRuleStreamItem* TCoreRuleStreamList::FindByID(uint32_t id) const {
    // Linear scan; the first stream with a matching ID is returned.
    for (TCoreRuleStreamItem* stream : Values()) {
        if (stream->ID() == id) return stream;
    }
    return nullptr;
}

std::unique_ptr<TCoreRuleStreamItem> TCoreRuleStreamList::CreateItem() const {
    // SetRule also copies the rule's rate values into the new stream.
    auto stream = std::make_unique<TCoreRuleStreamItem>(*ticks_);
    stream->SetRule(&rule_);
    return stream;
}

// --- frames and rows --------------------------------------------------------------------

uint32_t TStreamAddress::Key() const {
    // Only the member that matches the address type is hashed.
    return type == TCommonRuleStreamAddrType::atIPAddr ? HashBytes(&ip_addr, sizeof(ip_addr))
                                                       : HashBytes(&hw_addr, sizeof(hw_addr));
}

TStreamAddress StreamAddressForFrame(TRuleTracking tracking, const TFrameInfo& frame) {
    TStreamAddress address;
    if (tracking == TRuleTracking::rtNone || !frame.HasIP()) return address;
    // Source and destination tracking take the same branch: the remote end is chosen by the
    // frame's direction alone.
    const bool received = frame.direction == kFrameReceived;
    switch (tracking) {
        case TRuleTracking::rtSrcIPAddr:
        case TRuleTracking::rtDstIPAddr:
            address.ip_addr = received ? frame.src_ip_addr : frame.dst_ip_addr;
            break;
        case TRuleTracking::rtSrcHWAddr:
        case TRuleTracking::rtDstHWAddr:
            address.type = TCommonRuleStreamAddrType::atHWAddr;
            address.hw_addr = received ? frame.src_hw_addr : frame.dst_hw_addr;
            break;
        case TRuleTracking::rtNone:
            break;
    }
    return address;
}

namespace {

// The update of the conflicting row changes nothing; it is there so that
// RETURNING also reports a row that already existed.
const char* const kStoreStreamSQL =
    "INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (:RULE_ID, :ADDR_TYPE, "
    ":ADDR_VALUE) ON CONFLICT (RULE_ID, ADDR_TYPE, ADDR_VALUE) DO UPDATE SET ADDR_VALUE = "
    "excluded.ADDR_VALUE RETURNING ID";

// Runs the prepared insert for one row; the database lock is held.
uint32_t InsertStreamRow(TSQLiteDBEx& db, uint32_t rule_id, TCommonRuleStreamAddrType addr_type,
                         const std::string& addr_value) {
    db.BindInt64("RULE_ID", rule_id);
    db.BindInteger("ADDR_TYPE", static_cast<int32_t>(addr_type));
    db.BindText("ADDR_VALUE", addr_value);
    if (!db.Next()) throw ESQLiteException("The stream row was not stored");
    // The statement is reset after its ID is read, so the same prepared insert can run for the
    // next row.
    const uint32_t id = managed_list::RowIDToItemID(db.GetFieldAsInt64("ID"));
    db.Reset();
    return id;
}

}  // namespace

void StoreStreamRows(TSQLiteDBEx& db, std::vector<TStreamRow>& rows) {
    if (rows.empty()) return;
    std::vector<uint32_t> ids;
    ids.reserve(rows.size());
    {
        // The query guard's scope closes before Commit, so the query is finished before the
        // transaction commits.
        TSQLiteLockGuard db_lock(db);
        managed_list::TJoinedTransaction transaction(db);
        {
            managed_list::TQueryGuard query(db);
            db.OpenQuery(kStoreStreamSQL);
            for (const TStreamRow& row : rows) {
                ids.push_back(InsertStreamRow(db, row.rule_id, row.addr_type, row.addr_value));
            }
        }
        transaction.Commit();
    }
    // IDs are written back only after the commit; when an exception is thrown, every row keeps its
    // previous id.
    for (size_t i = 0; i < rows.size(); ++i) rows[i].id = ids[i];
}

}  // namespace qb
