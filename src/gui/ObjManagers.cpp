/*
 * Implements one list manager per kind of core object (groups, quotas, schedules, mappings and
 * notifications) on the shared TfmBaseObjManager. Each LoadList calls the base LoadList, asks the
 * controller to reload that kind, then adds a copy of each controller object through AddItem, so
 * the window works on its own objects rather than the controller's. EditItem opens the kind's
 * dialog on one object. FillSubItems gives the text of each extra column in SetColumns order.
 * IsUsedByRule tells whether a rule refers to an object by its ID, and NewObject gives the values
 * a fresh object starts from.
 */
#include "gui/ObjManagers.h"

#include <QTreeWidget>

#include "gui/Ctrl.h"
#include "gui/GroupsAdd.h"
#include "gui/MappingsAdd.h"
#include "gui/NotificationsAdd.h"
#include "gui/QuotasAdd.h"
#include "gui/SchedulesAdd.h"

namespace qb {

namespace {

// Converts controller strings, reading them as UTF-8 as QString::fromStdString does.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// Appends a copy of every object of the controller's list.
template <class TObject, class TList>
void CopyList(const TList& list, const std::function<std::unique_ptr<TObject>()>& make,
              const std::function<void(std::unique_ptr<TManagedItem>)>& add) {
    // make gives an empty object of the manager's own type, Assign fills it from the controller's
    // item, and add takes ownership of it. An empty list adds nothing.
    for (const auto& item : list) {
        std::unique_ptr<TObject> copy = make();
        copy->Assign(*item);
        add(std::move(copy));
    }
}

}  // namespace

// --- groups ---------------------------------------------------------------------------

TfmGroupsManager::TfmGroupsManager(TCtrl& ctrl, QWidget* parent) : TfmBaseObjManager(ctrl, parent) {
    setWindowTitle(tr("Group Manager"));
    SetColumns({tr("Contents")});
    resize(640, 360);
}

std::unique_ptr<TManagedItem> TfmGroupsManager::NewObject() const {
    return std::make_unique<TGUIGroupItem>();
}

bool TfmGroupsManager::EditItem(TManagedItem& object) {
    auto& group = dynamic_cast<TCommonGroupItem&>(object);
    // Group entries may refer to other groups by ID; the resolver lets CopyGroup look up their
    // names through the controller.
    auto resolver = [ctrl = &Ctrl()](uint32_t id) { return ctrl->GetGroupName(id); };
    TGUIGroupItem copy;
    // The dialog works on this copy, and only on OK does CopyGroup write it back into the managed
    // object.
    CopyGroup(group, copy, resolver);
    TfmGroupsAdd dialog(Ctrl(), this);
    dialog.LoadFrom(copy);
    if (RunObjectDialog(dialog)) {
        dialog.SaveTo(copy);
        CopyGroup(copy, group, resolver);
        return true;
    }
    // The moved entries are in the core already: the working copies are
    // stale, and an edit of the target group must not send them back.
    if (dialog.Moved()) Refresh();
    return false;
}

void TfmGroupsManager::LoadList() {
    TfmBaseObjManager::LoadList();
    // The controller reloads before the copying, so the list shows the core's current groups.
    Ctrl().LoadGroups();
    auto resolver = [ctrl = &Ctrl()](uint32_t id) { return ctrl->GetGroupName(id); };
    for (const auto& group : Ctrl().Groups()) {
        auto copy = std::make_unique<TGUIGroupItem>();
        CopyGroup(*group, *copy, resolver);
        AddItem(std::move(copy));
    }
}

QStringList TfmGroupsManager::FillSubItems(const TManagedItem& object) const {
    return {Q(dynamic_cast<const TGUIGroupItem&>(object).ToString())};
}

bool TfmGroupsManager::IsUsedByRule(const TGUIRuleItem& rule, const TManagedItem& object) const {
    // A rule uses a group when either its source or its destination address is of group type with
    // this ID; one match is enough.
    for (const TRuleAddr* addr : {&rule.SrcAddr(), &rule.DstAddr()}) {
        if (addr->AddrType() == TRuleAddrType::atGroup && addr->GroupID() == object.ID()) {
            return true;
        }
    }
    return false;
}

// --- quotas ---------------------------------------------------------------------------

TfmQuotasManager::TfmQuotasManager(TCtrl& ctrl, QWidget* parent) : TfmBaseObjManager(ctrl, parent) {
    setWindowTitle(tr("Quota Manager"));
    SetColumns({tr("Condition"), tr("Initial Rate"), tr("Reduced Rate")});
    // Pixel widths for Condition, Initial Rate and Reduced Rate, the three columns that
    // FillSubItems fills.
    ListView()->setColumnWidth(0, 140);
    ListView()->setColumnWidth(1, 220);
    ListView()->setColumnWidth(2, 140);
    resize(760, 360);
}

bool TfmQuotasManager::CanAdd() const {
    // Adding, editing and removing quotas each depend on a separate right in the session's
    // settings; the other managers keep the base behaviour.
    return Ctrl().Settings().IsAllowed(TLimitedEnabled::leQuotaAdd);
}
bool TfmQuotasManager::CanEdit() const {
    return Ctrl().Settings().IsAllowed(TLimitedEnabled::leQuotaEdit);
}
bool TfmQuotasManager::CanRemove() const {
    return Ctrl().Settings().IsAllowed(TLimitedEnabled::leQuotaRemove);
}

std::unique_ptr<TManagedItem> TfmQuotasManager::NewObject() const {
    auto quota = std::make_unique<TGUIQuotaItem>(&Ctrl().Settings());
    // A fresh quota starts with its reduced rate set to Blocked and an hourly period; the
    // remaining values are the editor's starting fields.
    quota->ReducedRate().SetAsString("Blocked");
    quota->SetPeriod(TQuotaPeriod::qpPerHour);
    quota->SetHours(1);
    quota->SetMinutes(5);
    quota->SetWeekBeginsOn(1);
    quota->SetMonthBeginsOn(1);
    return quota;
}

bool TfmQuotasManager::EditItem(TManagedItem& object) {
    return EditObject<TfmQuotasAdd>(this, object, Ctrl());
}

void TfmQuotasManager::LoadList() {
    TfmBaseObjManager::LoadList();
    Ctrl().LoadQuotas();
    // The lambda captures the settings pointer, not the manager, so each copy is built with the
    // same settings as NewObject's quotas.
    const TCommonSettings* settings = &Ctrl().Settings();
    CopyList<TGUIQuotaItem>(
        Ctrl().Quotas(), [settings] { return std::make_unique<TGUIQuotaItem>(settings); },
        [this](std::unique_ptr<TManagedItem> item) { AddItem(std::move(item)); });
}

QStringList TfmQuotasManager::FillSubItems(const TManagedItem& object) const {
    const auto& quota = dynamic_cast<const TCommonQuotaItem&>(object);
    // Both rates go through the settings' FormatRate, one column for the initial rate and one for
    // the reduced rate.
    return {Q(quota.ToString()), Q(Ctrl().Settings().FormatRate(quota.InitialRate())),
            Q(Ctrl().Settings().FormatRate(quota.ReducedRate()))};
}

bool TfmQuotasManager::IsUsedByRule(const TGUIRuleItem& rule, const TManagedItem& object) const {
    // Only a rule whose rate type is rtQuota counts; a leftover QuotaID on a rule with another
    // rate type does not.
    return rule.RateType() == TRuleRateType::rtQuota && rule.QuotaID() == object.ID();
}

// --- schedules ------------------------------------------------------------------------

TfmSchedulesManager::TfmSchedulesManager(TCtrl& ctrl, QWidget* parent)
    : TfmBaseObjManager(ctrl, parent) {
    setWindowTitle(tr("Schedule Manager"));
    SetColumns({tr("Status")});
}

std::unique_ptr<TManagedItem> TfmSchedulesManager::NewObject() const {
    return std::make_unique<TCommonScheduleItem>();
}

bool TfmSchedulesManager::EditItem(TManagedItem& object) {
    // Schedules, mappings and notifications edit through EditObject without the controller; the
    // quota dialog is given it.
    return EditObject<TfmSchedulesAdd>(this, object);
}

void TfmSchedulesManager::LoadList() {
    TfmBaseObjManager::LoadList();
    Ctrl().LoadSchedules();
    CopyList<TCommonScheduleItem>(
        Ctrl().Schedules(), [] { return std::make_unique<TCommonScheduleItem>(); },
        [this](std::unique_ptr<TManagedItem> item) { AddItem(std::move(item)); });
}

QStringList TfmSchedulesManager::FillSubItems(const TManagedItem& object) const {
    // A single column, Active or Inactive, taken from the schedule's own flag.
    return {dynamic_cast<const TCommonScheduleItem&>(object).Active() ? tr("Active")
                                                                      : tr("Inactive")};
}

bool TfmSchedulesManager::IsUsedByRule(const TGUIRuleItem& rule, const TManagedItem& object) const {
    // The schedule ID counts only while the rule is scheduled.
    return rule.Scheduled() && rule.ScheduleID() == object.ID();
}

// --- mappings -------------------------------------------------------------------------

TfmMappingsManager::TfmMappingsManager(TCtrl& ctrl, QWidget* parent)
    : TfmBaseObjManager(ctrl, parent) {
    setWindowTitle(tr("Mapping Manager"));
    SetColumns({tr("Action")});
    resize(640, 360);
}

std::unique_ptr<TManagedItem> TfmMappingsManager::NewObject() const {
    auto mapping = std::make_unique<TCommonMappingItem>();
    // A new mapping starts in local-port mode with port 0. Its URL field already holds the scheme
    // prefix that TfmMappingsAdd::Validate demands in URL mode.
    mapping->SetRedirectURL("http://");
    mapping->SetMappingType(TMappingType::mtLocalPort);
    mapping->SetLocalPort(0);
    return mapping;
}

bool TfmMappingsManager::EditItem(TManagedItem& object) {
    return EditObject<TfmMappingsAdd>(this, object);
}

void TfmMappingsManager::LoadList() {
    TfmBaseObjManager::LoadList();
    Ctrl().LoadMappings();
    CopyList<TCommonMappingItem>(
        Ctrl().Mappings(), [] { return std::make_unique<TCommonMappingItem>(); },
        [this](std::unique_ptr<TManagedItem> item) { AddItem(std::move(item)); });
}

QStringList TfmMappingsManager::FillSubItems(const TManagedItem& object) const {
    return {Q(MappingSummary(dynamic_cast<const TCommonMappingItem&>(object)))};
}

bool TfmMappingsManager::IsUsedByRule(const TGUIRuleItem& rule, const TManagedItem& object) const {
    // As with schedules, the ID counts only while the rule is mapped.
    return rule.Mapped() && rule.MappingID() == object.ID();
}

// --- notifications --------------------------------------------------------------------

TfmNotificationsManager::TfmNotificationsManager(TCtrl& ctrl, QWidget* parent)
    : TfmBaseObjManager(ctrl, parent) {
    setWindowTitle(tr("Notification Manager"));
    SetColumns({tr("Notification Type")});
}

std::unique_ptr<TManagedItem> TfmNotificationsManager::NewObject() const {
    return std::make_unique<TCommonNotificationItem>();
}

bool TfmNotificationsManager::EditItem(TManagedItem& object) {
    return EditObject<TfmNotificationsAdd>(this, object);
}

void TfmNotificationsManager::LoadList() {
    TfmBaseObjManager::LoadList();
    Ctrl().LoadNotifications();
    CopyList<TCommonNotificationItem>(
        Ctrl().Notifications(), [] { return std::make_unique<TCommonNotificationItem>(); },
        [this](std::unique_ptr<TManagedItem> item) { AddItem(std::move(item)); });
}

QStringList TfmNotificationsManager::FillSubItems(const TManagedItem& object) const {
    // The column shows a summary of the notification's type only, not its subject.
    return {Q(NotificationSummary(
        dynamic_cast<const TCommonNotificationItem&>(object).NotificationType()))};
}

bool TfmNotificationsManager::IsUsedByRule(const TGUIRuleItem& rule,
                                           const TManagedItem& object) const {
    // A rule may hold several notifications; it uses this one when its ID set contains the
    // object's ID.
    return rule.Notifications().Ids().Contains(object.ID());
}

}  // namespace qb
