/*
 * Implements the common list window for managed objects: a single-selection list whose first
 * column is the name and whose further columns come from FillSubItems, with New, Edit, Remove,
 * Refresh, Close, Copy and Paste actions shared by buttons, shortcuts and a context menu. items_
 * is the model: LoadList fills it, Redraw rebuilds every row from it, and row indices map straight
 * onto it. Each action body runs under Guarded, so an error becomes a box and the action states
 * are recomputed afterwards. Changes go to the core through ctrl_.Execute, and a full reload
 * follows each one.
 */
#include "gui/BaseObjManager.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "common/TextUtil.h"
#include "gui/BaseDialog.h"
#include "gui/Ctrl.h"
#include "gui/Types.h"

namespace qb {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Ordinal, case-sensitive: "B" before "a".
int CompareOrdinal(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseSensitive);
}

}  // namespace

TfmBaseObjManager::TfmBaseObjManager(TCtrl& ctrl, QWidget* parent) : QDialog(parent), ctrl_(ctrl) {
    auto* outer = new QHBoxLayout(this);
    body_ = new QVBoxLayout;
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("lvObjects"));
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setUniformRowHeights(true);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->header()->setSectionsClickable(true);
    list_->header()->setSortIndicatorShown(false);
    body_->addWidget(list_);
    outer->addLayout(body_, 1);

    struct TInfo {
        const char* caption;
        QKeySequence shortcut;
        const char* hint;
        void (TfmBaseObjManager::*fn)();
    };
    // The rows are stored by position into actions_, so their order must match the action indices
    // used below; Close and Copy have no guarded body and are wired separately.
    const TInfo infos[kActionCount] = {
        {"New...", QKeySequence(QStringLiteral("Ctrl+N")), "Create a new item",
         &TfmBaseObjManager::NewImpl},
        {"Edit...", QKeySequence(QStringLiteral("Ctrl+E")), "Edit an item",
         &TfmBaseObjManager::EditImpl},
        {"Remove", QKeySequence(QStringLiteral("Ctrl+Del")), "Remove an item",
         &TfmBaseObjManager::RemoveImpl},
        {"Refresh", QKeySequence(), "Refresh view", &TfmBaseObjManager::RefreshImpl},
        {"Close", QKeySequence(), "Close dialog", nullptr},
        {"Copy", QKeySequence(QStringLiteral("Ctrl+C")), "", nullptr},
        {"Paste", QKeySequence(QStringLiteral("Ctrl+V")), "", &TfmBaseObjManager::PasteImpl},
    };
    for (int i = 0; i < kActionCount; ++i) {
        auto* a = new QAction(tr(infos[i].caption), this);
        a->setShortcut(infos[i].shortcut);
        // The shortcuts fire only while the focus is inside this dialog.
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        a->setToolTip(tr(infos[i].hint));
        a->setStatusTip(tr(infos[i].hint));
        addAction(a);
        actions_[i] = a;
        if (infos[i].fn != nullptr) {
            connect(a, &QAction::triggered, this, [this, fn = infos[i].fn] { Guarded(fn); });
        }
    }
    connect(actions_[maClose], &QAction::triggered, this, &QDialog::accept);
    connect(actions_[maCopy], &QAction::triggered, this, [this] { DoCopy(); });

    auto* buttons = new QVBoxLayout;
    for (TAction a : {maNew, maEdit, maRemove, maRefresh, maClose}) {
        auto* button = new QPushButton(actions_[a]->text(), this);
        button->setToolTip(actions_[a]->toolTip());
        // Not auto-default, so Return in the dialog does not press New or another button.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, actions_[a], &QAction::trigger);
        // Each button follows its action's enabled state, which UpdateActions sets.
        connect(actions_[a], &QAction::changed, button,
                [button, a = actions_[a]] { button->setEnabled(a->isEnabled()); });
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    outer->addLayout(buttons);

    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (actions_[maEdit]->isEnabled()) actions_[maEdit]->trigger();
    });
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &TfmBaseObjManager::UpdateActions);
    connect(list_->header(), &QHeaderView::sectionClicked, this, &TfmBaseObjManager::SortByColumn);
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // Recomputed before the menu opens because Paste depends on the clipboard, which may have
        // changed since the last update.
        UpdateActions();
        QMenu menu(this);
        menu.addAction(actions_[maNew]);
        menu.addAction(actions_[maEdit]);
        menu.addAction(actions_[maRemove]);
        menu.addSeparator();
        menu.addAction(actions_[maCopy]);
        menu.addAction(actions_[maPaste]);
        menu.exec(list_->viewport()->mapToGlobal(pos));
    });
    SetColumns({});
    resize(560, 360);
}

TfmBaseObjManager::~TfmBaseObjManager() = default;

void TfmBaseObjManager::SetColumns(const QStringList& captions) {
    QStringList all{tr("Name")};
    all << captions;
    list_->setColumnCount(static_cast<int>(all.size()));
    list_->setHeaderLabels(all);
    list_->header()->resizeSection(0, 180);
}

void TfmBaseObjManager::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only shows caused by the application reload the list, not ones the window system reports,
    // such as restoring a minimized window.
    if (!event->spontaneous()) Refresh();
}

int TfmBaseObjManager::SelectedRow() const {
    const QList<QTreeWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return -1;
    // The row index is the position in items_, because Redraw adds rows in items_ order.
    return list_->indexOfTopLevelItem(selected.front());
}

void TfmBaseObjManager::SelectRow(int row) {
    QTreeWidgetItem* item = list_->topLevelItem(row);
    if (item == nullptr) return;
    list_->setCurrentItem(item);
    item->setSelected(true);
    UpdateActions();
}

void TfmBaseObjManager::UpdateActions() {
    const bool selected = SelectedRow() >= 0;
    actions_[maNew]->setEnabled(CanAdd());
    actions_[maEdit]->setEnabled(selected && CanEdit());
    actions_[maRemove]->setEnabled(selected && CanRemove());
    actions_[maRefresh]->setEnabled(true);
    actions_[maClose]->setEnabled(true);
    actions_[maCopy]->setEnabled(selected);
    actions_[maPaste]->setEnabled(
        CanAdd() && ClipboardTextHasObject(QApplication::clipboard()->text().toStdString()));
}

void TfmBaseObjManager::Guarded(void (TfmBaseObjManager::*fn)()) {
    // UpdateActions runs even when fn threw, since RunGuarded has already turned the exception
    // into a box.
    RunGuarded([&] { (this->*fn)(); });
    UpdateActions();
}

void TfmBaseObjManager::Refresh() { Guarded(&TfmBaseObjManager::RefreshImpl); }
void TfmBaseObjManager::DoNew() { Guarded(&TfmBaseObjManager::NewImpl); }
void TfmBaseObjManager::DoEdit() { Guarded(&TfmBaseObjManager::EditImpl); }
void TfmBaseObjManager::DoRemove() { Guarded(&TfmBaseObjManager::RemoveImpl); }
void TfmBaseObjManager::DoPaste() { Guarded(&TfmBaseObjManager::PasteImpl); }

void TfmBaseObjManager::LoadList() { items_.clear(); }

void TfmBaseObjManager::RefreshImpl() {
    // The new list is shown in the core's order; the sort tag stays.
    items_.clear();
    // The empty list is drawn before loading, so a LoadList that throws leaves no rows of stale
    // objects on screen.
    Redraw();
    LoadList();
    Redraw();
}

void TfmBaseObjManager::Redraw() {
    const int selected = SelectedRow();
    list_->clear();
    QList<QTreeWidgetItem*> rows;
    rows.reserve(Count());
    for (const auto& item : items_) {
        QStringList texts{Q(item->Name())};
        texts << FillSubItems(*item);
        rows.push_back(new QTreeWidgetItem(texts));
    }
    list_->addTopLevelItems(rows);
    // The selection is kept by position, not by object: if the rows changed, the same index may
    // now hold another item.
    if (selected >= 0 && selected < Count()) SelectRow(selected);
    UpdateActions();
}

void TfmBaseObjManager::NewFrom(bool paste) {
    if (!CanAdd()) return;
    std::unique_ptr<TManagedItem> object = NewObject();
    // A pasted object is filled from the clipboard before the user sees it, so Cancel in the
    // dialog sends nothing to the core.
    if (paste) ObjectFromClipboardText(QApplication::clipboard()->text().toStdString(), *object);
    if (!EditItem(*object)) return;
    ctrl_.Execute(AddCommand(), {{"item", static_cast<const TRemotable*>(object.get())}});
    // The whole list is reloaded from the core instead of inserting the object locally.
    RefreshImpl();
}

void TfmBaseObjManager::EditImpl() {
    const int row = SelectedRow();
    if (row < 0 || !CanEdit()) return;
    TManagedItem& object = *items_[static_cast<size_t>(row)];
    if (!EditItem(object)) return;
    ctrl_.Execute(EditCommand(), {{"item", static_cast<const TRemotable*>(&object)}});
    RefreshImpl();
}

void TfmBaseObjManager::RemoveImpl() {
    const int row = SelectedRow();
    if (row < 0 || !CanRemove()) return;
    const TManagedItem& object = *items_[static_cast<size_t>(row)];
    // Cancel is the default button, so a stray Return keeps the object.
    if (!TDialogMessage::Confirm(tr("OK to delete '%1'?").arg(Q(object.Name())), true)) return;
    if (!BeforeRemove(object)) return;
    // If Execute throws, AfterRemove and the reload are skipped.
    ctrl_.Execute(DelCommand(), {{"id", static_cast<int32_t>(object.ID())}});
    AfterRemove(object);
    RefreshImpl();
}

bool TfmBaseObjManager::BeforeRemove(const TManagedItem& object) {
    // Reset on every call, so the flag AfterRemove reads reflects only the confirmation given for
    // this removal.
    rules_affected_ = false;
    int64_t count = 0;
    for (const auto& rule : ctrl_.Rules()) {
        if (IsUsedByRule(*rule, object)) ++count;
    }
    if (count == 0) return true;
    if (!TDialogMessage::Confirm(
            tr("Found %1 associated with '%2'. If you continue, these rules will be affected")
                .arg(Q(CountText("rule", count)), Q(object.Name())),
            true)) {
        return false;
    }
    rules_affected_ = true;
    return true;
}

void TfmBaseObjManager::AfterRemove(const TManagedItem& /*object*/) {
    // Rules are reported as changed only when the user agreed to remove an object that some rule
    // uses.
    if (rules_affected_) ctrl_.NotifyRulesChanged();
}

void TfmBaseObjManager::DoCopy() {
    const int row = SelectedRow();
    if (row < 0) return;
    QApplication::clipboard()->setText(Q(ObjectToClipboardText(Item(row))));
    UpdateActions();
}

void TfmBaseObjManager::SortByColumn(int column) {
    // sort_tag_ holds the column plus one, with the sign giving the direction, so column 0 can
    // carry a sign too: clicking column 1 gives 2, clicking it again gives -2 (descending), and
    // clicking another column starts ascending.
    sort_tag_ = sort_tag_ == column + 1 ? -sort_tag_ : column + 1;
    const int c = std::abs(sort_tag_) - 1;
    const bool descending = sort_tag_ < 0;
    auto text = [this, c](const TManagedItem& item) {
        if (c == 0) return Q(item.Name());
        const QStringList sub = FillSubItems(item);
        // An item with fewer sub-items than the column has sorts as empty text.
        return c - 1 < sub.size() ? sub[c - 1] : QString();
    };
    // stable_sort keeps items with equal text in their previous order, and sorting items_ itself
    // keeps rows and items aligned.
    std::stable_sort(items_.begin(), items_.end(), [&](const auto& a, const auto& b) {
        const int r = CompareOrdinal(text(*a), text(*b));
        return descending ? r > 0 : r < 0;
    });
    // The selection is cleared first; otherwise Redraw would reselect the old row index, which now
    // holds a different object.
    list_->clearSelection();
    Redraw();
}

}  // namespace qb
