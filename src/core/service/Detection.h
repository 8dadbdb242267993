#pragma once

// Connects the rule list to protocol detection: the DPI conditions of rules
// and the wide throttles ask the engine, and a one-second job keeps the
// engine's active protocol set in step with the rules and the settings.

#include "core/engine/DPI.h"
#include "core/policy/Rule.h"
#include "core/store/Settings.h"

namespace qb {

// The engine's answer for a frame as the rules read it: the active groups of
// the connection's protocol and whether detection has finished.
TDPIGroups DetectGroups(TDPIEngine& engine, const TFrameInfo& frame,
                        std::span<const uint8_t> buffer);

// Makes the rules ask `engine` (which must outlive their use of it).
void ConnectDetection(TCoreRuleList& rules, TDPIEngine& engine);

// The protocols of the groups the enabled rules and their wide throttles name,
// less those the settings switch off, become the engine's active set when they
// differ from it; a change empties the rule cache. Takes the settings lock,
// then the rule list's. Returns whether the set changed.
bool UpdateDetectionSet(TCoreSettings& settings, TCoreRuleList& rules, TDPIEngine& engine);

}  // namespace qb
