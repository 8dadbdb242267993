/*
 * Builds and drives the editor for a port mapping, which either redirects HTTP traffic to a web
 * page or sends it to a local port. The constructor lays out two radio buttons, each above a group
 * box holding its field, and greys out the group of the unchecked choice. Validate runs the base
 * checks and then checks only the field of the checked choice. SaveTo writes both fields plus the
 * type, and LoadFrom restores them and checks the matching button.
 */
#include "gui/MappingsAdd.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "gui/BaseDialog.h"

namespace qb {

TfmMappingsAdd::TfmMappingsAdd(QWidget* parent) : TfmBaseObjAdd(parent) {
    auto* text = new QLabel(tr("Static port mappings help you customise your services. These can "
                               "be used to redirect non-registered users to a special web page, "
                               "for transparent proxying, etc."),
                            GeneralPage());
    text->setWordWrap(true);
    GeneralLayout()->addWidget(text);

    url_button_ = new QRadioButton(tr("Redirect to a web-page (HTTP only)"), GeneralPage());
    auto* url_group = new QGroupBox(tr("Details"), GeneralPage());
    auto* url_layout = new QHBoxLayout(url_group);
    url_ = new QLineEdit(url_group);
    url_->setObjectName(QStringLiteral("edURL"));
    url_layout->addWidget(url_);

    port_button_ = new QRadioButton(tr("Redirect to local port"), GeneralPage());
    auto* port_group = new QGroupBox(tr("Details"), GeneralPage());
    auto* port_layout = new QHBoxLayout(port_group);
    port_ = new QLineEdit(port_group);
    port_->setObjectName(QStringLiteral("edPort"));
    // Digits only; the range is Validate's to check.
    port_->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), port_));
    port_layout->addWidget(port_);
    port_layout->addStretch(1);

    GeneralLayout()->addWidget(url_button_);
    GeneralLayout()->addWidget(url_group);
    GeneralLayout()->addWidget(port_button_);
    GeneralLayout()->addWidget(port_group);
    GeneralLayout()->addStretch(1);
    // The port choice is checked before the toggle handler is connected, so the enable() call
    // below has to set the initial greying by hand.
    port_button_->setChecked(true);
    auto enable = [this, url_group, port_group] {
        url_group->setEnabled(url_button_->isChecked());
        port_group->setEnabled(port_button_->isChecked());
    };
    // Both buttons have the general page as parent, so Qt's auto-exclusivity makes any switch
    // between them toggle url_button_, and this one connection covers both directions.
    connect(url_button_, &QRadioButton::toggled, this, enable);
    enable();
    InitCaptions();
    resize(480, 440);
}

void TfmMappingsAdd::Validate() {
    TfmBaseObjAdd::Validate();
    if (port_button_->isChecked()) {
        bool ok = false;
        // Whitespace around the digits is ignored. Empty text fails the conversion and is reported
        // the same way as an out-of-range value such as 70000, which the validator lets through
        // because it allows up to nine digits.
        const uint value = port_->text().trimmed().toUInt(&ok);
        if (!ok || value > 65535) InputError(port_, tr("Incorrect local port number"));
        // In port mode the URL field is not checked at all, so an empty URL is accepted there.
        return;
    }
    const QString url = url_->text();
    if (!url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        InputError(url_, tr("Target URL must begin with http(s)://"));
    }
    // The URL becomes a header of the redirect: no spaces or control characters.
    for (QChar c : url) {
        // Code points 0x00 to 0x20 (space) and 0x7F are rejected; characters above 0x7F pass.
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F) {
            InputError(url_, tr("Target URL must not contain spaces or control characters"));
        }
    }
}

void TfmMappingsAdd::SaveTo(TManagedItem& object) {
    TfmBaseObjAdd::SaveTo(object);
    auto& mapping = dynamic_cast<TCommonMappingItem&>(object);
    mapping.SetMappingType(port_button_->isChecked() ? TMappingType::mtLocalPort
                                                     : TMappingType::mtRedirectURL);
    // The port is saved in either mode. toUInt yields 0 for empty or bad text, and the min clamps
    // larger values, so 99999 typed while URL mode is checked is stored as 65535.
    mapping.SetLocalPort(static_cast<uint16_t>(std::min(port_->text().toUInt(), 65535U)));
    mapping.SetRedirectURL(url_->text().toStdString());
}

void TfmMappingsAdd::LoadFrom(const TManagedItem& object) {
    TfmBaseObjAdd::LoadFrom(object);
    // Only mtLocalPort selects the port button; any other mapping type opens in URL mode.
    const auto& mapping = dynamic_cast<const TCommonMappingItem&>(object);
    (mapping.MappingType() == TMappingType::mtLocalPort ? port_button_ : url_button_)
        ->setChecked(true);
    port_->setText(QString::number(mapping.LocalPort()));
    url_->setText(QString::fromStdString(mapping.RedirectURL()));
}

}  // namespace qb
