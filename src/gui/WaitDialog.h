#pragma once

// A small modal progress window for long operations on the user interface
// thread: it shows at once, each SetText repaints it, and it closes when the
// object goes. The other windows take no input meanwhile.

#include <QString>
#include <memory>

class QDialog;
class QLabel;

namespace qb {

class TWaitDialog {
public:
    TWaitDialog();
    ~TWaitDialog();
    TWaitDialog(const TWaitDialog&) = delete;
    TWaitDialog& operator=(const TWaitDialog&) = delete;

    void SetText(const QString& text);
    QString Text() const;

private:
    std::unique_ptr<QDialog> form_;
    QLabel* info_label_;
};

}  // namespace qb
