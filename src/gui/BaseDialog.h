#pragma once

// Console-wide message boxes, the guard every slot runs in, and the base of
// every dialog that takes input (OK validates, a bad value keeps the dialog
// open with its message).

#include <QDialog>
#include <QString>
#include <functional>
#include <string>

#include "lib/Error.h"

class QVBoxLayout;
class QWidget;

namespace qb {

enum class TMessageKind { mkError, mkInfo, mkWarning, mkConfirm };

class TDialogMessage {
public:
    TDialogMessage() = delete;

    static void ShowError(const QString& text);
    static void ShowInfo(const QString& text);
    static void ShowWarning(const QString& text);
    // True only for OK. OK is the default button unless cancel_by_default,
    // which a question whose yes cannot be undone lightly asks for, so that a
    // stray Return says no.
    static bool Confirm(const QString& text, bool cancel_by_default = false);

    // True while one of these boxes is open; the automatic refresh waits.
    static bool MessageShowing() { return showing_; }

    // Tests answer the boxes instead of a user: the handler gets the kind and
    // the final text and returns Confirm's answer.
    using THandler = std::function<bool(TMessageKind, const QString&)>;
    static void SetHandler(THandler handler) { handler_ = std::move(handler); }

    // A "." is appended unless the text ends in "?", "!" or ".".
    static QString Finish(const QString& text);

private:
    static bool Show(TMessageKind kind, const QString& text, bool cancel_by_default = false);

    static inline bool showing_ = false;
    static inline THandler handler_;
};

// Runs fn; an exception becomes an error box with its message, so no
// exception ever leaves a slot. Input errors of dialogs are silent here:
// their dialog has already reported them.
void RunGuarded(const std::function<void()>& fn);

// Raised by RequireValue and InputError; the dialog reports them itself.
class EValueNeeded : public QbError {
public:
    using QbError::QbError;
};
class EInputError : public QbError {
public:
    using QbError::QbError;
};

// Focuses the control (showing its tab first) and raises EValueNeeded with
// the value's name unless it holds a value.
void RequireValue(QWidget* control, const QString& name);
// Focuses the control (showing its tab first) and raises EValueNeeded with
// the value's name, for controls whose emptiness RequireValue cannot see.
[[noreturn]] void ValueNeeded(QWidget* control, const QString& name);
// Focuses the control and raises EInputError with the message.
[[noreturn]] void InputError(QWidget* control, const QString& message);

class TfmBaseDialogInput : public QDialog {
    Q_OBJECT

public:
    explicit TfmBaseDialogInput(QWidget* parent = nullptr);

    void accept() override;

protected:
    // Raises EValueNeeded or EInputError for a bad value.
    virtual void Validate() {}
    // The layout the derived dialog fills; the buttons sit below it.
    QVBoxLayout* Body() const { return body_; }

private:
    QVBoxLayout* body_;
};

}  // namespace qb
