#pragma once

// The shaping rounds over the list's streams: the token tick that refills
// the buckets and takes the one-second samples, the dequeue round that
// releases queued frames, and the count of frames held (the arithmetic lives
// in core/policy/Shaping.h). Only the streams with work are visited: each
// rule's chain of active streams and the streams whose second ends now.
//
// Locking: the state here belongs to the rule list and is guarded by its
// lock: the list holds its TRuleShaping GUARDED_BY(this), and the rounds,
// which walk the rules, take the list and REQUIRES it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/DateTime.h"
#include "core/policy/RuleItem.h"
#include "core/policy/Shaping.h"
#include "core/policy/Stream.h"
#include "core/policy/StreamChain.h"

namespace qb {

class TCoreRuleList;

class TRuleShaping {
public:
    // The stream's rate settings: its own rate under a quota, else the rule's.
    static TRateParams RateParamsFor(const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream);

    // A stream new to the list: its seconds start now, and it starts active
    // (its buckets are empty).
    void Adopt(TCoreRuleItem& rule, TCoreRuleStreamItem& stream) {
        wheel_.Adopt(stream);
        rule.ActiveStreams().PushBack(stream);
    }
    // The rule leaves the list: its streams leave the rounds.
    void Release(TCoreRuleItem& rule);
    // The rule's rate changed: the next tick and round look at every stream.
    static void Wake(TCoreRuleItem& rule);
    // The packet path took tokens from the stream or queued a frame on it.
    static void StreamCharged(TCoreRuleStreamItem& stream) {
        stream.Rule()->ActiveStreams().PushBack(stream);
    }

    // See TCoreRuleList::TokenTick and DequeueRound.
    void TokenTick(TCoreRuleList& list, uint32_t period_ms, TDateTime today) REQUIRES(list);
    size_t DequeueRound(TCoreRuleList& list, const TShapingSettings& settings, uint64_t wake_up,
                        const std::function<void(TQueuedFrame&&)>& forward) REQUIRES(list);

    // Frames held after the latest round plus those queued since.
    uint64_t HeldFrames() const { return held_after_round_ + queued_since_round_; }
    void FrameQueued() { ++queued_since_round_; }
    size_t SamplingStreams() const { return wheel_.Count(); }

private:
    // Also collects the states of the streams that held frames before it.
    size_t ReleaseQueued(TCoreRuleList& list, const TShapingSettings& settings, uint64_t wake_up,
                         const std::function<void(TQueuedFrame&&)>& forward,
                         std::vector<const TStreamRateState*>& holding) REQUIRES(list);

    // The one-second samples of every stream of the list's rules.
    TSampleWheel wheel_{kTokenPeriodMs};
    uint64_t held_after_round_ = 0;
    uint64_t queued_since_round_ = 0;
};

}  // namespace qb
