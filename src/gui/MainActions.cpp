/*
 * Holds one metadata entry per main-window action and turns a snapshot of the window's state
 * (TMainState) into an enabled and visible state for every action, which UpdateActions then
 * applies. ComputeActionStates works in two passes. The first pass enables actions from the
 * connection, the rule selection, the clipboard and the neighbours of the selected rule. When the
 * console is limited, a second pass hides actions outright, by a fixed list and by the rights the
 * state lacks.
 */
#include "gui/MainActions.h"

namespace qb {

// There are exactly kMainActionCount entries. Each holds an object name, a caption whose & marks
// the mnemonic, a shortcut text (empty for none) and a hint. The acEnableDisableRule caption is
// only the starting text; EnableDisableCaption supplies the live one.
const std::array<TMainActionInfo, kMainActionCount> kMainActions = {{
    {"acConnect", "&Connect...", "F2", "Connect to a local or remote server"},
    {"acAutoRefreshOff", "Off", "", "Refresh the current view"},
    {"acAutoRefresh10Sec", "10 secs", "", "Refresh the current view"},
    {"acAutoRefresh30Sec", "30 secs", "", "Refresh the current view"},
    {"acAutoRefresh60Sec", "60 secs", "", "Refresh the current view"},
    {"acRefresh", "&Refresh", "Ctrl+R", "Refresh the current view"},
    {"acImportRules", "&Import Ruleset...", "Ctrl+O", "Import ruleset from a file"},
    {"acExportRules", "&Export Ruleset...", "Ctrl+S", "Export ruleset to a file"},
    {"acAppendRule", "&Add New Rule...", "Ctrl+N", "Add a new rule"},
    {"acInsertRule", "&New Rule Here...", "Ctrl+I", "Insert a new rule here"},
    {"acPasteAppendRule", "&Paste...", "Ctrl+Shift+V", "Paste a rule from clipboard"},
    {"acPasteInsertRule", "Paste &Here", "Ctrl+V", "Paste a rule from clipboard here"},
    {"acEditRule", "&Edit Rule...", "Ctrl+E", "Edit a rule"},
    {"acRemoveRule", "Re&move Rule", "Ctrl+Del", "Remove a rule"},
    {"acEnableDisableRule", "Disable Rule", "Ctrl+Space", "Disable rule"},
    {"acResetRule", "Reset Rule", "", "Reset selected rule"},
    {"acResetStream", "Reset Usage", "", "Reset selected stream's usage"},
    {"acRuleUsage", "Rule &Usage", "Ctrl+G", "Display rule usage"},
    {"acCopyRule", "&Copy", "Ctrl+C", "Copy rule to clipboard"},
    {"acMoveRuleUp", "Move &Up", "Ctrl+U", "Move rule up"},
    {"acMoveRuleDown", "Move &Down", "Ctrl+D", "Move rule down"},
    {"acFind", "&Find...", "Ctrl+F", "Find a rule"},
    {"acFindNext", "Find &Next", "F3", "Find next rule"},
    {"acAddBatch", "Add &Batch...", "", "Add multiple rules at once"},
    {"acRemoveAllRules", "Remove All", "", "Remove all rules"},
    {"acEnableAllRules", "Enable All Rules", "", "Enable all rules"},
    {"acDisableAllRules", "Disable All Rules", "", "Disable all rules"},
    {"acResetAllRules", "Reset All Rules", "", "Reset all rules"},
    {"acGroups", "&Groups...", "", "Display group manager"},
    {"acQuotas", "&Quotas...", "", "Display quota manager"},
    {"acSchedules", "&Schedules...", "", "Display schedule manager"},
    {"acBridging", "&Bridging...", "", "Display bridge manager"},
    {"acMappings", "&Mappings...", "", "Display mapping manager"},
    {"acNotifications", "&Notifications...", "", "Display notification manager"},
    {"acSettings", "&Settings", "", "Settings"},
    {"acLogView", "View Event &Log", "", "Display event log"},
    {"acUsageReport", "Usage &Report", "", "Display usage report"},
    {"acLiveUsageMonitor", "&Live Usage Monitor", "", "Display live usage monitor"},
    {"acAbout", "&About", "", "About this application"},
    {"acHelpTopics", "&Help Topics", "", "Display help topics"},
    {"acWebSite", "&Web-site", "", "Visit our web-site"},
    {"acContact", "&Contact us", "", "Contact us"},
    {"acExit", "E&xit", "", "Quit the application"},
}};

// The caption offers the opposite of the focused rule's state: an enabled rule shows "Disable
// Rule", a disabled one "Enable Rule".
std::string_view EnableDisableCaption(bool focused_enabled) {
    return focused_enabled ? "Disable Rule" : "Enable Rule";
}

TMainActionStates ComputeActionStates(const TMainState& s) {
    TMainActionStates a{};
    const bool connected = s.connected;
    // With two rules selected, one_rule is false and some_rules is true. Edit, remove, reset and
    // enable/disable stay on, while insert, paste-here, copy, usage and moving turn off.
    const bool one_rule = s.selected_rules == 1;
    const bool some_rules = s.selected_rules >= 1;
    // Export, find and the all-rules actions need an actual rule, not just a connection.
    const bool with_rules = connected && s.rules_exist;
    auto set = [&](TMainAction action, bool enabled) {
        a[static_cast<size_t>(action)].enabled = enabled;
    };
    set(acConnect, true);
    // These need only a connection, whatever is selected.
    for (TMainAction r :
         {acAutoRefreshOff, acAutoRefresh10Sec, acAutoRefresh30Sec, acAutoRefresh60Sec, acRefresh,
          acImportRules, acAppendRule, acAddBatch, acGroups, acQuotas, acSchedules, acBridging,
          acMappings, acNotifications, acSettings, acLogView, acUsageReport}) {
        set(r, connected);
    }
    set(acExportRules, with_rules);
    set(acInsertRule, connected && one_rule);
    set(acPasteAppendRule, connected && s.clipboard_has_object);
    set(acPasteInsertRule, connected && one_rule && s.clipboard_has_object);
    set(acEditRule, connected && some_rules);
    set(acRemoveRule, connected && some_rules);
    set(acEnableDisableRule, connected && some_rules && !s.focused_scheduled);
    set(acResetRule, connected && some_rules);
    set(acResetStream, connected && s.selected_streams >= 1);
    set(acRuleUsage, connected && one_rule);
    set(acCopyRule, connected && one_rule);
    set(acMoveRuleUp, connected && one_rule && s.has_previous && !s.sorted);
    set(acMoveRuleDown, connected && one_rule && s.has_next && !s.sorted);
    // These act on the whole rule list, so they need at least one rule.
    for (TMainAction r : {acFind, acFindNext, acRemoveAllRules, acEnableAllRules, acDisableAllRules,
                          acResetAllRules, acLiveUsageMonitor}) {
        set(r, with_rules);
    }
    // These stay enabled even while disconnected.
    for (TMainAction r : {acAbout, acHelpTopics, acWebSite, acContact, acExit}) set(r, true);

    // Limited mode only removes actions, and it runs after the base pass, so it overrides whatever
    // that pass enabled.
    if (s.limited) {
        auto hide = [&](TMainAction action) {
            // Hiding replaces both fields of the action's state with false, whatever the base pass
            // set.
            a[static_cast<size_t>(action)] = TActionState{false, false};
        };
        for (TMainAction r :
             {acSettings, acImportRules, acGroups, acBridging, acMappings, acSchedules,
              acNotifications, acAbout, acHelpTopics, acWebSite, acContact}) {
            // These are hidden in limited mode no matter which rights are held.
            hide(r);
        }
        // Pairs one limited-mode right with the actions that exist only when the right is held.
        struct TRight {
            TLimitedEnabled right;
            std::initializer_list<TMainAction> actions;
        };
        const TRight rights[] = {
            {TLimitedEnabled::leRuleAdd,
             {acAddBatch, acInsertRule, acAppendRule, acPasteInsertRule, acPasteAppendRule}},
            {TLimitedEnabled::leRuleEdit,
             {acEditRule, acEnableDisableRule, acEnableAllRules, acDisableAllRules}},
            {TLimitedEnabled::leRuleRemove, {acRemoveRule, acRemoveAllRules}},
            {TLimitedEnabled::leRuleReset, {acResetRule, acResetStream, acResetAllRules}},
            {TLimitedEnabled::leRuleMove, {acMoveRuleUp, acMoveRuleDown}},
            {TLimitedEnabled::leViewQuotaManager, {acQuotas}},
            {TLimitedEnabled::leViewReportGlobal, {acUsageReport}},
            {TLimitedEnabled::leViewReportLive, {acLiveUsageMonitor}},
            {TLimitedEnabled::leViewEventLog, {acLogView}},
        };
        for (const TRight& r : rights) {
            // A right that is held leaves its actions as the base pass computed them. Example:
            // rights holding only leRuleEdit keep edit and enable/disable, but hide adding,
            // removing, resetting, moving, the quota manager, both reports and the event log.
            if (s.rights.Contains(r.right)) continue;
            for (TMainAction action : r.actions) hide(action);
        }
    }
    // Actions in no limited list, such as connect, refresh, export, find, copy, rule usage and
    // exit, keep their base-pass state even in limited mode.
    return a;
}

}  // namespace qb
