/*
 * Implements the three entry widgets declared alongside: an IPv4 line edit checked by a
 * dotted-field validator, an IPv6 line edit that filters its own keystrokes and pastes, and a spin
 * box whose validator refuses out-of-range digits. The IPv4 edit converts between its text and a
 * 32-bit value with the first octet most significant, and uses htonl/ntohl to exchange
 * network-order TIPAddr values. The IPv6 edit parses, formats and checks text only through
 * TIPAddr's helpers. Refused input beeps and leaves the text unchanged.
 */
#include "gui/IPEdit.h"

#include <arpa/inet.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QRegularExpression>
#include <QValidator>

namespace qb {

namespace {

// Up to four dot-separated fields of one to three digits, each at most 255.
class TIPv4Validator : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        const QStringList fields = input.split('.');
        if (fields.size() > 4) return Invalid;
        bool complete = fields.size() == 4;
        for (const QString& field : fields) {
            if (field.isEmpty()) {
                complete = false;
                continue;
            }
            bool digits = field.size() <= 3;
            // QChar::isDigit also accepts non-ASCII digits, so the bound on the code unit keeps
            // the field to '0'-'9' before toInt reads it.
            for (QChar c : field) digits = digits && c.isDigit() && c.unicode() <= '9';
            if (!digits || field.toInt() > 255) {
                QApplication::beep();
                return Invalid;
            }
        }
        return complete ? Acceptable : Intermediate;
    }
};

// Only hex digits and ':' may be typed; a dot is refused here, so any dotted text can only arrive
// through PasteChecked.
bool IsIPv6Char(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || u == ':' || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

}  // namespace

TIPv4Edit::TIPv4Edit(QWidget* parent) : QLineEdit(parent) {
    setValidator(new TIPv4Validator(this));
}

// At least as wide as the longest possible address, with 24 pixels of margin.
QSize TIPv4Edit::sizeHint() const {
    const QSize hint = QLineEdit::sizeHint();
    return {std::max(hint.width(),
                     fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) + 24),
            hint.height()};
}

uint32_t TIPv4Edit::Addr() const {
    if (!hasAcceptableInput()) return 0;
    uint32_t addr = 0;
    for (const QString& field : text().split('.')) addr = (addr << 8) | field.toUInt();
    return addr;
}

void TIPv4Edit::SetAddr(uint32_t addr) {
    if (addr == 0) {
        clear();
        return;
    }
    setText(QStringLiteral("%1.%2.%3.%4")
                .arg(addr >> 24)
                .arg((addr >> 16) & 0xFF)
                .arg((addr >> 8) & 0xFF)
                .arg(addr & 0xFF));
}

// Addr is in host order; htonl turns it into the network order TIPAddr holds.
TIPAddr TIPv4Edit::IPAddr() const { return TIPAddr(htonl(Addr())); }

// Any address that is not IPv4 clears the edit.
void TIPv4Edit::SetIPAddr(const TIPAddr& addr) {
    SetAddr(addr.IsIPv4() ? ntohl(addr.V4Addr()) : 0);
}

// 39 characters is eight groups of four hex digits plus seven colons.
TIPv6Edit::TIPv6Edit(QWidget* parent) : QLineEdit(parent) { setMaxLength(39); }

QSize TIPv6Edit::sizeHint() const {
    const QSize hint = QLineEdit::sizeHint();
    return {std::max(hint.width(), fontMetrics().horizontalAdvance(
                                       QStringLiteral("ffff:ffff:ffff:ffff:ffff:ffff")) +
                                       16),
            hint.height()};
}

TIn6_addr TIPv6Edit::Addr() const {
    TIn6_addr addr{};
    if (!TIPAddr::ParseIPv6(text().toStdString(), addr)) return TIn6_addr{};
    return addr;
}

void TIPv6Edit::SetAddr(const TIn6_addr& addr) {
    setText(addr.IsZero() ? QString() : QString::fromStdString(TIPAddr::FormatIPv6(addr)));
}

bool TIPv6Edit::IsValid() const { return TIPAddr::IsValidIPv6Text(text().toStdString()); }

// Non-empty text that does not parse also counts as empty, because Addr then returns the all-zero
// address.
bool TIPv6Edit::IsEmpty() const { return text().isEmpty() || Addr().IsZero(); }

// The whole trimmed clipboard text must be a valid address on its own; it is inserted lower-cased
// at the cursor, replacing any selection.
void TIPv6Edit::PasteChecked() {
    const QString pasted = QApplication::clipboard()->text().trimmed();
    if (isReadOnly() || !TIPAddr::IsValidIPv6Text(pasted.toStdString())) {
        QApplication::beep();
        return;
    }
    insert(pasted.toLower());
}

// The paste shortcut goes through the checked paste; keys with no printable text or with Ctrl or
// Alt go to QLineEdit for navigation, copy and undo; printable text goes in lower-cased only when
// every character passes IsIPv6Char.
void TIPv6Edit::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        PasteChecked();
        return;
    }
    const QString typed = event->text();
    const bool control = typed.isEmpty() || !typed.at(0).isPrint() ||
                         (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) != 0;
    if (control) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    for (QChar c : typed) {
        if (!IsIPv6Char(c)) {
            QApplication::beep();
            return;
        }
    }
    insert(typed.toLower());
}

// The standard menu's paste item, found by its object name, is rewired from QLineEdit's own paste
// to PasteChecked; the menu is deleted once exec returns.
void TIPv6Edit::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    for (QAction* action : menu->actions()) {
        if (action->objectName() != QStringLiteral("edit-paste")) continue;
        disconnect(action, &QAction::triggered, nullptr, nullptr);
        connect(action, &QAction::triggered, this, &TIPv6Edit::PasteChecked);
    }
    menu->exec(event->globalPos());
    delete menu;
}

TNumberEdit::TNumberEdit(int minimum, int maximum, int step, QWidget* parent) : QSpinBox(parent) {
    setRange(minimum, maximum);
    setSingleStep(step);
    // When editing ends on text that is not acceptable, fixup below puts back the last accepted
    // value.
    setCorrectionMode(QAbstractSpinBox::CorrectToPreviousValue);
}

// With range 10..100, typing "5" on the way to "50" is Intermediate and allowed, while "500" beeps
// and is refused. A '-' passes only as the first character and only when the minimum is negative;
// text that then fails toLongLong is refused too.
QValidator::State TNumberEdit::validate(QString& text, int& pos) const {
    if (text.isEmpty()) return QValidator::Intermediate;
    for (QChar c : text) {
        if (!c.isDigit() || c.unicode() > '9') {
            if (!(c == '-' && minimum() < 0 && text.indexOf(c) == 0)) return QValidator::Invalid;
        }
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok);
    if (!ok || value > maximum()) {
        QApplication::beep();
        return QValidator::Invalid;
    }
    if (value < minimum()) return QValidator::Intermediate;
    return QSpinBox::validate(text, pos);
}

// A number below the minimum goes back to the last good value; it is never
// pulled to the nearest bound.
void TNumberEdit::fixup(QString& text) const { text = QString::number(value()); }

}  // namespace qb
