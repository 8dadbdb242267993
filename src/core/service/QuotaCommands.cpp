/*
 * Dispatches the command server's quota, boost, usage and notification commands. RunQuotaCommand
 * switches on the command and reads its arguments from the request. It then either writes a list
 * back through the writer, or hands the change to the quota engine or to the quota and
 * notification lists. The list helpers are templates that work on either list through NewItem,
 * EditFromXML and SaveToXML. The add, edit and boost readers select the request's "item" element
 * under a TXMLPositionGuard.
 */
#include "core/service/QuotaCommands.h"

#include <memory>
#include <string>

#include "common/Error.h"
#include "common/Quotas.h"
#include "core/policy/Notifications.h"
#include "core/policy/QuotaEngine.h"
#include "core/policy/Quotas.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"

namespace qb {
namespace {

// A name of exactly kMaxItemNameLength passes; one character more throws an ESoftException whose
// message states the limit.
void CheckNameLength(const std::string& name) {
    if (name.size() > kMaxItemNameLength) {
        throw ESoftException(Format("The name is too long (at most %u characters)",
                                    static_cast<unsigned>(kMaxItemNameLength)));
    }
}

// The integer is cast to 32 bits without a range check.
uint32_t ReadID(const TXMLReader& reader) {
    return static_cast<uint32_t>(reader.ReadInteger("id"));
}

// Boost lists are keyed by the parsed text of "id", not by a numeric ID; bad text fails inside
// TQuotaBoostKey::Parse.
TQuotaBoostKey ReadBoostKey(const TXMLReader& reader) {
    return TQuotaBoostKey::Parse(reader.ReadString("id"));
}

// Reads the boost of the request's "item".
std::unique_ptr<TQuotaBoostItem> ReadBoost(TXMLReader& reader) {
    TXMLPositionGuard position(reader);
    reader.SelectElement("item");
    auto boost = std::make_unique<TQuotaBoostItem>();
    boost->LoadFromXML(reader);
    // The comment shares the name limit and is checked only after the whole item is loaded.
    if (boost->Comment().size() > kMaxItemNameLength) {
        throw ESoftException(Format("The comment is too long (at most %u characters)",
                                    static_cast<unsigned>(kMaxItemNameLength)));
    }
    return boost;
}

// Reads the request's "item" into a new item of the list and adds it; the
// database gives it its ID.
template <class L>
void AddItem(L& list, TXMLReader& reader) {
    TXMLPositionGuard position(reader);
    reader.SelectElement("item");
    // The list stays locked from NewItem to AddItem. The name check falls between them, so a name
    // that is too long throws before the list gains the item.
    TLockableGuard guard(list);
    auto item = list.NewItem();
    item->LoadFromXML(reader);
    CheckNameLength(item->Name());
    list.AddItem(std::move(item));
}

template <class L>
void EditItem(L& list, TXMLReader& reader) {
    TXMLPositionGuard position(reader);
    reader.SelectElement("item");
    // The length is checked on the request's text before EditFromXML runs, so a rejected edit
    // leaves the stored item unchanged.
    CheckNameLength(reader.ReadString("name"));
    list.EditFromXML(reader);
}

template <class L>
void GetItems(L& list, TXMLWriter& writer) {
    // The lock is held for the whole write-out.
    TLockableGuard guard(list);
    list.SaveToXML(writer, "items");
}

}  // namespace

bool RunQuotaCommand(TCoreMain& core, TXMLCommand command, TCMDReader& reader, TCMDWriter& writer) {
    TCoreQuotaEngine& engine = core.QuotaEngine();
    switch (command) {
        case TXMLCommand::XmlGetQuotas:
            GetItems(core.Quotas(), writer);
            return true;
        case TXMLCommand::XmlAddQuota:
            AddItem(core.Quotas(), reader);
            return true;
        case TXMLCommand::XmlEditQuota:
            EditItem(core.Quotas(), reader);
            // Only the edit of a quota is followed by EvaluateQuotas here; adding or deleting one
            // is not.
            engine.EvaluateQuotas(true);
            return true;
        case TXMLCommand::XmlDelQuota:
            // Deletes go through the engine rather than straight to the list.
            engine.DeleteQuota(ReadID(reader));
            return true;
        case TXMLCommand::XmlGetQuotaBoosts: {
            const TQuotaBoostKey key = ReadBoostKey(reader);
            TCoreQuotaBoostDict& boosts = core.QuotaBoosts();
            TLockableGuard guard(boosts);
            // A key without a list answers with an empty list, so the reply has the same shape
            // either way.
            if (const TQuotaBoostList* list = boosts.Find(key)) {
                list->SaveToXML(writer, "items");
            } else {
                TQuotaBoostList().SaveToXML(writer, "items");
            }
            return true;
        }
        case TXMLCommand::XmlAddQuotaBoost: {
            const TQuotaBoostKey key = ReadBoostKey(reader);
            engine.AddBoost(key, ReadBoost(reader));
            return true;
        }
        case TXMLCommand::XmlDelQuotaBoost: {
            const TQuotaBoostKey key = ReadBoostKey(reader);
            // A whole boost item is read, but only its Effective() value reaches the engine,
            // together with the key.
            engine.DeleteBoost(key, ReadBoost(reader)->Effective());
            return true;
        }
        case TXMLCommand::XmlGetQuotaUsage: {
            // Usage is computed afresh into a local list for this reply only.
            TCommonQuotaStreamUsageList list;
            engine.EvaluateRule(ReadID(reader), list, true);
            list.SaveToXML(writer, "items");
            return true;
        }
        case TXMLCommand::XmlGetNotifications:
            GetItems(core.Notifications(), writer);
            return true;
        case TXMLCommand::XmlAddNotification:
            AddItem(core.Notifications(), reader);
            return true;
        case TXMLCommand::XmlEditNotification:
            EditItem(core.Notifications(), reader);
            return true;
        case TXMLCommand::XmlDelNotification:
            engine.DeleteNotification(ReadID(reader));
            return true;
        default:
            // Any other command belongs to another handler; false tells the caller so.
            return false;
    }
}

}  // namespace qb
