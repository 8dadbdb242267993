#include "core/policy/RuleShaping.h"

#include "core/policy/Rule.h"

namespace qb {

namespace {

// The rule's rate settings with a stream's own rate (under a quota).
TRateParams WithRate(TRateParams params, const TIOValuePair& rate) {
    params.in = rate.In();
    params.out = rate.Out();
    return params;
}

// A stream stays on its rule's chain for this many quiet ticks, so that one
// taking tokens every tick is not taken off and put back every time.
constexpr uint16_t kQuietTicks = 100;

}  // namespace

TRateParams TRuleShaping::RateParamsFor(const TCoreRuleItem& rule,
                                        const TCoreRuleStreamItem& stream) {
    return MakeRateParams(
        rule, rule.RateType() == TRuleRateType::rtQuota ? stream.RateValue() : rule.RateValue());
}

void TRuleShaping::Release(TCoreRuleItem& rule) {
    for (TCoreRuleStreamItem* stream : rule.Streams().Values()) wheel_.Release(*stream);
    rule.ActiveStreams().Clear();
}

void TRuleShaping::Wake(TCoreRuleItem& rule) {
    for (TCoreRuleStreamItem* stream : rule.Streams().Values()) {
        rule.ActiveStreams().PushBack(*stream);
    }
}

void TRuleShaping::TokenTick(TCoreRuleList& list, uint32_t period_ms, TDateTime today) {
    for (const auto& rule : list) {
        TStreamChain& active = rule->ActiveStreams();
        if (active.IsEmpty()) continue;
        const TRateParams params = MakeRateParams(*rule, rule->RateValue());
        const bool quota = rule->RateType() == TRuleRateType::rtQuota;
        for (size_t i = 0; i < active.Count();) {
            TCoreRuleStreamItem* stream = active.At(i);
            const TRateParams rate = quota ? WithRate(params, stream->RateValue()) : params;
            TStreamRateState& state = stream->RateState();
            // A bucket short before the refill was charged since the last tick.
            const bool busy = NeedsTicks(rate, state);
            RefillBuckets(rate, state, period_ms);
            if (busy || NeedsTicks(rate, state)) {
                state.quiet_ticks = 0;
            } else if (++state.quiet_ticks >= kQuietTicks) {
                state.quiet_ticks = 0;
                active.Remove(*stream);
                continue;
            }
            ++i;
        }
    }
    wheel_.Tick(period_ms, today);
}

size_t TRuleShaping::DequeueRound(TCoreRuleList& list, const TShapingSettings& settings,
                                  uint64_t wake_up,
                                  const std::function<void(TQueuedFrame&&)>& forward) {
    std::vector<const TStreamRateState*> holding;
    const size_t released = ReleaseQueued(list, settings, wake_up, forward, holding);
    uint64_t held = 0;
    for (const TStreamRateState* state : holding) {
        held += state->recv_queue.Count() + state->send_queue.Count();
    }
    held_after_round_ = held;
    queued_since_round_ = 0;
    return released;
}

// Every stream with queued frames is active: it joined when it queued, and
// the tick keeps it while it holds frames.
size_t TRuleShaping::ReleaseQueued(TCoreRuleList& list, const TShapingSettings& settings,
                                   uint64_t wake_up,
                                   const std::function<void(TQueuedFrame&&)>& forward,
                                   std::vector<const TStreamRateState*>& holding) {
    TRuleStreams& streams = list.streams_;
    const std::function<void(TQueuedFrame &&)>& sink = streams.QueuedFrameSink();
    // The visitor runs inside this call, with the list lock the caller holds.
    return qb::DequeueRound(settings, wake_up, [&](const auto& visit) NO_THREAD_SAFETY_ANALYSIS {
        for (const auto& rule : list) {
            const TStreamChain& active = rule->ActiveStreams();
            if (active.IsEmpty()) continue;
            const TRateParams params = MakeRateParams(*rule, rule->RateValue());
            const bool quota = rule->RateType() == TRuleRateType::rtQuota;
            for (size_t i = 0; i < active.Count(); ++i) {
                TCoreRuleStreamItem* stream = active.At(i);
                TStreamRateState& state = stream->RateState();
                if (state.recv_queue.IsEmpty() && state.send_queue.IsEmpty()) continue;
                holding.push_back(&state);
                const TRateParams rate = quota ? WithRate(params, stream->RateValue()) : params;
                // Nothing refills or releases a Blocked or Suspended stream:
                // what it holds is dropped, or the packets would be held for
                // good.
                if (rate.IsBlocked() || rate.IsSuspended()) {
                    streams.DrainStream(*stream);
                    continue;
                }
                const TReleaseFrame release = [stream, &forward](TQueuedFrame&& queued) {
                    if (queued.frame.device_flags == kFrameReceived) {
                        stream->CountRecv(queued.frame.length);
                    } else {
                        stream->CountSend(queued.frame.length);
                    }
                    forward(std::move(queued));
                };
                visit(rate, state, release, sink);
            }
        }
    });
}

}  // namespace qb
