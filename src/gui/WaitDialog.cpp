/*
 * Shows a modal "Please wait" window, with no close button, an information icon and one text line,
 * for as long as a TWaitDialog lives. The constructor shows the window and SetText changes its
 * text. Each is followed by an event-loop pass that skips user input, so the window paints while
 * the caller keeps the thread busy.
 */
#include "gui/WaitDialog.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>

namespace qb {

// The active window, if there is one, becomes the parent, so the dialog opens over it.
TWaitDialog::TWaitDialog() : form_(std::make_unique<QDialog>(QApplication::activeWindow())) {
    form_->setWindowTitle(QObject::tr("Please wait"));
    form_->setWindowModality(Qt::ApplicationModal);
    form_->setWindowFlag(Qt::WindowCloseButtonHint, false);
    form_->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QHBoxLayout(form_.get());
    auto* icon = new QLabel(form_.get());
    const int size = form_->style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
    icon->setPixmap(form_->style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(size));
    layout->addWidget(icon);
    info_label_ = new QLabel(form_.get());
    info_label_->setAlignment(Qt::AlignCenter);
    info_label_->setMinimumWidth(220);
    layout->addWidget(info_label_, 1);
    form_->show();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// close hides the dialog; the unique_ptr then deletes it, and Qt parent ownership deletes the
// child labels with it.
TWaitDialog::~TWaitDialog() { form_->close(); }

void TWaitDialog::SetText(const QString& text) {
    info_label_->setText(text);
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

QString TWaitDialog::Text() const { return info_label_->text(); }

}  // namespace qb
