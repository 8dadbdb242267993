#pragma once

// The settings dialog: edits the core's settings object on its controls and
// writes them back only after OK. Its pages join one by one; the "Advanced"
// page (queueing and the short packet flood penalty) is the first.

#include "gui/BaseDialog.h"

class QCheckBox;
class QSpinBox;
class QTabWidget;

namespace qb {

class TCommonSettings;

class TfmSettings : public TfmBaseDialogInput {
    Q_OBJECT

public:
    explicit TfmSettings(QWidget* parent = nullptr);

    // Fills every control from the settings; values outside a control's range
    // show as its nearest end.
    void Fill(const TCommonSettings& settings);
    // Writes every control back into the settings.
    void Store(TCommonSettings& settings) const;

    QSpinBox* MaxQueueSizeSpin() const { return max_queue_size_; }
    QCheckBox* DontQueueACKCheck() const { return dont_queue_ack_; }
    QCheckBox* QueueFairnessCheck() const { return queue_fairness_; }
    QSpinBox* QueueTargetSpin() const { return queue_target_; }

private:
    void UpdateEnabled();

    QTabWidget* pages_;
    QSpinBox* max_queue_size_;
    QCheckBox* dont_queue_ack_;
    QCheckBox* queue_fairness_;
    QSpinBox* queue_target_;
    QSpinBox* flood_threshold_;
    QSpinBox* flood_padding_;
};

}  // namespace qb
