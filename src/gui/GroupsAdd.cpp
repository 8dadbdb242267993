/*
 * Edits one group's address entries: the editor lists the entries of the group it is given and
 * changes that object in place by add, edit, remove, import, move and header sorting, redrawing
 * the rows from the entries after each change. Entry and move dialogs are small helpers it runs; a
 * hook set through the static setters replaces a dialog's exec. Moving is the one step that
 * reaches the core at once, sending both groups and reloading the controller's group list.
 * Validate walks the stored groups for loops.
 */
#include "gui/GroupsAdd.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/BaseDialog.h"
#include "gui/Ctrl.h"
#include "gui/GroupsAddImport.h"
#include "gui/RuleFrames.h"

namespace qb {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Each hook lives in a function-local static shared by every editor; when set, it runs in place of
// the dialog's exec and its bool stands for OK.
TfmGroupsAdd::TEntryHook& EntryHook() {
    static TfmGroupsAdd::TEntryHook hook;
    return hook;
}

TfmGroupsAdd::TMoveHook& MoveHook() {
    static TfmGroupsAdd::TMoveHook hook;
    return hook;
}

TfmGroupsAdd::TImportHook& ImportHook() {
    static TfmGroupsAdd::TImportHook hook;
    return hook;
}

}  // namespace

// Replaces the view's own type-ahead: keys typed within the application's keyboard input interval
// build one search text, a longer pause starts a new one, and each key runs on_search with the
// whole text, so typing 1 then 0 quickly searches for 10.
void TGroupEntryList::keyboardSearch(const QString& search) {
    if (search.isEmpty()) return;
    if (!since_.isValid() || since_.elapsed() > QApplication::keyboardInputInterval()) {
        typed_.clear();
    }
    since_.restart();
    typed_ += search;
    if (on_search) on_search(typed_);
}

// --- entry dialog -----------------------------------------------------------------

TfmGroupsAddEntry::TfmGroupsAddEntry(const TCtrl& ctrl, QWidget* parent)
    : TfmBaseDialogInput(parent) {
    setWindowTitle(tr("Add/Edit Group Item"));
    addr_ = new TfmTargetAddr(tr("Target Address is"), ctrl, nullptr, this);
    addr_->SetEntryMode(true);
    addr_->SetProtocol(TRuleProtocol::rpAny);
    Body()->addWidget(addr_);
    auto* comment_group = new QGroupBox(tr("Comment"), this);
    auto* comment_layout = new QHBoxLayout(comment_group);
    comment_ = new QLineEdit(comment_group);
    comment_layout->addWidget(comment_);
    Body()->addWidget(comment_group);
    resize(480, sizeHint().height());
}

void TfmGroupsAddEntry::LoadFrom(const TGroupAddrItem& entry) {
    addr_->LoadFrom(entry);
    comment_->setText(Q(entry.Comment()));
}

void TfmGroupsAddEntry::SaveTo(TGroupAddrItem& entry) const {
    addr_->SaveTo(entry);
    entry.SetComment(comment_->text().toStdString());
}

// Only the address is checked here; the comment is not.
void TfmGroupsAddEntry::Validate() { addr_->Validate(); }

// --- move dialog ------------------------------------------------------------------

TfmGroupsMove::TfmGroupsMove(const TCtrl& ctrl, uint32_t except, int count, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(tr("Move"));
    auto* layout = new QVBoxLayout(this);
    label_ = new QLabel(tr("Move %1 items to this group:").arg(count), this);
    groups_ = new QComboBox(this);
    // The edited group itself is left out so entries cannot be moved onto it; each item's data
    // holds the group's ID.
    for (const auto& [name, id] : ctrl.Groups().FillStrings()) {
        if (id != except) groups_->addItem(Q(name), id);
    }
    groups_->setCurrentIndex(groups_->count() > 0 ? 0 : -1);
    label_->setBuddy(groups_);
    layout->addWidget(label_);
    layout->addWidget(groups_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

uint32_t TfmGroupsMove::ChosenID() const {
    // 0 when the box is empty.
    return groups_->currentIndex() >= 0 ? groups_->currentData().toUInt() : 0;
}

// --- group editor -----------------------------------------------------------------

void TfmGroupsAdd::SetEntryHook(TEntryHook hook) { EntryHook() = std::move(hook); }
void TfmGroupsAdd::SetMoveHook(TMoveHook hook) { MoveHook() = std::move(hook); }
void TfmGroupsAdd::SetImportHook(TImportHook hook) { ImportHook() = std::move(hook); }

TfmGroupsAdd::TfmGroupsAdd(TCtrl& ctrl, QWidget* parent) : TfmBaseObjAdd(parent), ctrl_(ctrl) {
    auto* row = new QHBoxLayout;
    list_ = new TGroupEntryList(GeneralPage());
    list_->setObjectName(QStringLiteral("lvItems"));
    list_->setColumnCount(2);
    list_->setHeaderLabels({QString(), QString()});
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->header()->setSectionsClickable(true);
    list_->setColumnWidth(0, 240);
    list_->on_search = [this](const QString& text) { Search(text); };
    row->addWidget(list_, 1);

    // Each action's shortcut works anywhere in this window, and after its method runs under
    // RunGuarded the enabling is recomputed, since the method may change the entries or the
    // selection.
    auto make = [this](const QString& caption, const QString& shortcut,
                       void (TfmGroupsAdd::*fn)()) {
        auto* a = new QAction(caption, this);
        if (!shortcut.isEmpty()) a->setShortcut(QKeySequence(shortcut));
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(a);
        if (fn != nullptr) {
            connect(a, &QAction::triggered, this, [this, fn] {
                RunGuarded([&] { (this->*fn)(); });
                UpdateActions();
            });
        }
        return a;
    };
    import_ = make(tr("Import..."), {}, &TfmGroupsAdd::DoImport);
    add_ = make(tr("Add"), QStringLiteral("Ctrl+A"), &TfmGroupsAdd::DoAdd);
    edit_ = make(tr("Edit..."), QStringLiteral("Ctrl+E"), &TfmGroupsAdd::DoEdit);
    remove_ = make(tr("Remove"), QStringLiteral("Ctrl+Del"), &TfmGroupsAdd::DoRemove);
    move_ = make(tr("Move..."), {}, &TfmGroupsAdd::DoMove);

    auto* buttons = new QVBoxLayout;
    // Move gets no button and shows only in the context menu; each button mirrors its action's
    // enabled state through the changed signal.
    for (QAction* a : {import_, add_, edit_, remove_}) {
        auto* button = new QPushButton(a->text(), GeneralPage());
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, a, &QAction::trigger);
        connect(a, &QAction::changed, button, [button, a] { button->setEnabled(a->isEnabled()); });
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    row->addLayout(buttons);
    GeneralLayout()->addLayout(row, 1);
    cleanup_ = new QCheckBox(
        tr("Delete obsolete MAC and IP addresses when running database clean-up"), GeneralPage());
    GeneralLayout()->addWidget(cleanup_);

    connect(list_, &QTreeWidget::itemSelectionChanged, this, &TfmGroupsAdd::UpdateActions);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] {
        // A double click edits only when Edit is enabled, that is with exactly one row selected.
        if (edit_->isEnabled()) edit_->trigger();
    });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // Enabling is recomputed before the menu opens so it matches the selection the right click
        // left.
        UpdateActions();
        QMenu menu(this);
        menu.addActions({add_, edit_, remove_, move_});
        menu.exec(list_->viewport()->mapToGlobal(pos));
    });
    connect(list_->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        if (group_ == nullptr) return;
        // One direction flag for both columns; the first click sorts descending.
        sort_descending_ = !sort_descending_;
        // The entries are taken out one by one from the front, sorted, added back in the new order
        // and the rows redrawn from them.
        std::vector<std::unique_ptr<TGroupAddrItem>> items;
        while (group_->Items().Count() > 0) items.push_back(group_->Items().Extract(0));
        // Column 0 compares the entry text, column 1 the comment, ignoring case; after the flip,
        // true puts smaller texts first and false larger ones, and the stable sort keeps equal
        // texts in their previous order.
        std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
            const QString ta = Q(column == 0 ? a->ToString() : a->Comment());
            const QString tb = Q(column == 0 ? b->ToString() : b->Comment());
            const int r = QString::compare(ta, tb, Qt::CaseInsensitive);
            return sort_descending_ ? r < 0 : r > 0;
        });
        for (auto& item : items) group_->Items().Add(std::move(item));
        Redraw();
    });
    InitCaptions();
    resize(620, 460);
    UpdateActions();
}

void TfmGroupsAdd::LoadFrom(const TManagedItem& object) {
    TfmBaseObjAdd::LoadFrom(object);
    // The editor changes the group it is given; the manager hands it a copy
    // of its own.
    group_ = const_cast<TCommonGroupItem*>(&dynamic_cast<const TCommonGroupItem&>(object));
    // The name as it stood at load time; Validate walks the group under this name rather than one
    // typed in the editor since.
    stored_name_ = group_->Name();
    cleanup_->setChecked(group_->Cleanup());
    Redraw();
}

void TfmGroupsAdd::SaveTo(TManagedItem& object) {
    TfmBaseObjAdd::SaveTo(object);
    dynamic_cast<TCommonGroupItem&>(object).SetCleanup(cleanup_->isChecked());
}

void TfmGroupsAdd::Validate() {
    TfmBaseObjAdd::Validate();
    // A new group cannot be named by another yet.
    if (group_ == nullptr || group_->ID() == 0) return;
    TCommonGroupItem walked;
    CopyGroup(*group_, walked, {});
    walked.SetName(stored_name_);
    // Groups named by the entries are looked up by ID in the controller's list; a non-empty result
    // is the looped path.
    const std::string path = FindGroupLoop(walked, [this](uint32_t id) {
        return static_cast<const TCommonGroupItem*>(ctrl_.Groups().FindByID(id));
    });
    if (!path.empty()) InputError(list_, tr("Group is looped: ") + Q(path));
}

void TfmGroupsAdd::Redraw() {
    // Rows are rebuilt from the entries in order, so row i is entry i; the selection is lost,
    // hence the enabling refresh.
    list_->clear();
    if (group_ == nullptr) return;
    QList<QTreeWidgetItem*> rows;
    for (const auto& item : group_->Items()) {
        rows.push_back(new QTreeWidgetItem({Q(item->ToString()), Q(item->Comment())}));
    }
    list_->addTopLevelItems(rows);
    UpdateActions();
}

std::vector<int> TfmGroupsAdd::SelectedRows() const {
    std::vector<int> rows;
    for (QTreeWidgetItem* item : list_->selectedItems()) {
        rows.push_back(list_->indexOfTopLevelItem(item));
    }
    // Ascending order lets callers delete from the back so lower indices stay valid: rows 1 and 3
    // delete 3, then 1.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void TfmGroupsAdd::UpdateActions() {
    const size_t selected = SelectedRows().size();
    add_->setEnabled(true);
    import_->setEnabled(true);
    edit_->setEnabled(selected == 1);
    remove_->setEnabled(selected >= 1);
    // Move needs a selection and a second group in the controller's list to receive it.
    move_->setEnabled(selected >= 1 && ctrl_.Groups().Count() > 1);
}

bool TfmGroupsAdd::RunEntry(TGroupAddrItem& entry) {
    TfmGroupsAddEntry dialog(ctrl_, this);
    dialog.LoadFrom(entry);
    // The entry changes only on OK; a cancelled dialog leaves it as it was.
    const bool ok = EntryHook() ? EntryHook()(dialog) : dialog.exec() == QDialog::Accepted;
    if (ok) dialog.SaveTo(entry);
    return ok;
}

void TfmGroupsAdd::DoAdd() {
    if (group_ == nullptr) return;
    auto entry = std::make_unique<TGroupAddrItem>();
    // The entry is given the controller's lookup of group names by ID, as entries added by import
    // and move are.
    entry->SetOnGetGroupName([this](uint32_t id) { return ctrl_.GetGroupName(id); });
    if (!RunEntry(*entry)) return;
    group_->Items().Add(std::move(entry));
    Redraw();
    list_->setCurrentItem(list_->topLevelItem(list_->topLevelItemCount() - 1));
}

void TfmGroupsAdd::DoEdit() {
    const std::vector<int> rows = SelectedRows();
    if (group_ == nullptr || rows.size() != 1) return;
    if (!RunEntry(*group_->Items()[rows.front()])) return;
    Redraw();
    // Redraw cleared the selection, so the edited row is made current again.
    list_->setCurrentItem(list_->topLevelItem(rows.front()));
}

void TfmGroupsAdd::DoRemove() {
    const std::vector<int> rows = SelectedRows();
    if (group_ == nullptr || rows.empty()) return;
    const QString question =
        rows.size() == 1
            ? tr("OK to delete '%1'?").arg(Q(group_->Items()[rows.front()]->ToString()))
            : tr("OK to delete %1 items?").arg(rows.size());
    if (!TDialogMessage::Confirm(question, true)) return;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) group_->Items().Delete(*it);
    Redraw();
}

void TfmGroupsAdd::DoMove() {
    const std::vector<int> rows = SelectedRows();
    if (group_ == nullptr || rows.empty() || ctrl_.Groups().Count() < 2) return;
    TfmGroupsMove dialog(ctrl_, group_->ID(), static_cast<int>(rows.size()), this);
    const bool ok = MoveHook() ? MoveHook()(dialog) : dialog.exec() == QDialog::Accepted;
    // The chosen ID is read even on cancel, but nothing moves unless OK was given and the target
    // is still in the controller's list.
    const uint32_t target_id = dialog.ChosenID();
    const TCommonGroupItem* stored = ctrl_.Groups().FindByID(target_id);
    if (!ok || stored == nullptr) return;
    auto resolver = [this](uint32_t id) { return ctrl_.GetGroupName(id); };
    // The target is a copy of the stored group, so its other entries go to the core unchanged.
    TGUIGroupItem target;
    CopyGroup(*stored, target, resolver);
    // Walking the rows backwards appends them to the target in reverse: rows 1 and 3 arrive as
    // entry 3, then entry 1.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const TGroupAddrItem& entry = *group_->Items()[*it];
        auto copy = std::make_unique<TGroupAddrItem>();
        copy->Assign(entry);
        copy->SetComment(entry.Comment());
        copy->SetOnGetGroupName(resolver);
        target.Items().Add(std::move(copy));
        group_->Items().Delete(*it);
    }
    Redraw();
    // Both groups reach the core now and stay changed if the editor is then
    // cancelled; the manager reloads its list either way.
    moved_ = true;
    // group_ goes out as it stands, so entry edits already made in this editor reach the core with
    // the move.
    ctrl_.Execute(TXMLCommand::XmlEditGroup, {{"item", static_cast<const TRemotable*>(group_)}});
    ctrl_.Execute(TXMLCommand::XmlEditGroup, {{"item", static_cast<const TRemotable*>(&target)}});
    // Reloading brings the controller's list in line with what the core now holds and also clears
    // the stream-group cache.
    ctrl_.LoadGroups();
}

void TfmGroupsAdd::DoImport() {
    if (group_ == nullptr) return;
    TfmGroupsAddImport dialog(this);
    const bool ok = ImportHook() ? ImportHook()(dialog) : dialog.exec() == QDialog::Accepted;
    if (!ok) return;
    // Each imported entry is copied into the group with the controller's name lookup and appended
    // after the existing ones.
    for (const auto& item : dialog.Result()) {
        auto copy = std::make_unique<TGroupAddrItem>();
        copy->Assign(*item);
        copy->SetComment(item->Comment());
        copy->SetOnGetGroupName([this](uint32_t id) { return ctrl_.GetGroupName(id); });
        group_->Items().Add(std::move(copy));
    }
    Redraw();
}

void TfmGroupsAdd::Search(const QString& text) {
    if (group_ == nullptr || text.isEmpty()) return;
    const int count = group_->Items().Count();
    // The search starts at the current row, or row 0 without one, and includes that row, so
    // extending a still-matching text keeps the same row.
    const int start = std::max(0, list_->indexOfTopLevelItem(list_->currentItem()));
    // Rows above the start are not searched; there is no wrap-around.
    for (int i = start; i < count; ++i) {
        const TGroupAddrItem& entry = *group_->Items()[i];
        // Matching is by substring, ignoring case, on the entry's AsString text or its comment.
        if (Q(entry.AsString()).contains(text, Qt::CaseInsensitive) ||
            Q(entry.Comment()).contains(text, Qt::CaseInsensitive)) {
            list_->clearSelection();
            list_->setCurrentItem(list_->topLevelItem(i));
            return;
        }
    }
}

}  // namespace qb
