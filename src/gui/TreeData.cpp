/*
 * Supplies the rule tree's column table and the text of each cell, one function for rule rows and
 * one for stream rows, each switching on the column number. Both read the console's settings
 * through the controller to format rates, sizes and dates, and ask the controller for quota,
 * adapter and group names. Small local helpers build the shared parts: ports, DPI names, dates and
 * comma-joined lists.
 */
#include "gui/TreeData.h"

#include "common/TextUtil.h"

namespace qb {

// Read by column number, so the row order must follow TRuleColumn; the last five columns start
// hidden.
const std::array<TRuleColumnInfo, kColumnCount> kRuleColumns = {{
    {"Rule Name", 150, true},
    {"Direction", 60, true},
    {"Rate Limit", 100, true},
    {"Protocol", 80, true},
    {"Source", 120, true},
    {"Destination", 120, true},
    {"Interface", 80, true},
    {"Received", 80, true},
    {"Sent", 80, true},
    {"Total", 80, true},
    {"Throughput", 100, true},
    {"Quota Usage", 50, true},
    {"Extra Conditions", 50, false},
    {"DPI Matching", 50, false},
    {"Penalties", 50, false},
    {"Last Active", 50, false},
    {"User Info", 50, false},
}};

// at() throws std::out_of_range for a column outside 0 to kColumnCount - 1. Example: "Rate Limit"
// gives "RateLimit".
std::string ColumnKey(int column) {
    std::string key;
    for (char c : kRuleColumns.at(static_cast<size_t>(column)).caption) {
        if (c != ' ') key += c;
    }
    return key;
}

namespace {

// Skips empty parts so no ", , " appears; all parts empty gives "". Example: {"a", "", "b"} gives
// "a, b".
std::string JoinNonEmpty(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

// Only a specific port is shown, as " : " and the port's text; any other port type adds nothing to
// the address.
std::string PortPart(const TRulePort& port) {
    return port.PortType() == TRulePortType::ptSpecific ? " : " + port.ToString() : std::string();
}

// Names follow kDPIGroups' order, not the mask's bit order; mask bits that match no group add
// nothing.
std::string DPINames(uint32_t mask) {
    std::string out;
    for (const TDPIGroupBit& group : kDPIGroups) {
        if ((mask & group.bit) == 0) continue;
        if (!out.empty()) out += ", ";
        out += group.name;
    }
    return out;
}

// A zero date means the stream was never active and shows as an empty cell.
std::string DateText(const TCtrl& ctrl, TDateTime date) {
    return date == 0 ? std::string() : ctrl.Settings().FormatDateTime(date);
}

bool TracksSource(TRuleTracking t) {
    return t == TRuleTracking::rtSrcIPAddr || t == TRuleTracking::rtSrcHWAddr;
}

bool TracksDestination(TRuleTracking t) {
    return t == TRuleTracking::rtDstIPAddr || t == TRuleTracking::rtDstHWAddr;
}

}  // namespace

// Each enabled penalty gives one phrase; the rule-wide throttle's text is joined last and dropped
// when empty.
std::string PenaltiesText(const TCommonRuleItem& rule) {
    std::string time, size, conn;
    if (rule.TimePenalty().Enabled()) {
        time = Format("%u%% for %u secs", rule.TimePenalty().Reduction(),
                      rule.TimePenalty().Threshold());
    }
    if (rule.SizePenalty().Enabled()) {
        size = Format("%u%% for %u MB", rule.SizePenalty().Reduction(),
                      rule.SizePenalty().Threshold());
    }
    if (rule.ConnPenalty().Enabled()) {
        conn = Format("%u%% for %u connections", rule.ConnPenalty().Reduction(),
                      rule.ConnPenalty().Threshold());
    }
    return JoinNonEmpty({time, size, conn, rule.WideThrottle().ToString()});
}

std::string RuleCellText(const TCtrl& ctrl, const TGUIRuleItem& rule, int column) {
    const TGUISettings& settings = ctrl.Settings();
    const TGUIRuleStreamList& streams = rule.Streams();
    switch (column) {
        case kColName:
            return rule.Name();
        case kColDirection:
            return rule.DirectionText();
        // A value rate shows the rate itself. Otherwise the quota's name is shown, and a
        // non-tracking rule with a rule-wide stream adds that stream's current rate, as "Quota: 5
        // KB/s now".
        case kColRate: {
            if (rule.RateType() == TRuleRateType::rtValue)
                return settings.FormatRate(rule.RateValue());
            std::string quota = ctrl.GetQuotaName(rule.QuotaID());
            const TGUIRuleStreamItem* wide = rule.RuleWideStream();
            if (rule.Tracking() == TRuleTracking::rtNone && wide != nullptr) {
                return quota + ": " + settings.FormatRate(wide->RateValue()) + " now";
            }
            return quota;
        }
        case kColProtocol:
            return rule.ProtocolText();
        case kColSource:
            return rule.SrcAddr().ToString() + PortPart(rule.SrcPort());
        case kColDestination:
            return rule.DstAddr().ToString() + PortPart(rule.DstPort());
        case kColInterface:
            return ctrl.GetAdapterName(rule.AdapterID());
        case kColReceived:
            return settings.FormatSize(streams.SumRecvBytes());
        case kColSent:
            return settings.FormatSize(streams.SumSendBytes());
        case kColTotal:
            return settings.FormatSize(streams.SumBytes());
        case kColThroughput:
            return settings.FormatSize(streams.SumThroughput());
        case kColQuotaUsage:
            // Non-quota rules show "---"; quota rules show the integer average of their streams'
            // usage.
            if (rule.RateType() != TRuleRateType::rtQuota) return "---";
            return std::to_string(streams.AvgQuotaUsage()) + "%";
        case kColExtra:
            return JoinNonEmpty({rule.HWAddrMatch().ToString(), rule.IPHeadMatch().ToString()});
        case kColDPI:
            return DPINames(rule.DPIMask());
        case kColPenalties:
            return PenaltiesText(rule);
        case kColLastActive: {
            // A tracking rule shows the latest activity over all its streams; otherwise only the
            // rule-wide stream counts, and none gives an empty cell.
            if (rule.Tracking() != TRuleTracking::rtNone) {
                return DateText(ctrl, streams.LastActive());
            }
            const TGUIRuleStreamItem* wide = rule.RuleWideStream();
            return wide != nullptr ? DateText(ctrl, wide->LastActive()) : std::string();
        }
        case kColUserInfo: {
            // The notifications' texts join here once their list is loaded.
            std::string text;
            // The text starts with ": " so that it can follow other user information in the cell.
            if (!rule.UserEmail().empty()) text = ": " + TDelimiter::ToDisplay(rule.UserEmail());
            return text;
        }
        // Any number outside TRuleColumn gives an empty cell.
        default:
            return {};
    }
}

// Stream rows fill only the name, rate, address, byte, throughput, quota-usage and last-active
// columns; every other column is left empty through the default case.
std::string StreamCellText(const TCtrl& ctrl, const TGUIRuleItem& rule,
                           const TGUIRuleStreamItem& stream, int index, int column) {
    const TGUISettings& settings = ctrl.Settings();
    const TRuleTracking tracking = rule.Tracking();
    // A side the rule does not track, and every side of the rule-wide stream, shows the rule's own
    // address. A tracked side shows the stream's address and port, then the host name in brackets
    // (destination only, when known), then the group names in brackets when the controller finds
    // any.
    auto address = [&](bool tracked, const TRuleAddr& addr, const TRulePort& port, bool host_name) {
        if (!tracked || stream.IsRuleWide()) return addr.ToString() + PortPart(port);
        std::string text = stream.ToString() + PortPart(port);
        if (host_name && !stream.HostName().empty()) text += " [" + stream.HostName() + "]";
        std::string groups;
        if (ctrl.GetStreamGroups(stream, groups)) text += " [" + groups + "]";
        return text;
    };
    switch (column) {
        case kColName:
            // "RuleName: 3" for the stream at position 3; the index is cast to match %u.
            return Format("%s: %u", rule.Name().c_str(), static_cast<unsigned>(index));
        case kColRate:
            // Per-stream rates and usage mean something only under a quota, so other rules leave
            // these cells empty.
            return rule.RateType() == TRuleRateType::rtQuota
                       ? settings.FormatRate(stream.RateValue())
                       : std::string();
        case kColSource:
            return address(TracksSource(tracking), rule.SrcAddr(), rule.SrcPort(), false);
        case kColDestination:
            return address(TracksDestination(tracking), rule.DstAddr(), rule.DstPort(), true);
        case kColReceived:
            return settings.FormatSize(stream.RecvBytes());
        case kColSent:
            return settings.FormatSize(stream.SendBytes());
        case kColTotal:
            return settings.FormatSize(stream.TotalBytes());
        case kColThroughput:
            return settings.FormatSize(stream.Throughput());
        case kColQuotaUsage:
            return rule.RateType() == TRuleRateType::rtQuota
                       ? std::to_string(stream.QuotaUsage()) + "%"
                       : std::string();
        case kColLastActive:
            return DateText(ctrl, stream.LastActive());
        default:
            return {};
    }
}

}  // namespace qb
