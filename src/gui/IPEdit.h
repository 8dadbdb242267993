#pragma once

// Address and number entry of the editors. Each one refuses what it cannot
// hold instead of cutting it to fit: a keystroke that would leave an octet
// above 255, an IPv6 text with a foreign character, or a number beyond the
// field's range is dropped with a beep, and a pasted text goes in whole or
// not at all.

#include <QLineEdit>
#include <QSpinBox>
#include <cstdint>

#include "lib/IPUtil.h"

namespace qb {

// Four decimal fields separated by dots.
class TIPv4Edit : public QLineEdit {
    Q_OBJECT

public:
    explicit TIPv4Edit(QWidget* parent = nullptr);

    // The address with the first octet most significant; 0 while the text is
    // not four fields.
    uint32_t Addr() const;
    // 0 empties the edit.
    void SetAddr(uint32_t addr);
    void Clear() { clear(); }
    bool IsEmpty() const { return Addr() == 0; }
    // As a rule's address (network order inside).
    TIPAddr IPAddr() const;
    void SetIPAddr(const TIPAddr& addr);

    QSize sizeHint() const override;
};

class TIPv6Edit : public QLineEdit {
    Q_OBJECT

public:
    explicit TIPv6Edit(QWidget* parent = nullptr);

    // The parsed text; the all-zero address when it does not parse.
    TIn6_addr Addr() const;
    void SetAddr(const TIn6_addr& addr);
    bool IsValid() const;
    // Empty text or the all-zero address.
    bool IsEmpty() const;
    // Inserts the clipboard text, trimmed, when it is a whole valid address;
    // beeps otherwise.
    void PasteChecked();

    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
};

// A spin box that refuses digits which would leave its range, where the
// plain one keeps the number it can still reach.
class TNumberEdit : public QSpinBox {
    Q_OBJECT

public:
    TNumberEdit(int minimum, int maximum, int step, QWidget* parent = nullptr);

protected:
    QValidator::State validate(QString& text, int& pos) const override;
    void fixup(QString& text) const override;
};

}  // namespace qb
