#include "core/policy/Mappings.h"

#include "common/Error.h"

namespace qb {

TCoreMappingItem::~TCoreMappingItem() { redirector_.reset(); }

std::string TCoreMappingItem::RedirectURL() const {
    TMutexGuard guard(url_lock_);
    return TCommonMappingItem::RedirectURL();
}

void TCoreMappingItem::SetRedirectURL(std::string value) {
    TMutexGuard guard(url_lock_);
    TCommonMappingItem::SetRedirectURL(std::move(value));
}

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

// A server that cannot start refuses the item: the list undoes its addition
// and the error reaches the command or the load.
void TCoreMappingList::ItemChanged(TCoreMappingItem* item, TItemChangeKind kind) {
    if (kind == TItemChangeKind::icAdded && redirector_factory_ && !item->HasRedirector()) {
        item->SetRedirector(redirector_factory_(*item));
    }
}

void TCoreMappingList::Changed() { has_mappings_.store(Count() > 0, std::memory_order_relaxed); }

}  // namespace qb
