#pragma once

// The login dialog: host (recent hosts offered), password, and whether to
// save the password and connect at the next start.

#include <QStringList>

#include "gui/BaseDialog.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace qb {

class TfmConnect : public TfmBaseDialogInput {
    Q_OBJECT

public:
    static constexpr int kMaxRecentHosts = 20;

    explicit TfmConnect(QWidget* parent = nullptr);

    void SetHosts(const QStringList& hosts, const QString& current);
    QString Host() const;
    void SetPassword(const QString& password);
    QString Password() const;
    void SetAutoConnect(bool on);
    bool AutoConnect() const;

    QComboBox* HostCombo() const { return host_; }
    QLineEdit* PasswordEdit() const { return password_; }

protected:
    void Validate() override;

private:
    QComboBox* host_;
    QLineEdit* password_;
    QCheckBox* auto_connect_;
};

// After a successful login: the host goes to the top of the recent hosts
// unless the list holds it already; the list keeps the 20 newest.
void RememberHost(QStringList& recent, const QString& host);

}  // namespace qb
