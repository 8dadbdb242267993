/*
 * Asks the core for the MAC address behind an IP address. The dialog collects an IPv4 or IPv6
 * address, Run passes its text to Lookup, and a found address goes into the caller's edit. The
 * chosen family is kept in a file-level flag from one dialog to the next, and a hook can take the
 * place of exec.
 */
#include "gui/HWLookup.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "gui/Ctrl.h"
#include "gui/IPEdit.h"
#include "lib/IPUtil.h"

namespace qb {

namespace {

// The choice between IPv4 and IPv6 lasts for the program's run.
bool g_by_ipv6 = false;

// A function-local static, created on first use and shared by every dialog.
TfmHWLookup::THook& Hook() {
    static TfmHWLookup::THook hook;
    return hook;
}

}  // namespace

TfmHWLookup::TfmHWLookup(QWidget* parent) : TfmBaseDialogInput(parent) {
    setWindowTitle(tr("MAC Address Lookup"));
    by_v4_ = new QRadioButton(tr("By IPv&4 address"), this);
    by_v6_ = new QRadioButton(tr("By IPv&6 address"), this);
    auto* group = new QGroupBox(tr("Enter an IP address"), this);
    editors_ = new QStackedWidget(group);
    v4_ = new TIPv4Edit(editors_);
    v6_ = new TIPv6Edit(editors_);
    editors_->addWidget(v4_);
    editors_->addWidget(v6_);
    auto* group_layout = new QVBoxLayout(group);
    group_layout->addWidget(editors_);
    Body()->addWidget(by_v4_);
    Body()->addWidget(by_v6_);
    Body()->addWidget(group);
    // Both radios have this dialog as parent, so they are exclusive and any change of choice
    // toggles by_v4_. That is why one connection covers both.
    auto switched = [this] {
        g_by_ipv6 = by_v6_->isChecked();
        editors_->setCurrentIndex(g_by_ipv6 ? 1 : 0);
        editors_->currentWidget()->setFocus();
    };
    connect(by_v4_, &QRadioButton::toggled, this, switched);
    (g_by_ipv6 ? by_v6_ : by_v4_)->setChecked(true);
    // Called directly because checking by_v6_ on a new dialog does not toggle by_v4_, so the
    // editor stack and focus would otherwise stay unset.
    switched();
}

void TfmHWLookup::Validate() {
    if (by_v6_->isChecked()) {
        if (!v6_->IsValid() || v6_->IsEmpty()) ValueNeeded(v6_, tr("a correct IPv6 address"));
    } else if (v4_->IsEmpty()) {
        ValueNeeded(v4_, tr("a correct IPv4 address"));
    }
}

QString TfmHWLookup::AddressText() const {
    return by_v6_->isChecked() ? QString::fromStdString(TIPAddr(v6_->Addr()).AsString())
                               : QString::fromStdString(v4_->IPAddr().AsString());
}

std::optional<QString> TfmHWLookup::Lookup(TCtrl& ctrl, const QString& address) {
    const std::string answer =
        ctrl.Execute(TXMLCommand::XmlHWLookup, {{"item", address.toStdString()}})
            .ReadString("item");
    THWAddr hw;
    // A reply that does not parse is treated like the all-zero address: the user is told, and
    // nothing is returned.
    if (!hw.Parse(answer) || hw == THWAddr::kZero) {
        TDialogMessage::ShowInfo(tr("No MAC address is known for %1").arg(address));
        return std::nullopt;
    }
    return QString::fromStdString(hw.AsString('-'));
}

void TfmHWLookup::Run(TCtrl& ctrl, QLineEdit* edit, QWidget* parent) {
    TfmHWLookup dialog(parent);
    // Without a hook the dialog runs modally. The edit changes only when the dialog is accepted
    // and an address is found.
    const bool ok = Hook() ? Hook()(dialog) : dialog.exec() == QDialog::Accepted;
    if (!ok) return;
    if (auto hw = Lookup(ctrl, dialog.AddressText())) edit->setText(*hw);
}

void TfmHWLookup::SetHook(THook hook) { Hook() = std::move(hook); }

}  // namespace qb
