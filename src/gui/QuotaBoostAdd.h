#pragma once

// "Add Quota Boost": the extra allowance (megabytes, one value or an in/out
// pair) and a comment.

#include <functional>

#include "common/Types.h"
#include "gui/BaseDialog.h"

class QLineEdit;

namespace qb {

class TfmQuotaBoostAdd : public TfmBaseDialogInput {
    Q_OBJECT

public:
    explicit TfmQuotaBoostAdd(QWidget* parent = nullptr);

    QLineEdit* AmountEdit() const { return amount_; }
    QLineEdit* CommentEdit() const { return comment_; }
    // Valid after OK.
    const TVolumeThreshold& Threshold() const { return threshold_; }
    std::string Comment() const;

protected:
    void Validate() override;

private:
    QLineEdit* amount_;
    QLineEdit* comment_;
    TVolumeThreshold threshold_;
};

// Tests take the user's place: the hook gets the dialog and returns whether
// it was accepted.
using TQuotaBoostHook = std::function<bool(TfmQuotaBoostAdd&)>;
void SetQuotaBoostHook(TQuotaBoostHook hook);
// Runs the dialog (or the hook); true on OK.
bool RunQuotaBoostDialog(TfmQuotaBoostAdd& dialog);

}  // namespace qb
