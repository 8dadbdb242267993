/*
 * Publishes a log entry's Msg, TimeStamp and Severity after the inherited properties, bound
 * directly to its fields.
 */
#include "common/Logger.h"

namespace qb {

const TPropertyTable& TCommonLogItem::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TCommonLogItem>("TCommonLogItem", TIdentifiedItem::ClassProperties())
            .String("Msg", &TCommonLogItem::msg_)
            .DateTime("TimeStamp", &TCommonLogItem::time_stamp_)
            .Integer("Severity", &TCommonLogItem::severity_);
    return table;
}

}  // namespace qb
