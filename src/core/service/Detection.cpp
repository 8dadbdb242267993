#include "core/service/Detection.h"

namespace qb {

TDPIGroups DetectGroups(TDPIEngine& engine, const TFrameInfo& frame,
                        std::span<const uint8_t> buffer) {
    const TDPIDetection detection = engine.Detect(frame, buffer);
    return {engine.ActiveGroups(detection.protocol), detection.final};
}

void ConnectDetection(TCoreRuleList& rules, TDPIEngine& engine) {
    rules.SetDPIDetect([&engine](const TFrameInfo& frame, std::span<const uint8_t> buffer) {
        return DetectGroups(engine, frame, buffer);
    });
}

bool UpdateDetectionSet(TCoreSettings& settings, TCoreRuleList& rules, TDPIEngine& engine) {
    TLockGuard settings_lock(settings.SettingsLock());
    uint32_t mask = 0;
    {
        TLockableGuard rules_lock(rules);
        mask = rules.DPIGroupsInUse();
    }
    const TDPIProtocolSet set = DPIActiveSet(mask, settings.DPIOffSet());
    if (set == engine.ActiveSet()) return false;
    engine.SetActiveSet(set);
    // A flow cached on a later rule because its protocol did not count
    // would keep skipping the DPI rule that now takes it.
    TLockableGuard rules_lock(rules);
    rules.ClearCache();
    return true;
}

}  // namespace qb
