#pragma once

// Rate limiting of the packet path: the token buckets and queues of a stream,
// the pass / queue / drop decision for one frame, the refill on every token
// tick, the fair release of queued frames, the penalties that scale a frame's
// cost, and the high-resolution timer that drives the ticks.
//
// Everything here works on plain values so that the rule list can call it
// under its own lock and tests can call it without threads or clocks:
// - TRateParams: what a rule (and, with a quota, its stream) says about rates
//   and penalties. The rule list fills it with MakeRateParams from the common
//   rule item and the stream's effective rate.
// - TShapingSettings: the global settings the decision reads.
// - TStreamRateState: one stream's buckets, budgets, sample clock, wide
//   throttle state and its two queues. The stream item holds one.
// None of these types locks: all of them are guarded by the rule list lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/Types.h"
#include "core/engine/Frame.h"
#include "core/engine/Sender.h"
#include "core/platform/PacketDriver.h"

namespace qb {

class TCommonRuleItem;
class TCommonSettings;
class TIOValuePair;

// The largest accounted frame size, the smallest bucket cap and the budget of
// one dequeue pass, in bytes.
inline constexpr int32_t kShapingFrameSize = 1514;
// Frames every stream together may hold queued: three quarters of a kernel
// packet queue (65,536), so that the packets the core holds never fill it
// and it keeps room for traffic the rules do not hold back.
inline constexpr int32_t kMaxHeldFrames = 49152;
// The token period in milliseconds when the clock allows nothing shorter.
inline constexpr uint32_t kTokenPeriodMs = 10;

// ---------------------------------------------------------------------------
// Parameters

struct TRatePenaltyParams {
    bool enabled = false;
    uint32_t threshold = 0;  // seconds, megabytes or connections
    uint32_t reduction = 0;  // percent of the rate: up to 100 throttles, above boosts
};

struct TWideThrottleParams {
    uint32_t dpi_mask = 0;   // 0: off
    uint32_t reduction = 0;  // percent
    uint32_t duration = 0;   // seconds
};

// A rule's rate settings as the shaping code reads them. `in` and `out` are the
// stream's effective rate (the stream's own under a quota, else the rule's), in
// bytes per second: 0 Unlimited, -1 Blocked, -2 Suspended, >= 1 a limit. As in
// the rule, the special values are recognised by `in` alone.
struct TRateParams {
    int32_t in = 0;
    int32_t out = 0;
    bool combined = false;       // one bucket for both directions
    bool flood_penalty = false;  // pad short frames (TShapingSettings' flood values)
    TRatePenaltyParams time_penalty;
    TRatePenaltyParams size_penalty;
    TRatePenaltyParams conn_penalty;
    TWideThrottleParams wide_throttle;

    bool IsUnlimited() const { return in == 0; }
    bool IsBlocked() const { return in == -1; }
    bool IsSuspended() const { return in == -2; }
    // A numeric limit: only then are buckets refilled and charged.
    bool IsLimited() const { return in >= 1; }
    bool PenaltiesEnabled() const {
        return time_penalty.enabled || size_penalty.enabled || conn_penalty.enabled;
    }
    bool WideThrottleActive() const { return wide_throttle.dpi_mask != 0; }
};

// The rule's rate settings with `effective_rate` as its rate (the rule's own
// RateValue, or the stream's under a quota).
TRateParams MakeRateParams(const TCommonRuleItem& rule, const TIOValuePair& effective_rate);

// The settings the decision reads.
struct TShapingSettings {
    int32_t max_queue_size = 0;   // frames per queue; one more is still taken
    int32_t max_held_frames = 0;  // frames of every stream together; 0: no limit
    bool dont_queue_ack = false;  // short TCP acknowledgements pass at once
    int32_t flood_threshold = 0;  // bytes; frames up to it are padded on flood rules
    int32_t flood_padding = 0;    // bytes added
    uint16_t command_port = 0;    // frames from or to it are never shaped; 0: none
    // Fair queueing: inside each queue, connections wait apart and are served
    // in turn, sparse ones first, each with its own delay target.
    bool fair_queueing = false;
    uint32_t queue_target_us = 5'000;      // a connection's standing delay above it is dropped
    uint32_t queue_interval_us = 100'000;  // how long it may stay above before a drop
    // The token period; a queue holds at least two periods of tokens in bytes.
    uint32_t token_period_ms = kTokenPeriodMs;
    // Monotonic microseconds for the delay targets; empty: the steady clock.
    std::function<uint64_t()> clock;

    uint64_t Now() const;
};

// `token_period_ms` 0: kTokenPeriodMs (the timer does not run yet).
TShapingSettings MakeShapingSettings(const TCommonSettings& settings, uint16_t command_port,
                                     uint32_t token_period_ms = kTokenPeriodMs);

// ---------------------------------------------------------------------------
// Queued frames and a stream's rate state

// A frame waiting in a stream's queue with what forwarding it later needs.
struct TQueuedFrame {
    TDriverFrame frame;   // a copy of the driver's frame (direction in device_flags)
    TFrameOrigin origin;  // adapter handle, ID, hardware address, bridged flag
    int32_t rule_index = -1;
    uint32_t rule_id = 0;    // to check that the rule at rule_index is still the same
    double factor = 1.0;     // rate factor when the frame was queued; never 0
    uint32_t flow = 0;       // the connection's queue under fair queueing
    uint64_t queued_at = 0;  // TShapingSettings::Now() when queued, fair queueing only
};

// The connection queues of one queue under fair queueing, and the bytes its
// connections sent lately (Shaping.cpp).
struct TFlowSet;
struct TRecentFlows;

// What Next() needs for the delay targets; target 0 never drops.
struct TDelayTarget {
    uint64_t now = 0;  // microseconds
    uint32_t target = 0;
    uint32_t interval = 0;
};

// Queued frames, each one allocation, owned by the queue. Keeps the count
// and the total of the frames' lengths. One pointer while nothing was ever
// queued, so that idle streams stay small.
//
// Frames wait in one FIFO, or (PushFair) in one FIFO per connection served
// by deficit round robin: a connection that had nothing queued goes to the
// list of new connections, served before the old ones, and gets one frame's
// worth (1514 bytes) per turn. Each connection keeps a delay target: once its
// oldest frame waited longer than the target for a whole interval, Next drops
// head frames at a rising pace until the delay is back under the target. FIFO
// frames (queued before fair queueing was switched on) go first.
class TFrameQueue {
public:
    TFrameQueue();
    ~TFrameQueue();
    TFrameQueue(TFrameQueue&&) noexcept;
    TFrameQueue& operator=(TFrameQueue&&) noexcept;

    bool IsEmpty() const { return body_ == nullptr || body_->count == 0; }
    size_t Count() const { return body_ == nullptr ? 0 : body_->count; }
    // Sum of the queued frames' lengths (bytes as the driver delivered them).
    uint64_t Bytes() const { return body_ == nullptr ? 0 : body_->bytes; }

    void Push(std::unique_ptr<TQueuedFrame> item);
    // Queues the frame on its connection's queue (item->flow).
    void PushFair(std::unique_ptr<TQueuedFrame> item);
    // Whether connection `flow` holds frames or waits for its turn: only a
    // connection for which this is false counts as sparse.
    bool FlowListed(uint32_t flow) const;
    // Notes a frame of `length` bytes of connection `flow` arriving at `now`
    // (microseconds) and tells whether the connection is sparse: it has
    // nothing queued and, this frame included, sent at most one quantum in
    // the current window of `window_us` and the one before. A busy
    // connection whose queue ran dry for a moment is not sparse.
    bool ArriveSparse(uint32_t flow, uint32_t length, uint64_t now, uint64_t window_us);

    // The oldest FIFO frame; the FIFO must not be empty.
    const TQueuedFrame& Front() const { return *body_->items[body_->head]; }
    // The frame to send next: the oldest FIFO frame, else the head of the
    // connection whose turn it is, after the delay target dropped what it
    // drops (handed to `drop`). Null when the queue is (now) empty. Pop takes
    // out the frame Next returned; called again without Pop, Next returns the
    // same frame at the same time.
    const TQueuedFrame* Next(const TDelayTarget& delay,
                             const std::function<void(TQueuedFrame&&)>& drop);
    // Takes out the oldest FIFO frame, or after Next the frame it returned.
    std::unique_ptr<TQueuedFrame> Pop();
    // Hands every frame, oldest first, to `sink` and leaves the queue empty.
    void Drain(const std::function<void(TQueuedFrame&&)>& sink);

private:
    struct TBody {
        std::vector<std::unique_ptr<TQueuedFrame>> items;  // [head, size) are queued
        size_t head = 0;
        size_t count = 0;  // FIFO and connection queues together
        uint64_t bytes = 0;
        std::unique_ptr<TFlowSet> flows;
        std::unique_ptr<TRecentFlows> recent;
    };
    void Released(uint32_t length);
    std::unique_ptr<TBody> body_;
};

// A stream's rate state. Buckets and budgets are in bytes (tokens). The
// fractional remainders keep the thousandths of a byte that a refill could not
// add yet, so slow rates are not starved by integer division. Everything is
// zero for a new or reloaded stream.
//
// Destroying the state frees queued frames without dropping their held
// packets: the owner drains both queues to the driver first (DrainQueues).
struct TStreamRateState {
    // Touched on every tick; kept together at the front.
    int32_t tokens_in = 0;
    int32_t tokens_out = 0;
    int32_t tokens_combined = 0;
    uint32_t remainder_in = 0;  // thousandths of a byte, < 1000
    uint32_t remainder_out = 0;
    uint32_t remainder_combined = 0;
    int32_t sample_clock = 0;  // milliseconds since the last one-second sample

    int32_t budget_in = 0;  // allowance of the current dequeue pass
    int32_t budget_out = 0;

    // Wide throttle: the core second of the latest hit, valid when set.
    bool throttle_hit = false;
    // Token ticks in a row that had nothing to do for the stream (the rule
    // list's tick stops visiting it after a while).
    uint16_t quiet_ticks = 0;
    uint32_t throttle_hit_time = 0;

    TFrameQueue recv_queue;  // frames the adapter received (kFrameReceived)
    TFrameQueue send_queue;  // frames the adapter sends (kFrameSent)

    TFrameQueue& QueueFor(uint32_t direction) {
        return direction == kFrameReceived ? recv_queue : send_queue;
    }
    // Empties both queues into `sink` (received first), e.g. to drop their packets.
    void DrainQueues(const std::function<void(TQueuedFrame&&)>& sink);
};
// One cache line per stream for the token tick.
static_assert(sizeof(TStreamRateState) <= 64);

// ---------------------------------------------------------------------------
// Arithmetic

// The bytes a frame of `length` costs before the rate factor: padded to
// length + flood_padding (at most 1514) when the rule has the flood penalty,
// both flood settings lie in 1..1514 and the frame is not longer than the
// threshold; otherwise the length itself.
uint32_t AccountedSize(uint32_t length, bool flood_penalty, const TShapingSettings& settings);

// Refills one bucket at `rate` bytes per second for one period: the cap is
// max(rate, 1514); a full bucket is left alone; else rate * period / 1000
// bytes are added, carrying the remainder in thousandths of a byte to the
// next tick. A bucket above its cap (the rate went down) falls to the cap.
void RefillBucket(int32_t& tokens, uint32_t& remainder, int32_t rate, uint32_t period_ms);

// Refills a limited stream's buckets for one period: in and out, and the
// combined bucket (at (in + out) / 2) only on combined rules.
void RefillBuckets(const TRateParams& rate, TStreamRateState& state, uint32_t period_ms);

// Whether a token tick or a dequeue round has anything to do for the stream:
// it holds queued frames, or it is limited and a bucket that RefillBuckets
// fills is not exactly full (below its cap, or above it after the rate went
// down). A stream for which this is false stays as it is over any number of
// ticks, so they may skip it until it takes tokens, queues or its rate changes.
bool NeedsTicks(const TRateParams& rate, const TStreamRateState& state);

// One token tick for one stream on a clock of its own: RefillBuckets, then
// the sample clock advances. True when a second has gone by: the caller takes
// the stream's one-second samples (the clock is already back at 0). The rule
// list keeps the seconds of its streams in its sample wheel instead.
bool TokenTick(const TRateParams& rate, TStreamRateState& state, uint32_t period_ms);

// ---------------------------------------------------------------------------
// Penalties

// The rate factor of the time, size and connection penalties for a frame of
// `length` bytes on connection `conn_key`. Feeds the stream's connection table
// (which supplies the connection's age in core seconds, its byte total and the
// number of connections). Each enabled penalty whose threshold is exceeded
// gives its reduction, else 100; a boost (above 100) wins as the largest,
// otherwise the smallest throttle applies; the result is percent / 100.
double PenaltyFactor(const TRateParams& rate, TCoreRuleConnTrackCache& connections, uint32_t length,
                     uint32_t conn_key);

// The wide throttle's effect on `factor`. `dpi_hit`: the frame's connection was
// found to belong to a group of the throttle's mask; it (re)starts the window
// at `now` (core seconds). Inside the window the factor moves to the
// throttle's reduction: up (max) when either is a boost, else down (min).
double ApplyWideThrottle(const TRateParams& rate, TStreamRateState& state, bool dpi_hit,
                         uint32_t now, double factor);

// ---------------------------------------------------------------------------
// The decision

enum class TFrameVerdict : uint8_t {
    fvPass,   // forward now; the caller counts the frame's length on the stream
    fvQueue,  // a copy waits in the stream's queue of its direction
    fvDrop    // the caller drops the frame
};

enum class TDropReason : uint8_t { drNone, drBlocked, drPenalty, drQueueFull };

struct TDecision {
    TFrameVerdict verdict = TFrameVerdict::fvPass;
    TDropReason reason = TDropReason::drNone;
    double factor = 1.0;  // the rate factor applied
};

// One frame as the decision sees it. The pointers must be set.
struct TDecideInput {
    const TDriverFrame* frame = nullptr;  // length and direction; copied when queued
    const TFrameInfo* info = nullptr;     // the frame's decoded headers
    TFrameOrigin origin;                  // stored with a queued frame
    int32_t rule_index = -1;
    uint32_t rule_id = 0;
    // DPI groups of the frame's connection; only compared with the wide
    // throttle's mask.
    uint32_t dpi_groups = 0;
    uint32_t now = 0;  // core seconds
    // Tick of the console's latest live-usage request (connection counts).
    uint32_t last_live_usage_request = 0;
    // The stream's connection table; null: no connection tracking, and the
    // time, size and connection penalties do not apply.
    TCoreRuleConnTrackCache* connections = nullptr;
    // Frames every stream holds queued now (an estimate never below the truth).
    uint64_t held_frames = 0;
};

// Pass, queue or drop a frame of a stream. Frames from or to the command port
// are never shaped. A Blocked stream drops everything else. Unlimited streams
// and (with DontQueueACK) short TCP acknowledgements pass without tokens.
// Otherwise the frame costs its accounted size divided by the rate factor:
// a factor of 0 drops it; it passes when its direction's queue is empty and the
// bucket (the combined one on combined rules) holds enough or, on a limited
// stream, is full; the cost is taken from a limited stream's bucket, which may
// go below zero. Else it is queued unless its queue already holds more than
// MaxQueueSize frames (and more than two token periods' worth of bytes at the
// bucket's rate, so that fast rules are not starved by a frame count) or
// every stream together holds max_held_frames. Allocates only to queue.
//
// With fair queueing the frame joins its connection's queue. A sparse
// connection (FlowListed false) on a limited stream does not wait for the
// others: it passes at once while the bucket, charged with its cost, stays
// above minus one token period's worth, and its frame is taken into a full
// queue. The debt comes out of the next ticks, so the rate stays.
TDecision DecideFrame(const TRateParams& rate, const TShapingSettings& settings,
                      TStreamRateState& state, const TDecideInput& input);

// ---------------------------------------------------------------------------
// Releasing queued frames

using TReleaseFrame = std::function<void(TQueuedFrame&&)>;

// One stream's share of a dequeue pass: a stream with frames queued gets both
// budgets reset to 1514 and serves both queues (received first when
// `receive_first`), releasing head frames while the bucket covers them as in
// DecideFrame (on streams that are not Unlimited) and the budget is not below
// their accounted size, or is still whole (a longer frame heading a fresh
// pass); each costs its accounted size divided by its stored factor. Returns
// the number of frames released.
// With fair queueing frames go in the order of TFrameQueue::Next, which hands
// the frames the delay target (queue_target_us, at least one token period)
// drops to `drop`; without `drop` nothing is dropped.
size_t ServeStream(const TRateParams& rate, const TShapingSettings& settings,
                   TStreamRateState& state, bool receive_first, const TReleaseFrame& release,
                   const TReleaseFrame& drop = {});

// One wake-up of the dequeue thread. `for_each_stream(visit)` must call
// `visit(const TRateParams&, TStreamRateState&, const TReleaseFrame& release,
// const TReleaseFrame& drop = {})` for every stream in rule-list order; the
// release callback of a stream counts the frame's length on that stream and
// forwards it, `drop` drops frames the delay target gives up. Passes repeat until one
// releases nothing, so every stream gets about one full frame per direction
// per pass. Wake-ups with an odd sequence number serve received frames first.
// The caller holds the lock that keeps frames from being queued meanwhile, so
// after the first pass only the streams that still hold frames are visited
// again, in the same order. Returns the number of frames released.
template <class ForEachStream>
size_t DequeueRound(const TShapingSettings& settings, uint64_t wake_up,
                    ForEachStream&& for_each_stream) {
    const bool receive_first = (wake_up % 2) == 1;
    struct TWaiting {
        TRateParams rate;
        TStreamRateState* state;
        TReleaseFrame release;
        TReleaseFrame drop;
    };
    const auto has_frames = [](const TStreamRateState& state) {
        return !state.recv_queue.IsEmpty() || !state.send_queue.IsEmpty();
    };
    std::vector<TWaiting> waiting;
    size_t released = 0;
    for_each_stream([&](const TRateParams& rate, TStreamRateState& state,
                        const TReleaseFrame& release, const TReleaseFrame& drop = {}) {
        if (!has_frames(state)) return;
        released += ServeStream(rate, settings, state, receive_first, release, drop);
        if (has_frames(state)) waiting.push_back({rate, &state, release, drop});
    });
    size_t total = released;
    while (released != 0 && !waiting.empty()) {
        released = 0;
        for (TWaiting& w : waiting) {
            released += ServeStream(w.rate, settings, *w.state, receive_first, w.release, w.drop);
        }
        total += released;
        std::erase_if(waiting, [&](const TWaiting& w) { return !has_frames(*w.state); });
    }
    return total;
}

// ---------------------------------------------------------------------------
// Token timer

// A dedicated thread that calls `tick` every Period() milliseconds on an
// absolute monotonic schedule and sets `new_tokens_added` after each call. A
// late thread catches up missed ticks (the buckets' rate depends on their
// count) unless it fell more than a second behind, when it starts afresh from
// now. The callback is never called once the destructor (or Stop) returns.
class THighPerfTimer final : public TWaitableThread {
public:
    using TTick = std::function<void()>;

    // Period = the monotonic clock's resolution when that is 10 ms or more,
    // else 10 ms; `period_ms` above that overrides it. `max_ticks` > 0 ends the
    // thread after that many ticks (tests). Raises EHardException when the
    // clock cannot be queried. Start() runs it.
    THighPerfTimer(TTick tick, TEvent& new_tokens_added, TErrorSink error_sink = {},
                   uint32_t period_ms = 0, uint64_t max_ticks = 0);
    ~THighPerfTimer() override;

    uint32_t Period() const { return period_ms_; }
    uint64_t Ticks() const { return ticks_.load(std::memory_order_relaxed); }
    // Set when the thread has ended (bounded run done, stopped, or failed).
    TEvent& Finished() { return finished_; }

protected:
    void Execute() override;

private:
    TTick tick_;
    TEvent& new_tokens_added_;
    uint32_t period_ms_;
    uint64_t max_ticks_;
    std::atomic<uint64_t> ticks_{0};
    TEvent finished_{TEvent::TResetMode::rmManual};
};

}  // namespace qb
