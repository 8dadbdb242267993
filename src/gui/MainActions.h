#pragma once

// The main window's actions: captions, shortcuts and hints, and the one
// function that decides from the window's state which are visible and
// enabled. The window calls it on every selection change, after every
// command, on connect and disconnect and once a second. No Qt here.

#include <array>
#include <cstdint>
#include <string_view>

#include "common/Settings.h"

namespace qb {

enum TMainAction : int {
    acConnect,
    acAutoRefreshOff,
    acAutoRefresh10Sec,
    acAutoRefresh30Sec,
    acAutoRefresh60Sec,
    acRefresh,
    acImportRules,
    acExportRules,
    acAppendRule,
    acInsertRule,
    acPasteAppendRule,
    acPasteInsertRule,
    acEditRule,
    acRemoveRule,
    acEnableDisableRule,
    acResetRule,
    acResetStream,
    acRuleUsage,
    acCopyRule,
    acMoveRuleUp,
    acMoveRuleDown,
    acFind,
    acFindNext,
    acAddBatch,
    acRemoveAllRules,
    acEnableAllRules,
    acDisableAllRules,
    acResetAllRules,
    acGroups,
    acQuotas,
    acSchedules,
    acBridging,
    acMappings,
    acNotifications,
    acSettings,
    acLogView,
    acUsageReport,
    acLiveUsageMonitor,
    acAbout,
    acHelpTopics,
    acWebSite,
    acContact,
    acExit,
    kMainActionCount,
};

struct TMainActionInfo {
    std::string_view name;
    std::string_view caption;
    std::string_view shortcut;  // portable text ("Ctrl+N"), empty for none
    std::string_view hint;
};

extern const std::array<TMainActionInfo, kMainActionCount> kMainActions;

// What the action states depend on.
struct TMainState {
    bool connected = false;
    // Rights of the session; a full session has all.
    bool limited = false;
    TLimitedEnabledSet rights;
    bool rules_exist = false;
    int selected_rules = 0;
    int selected_streams = 0;
    // The focused rule (when a rule is focused).
    bool focused_scheduled = false;
    bool focused_enabled = false;
    bool has_previous = false;  // the single selected rule has a previous sibling
    bool has_next = false;
    bool sorted = false;  // the tree is sorted by a column
    bool clipboard_has_object = false;
};

struct TActionState {
    bool visible = true;
    bool enabled = false;
    bool operator==(const TActionState&) const = default;
};

using TMainActionStates = std::array<TActionState, kMainActionCount>;

TMainActionStates ComputeActionStates(const TMainState& state);

// "Enable Rule" or "Disable Rule" for the focused rule's state.
std::string_view EnableDisableCaption(bool focused_enabled);

}  // namespace qb
