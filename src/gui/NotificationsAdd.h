#pragma once

// The notification editor: the event that sends the mail, its subject and
// its message template, with a link that fills in the default message.

#include "common/Notifications.h"
#include "gui/BaseObjAdd.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace qb {

// The default message for the type; lines end in CR LF.
QString DefaultNotificationText(TNotificationType type);

class TfmNotificationsAdd : public TfmBaseObjAdd {
    Q_OBJECT

public:
    explicit TfmNotificationsAdd(QWidget* parent = nullptr);

    QString ObjectTypeName() const override { return tr("Notification"); }
    void Validate() override;
    void SaveTo(TManagedItem& object) override;
    void LoadFrom(const TManagedItem& object) override;

    QComboBox* TypeCombo() const { return type_; }
    QLineEdit* SubjectEdit() const { return subject_; }
    QPlainTextEdit* MessageEdit() const { return message_; }
    // What a click on "Insert default text message" does.
    void InsertDefaultText();

private:
    QComboBox* type_;
    QLineEdit* subject_;
    QPlainTextEdit* message_;
    QLabel* link_;
};

}  // namespace qb
