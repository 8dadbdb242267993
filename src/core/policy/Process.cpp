#include "core/policy/Process.h"

#include <cstdio>
#include <cstdlib>

#include "core/policy/Rule.h"

namespace qb {

void TCoreFrameProcessor::AssertRulesHeld(const TCoreRuleList& rules) const {
    if (rules_ != nullptr && rules_ != &rules) {
        std::fputs("The frame processor decides by another rule list than the one held\n", stderr);
        std::abort();
    }
}

void TCoreFrameProcessor::ProcessFrame(const TFrameOrigin& origin, TDriverFrame& frame) {
    TFrameInfo info = DecodeFrame(frame.Bytes(), frame.device_flags);
    info.adapter_id = origin.adapter_id;
    // Name snooping and the mapping of outgoing frames come in here.
    int32_t rule_index = -1;
    if (rules_ != nullptr) {
        TLockableGuard guard(*rules_);
        TCoreRuleStreamItem* stream = nullptr;
        const int index = rules_->FindRule(info, frame.Bytes(), stream);
        if (index >= 0 && stream != nullptr) {
            const TCoreRuleItem& rule = *rules_->Items(index);
            TDecideInput input;
            input.frame = &frame;
            input.info = &info;
            input.origin = origin;
            input.rule_index = index;
            input.rule_id = rule.ID();
            input.now = rules_->Ticks().Ticks();
            input.last_live_usage_request = LastLiveUsageRequest();
            input.connections = &stream->Connections();
            const TDecision decision = DecideFrame(TCoreRuleList::RateParamsFor(rule, *stream),
                                                   shaping_, stream->RateState(), input);
            switch (decision.verdict) {
                case TFrameVerdict::fvPass:
                    if (frame.device_flags == kFrameReceived) {
                        stream->CountRecv(frame.length);
                    } else {
                        stream->CountSend(frame.length);
                    }
                    rule_index = index;
                    break;
                case TFrameVerdict::fvQueue:
                    // The stream's queue holds a copy; the dequeue thread
                    // forwards it when the tokens allow.
                    return;
                case TFrameVerdict::fvDrop:
                    sender_.DropFrame(origin.handle, frame);
                    return;
            }
        }
    }
    sender_.ForwardFrame(origin, rule_index, frame);
}

}  // namespace qb
