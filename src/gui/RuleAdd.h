#pragma once

// The rule editor: pages "General", "Source", "Destination", "Advanced",
// "Penalties" and "User Info", and "This rule is enabled" below them.
//
// It keeps a working copy of the rule: LoadFrom copies the rule into it, the
// advanced, date and port dialogs edit the copy, and SaveTo copies it back
// before it writes every field the form shows, so fields the form does not
// show survive unchanged. The editor sends no command but the MAC address
// lookup; the main window sends the rule.

#include <memory>

#include "gui/BaseObjAdd.h"
#include "gui/Types.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;

namespace qb {

class TCtrl;
class TfmManagedObject;
class TfmPenalty;
class TfmRate;
class TfmTargetAddr;
class TfmTargetPort;
class TfmThrottle;

// A new rule as the main window hands it to the editor: enabled, penalties
// set up (time 60 s, size 10 MB, connections 100, each to 50 %; the DPI
// throttle to 50 % for 60 s) but all off.
void SetNewRuleDefaults(TCommonRuleItem& rule);

class TfmRuleAdd : public TfmBaseObjAdd {
    Q_OBJECT

public:
    explicit TfmRuleAdd(TCtrl& ctrl, QWidget* parent = nullptr);
    ~TfmRuleAdd() override;

    QString ObjectTypeName() const override { return tr("Rule"); }
    void Validate() override;
    // Both take a TCommonRuleItem (a rule); anything else raises EConvertError.
    void SaveTo(TManagedItem& object) override;
    void LoadFrom(const TManagedItem& object) override;

    // The working copy (the advanced, date and port dialogs edit it).
    TGUIRuleItem& WorkingCopy() { return *work_; }

    // Widgets, for tests and the main window.
    QButtonGroup* DirectionGroup() const { return direction_; }
    QComboBox* ProtocolCombo() const { return protocol_; }
    TfmRate* RateFrame() const { return rate_; }
    QComboBox* InterfaceCombo() const { return interface_; }
    TfmTargetAddr* SrcAddrFrame() const { return src_addr_; }
    TfmTargetPort* SrcPortFrame() const { return src_port_; }
    TfmTargetAddr* DstAddrFrame() const { return dst_addr_; }
    TfmTargetPort* DstPortFrame() const { return dst_port_; }
    QComboBox* TrackingCombo() const { return tracking_; }
    TfmManagedObject* ScheduleFrame() const { return schedule_; }
    TfmManagedObject* MappingFrame() const { return mapping_; }
    QPushButton* AdvancedButton() const { return advanced_; }
    QTabWidget* PenaltyPages() const { return penalty_pages_; }
    TfmThrottle* ThrottleFrame() const { return throttle_; }
    TfmPenalty* ConnPenaltyFrame() const { return conn_penalty_; }
    TfmPenalty* SizePenaltyFrame() const { return size_penalty_; }
    TfmPenalty* TimePenaltyFrame() const { return time_penalty_; }
    QLineEdit* PasswordEdit() const { return password_; }
    QLineEdit* EmailEdit() const { return email_; }
    QTreeWidget* NotificationList() const { return notifications_; }
    QCheckBox* EnabledCheck() const { return enabled_; }

    // The page holding a widget's tab (for tests: the page shown on an error).
    QWidget* PageOf(int index) const;

private:
    void BuildGeneral();
    void BuildTargets();
    void BuildAdvanced();
    void BuildPenalties();
    void BuildUserInfo();
    void ProtocolChanged();
    void LookupHW(QLineEdit* edit);
    void ShowAdvanced();
    void ShowDates();
    void ShowMappingPorts();

    TCtrl& ctrl_;
    std::unique_ptr<TGUIRuleItem> work_;
    QButtonGroup* direction_ = nullptr;
    QComboBox* protocol_ = nullptr;
    TfmRate* rate_ = nullptr;
    QComboBox* interface_ = nullptr;
    uint32_t adapter_id_ = 0;  // kept when no entry has it
    TfmTargetAddr* src_addr_ = nullptr;
    TfmTargetPort* src_port_ = nullptr;
    TfmTargetAddr* dst_addr_ = nullptr;
    TfmTargetPort* dst_port_ = nullptr;
    QComboBox* tracking_ = nullptr;
    TfmManagedObject* schedule_ = nullptr;
    TfmManagedObject* mapping_ = nullptr;
    QPushButton* advanced_ = nullptr;
    QTabWidget* penalty_pages_ = nullptr;
    TfmThrottle* throttle_ = nullptr;
    TfmPenalty* conn_penalty_ = nullptr;
    TfmPenalty* size_penalty_ = nullptr;
    TfmPenalty* time_penalty_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* email_ = nullptr;
    QTreeWidget* notifications_ = nullptr;
    QCheckBox* enabled_ = nullptr;
};

}  // namespace qb
