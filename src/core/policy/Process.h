#pragma once

// Per-frame processing: every frame a capture thread reads (and every frame a
// bridge re-injects) is decoded and decided here, then forwarded, queued or
// dropped.

#include <atomic>
#include <cstdint>

#include "common/ThreadAnnotations.h"
#include "core/engine/Frame.h"
#include "core/engine/Sender.h"
#include "core/policy/Shaping.h"

namespace qb {

class TCoreDNSCache;
class TCoreFrameMapper;
class TCoreRuleList;

class TCoreFrameProcessor final : public TFrameHandler {
public:
    explicit TCoreFrameProcessor(TCoreFrameSender& sender) : sender_(sender) {}
    TCoreFrameProcessor(const TCoreFrameProcessor&) = delete;
    TCoreFrameProcessor& operator=(const TCoreFrameProcessor&) = delete;

    // Decodes the frame and acts on it. The frame stays the caller's: whatever
    // is kept (senders, queues) is a copy, so the buffer may be reused as soon
    // as this returns. Never throws for what the frame contains. A frame that
    // matches no rule is forwarded unchanged; a frame of a rule's stream is
    // passed (counted on the stream and forwarded), queued on the stream or
    // dropped, as the stream's rate decides. The rule list's lock is held
    // from the lookup until the frame is counted or queued. Every frame gets
    // exactly one verdict: when the decision fails (a rule engine throws),
    // the frame is dropped and the error propagates.
    void ProcessFrame(const TFrameOrigin& origin, TDriverFrame& frame) override;

    // The rules frames are decided by (not owned; null: every frame passes).
    // Set before the capture threads start and cleared after they stop.
    void SetRules(TCoreRuleList* rules) { rules_ = rules; }
    // The cache that learns names from frames while rules or groups name
    // domains (not owned; null: no names are learned). Set with the rules.
    void SetDNSCache(TCoreDNSCache* dns) { dns_ = dns; }
    // The mapper that gives replies of mapped connections their original
    // source (not owned; null: none). Set with the rules.
    void SetMapper(TCoreFrameMapper* mapper) { mapper_ = mapper; }
    // The settings the decisions read, guarded by the rule list's lock. A
    // caller that holds the list under another name states first that it is
    // the same list (AssertRulesHeld).
    void SetShapingSettings(const TShapingSettings& settings) REQUIRES(rules_) {
        shaping_ = settings;
    }
    const TShapingSettings& ShapingSettings() const REQUIRES(rules_) { return shaping_; }
    // The caller holds `rules`, the list frames are decided by (or no list is
    // set yet, so no frame is decided meanwhile); aborts when it is another.
    // Lets the analysis know that the processor's list is held.
    void AssertRulesHeld(const TCoreRuleList& rules) const REQUIRES(rules)
        ASSERT_CAPABILITY(rules_);

    // The timer tick at which a console last asked for real-time usage. Set by
    // the command server, read without a lock on the packet path.
    uint32_t LastLiveUsageRequest() const {
        return last_live_usage_request_.load(std::memory_order_relaxed);
    }
    void SetLastLiveUsageRequest(uint32_t tick) {
        last_live_usage_request_.store(tick, std::memory_order_relaxed);
    }

    TCoreFrameSender& Sender() { return sender_; }

private:
    // The rule lookup and rate decision; gives no verdict itself. A passed
    // frame is counted on its stream and `matched` set to its rule.
    TFrameVerdict Decide(const TFrameOrigin& origin, TDriverFrame& frame, TRuleRef& matched);

    TCoreFrameSender& sender_;
    TCoreRuleList* rules_ = nullptr;
    TCoreDNSCache* dns_ = nullptr;
    TCoreFrameMapper* mapper_ = nullptr;
    TShapingSettings shaping_ GUARDED_BY(rules_);
    // Never asked yet: a full window before tick 0, so the first minute after
    // start keeps no connection entries for nobody.
    std::atomic<uint32_t> last_live_usage_request_{0u - kLiveUsageWindow};
};

}  // namespace qb
