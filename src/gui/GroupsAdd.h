#pragma once

// The group editor and its dialogs: the entry dialog ("Add/Edit Group
// Item") and the move dialog. The editor changes the group handed to it at
// once with every entry action; the group manager hands it a deep copy, so
// Cancel leaves the manager's copy as it was. Moving entries is the one
// action that reaches the core before the editor closes.

#include <QElapsedTimer>
#include <QTreeWidget>
#include <vector>

#include "gui/BaseObjAdd.h"
#include "gui/Types.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace qb {

class TCtrl;
class TfmTargetAddr;

// The entry list; typing jumps to the next entry whose address text or
// comment holds the typed text.
class TGroupEntryList : public QTreeWidget {
    Q_OBJECT

public:
    using QTreeWidget::QTreeWidget;
    // Gets the text typed so far (keys closer together than the keyboard
    // input interval add up).
    std::function<void(const QString&)> on_search;
    void keyboardSearch(const QString& search) override;

private:
    QString typed_;
    QElapsedTimer since_;
};

class TfmGroupsAddEntry : public TfmBaseDialogInput {
    Q_OBJECT

public:
    TfmGroupsAddEntry(const TCtrl& ctrl, QWidget* parent = nullptr);

    void LoadFrom(const TGroupAddrItem& entry);
    void SaveTo(TGroupAddrItem& entry) const;
    TfmTargetAddr* AddrFrame() const { return addr_; }
    QLineEdit* CommentEdit() const { return comment_; }

protected:
    void Validate() override;

private:
    TfmTargetAddr* addr_;
    QLineEdit* comment_;
};

class TfmGroupsMove : public QDialog {
    Q_OBJECT

public:
    // The groups of the controller's list except `except`.
    TfmGroupsMove(const TCtrl& ctrl, uint32_t except, int count, QWidget* parent = nullptr);

    QComboBox* GroupCombo() const { return groups_; }
    QLabel* Label() const { return label_; }
    // The chosen group's ID, 0 for none.
    uint32_t ChosenID() const;

private:
    QLabel* label_;
    QComboBox* groups_;
};

class TfmGroupsAdd : public TfmBaseObjAdd {
    Q_OBJECT

public:
    TfmGroupsAdd(TCtrl& ctrl, QWidget* parent = nullptr);

    QString ObjectTypeName() const override { return tr("Group"); }
    void Validate() override;
    void SaveTo(TManagedItem& object) override;
    // Keeps a pointer to the group: the entry actions change it at once.
    void LoadFrom(const TManagedItem& object) override;

    // The actions; each works on the selected rows.
    void DoAdd();
    void DoEdit();
    void DoRemove();
    void DoMove();
    void DoImport();
    void Search(const QString& text);
    // Whether a move reached the core (the manager then reloads, also after
    // Cancel).
    bool Moved() const { return moved_; }

    TGroupEntryList* EntryList() const { return list_; }
    QCheckBox* CleanupCheck() const { return cleanup_; }
    QAction* AddAction() const { return add_; }
    QAction* EditAction() const { return edit_; }
    QAction* RemoveAction() const { return remove_; }
    QAction* MoveAction() const { return move_; }
    QAction* ImportAction() const { return import_; }

    // Tests answer the entry and move dialogs: the hook gets the dialog
    // and returns whether it was accepted.
    using TEntryHook = std::function<bool(TfmGroupsAddEntry&)>;
    using TMoveHook = std::function<bool(TfmGroupsMove&)>;
    using TImportHook = std::function<bool(class TfmGroupsAddImport&)>;
    static void SetEntryHook(TEntryHook hook);
    static void SetMoveHook(TMoveHook hook);
    static void SetImportHook(TImportHook hook);

private:
    void Redraw();
    void UpdateActions();
    std::vector<int> SelectedRows() const;
    bool RunEntry(TGroupAddrItem& entry);

    TCtrl& ctrl_;
    TCommonGroupItem* group_ = nullptr;
    std::string stored_name_;
    TGroupEntryList* list_;
    QCheckBox* cleanup_;
    QAction* add_;
    QAction* edit_;
    QAction* remove_;
    QAction* move_;
    QAction* import_;
    bool sort_descending_ = false;
    bool moved_ = false;
};

}  // namespace qb
