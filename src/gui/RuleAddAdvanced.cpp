/*
 * Implements the rule editor's three small dialogs, each built on TfmBaseDialogInput with its
 * widgets placed in Body(). Each pairs a LoadFrom that fills the widgets from a TCommonRuleItem
 * with a SaveTo that writes them back; the advanced and mapping dialogs also override Validate.
 * Combo indexes and radio-button positions are cast straight to and from the rule's enum values,
 * so list order must follow enum order. The advanced dialog reuses the DPI check-box helpers from
 * RuleFrames, and the mapping dialog wraps a single TfmTargetPort.
 */
#include "gui/RuleAddAdvanced.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <cmath>

#include "common/DateTime.h"
#include "gui/IPEdit.h"
#include "gui/RuleFrames.h"

namespace qb {

// --- advanced settings -----------------------------------------------------------

TfmRuleAddAdvanced::TfmRuleAddAdvanced(std::function<void(QLineEdit*)> lookup, QWidget* parent)
    : TfmBaseDialogInput(parent) {
    setWindowTitle(tr("Advanced Rule Settings"));
    auto* misc = new QGroupBox(tr("Miscellaneous"), this);
    flood_ = new QCheckBox(tr("Enable short packet &flood penalty"), misc);
    (new QVBoxLayout(misc))->addWidget(flood_);

    auto* extra = new QGroupBox(tr("Extra conditions"), this);
    auto* grid = new QGridLayout(extra);
    hw_kind_ = new QComboBox(extra);
    // The index is cast to and from TRuleHWAddrMatchKind, so item order must follow that enum; any
    // index above 0 counts as matching.
    hw_kind_->addItems({tr("None"), tr("Enabled")});
    hw_ = new QLineEdit(extra);
    // 17 characters fit six two-digit groups and five separators, as in 00-00-00-00-00-00.
    hw_->setMaxLength(17);
    // Upper-cases typed text and puts the cursor back, since setText moves it to the end.
    connect(hw_, &QLineEdit::textEdited, hw_, [this](const QString& text) {
        const int pos = hw_->cursorPosition();
        hw_->setText(text.toUpper());
        hw_->setCursorPosition(pos);
    });
    auto* find = new QPushButton(tr("..."), extra);
    find->setToolTip(tr("MAC Address Lookup"));
    find->setMaximumWidth(find->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 20);
    // The lookup callback is moved into the lambda; an empty function makes the button do nothing.
    connect(find, &QPushButton::clicked, this, [this, lookup = std::move(lookup)] {
        if (lookup) lookup(hw_);
    });
    // The lookup button follows the match kind and is enabled only while matching is on.
    connect(hw_kind_, &QComboBox::currentIndexChanged, find,
            [this, find] { find->setEnabled(hw_kind_->currentIndex() > 0); });
    ip_kind_ = new QComboBox(extra);
    // As with the MAC list, the index is cast to TRuleIPHeadMatchKind, so order must follow that
    // enum.
    ip_kind_->addItems({tr("None"), tr("Type of Service / DSCP"), tr("Time to live / Hop Limit"),
                        tr("Protocol / Next Header")});
    // 0 to 255 because SaveTo stores the value as a uint8_t.
    ip_value_ = new TNumberEdit(0, 255, 1, extra);
    auto* hw_label = new QLabel(tr("&MAC address matching"), extra);
    hw_label->setBuddy(hw_kind_);
    auto* ip_label = new QLabel(tr("&IP layer field matching"), extra);
    ip_label->setBuddy(ip_kind_);
    grid->addWidget(hw_label, 0, 0);
    grid->addWidget(hw_kind_, 1, 0);
    grid->addWidget(hw_, 1, 1);
    grid->addWidget(find, 1, 2);
    grid->addWidget(ip_label, 2, 0);
    grid->addWidget(ip_kind_, 3, 0);
    grid->addWidget(ip_value_, 3, 1);

    auto* dpi = new QGroupBox(tr("DPI matching"), this);
    auto* dpi_grid = new QGridLayout(dpi);
    // Each returned box carries its DPI bit, which DPIChecksMask reads back.
    dpi_ = AddDPIGroupChecks(dpi, dpi_grid);

    Body()->addWidget(misc);
    Body()->addWidget(extra);
    Body()->addWidget(dpi);
    connect(hw_kind_, &QComboBox::currentIndexChanged, this, [this] { UpdateStates(); });
    connect(ip_kind_, &QComboBox::currentIndexChanged, this, [this] { UpdateStates(); });
    // Sets the first enabled states, since the signals above fire only on later changes.
    UpdateStates();
}

void TfmRuleAddAdvanced::UpdateStates() {
    hw_->setEnabled(hw_kind_->currentIndex() > 0);
    ip_value_->setEnabled(ip_kind_->currentIndex() > 0);
}

void TfmRuleAddAdvanced::Validate() {
    // No MAC check while matching is off; otherwise the text must parse as a MAC address.
    if (hw_kind_->currentIndex() == 0) return;
    THWAddr hw;
    if (!hw.Parse(hw_->text().toStdString())) ValueNeeded(hw_, tr("a correct MAC address"));
}

void TfmRuleAddAdvanced::LoadFrom(const TCommonRuleItem& rule) {
    flood_->setChecked(rule.FloodPenalty());
    hw_kind_->setCurrentIndex(static_cast<int>(rule.HWAddrMatch().Kind()));
    // With no MAC match the edit is cleared; otherwise the stored address is shown with dash
    // separators.
    hw_->setText(rule.HWAddrMatch().Kind() == TRuleHWAddrMatchKind::mkNoHWAddr
                     ? QString()
                     : QString::fromStdString(rule.HWAddrMatch().Value().AsString('-')));
    ip_kind_->setCurrentIndex(static_cast<int>(rule.IPHeadMatch().Kind()));
    ip_value_->setValue(rule.IPHeadMatch().Value());
    SetDPIChecks(dpi_, rule.DPIMask());
    // Run directly because setCurrentIndex emits nothing when the index is already current.
    UpdateStates();
}

void TfmRuleAddAdvanced::SaveTo(TCommonRuleItem& rule) const {
    rule.SetFloodPenalty(flood_->isChecked());
    rule.HWAddrMatch().SetKind(static_cast<TRuleHWAddrMatchKind>(hw_kind_->currentIndex()));
    THWAddr hw;
    // With matching off a default THWAddr is stored; otherwise the parse result is not checked
    // here, so the text is expected to have passed Validate.
    if (hw_kind_->currentIndex() > 0) hw.Parse(hw_->text().toStdString());
    rule.HWAddrMatch().SetValue(hw);
    rule.IPHeadMatch().SetKind(static_cast<TRuleIPHeadMatchKind>(ip_kind_->currentIndex()));
    rule.IPHeadMatch().SetValue(static_cast<uint8_t>(ip_value_->value()));
    rule.SetDPIMask(DPIChecksMask(dpi_));
}

// --- date binding ------------------------------------------------------------------

TfmRuleValidity::TfmRuleValidity(QWidget* parent) : TfmBaseDialogInput(parent) {
    setWindowTitle(tr("Date Binding"));
    auto* group = new QGroupBox(tr("Subject to scheduling this rule is enabled"), this);
    auto* layout = new QVBoxLayout(group);
    const QString captions[] = {tr("&Always"), tr("&Before a specific date"),
                                tr("A&fter a specific date"), tr("&On a specific day each month")};
    auto* buttons = new QButtonGroup(this);
    // Button i stands for TRuleValidityType i; LoadFrom and SaveTo cast between position and enum.
    for (size_t i = 0; i < types_.size(); ++i) {
        types_[i] = new QRadioButton(captions[i], group);
        buttons->addButton(types_[i], static_cast<int>(i));
        layout->addWidget(types_[i]);
    }
    date_ = new QDateEdit(QDate::currentDate(), group);
    date_->setCalendarPopup(true);
    time_ = new QTimeEdit(QTime(0, 0), group);
    day_ = new QComboBox(group);
    // Builds ordinals 1st to 31st: 10 to 19 always take th (11th, 12th, 13th); otherwise the last
    // digit picks st, nd or rd, so 21 gives 21st, 22 gives 22nd and 23 gives 23rd.
    for (int d = 1; d <= 31; ++d) {
        const int last = d % 10;
        const char* suffix = (d / 10 == 1) ? "th"
                             : last == 1   ? "st"
                             : last == 2   ? "nd"
                             : last == 3   ? "rd"
                                           : "th";
        day_->addItem(QString::number(d) + QLatin1String(suffix));
    }
    auto* values = new QHBoxLayout;
    values->addWidget(date_);
    values->addWidget(time_);
    values->addWidget(day_);
    layout->addLayout(values);
    Body()->addWidget(group);
    // Connected before the default button is checked, so that toggle runs UpdateStates and sets
    // the first visibility.
    connect(buttons, &QButtonGroup::idToggled, this, [this] { UpdateStates(); });
    types_[0]->setChecked(true);
}

void TfmRuleValidity::UpdateStates() {
    // Date and time show for the before and after types, the day list only for monthly; Always
    // shows no value.
    const bool dated = types_[1]->isChecked() || types_[2]->isChecked();
    date_->setVisible(dated);
    time_->setVisible(dated);
    day_->setVisible(types_[3]->isChecked());
}

void TfmRuleValidity::LoadFrom(const TCommonRuleItem& rule) {
    const TRuleValidityType type = rule.ValidityType();
    types_[static_cast<size_t>(type)]->setChecked(true);
    if (type == TRuleValidityType::vtBefore || type == TRuleValidityType::vtAfter) {
        const TDateParts parts = DecodeDateTime(rule.ValidityDate());
        date_->setDate(QDate(parts.year, parts.month, parts.day));
        time_->setTime(QTime(parts.hour, parts.minute, parts.second));
    } else if (type == TRuleValidityType::vtMonthly) {
        // For monthly rules the stored date holds a day number; it is rounded and clamped to
        // 1..31, so 0 shows as 1st and 40 as 31st.
        const int day = static_cast<int>(std::lround(rule.ValidityDate()));
        day_->setCurrentIndex(std::clamp(day, 1, 31) - 1);
    }
    UpdateStates();
}

void TfmRuleValidity::SaveTo(TCommonRuleItem& rule) const {
    // The buttons share one exclusive group, so the single checked button sets the type.
    for (size_t i = 0; i < types_.size(); ++i) {
        if (types_[i]->isChecked()) rule.SetValidityType(static_cast<TRuleValidityType>(i));
    }
    switch (rule.ValidityType()) {
        case TRuleValidityType::vtBefore:
        case TRuleValidityType::vtAfter: {
            const QDate d = date_->date();
            const QTime t = time_->time();
            // The stored value is the EncodeDate result for the chosen day plus the EncodeTime
            // result for the chosen time.
            rule.SetValidityDate(EncodeDate(d.year(), d.month(), d.day()) +
                                 EncodeTime(t.hour(), t.minute(), t.second()));
            break;
        }
        case TRuleValidityType::vtMonthly:
            // Index 0 is the 1st, so the stored day is index + 1.
            rule.SetValidityDate(day_->currentIndex() + 1);
            break;
        default:
            // Always stores 0.
            rule.SetValidityDate(0);
            break;
    }
}

// --- mapping ports -------------------------------------------------------------------

TfmRuleMappingPorts::TfmRuleMappingPorts(TRuleProtocol protocol, QWidget* parent)
    : TfmBaseDialogInput(parent) {
    setWindowTitle(tr("Port Filter for Mapping"));
    port_ = new TfmTargetPort(tr("Target port is"), this);
    // The protocol is fixed for the dialog's life and decides whether the Specific port type is
    // usable.
    port_->SetProtocol(protocol);
    Body()->addWidget(port_);
}

void TfmRuleMappingPorts::Validate() { port_->Validate(); }

void TfmRuleMappingPorts::LoadFrom(const TCommonRuleItem& rule) {
    port_->LoadFrom(rule.MappingPort());
}

void TfmRuleMappingPorts::SaveTo(TCommonRuleItem& rule) const { port_->SaveTo(rule.MappingPort()); }

}  // namespace qb
