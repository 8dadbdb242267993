/*
 * Declares the five object managers. Each plugs into TfmBaseObjManager by naming the XML commands
 * for adding, editing and deleting its kind, and by overriding the same hooks. NewObject gives a
 * fresh object, EditItem runs its dialog, and LoadList fills the list from the controller.
 * FillSubItems gives the column texts, and IsUsedByRule finds the rules that refer to an object.
 * Only the quota manager also overrides CanAdd, CanEdit and CanRemove.
 */
#pragma once

// The managers of the core's named objects, one per kind, each on the shared
// manager base with its caption, columns, commands and editor.

#include "gui/BaseObjManager.h"

namespace qb {

// Manages groups; its list items are TGUIGroupItem copies that show their contents as one text
// column.
class TfmGroupsManager : public TfmBaseObjManager {
    Q_OBJECT

public:
    explicit TfmGroupsManager(TCtrl& ctrl, QWidget* parent = nullptr);

protected:
    // These three pick the group variants of the XML commands for add, edit and delete.
    TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddGroup; }
    TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditGroup; }
    TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelGroup; }
    std::unique_ptr<TManagedItem> NewObject() const override;
    // Edits a deep copy of the group, so that Cancel leaves every entry as it
    // was; after a move the list is read again even on Cancel.
    bool EditItem(TManagedItem& object) override;
    void LoadList() override;
    QStringList FillSubItems(const TManagedItem& object) const override;
    bool IsUsedByRule(const TGUIRuleItem& rule, const TManagedItem& object) const override;
};

// Manages quotas; it is the only manager here whose add, edit and remove depend on session rights.
class TfmQuotasManager : public TfmBaseObjManager {
    Q_OBJECT

public:
    explicit TfmQuotasManager(TCtrl& ctrl, QWidget* parent = nullptr);

protected:
    TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddQuota; }
    TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditQuota; }
    TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelQuota; }
    // Each of these checks its own right in the controller's settings.
    bool CanAdd() const override;
    bool CanEdit() const override;
    bool CanRemove() const override;
    std::unique_ptr<TManagedItem> NewObject() const override;
    bool EditItem(TManagedItem& object) override;
    void LoadList() override;
    QStringList FillSubItems(const TManagedItem& object) const override;
    bool IsUsedByRule(const TGUIRuleItem& rule, const TManagedItem& object) const override;
};

// Manages schedules, listed with an Active or Inactive status column.
class TfmSchedulesManager : public TfmBaseObjManager {
    Q_OBJECT

public:
    explicit TfmSchedulesManager(TCtrl& ctrl, QWidget* parent = nullptr);

protected:
    TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddSchedule; }
    TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditSchedule; }
    TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelSchedule; }
    std::unique_ptr<TManagedItem> NewObject() const override;
    bool EditItem(TManagedItem& object) override;
    void LoadList() override;
    QStringList FillSubItems(const TManagedItem& object) const override;
    bool IsUsedByRule(const TGUIRuleItem& rule, const TManagedItem& object) const override;
};

class TfmMappingsManager : public TfmBaseObjManager {
    Q_OBJECT

public:
    explicit TfmMappingsManager(TCtrl& ctrl, QWidget* parent = nullptr);

protected:
    TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddMapping; }
    TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditMapping; }
    TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelMapping; }
    std::unique_ptr<TManagedItem> NewObject() const override;
    bool EditItem(TManagedItem& object) override;
    void LoadList() override;
    QStringList FillSubItems(const TManagedItem& object) const override;
    bool IsUsedByRule(const TGUIRuleItem& rule, const TManagedItem& object) const override;
};

// Manages notifications; a rule uses one when the notification's ID is in the rule's ID set.
class TfmNotificationsManager : public TfmBaseObjManager {
    Q_OBJECT

public:
    explicit TfmNotificationsManager(TCtrl& ctrl, QWidget* parent = nullptr);

protected:
    TXMLCommand AddCommand() const override { return TXMLCommand::XmlAddNotification; }
    TXMLCommand EditCommand() const override { return TXMLCommand::XmlEditNotification; }
    TXMLCommand DelCommand() const override { return TXMLCommand::XmlDelNotification; }
    std::unique_ptr<TManagedItem> NewObject() const override;
    bool EditItem(TManagedItem& object) override;
    void LoadList() override;
    QStringList FillSubItems(const TManagedItem& object) const override;
    bool IsUsedByRule(const TGUIRuleItem& rule, const TManagedItem& object) const override;
};

}  // namespace qb
