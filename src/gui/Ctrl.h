#pragma once

// The console's controller: the one HTTP client and the console's copies of
// the core's lists, loaded by command and replaced wholesale by each load.
// One instance lives as long as the main window. No Qt here.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/Mappings.h"
#include "common/Notifications.h"
#include "common/Quotas.h"
#include "common/Schedules.h"
#include "gui/HttpClient.h"
#include "gui/Types.h"

namespace qb {

// The quotas as the console reads them: each formats with the console's
// settings (a bare TCommonQuotaItem cannot be created).
class TGUIQuotaList : public TGUIManagedList<TCommonQuotaItem> {
public:
    explicit TGUIQuotaList(const TCommonSettings& settings) : settings_(settings) {}

protected:
    std::unique_ptr<TCommonQuotaItem> CreateItem() const override;

private:
    const TCommonSettings& settings_;
};

class TCtrl {
public:
    TCtrl();
    TCtrl(const TCtrl&) = delete;
    TCtrl& operator=(const TCtrl&) = delete;

    TGUIHttpClient& Client() { return client_; }
    TCMDReader& Execute(TXMLCommand command, const TCommandArgs& args = {}) {
        return client_.Execute(command, args);
    }

    void LoadSettings();
    void LoadAdapters();
    void LoadRules();
    // Groups, quotas, bridges, schedules, mappings, notifications and web
    // files: loaded by name and ID until their own item classes join the
    // console. The core serves them as they are added there; until then the
    // connect sequence and Refresh do not ask for them (ObjectListsServed).
    void LoadGroups();
    void LoadQuotas();
    void LoadSchedules();
    void LoadMappings();
    void LoadNotifications();
    void LoadObjectLists();
    static constexpr bool kObjectListsServed = true;

    TGUISettings& Settings() { return settings_; }
    const TGUISettings& Settings() const { return settings_; }
    TGUIRuleList& Rules() { return rules_; }
    const TGUIRuleList& Rules() const { return rules_; }
    const TGUIAdapterList& Adapters() const { return adapters_; }
    const TGUIManagedList<TManagedItem>& Groups() const { return groups_; }
    const TGUIManagedList<TCommonQuotaItem>& Quotas() const { return quotas_; }
    const TGUIManagedList<TCommonScheduleItem>& Schedules() const { return schedules_; }
    const TGUIManagedList<TCommonMappingItem>& Mappings() const { return mappings_; }
    const TGUIManagedList<TCommonNotificationItem>& Notifications() const { return notifications_; }

    // "All interfaces" for 0, the adapter's name, or "Not available".
    std::string GetAdapterName(uint32_t id) const;
    // The object's name, or kObjectNotFound.
    std::string GetGroupName(uint32_t id) const;
    std::string GetQuotaName(uint32_t id) const;
    // Comments of the group entries a stream's address falls into (cached per
    // stream until the groups are reloaded), joined by ", "; false when none.
    bool GetStreamGroups(const TGUIRuleStreamItem& stream, std::string& text) const;
    // Text forms of the explicit rates of rtValue rules, sorted, each once.
    std::vector<std::string> GetRateValues() const;

    void SetOnRulesChanged(std::function<void()> fn) { on_rules_changed_ = std::move(fn); }
    void NotifyRulesChanged() {
        if (on_rules_changed_) on_rules_changed_();
    }

private:
    TGUIHttpClient client_;
    TGUISettings settings_;
    TGUIManagedList<TManagedItem> groups_;
    TGUIQuotaList quotas_{settings_};
    TGUIManagedList<TCommonScheduleItem> schedules_;
    TGUIManagedList<TCommonMappingItem> mappings_;
    TGUIManagedList<TCommonNotificationItem> notifications_;
    TGUIAdapterList adapters_;
    TGUIRuleList rules_;
    std::function<void()> on_rules_changed_;
    mutable std::map<uint32_t, std::vector<std::string>> stream_groups_;
};

}  // namespace qb
