/*
 * Edits a notification: which event sends the mail, its subject and its body template.
 * DefaultNotificationText builds a stock body for each type with CR LF line ends. The editor shows
 * text with LF only, so InsertDefaultText and LoadFrom turn CR LF into LF, and SaveTo turns LF
 * back into CR LF before storing. Validate requires a subject and a body with more than
 * whitespace.
 */
#include "gui/NotificationsAdd.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "gui/BaseDialog.h"

namespace qb {

QString DefaultNotificationText(TNotificationType type) {
    QStringList lines{QStringLiteral("Dear User,"), QString()};
    // Only ntBoostAdded has its own wording; every other type, including quota exceeded and quota
    // reset, gets the rate-change text. The braced placeholders are kept verbatim.
    if (type == TNotificationType::ntBoostAdded) {
        lines << QStringLiteral(
                     "This is to inform you that {QUOTA_BOOST} has been added to your quota.")
              << QString();
    } else {
        lines << QStringLiteral(
                     "This is to inform you that your Internet access speed has changed from "
                     "{OLD_RATE} to {NEW_RATE}.")
              << QString()
              << QStringLiteral(
                     "Your total usage allowance is {QUOTA_TOTAL} of which you have "
                     "used {QUOTA_USED} and {QUOTA_LEFT} left.")
              << QString()
              << QStringLiteral("Details may be available at http://{WEBINFO_HOST}/{WEBINFO_PATH}")
              << QString();
    }
    lines << QStringLiteral("--") << QStringLiteral("Best regards,")
          << QStringLiteral("Your Company Name");
    // The empty QString entries become empty lines, so paragraphs are separated by a blank CR LF
    // line.
    return lines.join(QStringLiteral("\r\n"));
}

TfmNotificationsAdd::TfmNotificationsAdd(QWidget* parent) : TfmBaseObjAdd(parent) {
    auto* group = new QGroupBox(tr("Notification e-mail"), GeneralPage());
    auto* layout = new QVBoxLayout(group);
    auto* form = new QFormLayout;
    type_ = new QComboBox(group);
    // The row index is cast straight to TNotificationType in InsertDefaultText and SaveTo, and
    // LoadFrom casts back, so these four rows must stay in the enum's order.
    type_->addItems({tr("Transfer rate limit changed"), tr("Quota exceeded"), tr("Quota reset"),
                     tr("Quota boost added")});
    subject_ = new QLineEdit(group);
    form->addRow(tr("Type"), type_);
    form->addRow(tr("Subject"), subject_);
    layout->addLayout(form);
    message_ = new QPlainTextEdit(group);
    message_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(message_, 1);
    // The href is a dummy: linkActivated runs the same handler whatever the target.
    link_ = new QLabel(QStringLiteral("<a href=\"#\" style=\"color:blue\">%1</a>")
                           .arg(tr("Insert default text message")),
                       group);
    link_->setCursor(Qt::PointingHandCursor);
    link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(link_, &QLabel::linkActivated, this, [this] { InsertDefaultText(); });
    layout->addWidget(link_);
    GeneralLayout()->addWidget(group, 1);
    InitCaptions();
    resize(520, 460);
}

void TfmNotificationsAdd::InsertDefaultText() {
    const int index = type_->currentIndex();
    // An empty combo gives index -1, and nothing is inserted then.
    if (index < 0) return;
    // This replaces the whole body and discards whatever was typed.
    message_->setPlainText(DefaultNotificationText(static_cast<TNotificationType>(index))
                               .replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

void TfmNotificationsAdd::Validate() {
    TfmBaseObjAdd::Validate();
    RequireValue(subject_, tr("Subject"));
    if (message_->toPlainText().trimmed().isEmpty()) ValueNeeded(message_, tr("Message Text"));
}

void TfmNotificationsAdd::SaveTo(TManagedItem& object) {
    TfmBaseObjAdd::SaveTo(object);
    auto& n = dynamic_cast<TCommonNotificationItem&>(object);
    // std::max turns index -1 of an empty combo into the first type.
    n.SetNotificationType(static_cast<TNotificationType>(std::max(0, type_->currentIndex())));
    n.SetSubject(subject_->text().toStdString());
    // The message keeps its CR LF line ends.
    n.SetBodyText(message_->toPlainText()
                      .replace(QStringLiteral("\n"), QStringLiteral("\r\n"))
                      .toStdString());
}

void TfmNotificationsAdd::LoadFrom(const TManagedItem& object) {
    TfmBaseObjAdd::LoadFrom(object);
    const auto& n = dynamic_cast<const TCommonNotificationItem&>(object);
    type_->setCurrentIndex(static_cast<int>(n.NotificationType()));
    subject_->setText(QString::fromStdString(n.Subject()));
    // Stored bodies end their lines with CR LF. They are shown with LF so that a later SaveTo does
    // not turn CR LF into CR CR LF.
    message_->setPlainText(
        QString::fromStdString(n.BodyText()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
}

}  // namespace qb
