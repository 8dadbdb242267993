#pragma once

// Address groups: a named list of addresses a rule can name as its source or
// destination. An entry is a rule address with a comment and may itself name
// another group.

#include <cstdint>
#include <string>
#include <utility>

#include "common/Rule.h"
#include "common/Types.h"

namespace qb {

// Published, in this order: Inverted, AddrType, AsString, Comment. The type is
// read before the text, as for a rule address.
class TGroupAddrItem : public TRuleAddr {
    QB_REMOTABLE_PROPERTIES()

public:
    const std::string& Comment() const { return comment_; }
    void SetComment(std::string value) { comment_ = std::move(value); }

private:
    std::string comment_;
};

// Counts the entries added and removed, so that state derived from the
// entries (the core's lookup tables) can tell when it is out of date.
class TGroupAddrList : public TRemotableList<TGroupAddrItem> {
public:
    uint64_t Revision() const { return revision_; }

protected:
    void Notify(TGroupAddrItem* item, TCollectionNotification action) override {
        ++revision_;
        TRemotableList::Notify(item, action);
    }

private:
    uint64_t revision_ = 0;
};

// Published, in this order: ID, Name, Cleanup, Items.
class TCommonGroupItem : public TManagedItem {
    QB_REMOTABLE_PROPERTIES()

public:
    // Entries of hosts without traffic records may be removed by the daily
    // maintenance.
    bool Cleanup() const { return cleanup_; }
    void SetCleanup(bool value) { cleanup_ = value; }
    const TGroupAddrList& Items() const { return items_; }
    TGroupAddrList& Items() { return items_; }

private:
    bool cleanup_ = false;
    TGroupAddrList items_;
};

// Position of the first entry of type atGroup that names group_id, or -1.
int IndexOfGroupRef(const TCommonGroupItem& group, uint32_t group_id);

}  // namespace qb
