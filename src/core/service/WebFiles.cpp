/*
 * Adds the BYTES blob to the managed list's row binding and reading for WEBFILE, and refuses empty
 * content when a file is added new or edited.
 */
#include "core/service/WebFiles.h"

#include "common/Error.h"

namespace qb {

void TCoreWebFileList::BindParams(const TCoreWebFileItem& item) {
    TCoreManagedObjectList::BindParams(item);
    DB().BindBlob("BYTES", item.Bytes());
}

std::unique_ptr<TCoreWebFileItem> TCoreWebFileList::CreateItemFromRow() {
    std::unique_ptr<TCoreWebFileItem> item = TCoreManagedObjectList::CreateItemFromRow();
    item->SetBytes(DB().GetFieldAsBlob("BYTES"));
    return item;
}

void TCoreWebFileList::ItemChanged(TCoreWebFileItem* item, TItemChangeKind kind) {
    if (kind != TItemChangeKind::icAdded && kind != TItemChangeKind::icEdited) return;
    // An added item with an ID came from storage and skips the check.
    if (kind == TItemChangeKind::icAdded && item->ID() != 0) return;  // a stored file
    if (item->Bytes().empty()) throw ESoftException("A web file must not be empty");
}

}  // namespace qb
