#pragma once

// The rule editor's small dialogs. Each edits the editor's working copy of
// the rule and writes into it only on OK:
// - "Advanced Rule Settings": flood penalty, the MAC and IP-header extra
//   conditions and the DPI condition;
// - "Date Binding": when a scheduled rule may be on at all;
// - "Port Filter for Mapping": the ports a mapping applies to.

#include <functional>
#include <vector>

#include "common/Rule.h"
#include "gui/BaseDialog.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QRadioButton;
class QTimeEdit;

namespace qb {

class TNumberEdit;
class TfmTargetPort;

class TfmRuleAddAdvanced : public TfmBaseDialogInput {
    Q_OBJECT

public:
    // Lookup fills the MAC edit (the editor's MAC address lookup).
    TfmRuleAddAdvanced(std::function<void(QLineEdit*)> lookup, QWidget* parent = nullptr);

    void Validate() override;
    void LoadFrom(const TCommonRuleItem& rule);
    void SaveTo(TCommonRuleItem& rule) const;

    QCheckBox* FloodCheck() const { return flood_; }
    QComboBox* HWKindCombo() const { return hw_kind_; }
    QLineEdit* HWEdit() const { return hw_; }
    QComboBox* IPHeadKindCombo() const { return ip_kind_; }
    TNumberEdit* IPHeadValueEdit() const { return ip_value_; }

private:
    void UpdateStates();

    QCheckBox* flood_;
    QComboBox* hw_kind_;
    QLineEdit* hw_;
    QComboBox* ip_kind_;
    TNumberEdit* ip_value_;
    std::vector<QCheckBox*> dpi_;
};

class TfmRuleValidity : public TfmBaseDialogInput {
    Q_OBJECT

public:
    explicit TfmRuleValidity(QWidget* parent = nullptr);

    void LoadFrom(const TCommonRuleItem& rule);
    void SaveTo(TCommonRuleItem& rule) const;

    QRadioButton* TypeButton(TRuleValidityType type) const {
        return types_[static_cast<size_t>(type)];
    }
    QDateEdit* DateEdit() const { return date_; }
    QTimeEdit* TimeEdit() const { return time_; }
    QComboBox* DayCombo() const { return day_; }

private:
    void UpdateStates();

    std::array<QRadioButton*, 4> types_{};
    QDateEdit* date_;
    QTimeEdit* time_;
    QComboBox* day_;
};

class TfmRuleMappingPorts : public TfmBaseDialogInput {
    Q_OBJECT

public:
    explicit TfmRuleMappingPorts(TRuleProtocol protocol, QWidget* parent = nullptr);

    void Validate() override;
    void LoadFrom(const TCommonRuleItem& rule);
    void SaveTo(TCommonRuleItem& rule) const;

    TfmTargetPort* PortFrame() const { return port_; }

private:
    TfmTargetPort* port_;
};

}  // namespace qb
