#include "core/policy/Shaping.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>

#include "common/Error.h"
#include "common/Hash.h"
#include "common/Rule.h"
#include "common/Settings.h"

namespace qb {

namespace {

constexpr uint8_t kTcpFlagAck = 0x10;

TRatePenaltyParams PenaltyParams(const TRulePenalty& penalty) {
    return {penalty.Enabled(), penalty.Threshold(), penalty.Reduction()};
}

// Short TCP acknowledgements: an IPv4 frame of 54..74 bytes or an IPv6 frame
// of 74..94 bytes (headers, options, a little padding) with the ACK flag.
bool IsShortAck(const TFrameInfo& info, uint32_t length) {
    if (!info.HasPorts() || info.ip_proto != kIPProtoTCP || (info.tcp_flags & kTcpFlagAck) == 0) {
        return false;
    }
    switch (info.EtherTypeValue()) {
        case kEtherTypeIPv4:
            return length >= 54 && length <= 74;
        case kEtherTypeIPv6:
            return length >= 74 && length <= 94;
        default:
            return false;
    }
}

bool IsCommandPortFrame(const TFrameInfo& info, uint16_t command_port) {
    return command_port != 0 && info.HasPorts() &&
           (info.src_port_num == command_port || info.dst_port_num == command_port);
}

// Tokens a frame of accounted size `accounted` costs at rate factor `factor`
// (> 0): trunc(accounted / factor), held within 32 bits.
int32_t FrameCost(uint32_t accounted, double factor) {
    const double cost = std::trunc(static_cast<double>(accounted) / factor);
    if (cost >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(cost);
}

int32_t& BucketFor(const TRateParams& rate, TStreamRateState& state, bool received) {
    if (rate.combined) return state.tokens_combined;
    return received ? state.tokens_in : state.tokens_out;
}

// The rate the bucket of BucketFor refills at (TokenTick).
int32_t BucketRate(const TRateParams& rate, bool received) {
    if (rate.combined) {
        return static_cast<int32_t>(
            (static_cast<int64_t>(rate.in) + std::max<int32_t>(rate.out, 0)) / 2);
    }
    return received ? rate.in : rate.out;
}

// Whether a limited stream's bucket lets a frame of `accounted` bytes at rate
// factor `factor` go: it holds the frame's size times the factor, or it is
// full. The second case keeps a factor below 1514 / rate (or a frame longer
// than the cap) from stalling the stream for good: the frame is charged its
// whole cost and the bucket goes below zero, so the long-run rate stays
// rate x factor.
// One token period's worth of the bucket's tokens, at least one full frame.
int64_t TickBytes(const TRateParams& rate, bool received, const TShapingSettings& settings) {
    const int64_t r = std::max<int32_t>(BucketRate(rate, received), 0);
    return std::max<int64_t>(r * settings.token_period_ms / 1000, kShapingFrameSize);
}

// The queue of a frame's connection under fair queueing: its addresses,
// protocol and ports.
uint32_t FlowKey(const TFrameInfo& info) {
    constexpr size_t kAddr = sizeof(TIPAddr);
    std::array<uint8_t, 2 * kAddr + 5> key{};
    std::memcpy(key.data(), &info.src_ip_addr, kAddr);
    std::memcpy(key.data() + kAddr, &info.dst_ip_addr, kAddr);
    std::memcpy(key.data() + 2 * kAddr, &info.src_port_num, 2);
    std::memcpy(key.data() + 2 * kAddr + 2, &info.dst_port_num, 2);
    key[2 * kAddr + 4] = info.ip_proto;
    return HashBytes(key.data(), key.size());
}

// The bytes a queue holds beyond MaxQueueSize frames: two token periods'
// worth at the bucket's rate where MaxQueueSize full frames hold less, so a
// fast rule is not starved between ticks; else none.
uint64_t QueueByteRoom(const TRateParams& rate, bool received, const TShapingSettings& settings) {
    if (!rate.IsLimited()) return 0;
    const int64_t room = 2 * TickBytes(rate, received, settings);
    const int64_t frames = (static_cast<int64_t>(settings.max_queue_size) + 1) * kShapingFrameSize;
    return room > frames ? static_cast<uint64_t>(room) : 0;
}

bool BucketCovers(const TRateParams& rate, int32_t bucket, bool received, uint32_t accounted,
                  double factor) {
    if (static_cast<double>(accounted) <= bucket * factor) return true;
    const int32_t cap =
        std::max<int32_t>(std::max<int32_t>(BucketRate(rate, received), 0), kShapingFrameSize);
    return rate.IsLimited() && bucket >= cap;
}

}  // namespace

TRateParams MakeRateParams(const TCommonRuleItem& rule, const TIOValuePair& effective_rate) {
    TRateParams params;
    params.in = effective_rate.In();
    params.out = effective_rate.Out();
    params.combined = rule.Combined();
    params.flood_penalty = rule.FloodPenalty();
    params.time_penalty = PenaltyParams(rule.TimePenalty());
    params.size_penalty = PenaltyParams(rule.SizePenalty());
    params.conn_penalty = PenaltyParams(rule.ConnPenalty());
    const TWideThrottle& throttle = rule.WideThrottle();
    params.wide_throttle = {throttle.DPIMask(), throttle.Reduction(), throttle.Duration()};
    return params;
}

uint64_t TShapingSettings::Now() const {
    if (clock) return clock();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

TShapingSettings MakeShapingSettings(const TCommonSettings& settings, uint16_t command_port,
                                     uint32_t token_period_ms) {
    TShapingSettings result;
    result.fair_queueing = settings.QueueFairness();
    result.queue_target_us = static_cast<uint32_t>(std::max(settings.QueueTarget(), 1)) * 1000u;
    result.token_period_ms = token_period_ms != 0 ? token_period_ms : kTokenPeriodMs;
    result.max_queue_size = settings.MaxQueueSize();
    result.max_held_frames = kMaxHeldFrames;
    result.dont_queue_ack = settings.DontQueueACK();
    result.flood_threshold = settings.FloodThreshold();
    result.flood_padding = settings.FloodPadding();
    result.command_port = command_port;
    return result;
}

// ---------------------------------------------------------------------------
// Connection queues

namespace {

// A connection's turn: about one full frame.
constexpr int32_t kFlowQuantum = kShapingFrameSize;

enum class TFlowList : uint8_t { flNone, flNew, flOld };

}  // namespace

// One connection's frames, its deficit and its delay-target state (times in
// microseconds).
struct TFlow {
    std::deque<std::unique_ptr<TQueuedFrame>> frames;
    uint64_t bytes = 0;
    int32_t deficit = 0;
    TFlowList list = TFlowList::flNone;
    bool dropping = false;
    uint32_t drop_count = 0;
    uint32_t last_drop_count = 0;
    uint64_t first_above = 0;  // when the delay has been above the target for an interval; 0: below
    uint64_t drop_next = 0;
};

struct TFlowSet {
    std::unordered_map<uint32_t, TFlow> flows;  // by key; only listed connections
    std::deque<uint32_t> new_flows;
    std::deque<uint32_t> old_flows;
    TFlow* selected = nullptr;  // whose head Next returned
};

struct TRecentFlows {
    uint64_t window_start = 0;
    std::unordered_map<uint32_t, uint32_t> current;   // bytes by connection
    std::unordered_map<uint32_t, uint32_t> previous;  // the window before
};

namespace {

// The pace of the drops while the delay stays above the target: one interval
// after the first, then shorter by the square root of their number.
uint64_t ControlLaw(uint64_t t, uint32_t interval, uint32_t count) {
    return t + static_cast<uint64_t>(interval / std::sqrt(static_cast<double>(count)));
}

// Whether the head of `flow` may be dropped at `delay.now` (the delay state
// moves on as it does).
bool DelayTooLong(TFlow& flow, const TDelayTarget& delay) {
    const uint64_t sojourn = delay.now - std::min(delay.now, flow.frames.front()->queued_at);
    // A delay below the target, or a queue of at most one frame, is fine.
    if (sojourn < delay.target || flow.bytes <= static_cast<uint64_t>(kShapingFrameSize)) {
        flow.first_above = 0;
        return false;
    }
    if (flow.first_above == 0) {
        flow.first_above = delay.now + delay.interval;
        return false;
    }
    return delay.now >= flow.first_above;
}

std::unique_ptr<TQueuedFrame> PopFlow(TFlow& flow) {
    std::unique_ptr<TQueuedFrame> item = std::move(flow.frames.front());
    flow.frames.pop_front();
    flow.bytes -= item->frame.length;
    return item;
}

}  // namespace

TFrameQueue::TFrameQueue() = default;
TFrameQueue::~TFrameQueue() = default;
TFrameQueue::TFrameQueue(TFrameQueue&&) noexcept = default;
TFrameQueue& TFrameQueue::operator=(TFrameQueue&&) noexcept = default;

void TFrameQueue::PushFair(std::unique_ptr<TQueuedFrame> item) {
    if (body_ == nullptr) body_ = std::make_unique<TBody>();
    TBody& body = *body_;
    if (body.flows == nullptr) body.flows = std::make_unique<TFlowSet>();
    TFlowSet& set = *body.flows;
    const uint32_t key = item->flow;
    TFlow& flow = set.flows[key];
    if (flow.list == TFlowList::flNone) {
        flow.list = TFlowList::flNew;
        flow.deficit = kFlowQuantum;
        set.new_flows.push_back(key);
    }
    const uint32_t length = item->frame.length;
    flow.frames.push_back(std::move(item));
    flow.bytes += length;
    body.bytes += length;
    ++body.count;
}

bool TFrameQueue::FlowListed(uint32_t flow) const {
    if (body_ == nullptr || body_->flows == nullptr) return false;
    return body_->flows->flows.contains(flow);
}

bool TFrameQueue::ArriveSparse(uint32_t flow, uint32_t length, uint64_t now, uint64_t window_us) {
    if (body_ == nullptr) body_ = std::make_unique<TBody>();
    if (body_->recent == nullptr) body_->recent = std::make_unique<TRecentFlows>();
    TRecentFlows& recent = *body_->recent;
    if (now >= recent.window_start + window_us) {
        if (now >= recent.window_start + 2 * window_us) {
            recent.previous.clear();
        } else {
            recent.previous.swap(recent.current);
        }
        recent.current.clear();
        recent.window_start = now;
    }
    uint32_t& sent = recent.current[flow];
    sent += length;
    if (FlowListed(flow) || sent > static_cast<uint32_t>(kFlowQuantum)) return false;
    auto before = recent.previous.find(flow);
    return before == recent.previous.end() ||
           before->second + sent <= static_cast<uint32_t>(kFlowQuantum);
}

const TQueuedFrame* TFrameQueue::Next(const TDelayTarget& delay,
                                      const std::function<void(TQueuedFrame&&)>& drop) {
    if (IsEmpty()) return nullptr;
    TBody& body = *body_;
    if (body.head < body.items.size()) return body.items[body.head].get();
    TFlowSet& set = *body.flows;
    set.selected = nullptr;
    const bool may_drop = delay.target != 0 && drop;
    for (;;) {
        const bool from_new = !set.new_flows.empty();
        std::deque<uint32_t>& list = from_new ? set.new_flows : set.old_flows;
        if (list.empty()) return nullptr;
        const uint32_t key = list.front();
        TFlow& flow = set.flows.at(key);
        if (flow.deficit <= 0) {
            flow.deficit += kFlowQuantum;
            list.pop_front();
            set.old_flows.push_back(key);
            flow.list = TFlowList::flOld;
            continue;
        }
        // The delay target: drop heads while the delay stays too long.
        while (may_drop && !flow.frames.empty()) {
            const bool too_long = DelayTooLong(flow, delay);
            if (flow.dropping) {
                if (!too_long) {
                    flow.dropping = false;
                } else if (delay.now >= flow.drop_next) {
                    ++flow.drop_count;
                    flow.drop_next = ControlLaw(flow.drop_next, delay.interval, flow.drop_count);
                    Released(flow.frames.front()->frame.length);
                    drop(std::move(*PopFlow(flow)));
                    continue;
                }
                break;
            }
            if (!too_long) break;
            // Start dropping; a flow that dropped recently resumes near its
            // former pace.
            flow.dropping = true;
            const uint32_t delta = flow.drop_count - flow.last_drop_count;
            flow.drop_count =
                (delta > 1 && delay.now - flow.drop_next < 16ull * delay.interval) ? delta : 1;
            flow.drop_next = ControlLaw(delay.now, delay.interval, flow.drop_count);
            flow.last_drop_count = flow.drop_count;
            Released(flow.frames.front()->frame.length);
            drop(std::move(*PopFlow(flow)));
        }
        if (flow.frames.empty()) {
            flow.dropping = false;
            flow.first_above = 0;
            list.pop_front();
            // A new connection that ran dry waits one round among the old
            // ones, so that it cannot come back as new at once.
            if (from_new && !set.old_flows.empty()) {
                set.old_flows.push_back(key);
                flow.list = TFlowList::flOld;
            } else {
                set.flows.erase(key);
            }
            continue;
        }
        set.selected = &flow;
        return flow.frames.front().get();
    }
}

void TFrameQueue::Released(uint32_t length) {
    TBody& body = *body_;
    body.bytes -= length;
    --body.count;
}

void TFrameQueue::Push(std::unique_ptr<TQueuedFrame> item) {
    if (body_ == nullptr) body_ = std::make_unique<TBody>();
    TBody& body = *body_;
    // Reclaim the slots of frames already taken once they are the larger part.
    if (body.head >= 32 && body.head * 2 >= body.items.size()) {
        body.items.erase(body.items.begin(),
                         body.items.begin() + static_cast<std::ptrdiff_t>(body.head));
        body.head = 0;
    }
    const uint32_t length = item->frame.length;
    body.items.push_back(std::move(item));
    body.bytes += length;
    ++body.count;
}

std::unique_ptr<TQueuedFrame> TFrameQueue::Pop() {
    TBody& body = *body_;
    std::unique_ptr<TQueuedFrame> item;
    if (body.head < body.items.size()) {
        item = std::move(body.items[body.head]);
        ++body.head;
        if (body.head == body.items.size()) {
            if (body.items.capacity() > 256) {
                // Empty again after a large burst: give the memory back.
                std::vector<std::unique_ptr<TQueuedFrame>>().swap(body.items);
            } else {
                body.items.clear();
            }
            body.head = 0;
        }
    } else {
        TFlow& flow = *body.flows->selected;
        body.flows->selected = nullptr;
        item = PopFlow(flow);
        flow.deficit -= static_cast<int32_t>(item->frame.length);
    }
    Released(item->frame.length);
    if (body.count == 0) {
        body.flows.reset();  // every connection is empty: none waits for a turn
        // What connections sent lately stays: it tells the sparse ones.
        if (body.items.capacity() == 0 && body.recent == nullptr) body_.reset();
    }
    return item;
}

void TFrameQueue::Drain(const std::function<void(TQueuedFrame&&)>& sink) {
    if (body_ == nullptr) return;
    TBody& body = *body_;
    while (body.head < body.items.size()) {
        std::unique_ptr<TQueuedFrame> item = Pop();
        sink(std::move(*item));
        if (body_ == nullptr) return;
    }
    if (body.flows != nullptr) {
        // Connections in turn order, each oldest first.
        std::unique_ptr<TFlowSet> set = std::move(body.flows);
        for (const std::deque<uint32_t>* list : {&set->new_flows, &set->old_flows}) {
            for (const uint32_t key : *list) {
                TFlow& flow = set->flows.at(key);
                while (!flow.frames.empty()) {
                    std::unique_ptr<TQueuedFrame> item = PopFlow(flow);
                    Released(item->frame.length);
                    sink(std::move(*item));
                }
            }
        }
    }
    body_.reset();
}

void TStreamRateState::DrainQueues(const std::function<void(TQueuedFrame&&)>& sink) {
    recv_queue.Drain(sink);
    send_queue.Drain(sink);
}

// ---------------------------------------------------------------------------
// Arithmetic

uint32_t AccountedSize(uint32_t length, bool flood_penalty, const TShapingSettings& settings) {
    const auto in_range = [](int32_t value) { return value >= 1 && value <= kShapingFrameSize; };
    if (flood_penalty && in_range(settings.flood_threshold) && in_range(settings.flood_padding) &&
        length <= static_cast<uint32_t>(settings.flood_threshold)) {
        return std::min<uint32_t>(length + static_cast<uint32_t>(settings.flood_padding),
                                  kShapingFrameSize);
    }
    return length;
}

void RefillBucket(int32_t& tokens, uint32_t& remainder, int32_t rate, uint32_t period_ms) {
    const int64_t r = std::max<int32_t>(rate, 0);
    const int64_t cap = std::max<int64_t>(r, kShapingFrameSize);
    if (tokens == cap) return;
    const int64_t thousandths = r * period_ms + remainder;
    const int64_t next = static_cast<int64_t>(tokens) + thousandths / 1000;
    if (next >= cap) {
        tokens = static_cast<int32_t>(cap);
        remainder = 0;  // what does not fit is lost anyway
    } else {
        tokens = static_cast<int32_t>(next);
        remainder = static_cast<uint32_t>(thousandths % 1000);
    }
}

void RefillBuckets(const TRateParams& rate, TStreamRateState& state, uint32_t period_ms) {
    if (!rate.IsLimited()) return;
    RefillBucket(state.tokens_in, state.remainder_in, rate.in, period_ms);
    RefillBucket(state.tokens_out, state.remainder_out, rate.out, period_ms);
    if (rate.combined) {
        RefillBucket(state.tokens_combined, state.remainder_combined, BucketRate(rate, true),
                     period_ms);
    }
}

namespace {

bool BucketFull(int32_t tokens, int32_t rate) {
    return tokens == std::max<int32_t>(std::max<int32_t>(rate, 0), kShapingFrameSize);
}

}  // namespace

bool NeedsTicks(const TRateParams& rate, const TStreamRateState& state) {
    if (!state.recv_queue.IsEmpty() || !state.send_queue.IsEmpty()) return true;
    if (!rate.IsLimited()) return false;
    return !BucketFull(state.tokens_in, rate.in) || !BucketFull(state.tokens_out, rate.out) ||
           (rate.combined && !BucketFull(state.tokens_combined, BucketRate(rate, true)));
}

bool TokenTick(const TRateParams& rate, TStreamRateState& state, uint32_t period_ms) {
    RefillBuckets(rate, state, period_ms);
    state.sample_clock += static_cast<int32_t>(period_ms);
    if (state.sample_clock >= 1000) {
        state.sample_clock = 0;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Penalties

double PenaltyFactor(const TRateParams& rate, TCoreRuleConnTrackCache& connections, uint32_t length,
                     uint32_t conn_key) {
    ConnTrackAdd(connections, conn_key, length);

    uint32_t age = 0;
    uint64_t bytes = 0;
    uint32_t count = 0;
    {
        TLockableGuard guard(connections);
        if (const TCoreRuleConnTrackItem* item = connections.Item(conn_key)) {
            age = item->Age();
            bytes = item->Bytes();
        }
        count = static_cast<uint32_t>(connections.Count());
    }

    uint32_t time = 100;
    if (rate.time_penalty.enabled && age > rate.time_penalty.threshold) {
        time = rate.time_penalty.reduction;
    }
    uint32_t size = 100;
    if (rate.size_penalty.enabled &&
        bytes > static_cast<uint64_t>(rate.size_penalty.threshold) * 1048576u) {
        size = rate.size_penalty.reduction;
    }
    uint32_t conn = 100;
    if (rate.conn_penalty.enabled && count > rate.conn_penalty.threshold) {
        conn = rate.conn_penalty.reduction;
    }
    const uint32_t percent = (time > 100 || size > 100 || conn > 100)
                                 ? std::max({time, size, conn})
                                 : std::min({time, size, conn});
    return percent / 100.0;
}

double ApplyWideThrottle(const TRateParams& rate, TStreamRateState& state, bool dpi_hit,
                         uint32_t now, double factor) {
    if (dpi_hit) {
        state.throttle_hit = true;
        state.throttle_hit_time = now;
    }
    if (!state.throttle_hit || now - state.throttle_hit_time >= rate.wide_throttle.duration) {
        return factor;
    }
    const double throttle = rate.wide_throttle.reduction / 100.0;
    if (factor > 1.0 || rate.wide_throttle.reduction > 100) return std::max(factor, throttle);
    return std::min(factor, throttle);
}

// ---------------------------------------------------------------------------
// The decision

TDecision DecideFrame(const TRateParams& rate, const TShapingSettings& settings,
                      TStreamRateState& state, const TDecideInput& input) {
    const TDriverFrame& frame = *input.frame;
    const TFrameInfo& info = *input.info;
    const uint32_t length = frame.length;
    const bool received = frame.device_flags == kFrameReceived;
    const bool command_port = IsCommandPortFrame(info, settings.command_port);

    if (rate.IsBlocked() && !command_port) {
        return {TFrameVerdict::fvDrop, TDropReason::drBlocked, 1.0};
    }
    const uint32_t accounted = AccountedSize(length, rate.flood_penalty, settings);

    // Connection counts for the live view; rules with penalties feed the table
    // through PenaltyFactor instead.
    if (input.connections != nullptr && info.HasPorts() && !rate.PenaltiesEnabled() &&
        IsLiveUsageWatched(input.now, input.last_live_usage_request)) {
        ConnTrackAdd(*input.connections, ConnKey(info), length);
    }

    if (rate.IsUnlimited() || command_port ||
        (settings.dont_queue_ack && IsShortAck(info, length))) {
        return {};
    }

    double factor = 1.0;
    if (rate.IsLimited() && info.HasPorts()) {
        if (rate.PenaltiesEnabled() && input.connections != nullptr) {
            factor = PenaltyFactor(rate, *input.connections, length, ConnKey(info));
        }
        if (rate.WideThrottleActive()) {
            const bool hit = (input.dpi_groups & rate.wide_throttle.dpi_mask) != 0;
            factor = ApplyWideThrottle(rate, state, hit, input.now, factor);
        }
    }
    if (std::fabs(factor) <= 1e-12) return {TFrameVerdict::fvDrop, TDropReason::drPenalty, factor};

    TFrameQueue& queue = state.QueueFor(frame.device_flags);
    int32_t& bucket = BucketFor(rate, state, received);
    // Every frame counts towards its connection's recent bytes, also those
    // that pass at once.
    const uint32_t flow = settings.fair_queueing ? FlowKey(info) : 0;
    const bool sparse = settings.fair_queueing &&
                        queue.ArriveSparse(flow, length, settings.Now(),
                                           static_cast<uint64_t>(settings.token_period_ms) * 1000);
    if (queue.IsEmpty() && BucketCovers(rate, bucket, received, accounted, factor)) {
        if (rate.IsLimited()) bucket -= FrameCost(accounted, factor);
        return {TFrameVerdict::fvPass, TDropReason::drNone, factor};
    }
    if (sparse && rate.IsLimited()) {
        const int64_t after = static_cast<int64_t>(bucket) - FrameCost(accounted, factor);
        if (after >= -TickBytes(rate, received, settings)) {
            bucket = static_cast<int32_t>(after);
            return {TFrameVerdict::fvPass, TDropReason::drNone, factor};
        }
    }
    const bool queue_full = static_cast<int64_t>(queue.Count()) > settings.max_queue_size &&
                            queue.Bytes() + length > QueueByteRoom(rate, received, settings);
    if ((queue_full && !sparse) ||
        (settings.max_held_frames > 0 &&
         input.held_frames >= static_cast<uint64_t>(settings.max_held_frames))) {
        return {TFrameVerdict::fvDrop, TDropReason::drQueueFull, factor};
    }
    auto item = std::make_unique<TQueuedFrame>();
    item->frame = frame;
    item->origin = input.origin;
    item->rule_index = input.rule_index;
    item->rule_id = input.rule_id;
    item->factor = factor;
    if (settings.fair_queueing) {
        item->flow = flow;
        item->queued_at = settings.Now();
        queue.PushFair(std::move(item));
    } else {
        queue.Push(std::move(item));
    }
    return {TFrameVerdict::fvQueue, TDropReason::drNone, factor};
}

// ---------------------------------------------------------------------------
// Releasing queued frames

size_t ServeStream(const TRateParams& rate, const TShapingSettings& settings,
                   TStreamRateState& state, bool receive_first, const TReleaseFrame& release,
                   const TReleaseFrame& drop) {
    // Budgets matter only while serving; idle streams are not written to, so a
    // pass over many idle streams stays a read of one field each.
    if (state.recv_queue.IsEmpty() && state.send_queue.IsEmpty()) return 0;
    state.budget_in = kShapingFrameSize;
    state.budget_out = kShapingFrameSize;
    size_t released = 0;

    // Frames leave on the token ticks, so even a queue without a standing
    // delay holds its head for up to a period: the target is at least that.
    TDelayTarget delay;
    if (settings.fair_queueing) {
        delay = {settings.Now(),
                 std::max(settings.queue_target_us, settings.token_period_ms * 1000),
                 settings.queue_interval_us};
        delay.target = std::max(delay.target, 1u);
    }
    const auto serve = [&](bool received) {
        TFrameQueue& queue = received ? state.recv_queue : state.send_queue;
        int32_t& budget = received ? state.budget_in : state.budget_out;
        int32_t& bucket = BucketFor(rate, state, received);
        while (!queue.IsEmpty()) {
            const TQueuedFrame* next = queue.Next(delay, drop);
            if (next == nullptr) break;
            const TQueuedFrame& head = *next;
            const uint32_t accounted =
                AccountedSize(head.frame.length, rate.flood_penalty, settings);
            const double factor = head.factor;
            if (!rate.IsUnlimited() && !BucketCovers(rate, bucket, received, accounted, factor)) {
                break;
            }
            // A frame longer than the budget (the drivers deliver up to 1,528
            // bytes, VLAN tag and all) goes when it heads a fresh pass.
            if (budget < static_cast<int64_t>(accounted) && budget < kShapingFrameSize) break;
            const int32_t cost = FrameCost(accounted, factor);
            std::unique_ptr<TQueuedFrame> item = queue.Pop();
            if (rate.IsLimited()) bucket -= cost;
            budget -= cost;
            ++released;
            release(std::move(*item));
        }
    };
    serve(receive_first);
    serve(!receive_first);
    return released;
}

// ---------------------------------------------------------------------------
// THighPerfTimer

namespace {

void AddMilliseconds(timespec& t, uint32_t ms) {
    t.tv_sec += static_cast<time_t>(ms / 1000);
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        ++t.tv_sec;
    }
}

int64_t Nanoseconds(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Sets the event when the scope ends, however it ends.
class TSetOnExit {
public:
    explicit TSetOnExit(TEvent& event) : event_(event) {}
    ~TSetOnExit() { event_.Set(); }
    TSetOnExit(const TSetOnExit&) = delete;
    TSetOnExit& operator=(const TSetOnExit&) = delete;

private:
    TEvent& event_;
};

}  // namespace

THighPerfTimer::THighPerfTimer(TTick tick, TEvent& new_tokens_added, TErrorSink error_sink,
                               uint32_t period_ms, uint64_t max_ticks)
    : TWaitableThread(std::move(error_sink)),
      tick_(std::move(tick)),
      new_tokens_added_(new_tokens_added),
      period_ms_(kTokenPeriodMs),
      max_ticks_(max_ticks) {
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC, &resolution) != 0) {
        throw EHardException(Format("Cannot read the clock resolution: %s", std::strerror(errno)));
    }
    const int64_t resolution_ms = (Nanoseconds(resolution) + 999999) / 1000000;
    if (resolution_ms > period_ms_) period_ms_ = static_cast<uint32_t>(resolution_ms);
    if (period_ms > period_ms_) period_ms_ = period_ms;
}

THighPerfTimer::~THighPerfTimer() { Stop(); }

void THighPerfTimer::Execute() {
    TSetOnExit finished(finished_);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!Terminated()) {
        AddMilliseconds(next, period_ms_);
        int rc;
        do {
            rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        } while (rc == EINTR && !Terminated());
        if (rc != 0 && rc != EINTR) {
            throw EHardException(Format("The token timer failed: %s", std::strerror(rc)));
        }
        if (Terminated()) break;

        if (tick_) tick_();
        const uint64_t ticks = ticks_.fetch_add(1, std::memory_order_relaxed) + 1;
        new_tokens_added_.Set();
        if (max_ticks_ != 0 && ticks >= max_ticks_) break;

        // Far behind (a stopped process, a suspended machine): no burst of
        // catch-up ticks, start afresh from now.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (Nanoseconds(now) - Nanoseconds(next) > 1000000000LL) next = now;
    }
}

}  // namespace qb
