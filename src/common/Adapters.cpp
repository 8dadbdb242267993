#include "common/Adapters.h"

namespace qb {

// The order of the entries is part of the wire contract.
const TPropertyTable& TCommonAdapterItem::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TCommonAdapterItem>("TCommonAdapterItem", TManagedItem::ClassProperties())
            .Integer("MTU", &TCommonAdapterItem::MTU, &TCommonAdapterItem::SetMTU)
            .Cardinal("Medium", &TCommonAdapterItem::Medium, &TCommonAdapterItem::SetMedium)
            .UInt64("Handle", &TCommonAdapterItem::Handle, &TCommonAdapterItem::SetHandle)
            .String("HWString", &TCommonAdapterItem::HWString, &TCommonAdapterItem::SetHWString);
    return table;
}

}  // namespace qb
