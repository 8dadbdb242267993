/*
 * Builds the quota editor on the base dialog's General page plus an added Advanced tab, and moves
 * a TCommonQuotaItem's fields to and from its controls. Period list positions map to TQuotaPeriod
 * through kPeriods, shared by LoadFrom, SaveTo and UpdateEnabled. Changing the period enables only
 * the detail controls that period uses. Returning to General rewrites the minute and hour entries
 * with the counts chosen on Advanced. Validate parses both rates in the unit picked by the
 * Bytes/Bits buttons and checks how rates, threshold, smooth decrease and count method fit
 * together.
 */
#include "gui/QuotasAdd.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>

#include "common/TextUtil.h"
#include "gui/Ctrl.h"
#include "gui/RuleFrames.h"

namespace qb {

namespace {

// Same order as the entries added to period_, so a list position indexes this array directly; its
// six entries match the bound of 6 used below.
constexpr TQuotaPeriod kPeriods[] = {TQuotaPeriod::qpPerMin,   TQuotaPeriod::qpPerHour,
                                     TQuotaPeriod::qpPerDay,   TQuotaPeriod::qpPerWeek,
                                     TQuotaPeriod::qpPerMonth, TQuotaPeriod::qpIndefinite};

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Any position outside 0..5, such as -1 when nothing is selected, falls back to per hour; index 3
// gives qpPerWeek.
TQuotaPeriod PeriodOfIndex(int index) {
    return index >= 0 && index < 6 ? kPeriods[index] : TQuotaPeriod::qpPerHour;
}

int IndexOfPeriod(TQuotaPeriod period) {
    for (int i = 0; i < 6; ++i) {
        if (kPeriods[i] == period) return i;
    }
    // An unlisted period selects position 1, the per-hour entry, the same fallback PeriodOfIndex
    // uses.
    return 1;
}

QString OrdinalDayText(int day) { return QString::fromStdString(DayOfMonthText(day)); }

TfmQuotasAdd::TfmQuotasAdd(const TCtrl& ctrl, QWidget* parent)
    : TfmBaseObjAdd(parent), ctrl_(ctrl) {
    // General: the condition and the two rates.
    auto* condition = new QGroupBox(tr("Quota condition"), GeneralPage());
    auto* condition_layout = new QVBoxLayout(condition);
    auto* threshold_label = new QLabel(tr("Transferred more than, MB (megabytes)"), condition);
    threshold_ = new QLineEdit(condition);
    threshold_label->setBuddy(threshold_);
    period_ = new QComboBox(condition);
    period_->addItems({tr("Within 1 minute"), tr("Within 1 hour"), tr("Within a day"),
                       tr("Within a week"), tr("Within a month"), tr("Indefinitely")});
    condition_layout->addWidget(threshold_label);
    condition_layout->addWidget(threshold_);
    condition_layout->addWidget(period_);
    GeneralLayout()->addWidget(condition);

    auto* rates = new QGroupBox(tr("Transfer rate limit"), GeneralPage());
    auto* rates_grid = new QGridLayout(rates);
    // The caption's spelling is the one administrators know from earlier
    // versions.
    auto* initial_label = new QLabel(tr("Initital Rate"), rates);
    auto* reduced_label = new QLabel(tr("Reduced Rate"), rates);
    initial_ = new QComboBox(rates);
    reduced_ = new QComboBox(rates);
    // Editable so a rate not in the list can be typed; NoInsert keeps typed text out of the item
    // list, and LoadFrom and SaveTo work on the edit text.
    for (QComboBox* c : {initial_, reduced_}) {
        c->setEditable(true);
        c->setInsertPolicy(QComboBox::NoInsert);
    }
    initial_label->setBuddy(initial_);
    reduced_label->setBuddy(reduced_);
    // Only the initial rate offers Unlimited and only the reduced rate offers Suspended and
    // Blocked, ahead of the rate values from ctrl_; Validate applies the same split to typed text.
    initial_->addItem(QStringLiteral("Unlimited"));
    reduced_->addItems({QStringLiteral("Suspended"), QStringLiteral("Blocked")});
    for (const std::string& value : ctrl_.GetRateValues()) {
        initial_->addItem(Q(value));
        reduced_->addItem(Q(value));
    }
    bytes_ = new QRadioButton(tr("Bytes/s"), rates);
    bits_ = new QRadioButton(tr("Bits/s"), rates);
    bytes_->setChecked(true);
    rates_grid->addWidget(initial_label, 0, 0);
    rates_grid->addWidget(reduced_label, 0, 1);
    rates_grid->addWidget(initial_, 1, 0);
    rates_grid->addWidget(reduced_, 1, 1);
    rates_grid->addWidget(bytes_, 2, 0);
    rates_grid->addWidget(bits_, 2, 1);
    GeneralLayout()->addWidget(rates);
    GeneralLayout()->addStretch(1);

    // Advanced: the count method and the period details.
    auto* advanced = new QWidget(Pages());
    auto* advanced_layout = new QVBoxLayout(advanced);
    count_group_ = new QGroupBox(tr("Quota is up when"), advanced);
    auto* count_layout = new QVBoxLayout(count_group_);
    either_ =
        new QRadioButton(tr("Either incoming or outgoing volume reaches the limit"), count_group_);
    sum_ = new QRadioButton(tr("Sum of incoming and outgoing volumes reaches the limit"),
                            count_group_);
    either_->setChecked(true);
    count_layout->addWidget(either_);
    count_layout->addWidget(sum_);
    advanced_layout->addWidget(count_group_);

    auto* params = new QGroupBox(tr("Additional parameters"), advanced);
    auto* form = new QFormLayout(params);
    hours_ = new QSpinBox(params);
    // Hours run 1 to 24 and minutes 5 to 60 in steps of 5; they feed the per-hour and per-minute
    // captions built in UpdatePeriodTexts.
    hours_->setRange(1, 24);
    minutes_ = new QSpinBox(params);
    minutes_->setRange(5, 60);
    minutes_->setSingleStep(5);
    smooth_ = new QCheckBox(tr("Decrease transfer rate smoothly (requires numeric rates)"), params);
    week_label_ = new QLabel(tr("Weekly period begins on"), params);
    week_day_ = new QComboBox(params);
    week_day_->addItems({tr("Monday"), tr("Tuesday"), tr("Wednesday"), tr("Thursday"), tr("Friday"),
                         tr("Saturday"), tr("Sunday")});
    month_label_ = new QLabel(tr("Monthly period begins on"), params);
    month_day_ = new QComboBox(params);
    for (int day = 1; day <= 31; ++day) month_day_->addItem(OrdinalDayText(day));
    for (QComboBox* c : {week_day_, month_day_}) c->setMaxVisibleItems(20);
    form->addRow(tr("Number of hours"), hours_);
    form->addRow(tr("Number of minutes"), minutes_);
    form->addRow(smooth_);
    form->addRow(week_label_, week_day_);
    form->addRow(month_label_, month_day_);
    advanced_layout->addWidget(params);
    advanced_layout->addStretch(1);
    Pages()->addTab(advanced, style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                    tr("Advanced"));

    connect(period_, &QComboBox::currentIndexChanged, this, [this] { UpdateEnabled(); });
    // Only on the switch back to General, so the captions show spin box values changed on
    // Advanced.
    connect(Pages(), &QTabWidget::currentChanged, this, [this] {
        if (Pages()->currentWidget() == GeneralPage()) UpdatePeriodTexts();
    });
    InitCaptions();
    // Sets the starting enabled state: the new list sits at item 0, per minute, so only the
    // minutes box is on.
    UpdateEnabled();
}

void TfmQuotasAdd::UpdateEnabled() {
    // Each detail control is enabled only for the period that uses it; per day and indefinitely
    // leave all of them off.
    const TQuotaPeriod p = PeriodOfIndex(period_->currentIndex());
    hours_->setEnabled(p == TQuotaPeriod::qpPerHour);
    minutes_->setEnabled(p == TQuotaPeriod::qpPerMin);
    week_label_->setEnabled(p == TQuotaPeriod::qpPerWeek);
    week_day_->setEnabled(p == TQuotaPeriod::qpPerWeek);
    month_label_->setEnabled(p == TQuotaPeriod::qpPerMonth);
    month_day_->setEnabled(p == TQuotaPeriod::qpPerMonth);
}

void TfmQuotasAdd::UpdatePeriodTexts() {
    const int index = period_->currentIndex();
    // With minutes at 15, entry 0 is built as "Within " plus CountText("minute", 15); entries 2 to
    // 5 keep their fixed captions.
    period_->setItemText(0, tr("Within ") + Q(CountText("minute", minutes_->value())));
    period_->setItemText(1, tr("Within ") + Q(CountText("hour", hours_->value())));
    // Re-selects the entry held before the rewrite so the selection stays where it was.
    period_->setCurrentIndex(index);
}

void TfmQuotasAdd::LoadFrom(const TManagedItem& object) {
    TfmBaseObjAdd::LoadFrom(object);
    const auto& quota = dynamic_cast<const TCommonQuotaItem&>(object);
    // The unit buttons start from the display setting, and both rates are rendered in that unit so
    // SaveTo parses them back in the same one.
    const bool bits = ctrl_.Settings().RateDisplay() == TRateDisplay::rdBitsPerSec;
    (bits ? bits_ : bytes_)->setChecked(true);
    initial_->setEditText(Q(RateText(quota.InitialRate(), bits)));
    reduced_->setEditText(Q(RateText(quota.ReducedRate(), bits)));
    threshold_->setText(Q(quota.Threshold().AsString()));
    hours_->setValue(static_cast<int>(quota.Hours()));
    minutes_->setValue(static_cast<int>(quota.Minutes()));
    smooth_->setChecked(quota.SmoothDrop());
    // WeekBeginsOn and MonthBeginsOn count from 1 while the lists count from 0, so 1 selects
    // Monday or the first day.
    week_day_->setCurrentIndex(quota.WeekBeginsOn() - 1);
    month_day_->setCurrentIndex(quota.MonthBeginsOn() - 1);
    (quota.CountMethod() == TQuotaCountMethod::qcSum ? sum_ : either_)->setChecked(true);
    // The period is set after the detail values; UpdatePeriodTexts and UpdateEnabled then run
    // explicitly, since currentIndexChanged fires only when the position actually changes.
    period_->setCurrentIndex(IndexOfPeriod(quota.Period()));
    UpdatePeriodTexts();
    UpdateEnabled();
}

void TfmQuotasAdd::SaveTo(TManagedItem& object) {
    TfmBaseObjAdd::SaveTo(object);
    auto& quota = dynamic_cast<TCommonQuotaItem&>(object);
    const bool bits = bits_->isChecked();
    // Rates are parsed in the unit checked now, which may differ from the one LoadFrom chose if
    // the user switched buttons.
    quota.InitialRate().Assign(ParseRateText(initial_->currentText().toStdString(), bits));
    quota.ReducedRate().Assign(ParseRateText(reduced_->currentText().toStdString(), bits));
    quota.Threshold().SetAsString(threshold_->text().toStdString());
    quota.SetPeriod(PeriodOfIndex(period_->currentIndex()));
    quota.SetCountMethod(sum_->isChecked() ? TQuotaCountMethod::qcSum
                                           : TQuotaCountMethod::qcEither);
    // Hours, minutes and both begin days are written whatever the period, including values of
    // controls disabled for it.
    quota.SetHours(static_cast<uint32_t>(hours_->value()));
    quota.SetMinutes(static_cast<uint32_t>(minutes_->value()));
    quota.SetSmoothDrop(smooth_->isChecked());
    quota.SetWeekBeginsOn(static_cast<uint8_t>(week_day_->currentIndex() + 1));
    quota.SetMonthBeginsOn(static_cast<uint8_t>(month_day_->currentIndex() + 1));
}

void TfmQuotasAdd::Validate() {
    TfmBaseObjAdd::Validate();
    const bool bits = bits_->isChecked();
    auto parse = [bits](QComboBox* combo) {
        try {
            return ParseRateText(combo->currentText().toStdString(), bits);
        } catch (const QbError& e) {
            InputError(combo, QString::fromUtf8(e.what()));
        }
    };
    const TRuleRateValue initial = parse(initial_);
    if (initial.IsBlocked() || initial.IsSuspended()) {
        InputError(initial_, tr("Initial rate must be either numeric or unlimited"));
    }
    const TRuleRateValue reduced = parse(reduced_);
    if (reduced.IsUnlimited()) {
        InputError(reduced_, tr("Reduced rate must be either numeric, blocked or suspended"));
    }
    // Numeric means both In() values above zero; then neither direction of the reduced rate may
    // exceed the initial one, so initial 100 with reduced 200 is reported on the reduced combo.
    const bool numeric = initial.In() > 0 && reduced.In() > 0;
    if (numeric && (initial.In() < reduced.In() || initial.Out() < reduced.Out())) {
        InputError(reduced_, tr("Reduced rate must be less than initial rate"));
    }
    TVolumeThreshold threshold;
    try {
        threshold.SetAsString(threshold_->text().toStdString());
    } catch (const std::exception& e) {
        InputError(threshold_, QString::fromUtf8(e.what()));
    }
    if (smooth_->isChecked() && !numeric) {
        InputError(smooth_, tr("For smooth rate decrease both initial and reduced rates must be "
                               "numeric"));
    }
    // Summing in and out needs a single threshold value; a threshold whose In() and Out() differ,
    // such as an in/out pair, is reported on the count group.
    if (sum_->isChecked() && threshold.In() != threshold.Out()) {
        InputError(count_group_, tr("Sum of incoming and outgoing volumes is not compatible with "
                                    "a dual quota condition"));
    }
}

}  // namespace qb
