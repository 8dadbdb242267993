#pragma once

// The usage report commands of the command server: XmlGetUsageGrouped (one
// row per day) and XmlGetUsageUngrouped (one row per stream and day).
//
// Request: "id" the rule (0 for every rule), "limit" whether to restrict the
// report to one day, "day" that day. Reply: the rows under "items". A rule ID
// that names no rule is answered "Object for this action was not found"; an
// argument of the wrong type with its conversion error. The streams' pending
// bytes are booked first, so the report includes everything counted so far.

#include "common/Streaming.h"

namespace qb {

class TCoreMain;

void RunGetUsageGrouped(TCoreMain& core, const TXMLReader& request, TXMLWriter& reply);
void RunGetUsageUngrouped(TCoreMain& core, const TXMLReader& request, TXMLWriter& reply);

}  // namespace qb
