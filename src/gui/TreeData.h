#pragma once

// The rule tree's columns and the text of every cell: a rule row per rule in
// list order, a stream row per stream of a tracking rule. No Qt here; the
// main window's model shows these texts and paints the two graph columns.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "gui/Ctrl.h"
#include "gui/Types.h"

namespace qb {

enum TRuleColumn : int {
    kColName = 0,
    kColDirection,
    kColRate,
    kColProtocol,
    kColSource,
    kColDestination,
    kColInterface,
    kColReceived,
    kColSent,
    kColTotal,
    kColThroughput,
    kColQuotaUsage,
    kColExtra,
    kColDPI,
    kColPenalties,
    kColLastActive,
    kColUserInfo,
    kColumnCount,
};

struct TRuleColumnInfo {
    std::string_view caption;
    int width;     // at 100% scale
    bool visible;  // by default
};

extern const std::array<TRuleColumnInfo, kColumnCount> kRuleColumns;

// The preference name of a column: its caption without spaces.
std::string ColumnKey(int column);

std::string RuleCellText(const TCtrl& ctrl, const TGUIRuleItem& rule, int column);
// index: the stream's position among the rule's streams.
std::string StreamCellText(const TCtrl& ctrl, const TGUIRuleItem& rule,
                           const TGUIRuleStreamItem& stream, int index, int column);

// The rule's penalties as one text: "50% for 60 secs, 20% for 10 MB".
std::string PenaltiesText(const TCommonRuleItem& rule);

}  // namespace qb
