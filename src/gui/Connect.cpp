/*
 * Builds the login dialog and reads its fields back: SetHosts fills the host box, Validate rejects
 * a host text that is not a valid name or address, and RememberHost keeps the recent-hosts list
 * the box is filled from.
 */
#include "gui/Connect.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "gui/PasswordStore.h"
#include "gui/Types.h"

namespace qb {

TfmConnect::TfmConnect(QWidget* parent) : TfmBaseDialogInput(parent) {
    setWindowTitle(tr("Login"));
    Body()->addWidget(new QLabel(tr("Please specify a host name and password"), this));
    auto* group = new QGroupBox(tr("Connect to host"), this);
    auto* form = new QFormLayout(group);
    host_ = new QComboBox(group);
    host_->setEditable(true);
    host_->setMaxVisibleItems(kMaxRecentHosts);
    // Typed hosts are not added to the box's list; the recent list is kept by RememberHost
    // instead.
    host_->setInsertPolicy(QComboBox::NoInsert);
    host_->setMinimumContentsLength(28);
    password_ = new QLineEdit(group);
    password_->setEchoMode(QLineEdit::Password);
    form->addRow(tr("&Host:"), host_);
    form->addRow(tr("&Using password:"), password_);
    Body()->addWidget(group);
    auto_connect_ = new QCheckBox(tr("&Save password to connect automatically"), this);
    Body()->addWidget(auto_connect_);
    // The box stays shown and enabled either way; the tooltip only explains the lack of a keyring.
    if (!PasswordStore::Available()) {
        auto_connect_->setToolTip(
            tr("No keyring is available, so the password is not saved: you are asked for it "
               "when the console starts."));
    }
    host_->setFocus();
}

void TfmConnect::SetHosts(const QStringList& hosts, const QString& current) {
    host_->clear();
    host_->addItems(hosts);
    const int index = host_->findText(current);
    // A current host missing from the list is still shown as typed text.
    if (index >= 0) {
        host_->setCurrentIndex(index);
    } else {
        host_->setEditText(current);
    }
}

QString TfmConnect::Host() const { return host_->currentText(); }
void TfmConnect::SetPassword(const QString& password) { password_->setText(password); }
QString TfmConnect::Password() const { return password_->text(); }
void TfmConnect::SetAutoConnect(bool on) { auto_connect_->setChecked(on); }
bool TfmConnect::AutoConnect() const { return auto_connect_->isChecked(); }

void TfmConnect::Validate() {
    if (!IsValidHostText(Host().toStdString())) {
        InputError(host_, tr("Not a valid host name or IP address"));
    }
}

void RememberHost(QStringList& recent, const QString& host) {
    // A host already present keeps its place rather than moving up; with 20 hosts and a new one,
    // the new one goes first and the last one is dropped.
    if (!recent.contains(host)) recent.prepend(host);
    while (recent.size() > TfmConnect::kMaxRecentHosts) recent.removeLast();
}

}  // namespace qb
