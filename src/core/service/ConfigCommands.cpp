#include "core/service/ConfigCommands.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/Error.h"
#include "core/engine/Bridges.h"
#include "core/policy/Groups.h"
#include "core/policy/Mappings.h"
#include "core/policy/Rule.h"
#include "core/policy/Schedules.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"
#include "core/service/WebFiles.h"
#include "core/store/DB.h"

namespace qb {

namespace {

void CheckNameText(const std::string& name) {
    if (name.empty()) throw ESoftException("The name must not be empty");
    if (name.size() > kMaxItemNameLength) {
        throw ESoftException(Format("The name is too long (at most %u characters)",
                                    static_cast<unsigned>(kMaxItemNameLength)));
    }
}

uint32_t ReadID(const TXMLReader& reader) {
    return static_cast<uint32_t>(reader.ReadInteger("id"));
}

template <class L>
void GetItems(L& list, TXMLWriter& writer) {
    TLockableGuard guard(list);
    list.SaveToXML(writer, "items");
}

// The new item is read completely before the list sees it; the database
// gives it its ID.
template <class L>
void AddItem(L& list, TXMLReader& reader) {
    TXMLPositionGuard position(reader);
    reader.SelectElement("item");
    auto item = std::make_unique<typename L::ItemType>();
    item->LoadFromXML(reader);
    CheckNameText(item->Name());
    list.AddItemLocked(std::move(item));
}

// The request is read into a copy; the live item changes only once the
// database took the update.
template <class L>
void EditItem(L& list, TXMLReader& reader) {
    TXMLPositionGuard position(reader);
    reader.SelectElement("item");
    CheckNameText(reader.ReadString("name"));
    list.EditFromXML(reader);
}

template <class L>
void DeleteItem(L& list, TXMLReader& reader) {
    const uint32_t id = ReadID(reader);
    TLockableGuard guard(list);
    list.ItemByID(id);
    list.DeleteByID(id);
}

// The rules a cascade changed, with the values they had before, so that a
// failed delete can give them back.
class TRuleCascade {
public:
    // Calls change on every rule; change reports whether it changed the rule.
    // Caller holds the rule lock.
    template <class F>
    void Apply(TCoreRuleList& rules, F change) REQUIRES(rules) {
        for (const auto& rule : rules) {
            TFormer former{rule.get(),         rule->SrcAddr(), rule->DstAddr(),  rule->Scheduled(),
                           rule->ScheduleID(), rule->Mapped(),  rule->MappingID()};
            if (change(*rule)) formers_.push_back(std::move(former));
        }
    }

    // Writes the changed rules (joining the caller's transaction).
    void Update(TCoreRuleList& rules) REQUIRES(rules) {
        if (formers_.empty()) return;
        TCoreRuleList::ItemList changed;
        for (const TFormer& former : formers_) changed.push_back(former.rule);
        rules.UpdateItems(changed);
    }

    void Undo() noexcept {
        for (TFormer& former : formers_) {
            former.rule->SrcAddr() = former.src;
            former.rule->DstAddr() = former.dst;
            former.rule->SetScheduled(former.scheduled);
            former.rule->SetScheduleID(former.schedule_id);
            former.rule->SetMapped(former.mapped);
            former.rule->SetMappingID(former.mapping_id);
        }
    }

private:
    // Everything a cascade may change in a rule.
    struct TFormer {
        TCoreRuleItem* rule;
        TRuleAddr src;
        TRuleAddr dst;
        bool scheduled;
        uint32_t schedule_id;
        bool mapped;
        uint32_t mapping_id;
    };
    std::vector<TFormer> formers_;
};

bool ResetGroupAddr(TRuleAddr& addr, uint32_t group_id) {
    if (addr.AddrType() != TRuleAddrType::atGroup || addr.GroupID() != group_id) return false;
    addr.SetAddrType(TRuleAddrType::atAny);
    addr.SetInverted(false);
    addr.SetAsString("");
    return true;
}

// Rules lose their source or destination in this group (they match any
// address there instead), other groups lose their entries naming it, then
// the group goes; all in one transaction, so a failure changes nothing.
void DelGroup(TCoreMain& core, TXMLReader& reader) {
    const uint32_t id = ReadID(reader);
    TCoreRuleList& rules = core.Rules();
    TLockableGuard rules_guard(rules);
    TCoreGroupList& groups = core.Groups();
    TLockableGuard groups_guard(groups);
    groups.ItemByID(id);
    TRuleCascade cascade;
    cascade.Apply(rules, [id](TCoreRuleItem& rule) {
        const bool src = ResetGroupAddr(rule.SrcAddr(), id);
        const bool dst = ResetGroupAddr(rule.DstAddr(), id);
        return src || dst;
    });
    TCoreGroupList::TFormerGroups former_groups;
    TCoreDB& db = core.DB();
    try {
        TSQLiteLockGuard db_lock(db);
        TSQLiteTransaction transaction(db);
        cascade.Update(rules);
        former_groups = groups.RemoveReferencesTo(id);
        groups.DeleteByID(id);
        transaction.Commit();
    } catch (...) {
        cascade.Undo();
        groups.RestoreGroups(former_groups);
        throw;
    }
}

// Takes the list's object `id` out of every rule that names it (`detach`
// changes a rule and says whether it did), then deletes it: in one
// transaction, so a failure leaves the rules and the list as they were.
template <class TList, class TDetach>
void DeleteDetachingRules(TCoreMain& core, TList& list, uint32_t id, TDetach detach) {
    TCoreRuleList& rules = core.Rules();
    TLockableGuard rules_guard(rules);
    TLockableGuard list_guard(list);
    list.ItemByID(id);
    TRuleCascade cascade;
    cascade.Apply(rules, detach);
    TCoreDB& db = core.DB();
    try {
        TSQLiteLockGuard db_lock(db);
        TSQLiteTransaction transaction(db);
        cascade.Update(rules);
        list.DeleteByID(id);
        transaction.Commit();
    } catch (...) {
        cascade.Undo();
        throw;
    }
}

// Rules scheduled by this schedule become unscheduled, then the schedule goes.
void DelSchedule(TCoreMain& core, TXMLReader& reader) {
    const uint32_t id = ReadID(reader);
    DeleteDetachingRules(core, core.Schedules(), id, [id](TCoreRuleItem& rule) {
        if (!rule.Scheduled() || rule.ScheduleID() != id) return false;
        rule.SetScheduled(false);
        rule.SetScheduleID(0);
        return true;
    });
}

// Rules mapped by this mapping lose their mapping, then the mapping goes.
void DelMapping(TCoreMain& core, TXMLReader& reader) {
    const uint32_t id = ReadID(reader);
    DeleteDetachingRules(core, core.Mappings(), id, [id](TCoreRuleItem& rule) {
        if (!rule.Mapped() || rule.MappingID() != id) return false;
        rule.SetMapped(false);
        rule.SetMappingID(0);
        return true;
    });
}

}  // namespace

bool RunConfigListCommand(TCoreMain& core, TXMLCommand command, TXMLReader& reader,
                          TXMLWriter& writer) {
    using C = TXMLCommand;
    switch (command) {
        case C::XmlGetGroups:
            GetItems(core.Groups(), writer);
            return true;
        case C::XmlAddGroup:
            AddItem(core.Groups(), reader);
            return true;
        case C::XmlEditGroup:
            EditItem(core.Groups(), reader);
            return true;
        case C::XmlDelGroup:
            DelGroup(core, reader);
            return true;
        case C::XmlGetSchedules:
            GetItems(core.Schedules(), writer);
            return true;
        case C::XmlAddSchedule:
            AddItem(core.Schedules(), reader);
            core.ApplySchedules();
            return true;
        case C::XmlEditSchedule:
            EditItem(core.Schedules(), reader);
            core.ApplySchedules();
            return true;
        case C::XmlDelSchedule:
            DelSchedule(core, reader);
            return true;
        case C::XmlGetMappings:
            GetItems(core.Mappings(), writer);
            return true;
        case C::XmlAddMapping:
            AddItem(core.Mappings(), reader);
            return true;
        case C::XmlEditMapping:
            EditItem(core.Mappings(), reader);
            return true;
        case C::XmlDelMapping:
            DelMapping(core, reader);
            return true;
        case C::XmlGetWebFiles:
            GetItems(core.WebFiles(), writer);
            return true;
        case C::XmlAddWebFile:
            AddItem(core.WebFiles(), reader);
            return true;
        case C::XmlEditWebFile:
            EditItem(core.WebFiles(), reader);
            return true;
        case C::XmlDelWebFile:
            DeleteItem(core.WebFiles(), reader);
            return true;
        case C::XmlGetBridges:
            GetItems(core.Bridges(), writer);
            return true;
        case C::XmlAddBridge:
            AddItem(core.Bridges(), reader);
            return true;
        case C::XmlEditBridge:
            EditItem(core.Bridges(), reader);
            return true;
        case C::XmlDelBridge:
            DeleteItem(core.Bridges(), reader);
            return true;
        default:
            return false;
    }
}

}  // namespace qb
