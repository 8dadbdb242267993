#pragma once

// "MAC Address Lookup": asks the core which hardware address an IPv4 or IPv6
// address has (XmlHWLookup) and puts the answer into the edit that opened
// the lookup. The core answers twelve zeros when it knows none; that is
// reported, and the edit keeps what it held.

#include <QString>
#include <optional>

#include "gui/BaseDialog.h"

class QRadioButton;
class QLineEdit;
class QStackedWidget;

namespace qb {

class TCtrl;
class TIPv4Edit;
class TIPv6Edit;

class TfmHWLookup : public TfmBaseDialogInput {
    Q_OBJECT

public:
    explicit TfmHWLookup(QWidget* parent = nullptr);

    void Validate() override;
    // The address text to look up (after Validate).
    QString AddressText() const;

    QRadioButton* IPv4Button() const { return by_v4_; }
    QRadioButton* IPv6Button() const { return by_v6_; }
    TIPv4Edit* IPv4Edit() const { return v4_; }
    TIPv6Edit* IPv6Edit() const { return v6_; }

    // Sends the lookup for the address. The MAC address as "00-1A-..." or
    // nothing when the core knows none (it has said so). A failing command
    // raises as any command does.
    static std::optional<QString> Lookup(TCtrl& ctrl, const QString& address);

    // Runs the dialog for the edit: on OK and an answer, the edit gets it.
    static void Run(TCtrl& ctrl, QLineEdit* edit, QWidget* parent);

    // Tests take the user's place (as with the object editors).
    using THook = std::function<bool(TfmHWLookup&)>;
    static void SetHook(THook hook);

private:
    QRadioButton* by_v4_;
    QRadioButton* by_v6_;
    QStackedWidget* editors_;
    TIPv4Edit* v4_;
    TIPv6Edit* v6_;
};

}  // namespace qb
