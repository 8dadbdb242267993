/*
 * Builds property tables for group entries and groups, and searches a group for an entry naming
 * another group. An entry's table extends the rule address table with Comment. A group's table
 * adds Cleanup and then the entry list after the inherited properties.
 */
#include "common/Groups.h"

namespace qb {

// The order of the entries is part of the wire contract.
const TPropertyTable& TGroupAddrItem::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TGroupAddrItem>("TGroupAddrItem", TRuleAddr::ClassProperties())
            .String("Comment", &TGroupAddrItem::Comment,
                    [](TGroupAddrItem& item, const std::string& value) { item.SetComment(value); });
    return table;
}

const TPropertyTable& TCommonGroupItem::ClassProperties() {
    using G = TCommonGroupItem;
    static const TPropertyTable table =
        DefineProperties<G>("TCommonGroupItem", TManagedItem::ClassProperties())
            .Boolean("Cleanup", &G::Cleanup, &G::SetCleanup)
            .List("Items", [](G& group) -> TGroupAddrList& { return group.Items(); });
    return table;
}

// A linear scan in list order. Only entries of type atGroup can match, whatever the GroupID of
// other entries.
int IndexOfGroupRef(const TCommonGroupItem& group, uint32_t group_id) {
    for (int i = 0; i < group.Items().Count(); ++i) {
        const TGroupAddrItem* entry = group.Items()[i];
        if (entry->AddrType() == TRuleAddrType::atGroup && entry->GroupID() == group_id) return i;
    }
    return -1;
}

}  // namespace qb
