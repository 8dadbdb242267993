/*
 * Builds a one-group input dialog with an amount and a comment. Validate parses the amount into a
 * TVolumeThreshold kept for Threshold(). RunQuotaBoostDialog either shows the dialog modally or
 * passes it to a hook installed with SetQuotaBoostHook.
 */
#include "gui/QuotaBoostAdd.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QVBoxLayout>

namespace qb {

namespace {
TQuotaBoostHook g_hook;
}  // namespace

TfmQuotaBoostAdd::TfmQuotaBoostAdd(QWidget* parent) : TfmBaseDialogInput(parent) {
    setWindowTitle(tr("Add Quota Boost"));
    auto* group = new QGroupBox(tr("Quota Boost"), this);
    auto* form = new QFormLayout(group);
    amount_ = new QLineEdit(group);
    amount_->setObjectName(QStringLiteral("AmountEdit"));
    comment_ = new QLineEdit(group);
    comment_->setObjectName(QStringLiteral("CommentEdit"));
    form->addRow(tr("Add, MB (megabytes)"), amount_);
    form->addRow(tr("Comment"), comment_);
    Body()->addWidget(group);
    setMinimumWidth(fontMetrics().horizontalAdvance(QLatin1Char('M')) * 30);
}

std::string TfmQuotaBoostAdd::Comment() const { return comment_->text().toStdString(); }

void TfmQuotaBoostAdd::Validate() {
    RequireValue(amount_, tr("Add, MB (megabytes)"));
    try {
        TVolumeThreshold parsed;
        // The amount is trimmed before parsing. threshold_ is replaced only when SetAsString
        // succeeds, so a failed parse keeps the earlier value and puts the parser's message on the
        // amount field.
        parsed.SetAsString(amount_->text().trimmed().toStdString());
        threshold_ = parsed;
    } catch (const std::exception& e) {
        InputError(amount_, QString::fromStdString(e.what()));
    }
}

void SetQuotaBoostHook(TQuotaBoostHook hook) { g_hook = std::move(hook); }

bool RunQuotaBoostDialog(TfmQuotaBoostAdd& dialog) {
    if (g_hook) return g_hook(dialog);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace qb
