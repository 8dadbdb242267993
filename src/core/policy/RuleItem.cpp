/*
 * Builds a core rule whose stream list is tied to the rule and a tick source, and saves the
 * streams after the common rule's properties.
 */
#include "core/policy/RuleItem.h"

#include "common/Streaming.h"

namespace qb {

TCoreRuleItem::TCoreRuleItem(const TTickSource& ticks) : streams_(*this, ticks) {}

void TCoreRuleItem::SaveToXML(TXMLWriter& writer) const {
    TCommonRuleItem::SaveToXML(writer);
    TXMLPositionGuard guard(writer);
    streams_.SaveToXML(writer, "streams");
}

const TTickSource& TCoreRuleItem::StoppedTicks() {
    static const TManualTickSource ticks;
    return ticks;
}

}  // namespace qb
