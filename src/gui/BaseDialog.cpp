/*
 * Message boxes, the slot guard and the input-dialog base work together through exceptions.
 * RequireValue, ValueNeeded and InputError focus the offending control and throw.
 * TfmBaseDialogInput::accept catches those two kinds from Validate and reports them while the
 * dialog stays open, and RunGuarded drops them silently but turns any other exception into an
 * error box. Every box goes through Show, which finishes the text, raises the shared showing flag
 * for the box's lifetime and lets a test handler answer in place of QMessageBox.
 */
#include "gui/BaseDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace qb {

namespace {

const char* const kTitle = "Brandlewick Quenbrook";

// Raises the flag for the scope's lifetime and lowers it in the destructor, so MessageShowing
// falls back to false even when a test handler throws.
class TShowingFlag {
public:
    explicit TShowingFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~TShowingFlag() { flag_ = false; }
    TShowingFlag(const TShowingFlag&) = delete;
    TShowingFlag& operator=(const TShowingFlag&) = delete;

private:
    bool& flag_;
};

}  // namespace

QString TDialogMessage::Finish(const QString& text) {
    // Only the last character counts: "Done!" stays, "Saved" becomes "Saved.", and an empty text
    // becomes ".".
    if (text.endsWith('?') || text.endsWith('!') || text.endsWith('.')) return text;
    return text + '.';
}

bool TDialogMessage::Show(TMessageKind kind, const QString& raw, bool cancel_by_default) {
    const QString text = Finish(raw);
    TShowingFlag flag(showing_);
    // A handler replaces every box, confirmations included; its return value is passed back as is,
    // also for kinds other than mkConfirm.
    if (handler_) return handler_(kind, text);
    QWidget* parent = QApplication::activeWindow();
    switch (kind) {
        case TMessageKind::mkError:
            QMessageBox::critical(parent, QApplication::applicationDisplayName(), text);
            return false;
        case TMessageKind::mkInfo:
            QMessageBox::information(parent, kTitle, text);
            return false;
        case TMessageKind::mkWarning:
            QMessageBox::warning(parent, kTitle, text);
            return false;
        // cancel_by_default picks the button Return presses; any way of leaving the box other than
        // Ok, Escape included, counts as false.
        case TMessageKind::mkConfirm:
            return QMessageBox::question(parent, kTitle, text,
                                         QMessageBox::Ok | QMessageBox::Cancel,
                                         cancel_by_default ? QMessageBox::Cancel
                                                           : QMessageBox::Ok) == QMessageBox::Ok;
    }
    return false;
}

void TDialogMessage::ShowError(const QString& text) { Show(TMessageKind::mkError, text); }
void TDialogMessage::ShowInfo(const QString& text) { Show(TMessageKind::mkInfo, text); }
void TDialogMessage::ShowWarning(const QString& text) { Show(TMessageKind::mkWarning, text); }
bool TDialogMessage::Confirm(const QString& text, bool cancel_by_default) {
    return Show(TMessageKind::mkConfirm, text, cancel_by_default);
}

void RunGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EValueNeeded&) {
    } catch (const EInputError&) {
    } catch (const std::exception& e) {
        TDialogMessage::ShowError(QString::fromUtf8(e.what()));
    } catch (...) {
        TDialogMessage::ShowError(QStringLiteral("An unexpected error occurred"));
    }
}

namespace {

void FocusControl(QWidget* control) {
    if (control == nullptr) return;
    // Bring the tab page that holds the control to the front first.
    for (QWidget* w = control; w != nullptr; w = w->parentWidget()) {
        QWidget* parent = w->parentWidget();
        if (parent == nullptr) break;
        // A tab page's direct parent is the tab widget's internal stack, so the tab widget is
        // looked for one level further up; indexOf is -1 for any widget that is not a page, and
        // each enclosing tab level on the way up is brought forward.
        if (auto* tabs = qobject_cast<QTabWidget*>(parent->parentWidget())) {
            const int index = tabs->indexOf(w);
            if (index >= 0) tabs->setCurrentIndex(index);
        }
    }
    if (control->isEnabled() && control->focusPolicy() != Qt::NoFocus) control->setFocus();
}

}  // namespace

void RequireValue(QWidget* control, const QString& name) {
    bool has_value = true;
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        // A disabled combo never counts as filled; an editable one needs text, and a fixed one
        // needs items and a current index; controls other than combos and line edits always pass.
        has_value = combo->isEnabled() &&
                    (combo->isEditable() ? !combo->currentText().isEmpty()
                                         : combo->count() > 0 && combo->currentIndex() >= 0);
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        has_value = !edit->text().isEmpty();
    }
    if (has_value) return;
    FocusControl(control);
    throw EValueNeeded(name.toStdString());
}

void ValueNeeded(QWidget* control, const QString& name) {
    FocusControl(control);
    throw EValueNeeded(name.toStdString());
}

void InputError(QWidget* control, const QString& message) {
    FocusControl(control);
    throw EInputError(message.toStdString());
}

// Derived dialogs add their controls to body_; the fixed size constraint makes the dialog take its
// layout's size and keeps the user from resizing it.
TfmBaseDialogInput::TfmBaseDialogInput(QWidget* parent) : QDialog(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    body_ = new QVBoxLayout;
    outer->addLayout(body_);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(tr("&OK"), QDialogButtonBox::AcceptRole);
    buttons->addButton(tr("&Cancel"), QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    buttons->setCenterButtons(true);
    outer->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

void TfmBaseDialogInput::accept() {
    try {
        // Only the two input exceptions are caught here and keep the dialog open; any other
        // exception passes out of accept() uncaught.
        Validate();
    } catch (const EValueNeeded& e) {
        TDialogMessage::ShowError(
            tr("Please specify %1 as it is required").arg(QString::fromUtf8(e.what())));
        return;
    } catch (const EInputError& e) {
        TDialogMessage::ShowError(tr("Incorrect input: %1").arg(QString::fromUtf8(e.what())));
        return;
    }
    QDialog::accept();
}

}  // namespace qb
