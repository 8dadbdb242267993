/*
 * Builds the web file item's property table once: the inherited managed-item properties plus
 * Bytes, read by Bytes() and set by SetBytes().
 */
#include "common/WebFiles.h"

namespace qb {

const TPropertyTable& TCommonWebFileItem::ClassProperties() {
    using W = TCommonWebFileItem;
    static const TPropertyTable table =
        DefineProperties<W>("TCommonWebFileItem", TManagedItem::ClassProperties())
            .Bytes("Bytes", &W::Bytes, [](W& w, const TBytes& value) { w.SetBytes(value); });
    return table;
}

}  // namespace qb
