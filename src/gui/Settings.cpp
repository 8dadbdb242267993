/*
 * Builds the settings dialog with one Advanced tab holding queueing and short-packet flood
 * controls. Fill copies values from a TCommonSettings into the controls, and Store writes them
 * back. The delay target can be edited only while fair queueing is checked.
 */
#include "gui/Settings.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/Settings.h"

namespace qb {

namespace {

// Sets the range and the arrow step; for example, (100, 100000, 100) moves the queue size in
// hundreds.
QSpinBox* NewSpin(QWidget* parent, int low, int high, int step) {
    auto* spin = new QSpinBox(parent);
    spin->setRange(low, high);
    spin->setSingleStep(step);
    return spin;
}

}  // namespace

TfmSettings::TfmSettings(QWidget* parent) : TfmBaseDialogInput(parent) {
    // The title is a fixed name placed into the translated pattern.
    setWindowTitle(tr("%1 Settings").arg(QStringLiteral("Brandlewick Quenbrook")));
    pages_ = new QTabWidget(this);
    Body()->addWidget(pages_);

    auto* advanced = new QWidget(pages_);
    auto* column = new QVBoxLayout(advanced);
    auto* queueing = new QGroupBox(tr("Queueing"), advanced);
    auto* queue_form = new QFormLayout(queueing);
    max_queue_size_ = NewSpin(queueing, 100, 100'000, 100);
    queue_form->addRow(tr("Max queue size (per stream):"), max_queue_size_);
    dont_queue_ack_ = new QCheckBox(tr("Transmit short TCP ACK without queueing"), queueing);
    queue_form->addRow(dont_queue_ack_);
    queue_fairness_ = new QCheckBox(tr("Fair queueing inside a stream"), queueing);
    queue_fairness_->setToolTip(
        tr("Queue the connections of one stream apart and serve them in turn, short ones "
           "first; a connection whose frames wait longer than the delay target loses some."));
    queue_form->addRow(queue_fairness_);
    // The upper bound comes from kMaxQueueTarget.
    queue_target_ = NewSpin(queueing, 1, kMaxQueueTarget, 1);
    queue_form->addRow(tr("Delay target (ms):"), queue_target_);
    column->addWidget(queueing);

    auto* flood = new QGroupBox(tr("Short packet flood penalty"), advanced);
    auto* flood_form = new QFormLayout(flood);
    // Both flood values range from 0 to 1500 bytes in steps of 10.
    flood_threshold_ = NewSpin(flood, 0, 1500, 10);
    flood_padding_ = NewSpin(flood, 0, 1500, 10);
    flood_form->addRow(tr("Threshold, bytes:"), flood_threshold_);
    flood_form->addRow(tr("Padding, bytes:"), flood_padding_);
    column->addWidget(flood);
    column->addStretch();
    pages_->addTab(advanced, tr("Advanced"));

    // Keeps the delay target's enabled state in step with the fairness box as the user toggles it.
    connect(queue_fairness_, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
    UpdateEnabled();
}

void TfmSettings::UpdateEnabled() { queue_target_->setEnabled(queue_fairness_->isChecked()); }

void TfmSettings::Fill(const TCommonSettings& settings) {
    max_queue_size_->setValue(settings.MaxQueueSize());
    dont_queue_ack_->setChecked(settings.DontQueueACK());
    queue_fairness_->setChecked(settings.QueueFairness());
    queue_target_->setValue(settings.QueueTarget());
    flood_threshold_->setValue(settings.FloodThreshold());
    flood_padding_->setValue(settings.FloodPadding());
    // Called directly because setChecked emits toggled only when the state changes, so the enabled
    // state is right either way.
    UpdateEnabled();
}

void TfmSettings::Store(TCommonSettings& settings) const {
    settings.SetMaxQueueSize(max_queue_size_->value());
    settings.SetDontQueueACK(dont_queue_ack_->isChecked());
    settings.SetQueueFairness(queue_fairness_->isChecked());
    // The delay target is stored even while disabled, so its value survives turning fairness off.
    settings.SetQueueTarget(queue_target_->value());
    settings.SetFloodThreshold(flood_threshold_->value());
    settings.SetFloodPadding(flood_padding_->value());
}

}  // namespace qb
