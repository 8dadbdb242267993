/*
 * Loads each of the core's lists by running its get command through the HTTP client and handing
 * the reply reader to the list, and answers name and text lookups over the loaded lists; the
 * stream-group cache is cleared with each group reload.
 */
#include "gui/Ctrl.h"

#include <algorithm>
#include <set>

namespace qb {

namespace {

// Formats through the controller's settings by reference; those settings are declared before the
// quota list, so they are built before it and destroyed after it.
class TGUIQuotaItem : public TCommonQuotaItem {
public:
    explicit TGUIQuotaItem(const TCommonSettings& settings) : settings_(settings) {}
    const TCommonSettings& GetSettings() const override { return settings_; }

private:
    const TCommonSettings& settings_;
};

}  // namespace

std::unique_ptr<TCommonQuotaItem> TGUIQuotaList::CreateItem() const {
    return std::make_unique<TGUIQuotaItem>(settings_);
}

TCtrl::TCtrl() {
    // Rules look group names up in the controller's current group list, so the names follow each
    // LoadGroups.
    rules_.SetGroupNameResolver([this](uint32_t id) { return GetGroupName(id); });
}

void TCtrl::LoadSettings() {
    TCMDReader& reader = Execute(TXMLCommand::XmlGetSettings);
    TXMLPositionGuard guard(reader);
    reader.SelectElement("item");
    settings_.LoadFromXML(reader);
}

void TCtrl::LoadAdapters() { adapters_.LoadFromXML(Execute(TXMLCommand::XmlGetAdapters), "items"); }

void TCtrl::LoadRules() {
    rules_.LoadFromXML(Execute(TXMLCommand::XmlGetRules), "items");
    rules_.SortStreams();
}

void TCtrl::LoadGroups() {
    // Cached group comments belong to the old list, so they go before it is replaced.
    stream_groups_.clear();
    groups_.LoadFromXML(Execute(TXMLCommand::XmlGetGroups), "items");
}

void TCtrl::LoadQuotas() { quotas_.LoadFromXML(Execute(TXMLCommand::XmlGetQuotas), "items"); }

void TCtrl::LoadSchedules() {
    schedules_.LoadFromXML(Execute(TXMLCommand::XmlGetSchedules), "items");
}

void TCtrl::LoadMappings() { mappings_.LoadFromXML(Execute(TXMLCommand::XmlGetMappings), "items"); }

void TCtrl::LoadNotifications() {
    notifications_.LoadFromXML(Execute(TXMLCommand::XmlGetNotifications), "items");
}

void TCtrl::LoadObjectLists() {
    // With kObjectListsServed false no object list is requested; it is true here, so all five
    // load, groups first.
    if (!kObjectListsServed) return;
    LoadGroups();
    LoadQuotas();
    LoadSchedules();
    LoadMappings();
    LoadNotifications();
}

std::string TCtrl::GetAdapterName(uint32_t id) const {
    if (id == 0) return "All interfaces";
    const TGUIAdapterItem* adapter = adapters_.FindByID(id);
    return adapter != nullptr ? adapter->Name() : "Not available";
}

std::string TCtrl::GetGroupName(uint32_t id) const {
    const TManagedItem* group = groups_.FindByID(id);
    return group != nullptr ? group->Name() : std::string(kObjectNotFound);
}

std::string TCtrl::GetQuotaName(uint32_t id) const {
    const TManagedItem* quota = quotas_.FindByID(id);
    return quota != nullptr ? quota->Name() : std::string(kObjectNotFound);
}

bool TCtrl::GetStreamGroups(const TGUIRuleStreamItem& stream, std::string& text) const {
    // The group entries arrive with the group list's own item class; until
    // then no stream has group comments, and the cache stays empty.
    auto it = stream_groups_.find(stream.ID());
    // The first lookup of a stream stores an empty entry, so it yields an empty text and false.
    if (it == stream_groups_.end())
        it = stream_groups_.emplace(stream.ID(), std::vector<std::string>{}).first;
    text.clear();
    for (const std::string& comment : it->second) {
        if (!text.empty()) text += ", ";
        text += comment;
    }
    return !it->second.empty();
}

std::vector<std::string> TCtrl::GetRateValues() const {
    std::set<std::string> texts;
    for (const auto& rule : rules_) {
        const TRuleRateValue& rate = rule->RateValue();
        // Only rtValue rules whose In() is above zero contribute; the set keeps the texts ordered
        // and distinct.
        if (rule->RateType() != TRuleRateType::rtValue || rate.In() <= 0) continue;
        texts.insert(rate.AsString());
    }
    std::vector<std::string> out(texts.begin(), texts.end());
    return out;
}

}  // namespace qb
