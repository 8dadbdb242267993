#include "core/policy/Process.h"

#include <cstdio>
#include <cstdlib>

#include "core/policy/DNS.h"
#include "core/policy/Rule.h"
#include "core/policy/Translations.h"

namespace qb {

void TCoreFrameProcessor::AssertRulesHeld(const TCoreRuleList& rules) const {
    if (rules_ != nullptr && rules_ != &rules) {
        std::fputs("The frame processor decides by another rule list than the one held\n", stderr);
        std::abort();
    }
}

void TCoreFrameProcessor::ProcessFrame(const TFrameOrigin& origin, TDriverFrame& frame) {
    TRuleRef rule;
    TFrameVerdict verdict = TFrameVerdict::fvPass;
    try {
        verdict = Decide(origin, frame, rule);
    } catch (...) {
        // Not queued, forwarded or dropped yet: this is the frame's verdict.
        sender_.DropFrame(origin.handle, frame);
        throw;
    }
    switch (verdict) {
        case TFrameVerdict::fvPass:
            sender_.ForwardFrame(origin, rule, frame);
            break;
        case TFrameVerdict::fvQueue:
            // The stream's queue holds a copy; the dequeue thread forwards it
            // when the tokens allow.
            break;
        case TFrameVerdict::fvDrop:
            sender_.DropFrame(origin.handle, frame);
            break;
    }
}

TFrameVerdict TCoreFrameProcessor::Decide(const TFrameOrigin& origin, TDriverFrame& frame,
                                          TRuleRef& matched) {
    frame.hand_back = 0;
    frame.hand_back_rule = 0;
    TFrameInfo info = DecodeFrame(frame.Bytes(), frame.device_flags);
    info.adapter_id = origin.adapter_id;
    // Names are read and replies of mapped connections get their original
    // source back before the rule list is locked; the rules see the frame
    // as it leaves.
    if (dns_ != nullptr && dns_->Wanted()) dns_->SnoopFrame(info, frame.Bytes());
    if (mapper_ != nullptr) mapper_->MapReply(info, frame);
    if (rules_ == nullptr) return TFrameVerdict::fvPass;
    TLockableGuard guard(*rules_);
    TCoreRuleStreamItem* stream = nullptr;
    const int index = rules_->FindRule(info, frame.Bytes(), stream);
    // A connection may bypass us from now on while the rules stay as they
    // are, unless its frames are changed on the way or name lookups in it
    // are to be read.
    const bool dns = info.HasPorts() && (info.src_port_num == 53 || info.dst_port_num == 53);
    const bool may_hand_back =
        info.HasIP() && !dns && !frame.modified && !frame.wire_copy && !origin.bridged;
    if (index < 0) {
        // No rule takes the connection.
        if (may_hand_back) frame.hand_back = rules_->HandBackGeneration();
        return TFrameVerdict::fvPass;
    }
    if (stream == nullptr) return TFrameVerdict::fvPass;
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
    input.held_frames = rules_->HeldFrames();
    const TRateParams rate = TCoreRuleList::RateParamsFor(rule, *stream);
    // The wide throttle asks detection only about frames it may act on.
    if (rate.WideThrottleActive() && rate.IsLimited() && info.HasPorts()) {
        input.dpi_groups = rules_->FrameDPIGroups(info, frame.Bytes()).groups;
    }
    const TDecision decision = DecideFrame(rate, shaping_, stream->RateState(), input);
    if (decision.verdict == TFrameVerdict::fvQueue) rules_->FrameQueued();
    if (decision.verdict == TFrameVerdict::fvDrop) {
        TCoreRuleItem& dropping = *rules_->Items(index);
        switch (decision.reason) {
            case TDropReason::drBlocked:
                dropping.CountDrop(TRuleDropKind::dkBlocked);
                break;
            case TDropReason::drPenalty:
                dropping.CountDrop(TRuleDropKind::dkPenalty);
                break;
            case TDropReason::drQueueFull:
            case TDropReason::drNone:
                dropping.CountDrop(TRuleDropKind::dkQueueFull);
                break;
        }
    }
    if (decision.verdict == TFrameVerdict::fvQueue ||
        (decision.verdict == TFrameVerdict::fvPass && rate.IsLimited())) {
        rules_->StreamCharged(*stream);
    }
    if (decision.verdict == TFrameVerdict::fvPass) {
        if (frame.device_flags == kFrameReceived) {
            stream->CountRecv(frame.length);
        } else {
            stream->CountSend(frame.length);
        }
        matched = {index, rule.ID()};
        // An Unlimited rule whose rate cannot change under it only counts:
        // the driver may count for it (TDriverFrame::hand_back_rule).
        if (may_hand_back && rate.IsUnlimited() && info.HasPorts() &&
            rule.RateType() != TRuleRateType::rtQuota) {
            frame.hand_back = rules_->HandBackGeneration();
            frame.hand_back_rule = rule.ID();
        }
    }
    return decision.verdict;
}

}  // namespace qb
