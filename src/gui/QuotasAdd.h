#pragma once

// The quota editor: the condition (threshold and period), the initial and
// reduced rates, and on "Advanced" the count method, the period lengths, the
// smooth decrease and the days the week and month periods begin on.

#include "common/Quotas.h"
#include "gui/BaseObjAdd.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;

namespace qb {

class TCtrl;

// Period list positions, in the order the list shows them.
TQuotaPeriod PeriodOfIndex(int index);
int IndexOfPeriod(TQuotaPeriod period);
// "1st", "2nd", "3rd", "4th", ... "21st", "22nd", "23rd", "24th", ... "31st".
QString OrdinalDayText(int day);

class TfmQuotasAdd : public TfmBaseObjAdd {
    Q_OBJECT

public:
    explicit TfmQuotasAdd(const TCtrl& ctrl, QWidget* parent = nullptr);

    QString ObjectTypeName() const override { return tr("Quota"); }
    void Validate() override;
    void SaveTo(TManagedItem& object) override;
    void LoadFrom(const TManagedItem& object) override;

    QLineEdit* ThresholdEdit() const { return threshold_; }
    QComboBox* PeriodCombo() const { return period_; }
    QComboBox* InitialCombo() const { return initial_; }
    QComboBox* ReducedCombo() const { return reduced_; }
    QRadioButton* BytesButton() const { return bytes_; }
    QRadioButton* BitsButton() const { return bits_; }
    QRadioButton* EitherButton() const { return either_; }
    QRadioButton* SumButton() const { return sum_; }
    QSpinBox* HoursEdit() const { return hours_; }
    QSpinBox* MinutesEdit() const { return minutes_; }
    QCheckBox* SmoothCheck() const { return smooth_; }
    QComboBox* WeekDayCombo() const { return week_day_; }
    QComboBox* MonthDayCombo() const { return month_day_; }

private:
    void UpdateEnabled();
    // Rewrites the first two period entries with the current counts.
    void UpdatePeriodTexts();

    const TCtrl& ctrl_;
    QLineEdit* threshold_;
    QComboBox* period_;
    QComboBox* initial_;
    QComboBox* reduced_;
    QRadioButton* bytes_;
    QRadioButton* bits_;
    QGroupBox* count_group_;
    QRadioButton* either_;
    QRadioButton* sum_;
    QSpinBox* hours_;
    QSpinBox* minutes_;
    QCheckBox* smooth_;
    QLabel* week_label_;
    QComboBox* week_day_;
    QLabel* month_label_;
    QComboBox* month_day_;
};

}  // namespace qb
