#include "core/policy/Mappings.h"

#include "common/Error.h"

namespace qb {

void TCoreMappingList::BindParams(const TCoreMappingItem& item) {
    TCoreManagedObjectList::BindParams(item);
    DB().BindInteger("MAPPING_TYPE", static_cast<int32_t>(item.MappingType()));
    DB().BindInteger("LOCAL_PORT", item.LocalPort());
    DB().BindText("REDIRECT_URL", item.RedirectURL());  // "" is stored as NULL
}

// Values a row cannot hold through the commands (a damaged or foreign row)
// fail the load.
std::unique_ptr<TCoreMappingItem> TCoreMappingList::CreateItemFromRow() {
    std::unique_ptr<TCoreMappingItem> item = TCoreManagedObjectList::CreateItemFromRow();
    const int32_t type = DB().GetFieldAsInteger("MAPPING_TYPE");
    if (type < 0 || type > static_cast<int32_t>(TMappingType::mtRedirectURL)) {
        throw EConvertError(Format("%d is not a valid value of column MAPPING_TYPE", type));
    }
    item->SetMappingType(static_cast<TMappingType>(type));
    const int64_t port = DB().GetFieldAsInt64("LOCAL_PORT");
    if (port < 0 || port > 65535) {
        throw EConvertError(
            Format("%lld is not a valid value of column LOCAL_PORT", static_cast<long long>(port)));
    }
    item->SetLocalPort(static_cast<uint16_t>(port));
    item->SetRedirectURL(DB().GetFieldAsString("REDIRECT_URL"));
    return item;
}

}  // namespace qb
