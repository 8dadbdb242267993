/*
 * Provides the group boxes the rule editor is built from: the rate limit, address and port
 * targets, the schedule and mapping chooser, penalties and the DPI throttle. Alongside them are
 * free helpers for protocol classes, rate text and DPI check boxes. Every frame runs the same
 * cycle: LoadFrom fills its widgets from a rule part, Validate checks them through RequireValue,
 * ValueNeeded or InputError, and SaveTo writes them back. TfmTarget keeps a type combo and a
 * stacked widget in step by index, with one page per type; subclasses supply the types and pages
 * through Init. TfmRate is the one frame whose SaveTo writes what its Validate parsed instead of
 * reading its widgets.
 */
#include "gui/RuleFrames.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <cctype>
#include <charconv>
#include <limits>

#include "common/Error.h"
#include "common/TextUtil.h"
#include "gui/BaseDialog.h"
#include "gui/Ctrl.h"
#include "gui/IPEdit.h"

namespace qb {

namespace {

// Converts with the view's length, since the view need not be null-terminated.
QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

using P = TRuleProtocol;

// Also the fallback message in TfmTargetAddr::Validate, which covers the domain name type.
const char* const kDomainTypeMessage =
    "For a domain name an IPv4 or IPv6 protocol must be used. Choose another address type or "
    "change the protocol";

// Keeps an edit's text in one case as the user types.
void ForceCase(QLineEdit* edit, bool upper) {
    // Returns early when the case already matches, leaving the cursor alone; otherwise it replaces
    // the text and restores the cursor, since setText moves it to the end.
    QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, upper](const QString& text) {
        const QString wanted = upper ? text.toUpper() : text.toLower();
        if (wanted == text) return;
        const int pos = edit->cursorPosition();
        edit->setText(wanted);
        edit->setCursorPosition(pos);
    });
}

// Strips leading and trailing bytes up to and including space, so tabs and other control
// characters go too; text made only of such bytes gives an empty string.
std::string Trim(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
    return std::string(text.substr(first, last - first));
}

// ASCII case-insensitive comparison; strings of different lengths never match.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Rate words that are taken as text, not numbers; case is ignored, so blocked matches Blocked.
bool IsSpecialRate(std::string_view text) {
    for (std::string_view name : {"Unlimited", "Blocked", "Suspended"}) {
        if (SameText(text, name)) return true;
    }
    return false;
}

}  // namespace

// These checks rely on each family's protocols lying together in TRuleProtocol, from its Based
// value to its GRE value.
bool IsIPv4Protocol(TRuleProtocol p) { return p >= P::rpIPv4Based && p <= P::rpIPv4GRE; }
bool IsIPv6Protocol(TRuleProtocol p) { return p >= P::rpIPv6Based && p <= P::rpIPv6GRE; }
bool IsIPProtocol(TRuleProtocol p) { return IsIPv4Protocol(p) || IsIPv6Protocol(p); }
// Only the TCP, UDP and TCP/UDP protocols of either family carry ports.
bool IsPortProtocol(TRuleProtocol p) {
    return p == P::rpIPv4TCP || p == P::rpIPv4UDP || p == P::rpIPv4TCPUDP || p == P::rpIPv6TCP ||
           p == P::rpIPv6UDP || p == P::rpIPv6TCPUDP;
}

// In bits mode each value is multiplied by 8 in 64 bits, so large byte rates cannot overflow, and
// equal values print once: in 1000 and out 1000 give 8000, in 1000 and out 500 give 8000:4000. A
// rate whose in value is 0 or less keeps its own text.
std::string RateText(const TRuleRateValue& rate, bool bits) {
    if (!bits || rate.In() <= 0) return rate.AsString();
    const int64_t in = int64_t{rate.In()} * 8;
    const int64_t out = int64_t{rate.Out()} * 8;
    return in == out ? std::to_string(in) : std::to_string(in) + ":" + std::to_string(out);
}

TRuleRateValue ParseRateText(std::string_view raw, bool bits) {
    const std::string text = Trim(raw);
    TRuleRateValue rate;
    // Empty text and the special words go to the rate's own parser.
    if (text.empty() || IsSpecialRate(text)) {
        rate.SetAsString(text);  // the rate's own message for empty text
        return rate;
    }
    // Text before the colon is the in value and text after it the out value; without a colon both
    // come from one number, so 5000 means 5000:5000.
    const size_t colon = text.find(':');
    const std::string in_text = text.substr(0, colon);
    const std::string out_text = colon == std::string::npos ? in_text : text.substr(colon + 1);
    int64_t values[2] = {0, 0};
    const std::string* texts[2] = {&in_text, &out_text};
    for (int i = 0; i < 2; ++i) {
        const std::string part = Trim(*texts[i]);
        // from_chars must use up the whole trimmed part, so a leading plus, a fraction or trailing
        // text fails; spaces around the colon are allowed.
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), values[i]);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
            rate.SetAsString(text);  // the rate's own message for what is not a number
            throw EConvertError("'" + text + "' is not a valid rate");
        }
    }
    // Zero and negative numbers are rejected here, before any unit conversion.
    if (values[0] < 1 || values[1] < 1) throw ESoftException("Value(s) must be greater than zero");
    for (int64_t& v : values) {
        // Bits are divided by 8 with truncation, so 12005 bits become 1500 bytes; the range
        // message multiplies back and so shows a multiple of 8.
        if (bits) v /= 8;
        if (v > std::numeric_limits<int32_t>::max()) {
            throw ESoftException(std::to_string(bits ? v * 8 : v) + " is out of range");
        }
    }
    // The minimum is checked on byte values, so in bits mode the lowest accepted rate is
    // kMinRateLimit * 8.
    if (values[0] < kMinRateLimit || values[1] < kMinRateLimit) {
        throw ESoftException("Minimum rate limit is " + std::to_string(kMinRateLimit) +
                             " bytes/s (" + std::to_string(kMinRateLimit * 8) + " bits/s)");
    }
    rate.SetValues(static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]));
    return rate;
}

// Lower-cases the plural and capitalises it for the menu name, so Groups gives No groups are
// defined. See Tools - Groups.
QString NoObjectsText(const QString& plural) {
    const QString lower = plural.toLower();
    const QString capital = lower.left(1).toUpper() + lower.mid(1);
    return QObject::tr("No %1 are defined. See Tools - %2.").arg(lower, capital);
}

// Only a QStandardItemModel item can be recoloured; any other model, or an index with no item,
// leaves the combo unchanged. Greying is only visual: the item stays selectable and Validate
// rejects it. Clearing the foreground role restores the default colour.
void SetItemGrey(QComboBox* combo, int index, bool grey) {
    auto* model = qobject_cast<QStandardItemModel*>(combo->model());
    if (model == nullptr || model->item(index) == nullptr) return;
    if (grey) {
        model->item(index)->setForeground(
            combo->palette().brush(QPalette::Disabled, QPalette::Text));
    } else {
        model->item(index)->setData(QVariant(), Qt::ForegroundRole);
    }
}

// Up to 100 % lowers the rate and above it raises it: 50 gives Throttle, 150 gives Boost.
QString ThrottleWord(int percent) {
    return percent <= 100 ? QObject::tr("Throttle") : QObject::tr("Boost");
}

// --- rate --------------------------------------------------------------------

TfmRate::TfmRate(const TCtrl& ctrl, QWidget* parent)
    : QGroupBox(tr("Rate limit"), parent), ctrl_(ctrl) {
    combo_ = new QComboBox(this);
    combo_->setObjectName(QStringLiteral("cbRate"));
    combined_ = new QCheckBox(tr("Com&bined"), this);
    bytes_ = new QRadioButton(tr("B&ytes/s"), this);
    bits_ = new QRadioButton(tr("Bi&ts/s"), this);
    quota_ = new QRadioButton(tr("&Quota"), this);
    auto* grid = new QGridLayout(this);
    grid->addWidget(combo_, 0, 0, 1, 3);
    grid->addWidget(combined_, 0, 3);
    grid->addWidget(bytes_, 1, 0);
    grid->addWidget(bits_, 1, 1);
    grid->addWidget(quota_, 1, 2);
    combo_->setMinimumWidth(200);
    // Only the button being turned on reacts, so one switch runs ModeChanged once rather than once
    // for each button.
    for (QRadioButton* b : {bytes_, bits_, quota_}) {
        connect(b, &QRadioButton::toggled, this, [this](bool on) {
            if (on) ModeChanged();
        });
    }
}

// Quota beats bits and bits beats bytes; with nothing checked the mode is bytes.
TfmRate::TMode TfmRate::Mode() const {
    return quota_->isChecked() ? TMode::kQuota : bits_->isChecked() ? TMode::kBits : TMode::kBytes;
}

// Lists Unlimited and Blocked, then the control's preset rates in the current unit. Clearing the
// combo drops the typed text, so callers set it again afterwards.
void TfmRate::FillNumeric() {
    combo_->clear();
    combo_->setEditable(true);
    QStringList items{QStringLiteral("Unlimited"), QStringLiteral("Blocked")};
    for (const std::string& value : ctrl_.GetRateValues()) {
        TRuleRateValue rate;
        rate.SetAsString(value);
        items << Q(RateText(rate, Mode() == TMode::kBits));
    }
    combo_->addItems(items);
}

// Switching between bytes and bits converts the typed text when it parses;
// switching to or from quotas refills the list.
void TfmRate::ModeChanged() {
    const TMode mode = Mode();
    // Nothing to do when the mode shown is unchanged and the list is already filled.
    if (mode == shown_mode_ && combo_->count() > 0) return;
    // Read before the list is cleared, which would lose the typed text.
    const QString text = combo_->currentText();
    if (mode == TMode::kQuota) {
        combo_->clear();
        combo_->setEditable(false);
        // Each quota name carries its ID as item data; the first quota is selected, or nothing
        // when there are none.
        for (const auto& [name, id] : ctrl_.Quotas().FillStrings()) combo_->addItem(Q(name), id);
        combo_->setCurrentIndex(combo_->count() > 0 ? 0 : -1);
    } else {
        QString converted = text;
        // The text is parsed in the old unit and printed in the new one, so 1000 typed as bytes
        // becomes 8000 in bits.
        if (shown_mode_ != TMode::kQuota) {
            try {
                TRuleRateValue rate =
                    ParseRateText(text.toStdString(), shown_mode_ == TMode::kBits);
                converted = Q(RateText(rate, mode == TMode::kBits));
            } catch (const std::exception&) {
            }
        } else {
            // Leaving quota mode, the combo text is a quota name, so the rate starts over at
            // Unlimited.
            converted = QStringLiteral("Unlimited");
        }
        FillNumeric();
        combo_->setEditText(converted);
    }
    // Remembers the unit now shown, which the next conversion parses from.
    shown_mode_ = mode;
}

void TfmRate::LoadFrom(const TCommonRuleItem& rule) {
    combined_->setChecked(rule.Combined());
    // Quota mode is offered only when quotas exist; a quota rule with no quotas defined falls back
    // to a numeric display.
    quota_->setEnabled(!ctrl_.Quotas().Empty());
    if (rule.RateType() == TRuleRateType::rtQuota && !ctrl_.Quotas().Empty()) {
        quota_->setChecked(true);
        // Called directly because setChecked emits nothing when Quota was already checked; the
        // early return in ModeChanged prevents a second refill when it was not.
        ModeChanged();
        const int index = combo_->findData(rule.QuotaID());
        // An ID no longer listed gives index -1, so nothing is selected and Validate asks for a
        // quota.
        combo_->setCurrentIndex(index);
        return;
    }
    // The unit follows the display setting on every load, not the user's last choice.
    const bool bits = ctrl_.Settings().RateDisplay() == TRateDisplay::rdBitsPerSec;
    (bits ? bits_ : bytes_)->setChecked(true);
    // Set after the toggle's ModeChanged has worked on the old text, so the list is refilled and
    // its text replaced with the rule's value in the loaded unit.
    shown_mode_ = Mode();
    FillNumeric();
    combo_->setEditText(Q(RateText(rule.RateValue(), bits)));
}

void TfmRate::Validate() {
    // In quota mode the rate to save is the chosen quota's initial rate, or an empty rate when the
    // ID is not found.
    if (Mode() == TMode::kQuota) {
        RequireValue(combo_, tr("Quota Name"));
        const TCommonQuotaItem* quota = ctrl_.Quotas().FindByID(combo_->currentData().toUInt());
        parsed_ = quota != nullptr ? quota->InitialRate() : TRuleRateValue();
        // numeric_limit_ records whether that rate, from the quota or parsed below, has a positive
        // in value.
        numeric_limit_ = parsed_.In() > 0;
        return;
    }
    try {
        // A parse error is reported against the combo with the exception's message.
        parsed_ = ParseRateText(combo_->currentText().toStdString(), Mode() == TMode::kBits);
    } catch (const std::exception& e) {
        InputError(combo_, QString::fromUtf8(e.what()));
    }
    numeric_limit_ = parsed_.In() > 0;
}

void TfmRate::SaveTo(TCommonRuleItem& rule) const {
    rule.SetCombined(combined_->isChecked());
    if (Mode() == TMode::kQuota) {
        rule.SetRateType(TRuleRateType::rtQuota);
        rule.SetQuotaID(combo_->currentData().toUInt());
    } else {
        rule.SetRateType(TRuleRateType::rtValue);
        // Numeric rules carry quota ID 0.
        rule.SetQuotaID(0);
    }
    // parsed_ comes from the last Validate, not the combo text, so Validate must run before
    // SaveTo; in quota mode the quota's initial rate is stored along with its ID.
    rule.RateValue().Assign(parsed_);
}

// --- targets -------------------------------------------------------------------

TfmTarget::TfmTarget(QString title, QWidget* parent)
    : QGroupBox(title, parent), title_(std::move(title)) {
    type_combo_ = new QComboBox(this);
    invert_ = new QCheckBox(tr("In&vert condition"), this);
    editors_ = new QStackedWidget(this);
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(type_combo_, 1);
    top->addWidget(invert_);
    layout->addLayout(top);
    layout->addWidget(editors_);
    // The caption gets NOT appended whenever invert is checked.
    connect(invert_, &QCheckBox::toggled, this, [this] { UpdateCaption(); });
    connect(type_combo_, &QComboBox::currentIndexChanged, this, [this] { TypeChanged(); });
}

// Called from each subclass constructor rather than TfmTarget's, because FillTypes, BuildEditors
// and IsTypeUsable are virtual and a base constructor would not reach the subclass versions.
void TfmTarget::Init() {
    type_combo_->addItems(FillTypes());
    BuildEditors();
    // addItems already made index 0 current without a signal reaching TypeChanged, so it is called
    // directly to show page 0 and set the invert box.
    SetTypeIndex(0);
    TypeChanged();
}

// Each call appends one page, so pages must be added in the order FillTypes lists the types. Each
// editor sits under its caption, which becomes its buddy; an empty list gives a blank page.
QWidget* TfmTarget::AddPage(const std::vector<std::pair<QString, QWidget*>>& editors) {
    auto* page = new QWidget(editors_);
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    for (const auto& [label, editor] : editors) {
        auto* column = new QVBoxLayout;
        auto* caption = new QLabel(label, page);
        caption->setBuddy(editor);
        editor->setParent(page);
        column->addWidget(caption);
        column->addWidget(editor);
        row->addLayout(column);
    }
    row->addStretch(1);
    editors_->addWidget(page);
    return page;
}

int TfmTarget::TypeIndex() const { return type_combo_->currentIndex(); }

void TfmTarget::SetTypeIndex(int index) { type_combo_->setCurrentIndex(index); }

void TfmTarget::TypeChanged() {
    // The index is -1 when the combo has no current item; page 0 is shown then.
    const int index = std::max(0, TypeIndex());
    editors_->setCurrentIndex(index);
    // Invert is offered only where the subclass allows it and never for index 0; returning to
    // index 0 also clears it.
    invert_->setEnabled(CanInvert() && index > 0);
    if (index == 0) invert_->setChecked(false);
    UpdateCaption();
}

void TfmTarget::UpdateCaption() { setTitle(invert_->isChecked() ? title_ + tr(" NOT") : title_); }

void TfmTarget::SetProtocol(TRuleProtocol protocol) {
    protocol_ = protocol;
    // Unusable types are greyed but stay selected if already chosen; Validate reports them.
    for (int i = 0; i < type_combo_->count(); ++i) SetItemGrey(type_combo_, i, !IsTypeUsable(i));
}

// Address types in list order.
constexpr TRuleAddrType kAddrTypes[] = {
    TRuleAddrType::atAny,        TRuleAddrType::atLocalHost, TRuleAddrType::atSingleHW,
    TRuleAddrType::atSingleIPv4, TRuleAddrType::atRangeIPv4, TRuleAddrType::atSingleIPv6,
    TRuleAddrType::atRangeIPv6,  TRuleAddrType::atGroup,     TRuleAddrType::atDomainName,
};

// Maps list positions through kAddrTypes; a position outside 0..8 gives Any, and IndexOf maps an
// unlisted type back to 0.
TRuleAddrType TfmTargetAddr::TypeAt(int index) {
    return index >= 0 && index < 9 ? kAddrTypes[index] : TRuleAddrType::atAny;
}

int TfmTargetAddr::IndexOf(TRuleAddrType type) {
    for (int i = 0; i < 9; ++i) {
        if (kAddrTypes[i] == type) return i;
    }
    return 0;
}

TfmTargetAddr::TfmTargetAddr(QString title, const TCtrl& ctrl,
                             std::function<void(QLineEdit*)> lookup, QWidget* parent)
    : TfmTarget(std::move(title), parent), ctrl_(ctrl), lookup_(std::move(lookup)) {
    Init();
}

// Must keep the order of kAddrTypes and of the pages BuildEditors adds.
QStringList TfmTargetAddr::FillTypes() const {
    return {tr("Any"),
            tr("Local host"),
            tr("MAC address"),
            tr("IPv4 address"),
            tr("IPv4 address range"),
            tr("IPv6 address"),
            tr("IPv6 address range"),
            tr("Group"),
            tr("Domain name")};
}

void TfmTargetAddr::BuildEditors() {
    // Any and Local host take no value, so they get two blank pages.
    AddPage({});
    AddPage({});
    auto* hw_box = new QWidget;
    auto* hw_row = new QHBoxLayout(hw_box);
    hw_row->setContentsMargins(0, 0, 0, 0);
    hw_ = new QLineEdit(hw_box);
    // 17 characters fit 00-00-00-00-00-00.
    hw_->setMaxLength(17);
    ForceCase(hw_, true);
    hw_->setMinimumWidth(hw_->fontMetrics().horizontalAdvance(QStringLiteral("00-00-00-00-00-00")) +
                         16);
    auto* lookup = new QPushButton(tr("..."), hw_box);
    lookup->setToolTip(tr("MAC Address Lookup"));
    lookup->setAccessibleName(tr("MAC Address Lookup"));
    lookup->setMaximumWidth(lookup->fontMetrics().horizontalAdvance(QStringLiteral("...")) + 20);
    connect(lookup, &QPushButton::clicked, this, [this] {
        if (lookup_) lookup_(hw_);
    });
    hw_row->addWidget(hw_);
    hw_row->addWidget(lookup);
    AddPage({{tr("Value"), hw_box}});
    // The label's buddy is hw_box, so focus is passed on to the edit.
    hw_box->setFocusProxy(hw_);
    v4_ = new TIPv4Edit;
    AddPage({{tr("Value"), v4_}});
    v4_from_ = new TIPv4Edit;
    v4_to_ = new TIPv4Edit;
    AddPage({{tr("From"), v4_from_}, {tr("To"), v4_to_}});
    v6_ = new TIPv6Edit;
    AddPage({{tr("Value"), v6_}});
    v6_from_ = new TIPv6Edit;
    v6_to_ = new TIPv6Edit;
    AddPage({{tr("From"), v6_from_}, {tr("To"), v6_to_}});
    group_ = new QComboBox;
    group_->setMinimumWidth(250);
    // With no groups the combo shows a placeholder without item data and is disabled; otherwise
    // nothing is preselected, so the user must pick one.
    const auto groups = ctrl_.Groups().FillStrings();
    if (groups.empty()) {
        group_->addItem(NoObjectsText(tr("groups")));
        group_->setEnabled(false);
    } else {
        for (const auto& [name, id] : groups) group_->addItem(Q(name), id);
        group_->setCurrentIndex(-1);
    }
    AddPage({{tr("Name"), group_}});
    domain_ = new QLineEdit;
    domain_->setMaxLength(64);
    domain_->setMinimumWidth(250);
    ForceCase(domain_, false);
    AddPage({{tr("Domain name"), domain_}});
}

// Any works with every protocol, the IPv4 and IPv6 types need their own family, and every other
// type needs some IP protocol; with IPv6 TCP, for example, both IPv4 types are greyed.
bool TfmTargetAddr::IsTypeUsable(int index) const {
    switch (TypeAt(index)) {
        case TRuleAddrType::atAny:
            return true;
        case TRuleAddrType::atSingleIPv4:
        case TRuleAddrType::atRangeIPv4:
            return IsIPv4Protocol(Protocol());
        case TRuleAddrType::atSingleIPv6:
        case TRuleAddrType::atRangeIPv6:
            return IsIPv6Protocol(Protocol());
        default:
            return IsIPProtocol(Protocol());
    }
}

void TfmTargetAddr::Validate() {
    const TRuleAddrType type = TypeAt(TypeIndex());
    // The message for an unusable type joins a per-type opening with this shared tail.
    const QString tail = tr(" must be used. Choose another address type or change the protocol");
    if (!IsTypeUsable(TypeIndex())) {
        QString message;
        switch (type) {
            case TRuleAddrType::atLocalHost:
                message = tr("For localhost an IPv4 or IPv6 protocol") + tail;
                break;
            case TRuleAddrType::atSingleIPv4:
            case TRuleAddrType::atRangeIPv4:
                message = tr("For an IPv4 address an IPv4 protocol") + tail;
                break;
            case TRuleAddrType::atSingleIPv6:
            case TRuleAddrType::atRangeIPv6:
                message = tr("For an IPv6 address an IPv6 protocol") + tail;
                break;
            case TRuleAddrType::atGroup:
                message = tr("For an address group an IPv4 or IPv6 protocol") + tail;
                break;
            case TRuleAddrType::atSingleHW:
                message = tr("For a MAC address an IPv4 or IPv6 protocol") + tail;
                break;
            default:
                // Covers the domain name type, the only unusable type left.
                message = tr(kDomainTypeMessage);
                break;
        }
        InputError(TypeCombo(), message);
    }
    switch (type) {
        case TRuleAddrType::atSingleIPv4:
            if (v4_->IsEmpty()) ValueNeeded(v4_, tr("IPv4 address"));
            break;
        case TRuleAddrType::atRangeIPv4:
            if (v4_from_->IsEmpty()) ValueNeeded(v4_from_, tr("IPv4 from address"));
            if (v4_to_->IsEmpty()) ValueNeeded(v4_to_, tr("IPv4 to address"));
            // Ranges must rise strictly, so equal from and to addresses are rejected, as for IPv6
            // below.
            if (v4_from_->Addr() >= v4_to_->Addr()) {
                InputError(v4_from_, tr("From must be less than to"));
            }
            break;
        case TRuleAddrType::atSingleIPv6:
            if (!v6_->IsValid()) InputError(v6_, tr("Incorrect IPv6 address"));
            break;
        case TRuleAddrType::atRangeIPv6:
            if (!v6_from_->IsValid()) InputError(v6_from_, tr("Incorrect IPv6 from address"));
            if (!v6_to_->IsValid()) InputError(v6_to_, tr("Incorrect IPv6 to address"));
            if (!TIPAddr::LessThan(TIPAddr(v6_from_->Addr()), TIPAddr(v6_to_->Addr()))) {
                InputError(v6_from_, tr("From must be less than to"));
            }
            break;
        case TRuleAddrType::atSingleHW: {
            THWAddr hw;
            if (!hw.Parse(hw_->text().toStdString())) InputError(hw_, tr("Incorrect MAC address"));
            break;
        }
        case TRuleAddrType::atGroup:
            RequireValue(group_, tr("Group Name"));
            break;
        case TRuleAddrType::atDomainName:
            RequireValue(domain_, tr("Domain name"));
            break;
        default:
            break;
    }
}

void TfmTargetAddr::LoadFrom(const TRuleAddr& addr) {
    SetTypeIndex(IndexOf(addr.AddrType()));
    // Inversion is restored only for types other than Any.
    InvertCheck()->setChecked(addr.Inverted() && TypeIndex() > 0);
    switch (addr.AddrType()) {
        case TRuleAddrType::atSingleIPv4:
            v4_->SetIPAddr(addr.Addr());
            break;
        case TRuleAddrType::atRangeIPv4:
            v4_from_->SetIPAddr(addr.Addr());
            v4_to_->SetIPAddr(addr.AddrLast());
            break;
        case TRuleAddrType::atSingleIPv6:
            // A stored address that is not IPv6 shows as a default-constructed TIn6_addr.
            v6_->SetAddr(addr.Addr().IsIPv6() ? addr.Addr().V6Addr() : TIn6_addr{});
            break;
        case TRuleAddrType::atRangeIPv6:
            v6_from_->SetAddr(addr.Addr().IsIPv6() ? addr.Addr().V6Addr() : TIn6_addr{});
            v6_to_->SetAddr(addr.AddrLast().IsIPv6() ? addr.AddrLast().V6Addr() : TIn6_addr{});
            break;
        case TRuleAddrType::atSingleHW:
            hw_->setText(Q(addr.HWAddr().AsString('-')));
            break;
        case TRuleAddrType::atGroup:
            // Skipped while the placeholder is shown, as it has no IDs; an ID not found leaves
            // nothing selected.
            if (group_->isEnabled()) group_->setCurrentIndex(group_->findData(addr.GroupID()));
            break;
        case TRuleAddrType::atDomainName:
            domain_->setText(Q(addr.DomainName().Text()));
            break;
        default:
            break;
    }
}

void TfmTargetAddr::SaveTo(TRuleAddr& addr) const {
    const TRuleAddrType type = TypeAt(TypeIndex());
    addr.SetAddrType(type);
    addr.SetInverted(InvertCheck()->isChecked());
    switch (type) {
        case TRuleAddrType::atSingleIPv4:
            // Each type is written as text through SetAsString; ranges join their two ends with a
            // comma.
            addr.SetAsString(v4_->IPAddr().AsString());
            break;
        case TRuleAddrType::atRangeIPv4:
            addr.SetAsString(v4_from_->IPAddr().AsString() + "," + v4_to_->IPAddr().AsString());
            break;
        case TRuleAddrType::atSingleIPv6:
            addr.SetAsString(TIPAddr(v6_->Addr()).AsString());
            break;
        case TRuleAddrType::atRangeIPv6:
            addr.SetAsString(TIPAddr(v6_from_->Addr()).AsString() + "," +
                             TIPAddr(v6_to_->Addr()).AsString());
            break;
        case TRuleAddrType::atSingleHW: {
            THWAddr hw;
            // The MAC text is parsed again and stored in THWAddr's default format.
            hw.Parse(hw_->text().toStdString());
            addr.SetAsString(hw.AsString());
            break;
        }
        case TRuleAddrType::atGroup:
            // Groups are stored by their numeric ID.
            addr.SetAsString(std::to_string(group_->currentData().toUInt()));
            break;
        case TRuleAddrType::atDomainName:
            addr.SetAsString(domain_->text().toStdString());
            break;
        default:
            // Any and Local host store empty text.
            addr.SetAsString("");
            break;
    }
}

TfmTargetPort::TfmTargetPort(QString title, QWidget* parent) : TfmTarget(std::move(title), parent) {
    Init();
}

QStringList TfmTargetPort::FillTypes() const { return {tr("Any"), tr("Specific")}; }

void TfmTargetPort::BuildEditors() {
    AddPage({});
    ports_ = new QLineEdit;
    ports_->setMinimumWidth(300);
    AddPage({{tr("One or more (comma or dash separated)"), ports_}});
}

bool TfmTargetPort::IsTypeUsable(int index) const {
    // Any always works; Specific needs a TCP or UDP protocol.
    return index == 0 || IsPortProtocol(Protocol());
}

void TfmTargetPort::Validate() {
    // Only the Specific type has anything to check.
    if (TypeIndex() != 1) return;
    if (!IsPortProtocol(Protocol())) {
        InputError(TypeCombo(), tr("For a specific port(s) TCP or UDP must be used"));
    }
    RequireValue(ports_, tr("at least one port"));
    // A scratch port parses the text with spaces removed, so its exception message reaches the
    // user.
    TRulePort port;
    port.SetPortType(TRulePortType::ptSpecific);
    try {
        port.SetAsString(ports_->text().remove(' ').toStdString());
    } catch (const std::exception& e) {
        InputError(ports_, QString::fromUtf8(e.what()));
    }
}

void TfmTargetPort::LoadFrom(const TRulePort& port) {
    SetTypeIndex(port.PortType() == TRulePortType::ptSpecific ? 1 : 0);
    InvertCheck()->setChecked(port.Inverted() && TypeIndex() > 0);
    if (port.PortType() == TRulePortType::ptSpecific) {
        // The stored text is turned into its display form through TDelimiter.
        ports_->setText(Q(TDelimiter::ToDisplay(port.AsString())));
    }
}

void TfmTargetPort::SaveTo(TRulePort& port) const {
    const bool specific = TypeIndex() == 1;
    port.SetPortType(specific ? TRulePortType::ptSpecific : TRulePortType::ptAny);
    port.SetInverted(InvertCheck()->isChecked());
    // SetAsString runs only for Specific, so with Any the port's existing text is left as it was.
    if (specific) port.SetAsString(ports_->text().remove(' ').toStdString());
}

// --- schedule and mapping choosers ---------------------------------------------

TfmManagedObject::TfmManagedObject(const QString& title, const QString& check,
                                   const QString& button, const QString& plural, QWidget* parent)
    : QGroupBox(title, parent), title_(title), plural_(plural) {
    check_ = new QCheckBox(check, this);
    combo_ = new QComboBox(this);
    combo_->setMinimumWidth(250);
    button_ = new QPushButton(button, this);
    auto* grid = new QGridLayout(this);
    grid->addWidget(check_, 0, 0, 1, 2);
    grid->addWidget(combo_, 1, 0);
    grid->addWidget(button_, 1, 1);
    grid->setColumnStretch(0, 1);
    // Each check change refreshes the button and passes the new state on through Toggled.
    connect(check_, &QCheckBox::toggled, this, [this](bool on) {
        UpdateStates();
        emit Toggled(on);
    });
    UpdateStates();
}

// A placeholder without item data stands in for an empty list; otherwise nothing is preselected.
void TfmManagedObject::Fill(const std::vector<std::pair<std::string, uint32_t>>& objects) {
    combo_->clear();
    empty_ = objects.empty();
    if (empty_) {
        combo_->addItem(NoObjectsText(plural_));
    } else {
        for (const auto& [name, id] : objects) combo_->addItem(Q(name), id);
        combo_->setCurrentIndex(-1);
    }
    UpdateStates();
}

void TfmManagedObject::Load(bool checked, uint32_t id) {
    check_->setChecked(checked);
    // An unchecked object with ID 0 shows no selection; otherwise the ID is looked up, and an ID
    // no longer listed also shows none.
    if (!empty_) combo_->setCurrentIndex(checked || id != 0 ? combo_->findData(id) : -1);
    UpdateStates();
}

bool TfmManagedObject::Checked() const { return check_->isChecked(); }

uint32_t TfmManagedObject::ObjectID() const {
    // 0 means none: an empty list or no selection.
    return empty_ || combo_->currentIndex() < 0 ? 0 : combo_->currentData().toUInt();
}

void TfmManagedObject::Validate() {
    // A choice is needed only while the box is checked.
    if (Checked()) RequireValue(combo_, title_);
}

void TfmManagedObject::UpdateStates() {
    // The combo stays usable whenever objects exist, checked or not; only the button follows the
    // check box.
    combo_->setEnabled(!empty_);
    button_->setEnabled(check_->isChecked());
}

// --- penalties -----------------------------------------------------------------

TfmPenalty::TfmPenalty(const QString& name, const QString& threshold_label, int minimum,
                       int maximum, int step, QWidget* parent)
    : QGroupBox(parent) {
    enable_ = new QCheckBox(tr("Enable %1 penalty").arg(name), this);
    threshold_ = new TNumberEdit(minimum, maximum, step, this);
    // Reduction runs from 10 to 200 % in steps of 10; the caption turns to Boost above 100.
    reduction_ = new TNumberEdit(10, 200, 10, this);
    auto* threshold_label_widget = new QLabel(threshold_label, this);
    threshold_label_widget->setBuddy(threshold_);
    reduction_label_ = new QLabel(this);
    reduction_label_->setBuddy(reduction_);
    auto* grid = new QGridLayout(this);
    grid->addWidget(enable_, 0, 0, 1, 2);
    grid->addWidget(threshold_label_widget, 1, 0);
    grid->addWidget(reduction_label_, 1, 1);
    grid->addWidget(threshold_, 2, 0);
    grid->addWidget(reduction_, 2, 1);
    connect(enable_, &QCheckBox::toggled, this, [this] { UpdateStates(); });
    connect(reduction_, &QSpinBox::valueChanged, this, [this](int value) {
        reduction_label_->setText(tr("%1 to, %").arg(ThrottleWord(value)));
    });
    // Sets the first caption, since valueChanged fires only on later changes.
    reduction_label_->setText(tr("%1 to, %").arg(ThrottleWord(reduction_->value())));
    UpdateStates();
}

void TfmPenalty::UpdateStates() {
    threshold_->setEnabled(enable_->isChecked());
    reduction_->setEnabled(enable_->isChecked());
}

void TfmPenalty::LoadFrom(const TRulePenalty& penalty) {
    enable_->setChecked(penalty.Enabled());
    // Stored values are cast to int, and setValue keeps them within each edit's range.
    threshold_->setValue(static_cast<int>(penalty.Threshold()));
    reduction_->setValue(static_cast<int>(penalty.Reduction()));
    UpdateStates();
}

void TfmPenalty::SaveTo(TRulePenalty& penalty) const {
    penalty.SetEnabled(enable_->isChecked());
    penalty.SetThreshold(static_cast<uint32_t>(threshold_->value()));
    penalty.SetReduction(static_cast<uint32_t>(reduction_->value()));
}

bool TfmPenalty::Enabled() const { return enable_->isChecked(); }

// Adds one box per kDPIGroups entry, three to a row, below the grid's existing rows, each keeping
// its bit in the mask property; entry 4, for example, lands one row down in column 1.
std::vector<QCheckBox*> AddDPIGroupChecks(QWidget* parent, QGridLayout* grid) {
    std::vector<QCheckBox*> checks;
    const int first_row = grid->rowCount();
    for (size_t i = 0; i < kDPIGroups.size(); ++i) {
        auto* check = new QCheckBox(Q(kDPIGroups[i].name), parent);
        check->setProperty("mask", kDPIGroups[i].bit);
        grid->addWidget(check, first_row + static_cast<int>(i) / 3, static_cast<int>(i) % 3);
        checks.push_back(check);
    }
    return checks;
}

uint32_t DPIChecksMask(const std::vector<QCheckBox*>& checks) {
    uint32_t mask = 0;
    for (const QCheckBox* check : checks) {
        // ORs together the bits of every checked box.
        if (check->isChecked()) mask |= check->property("mask").toUInt();
    }
    return mask;
}

void SetDPIChecks(const std::vector<QCheckBox*>& checks, uint32_t mask) {
    for (QCheckBox* check : checks) {
        // A box is checked when any of its bits is set in the mask.
        check->setChecked((mask & check->property("mask").toUInt()) != 0);
    }
}

TfmThrottle::TfmThrottle(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("If any of the following is detected"), this));
    auto* grid = new QGridLayout;
    groups_ = AddDPIGroupChecks(this, grid);
    layout->addLayout(grid);
    // Reduction runs from 0 to 200 % in steps of 5 and duration from 10 to 3600 seconds.
    reduction_ = new TNumberEdit(0, 200, 5, this);
    duration_ = new TNumberEdit(10, 3600, 10, this);
    reduction_label_ = new QLabel(this);
    reduction_label_->setBuddy(reduction_);
    auto* duration_label = new QLabel(tr("For, seconds"), this);
    duration_label->setBuddy(duration_);
    auto* values = new QGridLayout;
    values->addWidget(reduction_label_, 0, 0);
    values->addWidget(duration_label, 0, 1);
    values->addWidget(reduction_, 1, 0);
    values->addWidget(duration_, 1, 1);
    layout->addLayout(values);
    layout->addStretch(1);
    auto caption = [this](int value) {
        reduction_label_->setText(
            tr("%1 everything to (% of rate limit)").arg(ThrottleWord(value)));
    };
    connect(reduction_, &QSpinBox::valueChanged, this, caption);
    // Called once for the first caption, since the signal fires only on change.
    caption(reduction_->value());
}

void TfmThrottle::LoadFrom(const TWideThrottle& throttle) {
    SetDPIChecks(groups_, throttle.DPIMask());
    reduction_->setValue(static_cast<int>(throttle.Reduction()));
    duration_->setValue(static_cast<int>(throttle.Duration()));
}

void TfmThrottle::SaveTo(TWideThrottle& throttle) const {
    throttle.SetDPIMask(Mask());
    throttle.SetReduction(static_cast<uint32_t>(reduction_->value()));
    throttle.SetDuration(static_cast<uint32_t>(duration_->value()));
}

uint32_t TfmThrottle::Mask() const { return DPIChecksMask(groups_); }

}  // namespace qb
