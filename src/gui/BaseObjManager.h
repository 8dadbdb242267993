#pragma once

// The base of the object managers (groups, quotas, schedules, bridges,
// mappings, notifications, web files): a list of the core's objects of one
// kind with New, Edit, Remove, Refresh, Copy and Paste. Nothing is batched:
// every change goes to the core at once as one command, and the list is then
// read back from the core.
//
// The working list owns copies of the controller's objects; rows are its
// items by position. The sort state is a tag: 0 unsorted, c + 1 ascending by
// column c, -(c + 1) descending.

#include <QDialog>
#include <QStringList>
#include <memory>
#include <vector>

#include "common/Streaming.h"
#include "common/Types.h"

class QAction;
class QTreeWidget;
class QVBoxLayout;

namespace qb {

class TCtrl;
class TGUIRuleItem;

class TfmBaseObjManager : public QDialog {
    Q_OBJECT

public:
    enum TAction { maNew, maEdit, maRemove, maRefresh, maClose, maCopy, maPaste, kActionCount };

    TfmBaseObjManager(TCtrl& ctrl, QWidget* parent = nullptr);
    ~TfmBaseObjManager() override;

    // Each runs guarded: a refused command shows its error box and stops.
    void Refresh();
    void DoNew();
    void DoEdit();
    void DoRemove();
    void DoCopy();
    void DoPaste();
    // A click on the column's header.
    void SortByColumn(int column);
    int SortTag() const { return sort_tag_; }

    QTreeWidget* ListView() const { return list_; }
    QAction* Action(TAction action) const { return actions_[action]; }
    int Count() const { return static_cast<int>(items_.size()); }
    const TManagedItem& Item(int row) const { return *items_[static_cast<size_t>(row)]; }
    // The selected row, or -1.
    int SelectedRow() const;
    void SelectRow(int row);
    void UpdateActions();

protected:
    TCtrl& Ctrl() const { return ctrl_; }

    virtual TXMLCommand AddCommand() const = 0;
    virtual TXMLCommand EditCommand() const = 0;
    virtual TXMLCommand DelCommand() const = 0;
    virtual bool CanAdd() const { return true; }
    virtual bool CanEdit() const { return true; }
    virtual bool CanRemove() const { return true; }
    // A fresh object of the manager's kind.
    virtual std::unique_ptr<TManagedItem> NewObject() const = 0;
    // Runs the kind's editor on the object; true on OK (the object saved).
    virtual bool EditItem(TManagedItem& object) = 0;
    // The base clears the working list; a kind loads the controller's list
    // and appends a copy of each object with AddItem.
    virtual void LoadList();
    // The texts of columns 1, 2, ...
    virtual QStringList FillSubItems(const TManagedItem& /*object*/) const { return {}; }
    virtual bool IsUsedByRule(const TGUIRuleItem& /*rule*/, const TManagedItem& /*object*/) const {
        return false;
    }
    // Asks about the rules that use the object; false when the user cancels.
    virtual bool BeforeRemove(const TManagedItem& object);
    virtual void AfterRemove(const TManagedItem& object);

    // The captions of the columns after "Name"; call in the constructor.
    void SetColumns(const QStringList& captions);
    void AddItem(std::unique_ptr<TManagedItem> item) { items_.push_back(std::move(item)); }
    QVBoxLayout* Body() const { return body_; }

    void showEvent(QShowEvent* event) override;

private:
    void Redraw();
    void Guarded(void (TfmBaseObjManager::*fn)());
    void NewFrom(bool paste);
    void NewImpl() { NewFrom(false); }
    void PasteImpl() { NewFrom(true); }
    void EditImpl();
    void RemoveImpl();
    void RefreshImpl();

    TCtrl& ctrl_;
    std::vector<std::unique_ptr<TManagedItem>> items_;
    QTreeWidget* list_;
    QVBoxLayout* body_;
    QAction* actions_[kActionCount] = {};
    bool rules_affected_ = false;
    int sort_tag_ = 0;
};

}  // namespace qb
