/*
 * Builds the shared add/edit dialog: a tab control whose General page holds the name, page
 * stepping with Ctrl+Tab, the ID carried from LoadFrom to SaveTo, and a name check in Validate.
 * RunObjectDialog runs a loaded dialog either modally or through a test hook kept in a
 * function-local static.
 */
#include "gui/BaseObjAdd.h"

#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

namespace qb {

namespace {

TEditObjectHook& Hook() {
    static TEditObjectHook hook;
    return hook;
}

}  // namespace

TfmBaseObjAdd::TfmBaseObjAdd(QWidget* parent) : TfmBaseDialogInput(parent) {
    pages_ = new QTabWidget(this);
    general_ = new QWidget(pages_);
    general_layout_ = new QVBoxLayout(general_);
    name_label_ = new QLabel(general_);
    name_edit_ = new QLineEdit(general_);
    name_edit_->setObjectName(QStringLiteral("leObjectName"));
    name_label_->setBuddy(name_edit_);
    general_layout_->addWidget(name_label_);
    general_layout_->addWidget(name_edit_);
    pages_->addTab(general_, style()->standardIcon(QStyle::SP_FileDialogInfoView), tr("General"));
    Body()->addWidget(pages_);
    // Every page's caption in view, and Ctrl+Tab from any control on a page
    // (some controls keep the key to themselves otherwise).
    pages_->setUsesScrollButtons(false);
    auto step = [this](int delta) {
        const int count = pages_->count();
        // Adding count before the modulo makes backward steps wrap too: at page 0 of 3, stepping
        // -1 gives (0 - 1 + 3) % 3 = 2; the General page means count is never zero.
        pages_->setCurrentIndex((pages_->currentIndex() + delta + count) % count);
    };
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this), &QShortcut::activated, this,
            [step] { step(1); });
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), this),
            &QShortcut::activated, this, [step] { step(-1); });
}

void TfmBaseObjAdd::InitCaptions() {
    setWindowTitle(tr("Add/Edit %1").arg(ObjectTypeName()));
    name_label_->setText(tr("%1 Name").arg(ObjectTypeName()));
}

// The label text serves as the value's name, so after InitCaptions a missing name reads "Please
// specify Rule Name as it is required." for a dialog whose noun is "Rule".
void TfmBaseObjAdd::Validate() { RequireValue(name_edit_, name_label_->text()); }

void TfmBaseObjAdd::SaveTo(TManagedItem& object) {
    // The ID is only the one LoadFrom kept; the dialog itself never changes it.
    object.SetID(id_);
    object.SetName(name_edit_->text().toStdString());
}

void TfmBaseObjAdd::LoadFrom(const TManagedItem& object) {
    id_ = object.ID();
    name_edit_->setText(QString::fromStdString(object.Name()));
    if (name_edit_->text().isEmpty()) {
        pages_->setCurrentWidget(general_);
        name_edit_->setFocus();
    }
}

void TfmBaseObjAdd::showEvent(QShowEvent* event) {
    TfmBaseDialogInput::showEvent(event);
    // A new object starts at its name, whatever had the focus before.
    if (name_edit_->text().isEmpty()) {
        pages_->setCurrentWidget(general_);
        name_edit_->setFocus(Qt::ActiveWindowFocusReason);
    }
}

void SetEditObjectHook(TEditObjectHook hook) { Hook() = std::move(hook); }

bool RunObjectDialog(TfmBaseObjAdd& dialog) {
    if (Hook()) return Hook()(dialog);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace qb
