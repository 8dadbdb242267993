#pragma once

// The frames the rule editor is assembled from: rate, address and port
// targets, schedule and mapping choosers, penalties and the DPI throttle;
// and the text forms of a rate in bytes or bits per second.
//
// Each frame loads from and saves into the rule's own value objects, and its
// Validate raises the first input error (EValueNeeded, EInputError) with its
// offending control focused.

#include <QGroupBox>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/Rule.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;

namespace qb {

class TCtrl;
class TIPv4Edit;
class TIPv6Edit;
class TNumberEdit;

// --- protocols ---------------------------------------------------------------

bool IsIPv4Protocol(TRuleProtocol p);
bool IsIPv6Protocol(TRuleProtocol p);
bool IsIPProtocol(TRuleProtocol p);
bool IsPortProtocol(TRuleProtocol p);

// --- rate texts --------------------------------------------------------------

inline constexpr int32_t kMinRateLimit = 300;  // bytes per second

// The rate as the editor shows it: the byte form ("5000", "5000:8000") or
// the bit form (each number x 8); "Unlimited", "Blocked", "Suspended"
// unchanged.
std::string RateText(const TRuleRateValue& rate, bool bits);
// Reads the text as bytes or bits per second (64-bit numbers; bits divided by
// 8, rounding down). A parse error raises ESoftException with the rate's own
// message; a limit below kMinRateLimit in either direction raises
// ESoftException "Minimum rate limit is 300 bytes/s (2400 bits/s)".
TRuleRateValue ParseRateText(std::string_view text, bool bits);

// "No schedules are defined. See Tools - Schedules."
QString NoObjectsText(const QString& plural);

// A combo box item drawn in the grey-text colour, or in the normal one.
void SetItemGrey(QComboBox* combo, int index, bool grey);

// --- rate ----------------------------------------------------------------------

class TfmRate : public QGroupBox {
    Q_OBJECT

public:
    TfmRate(const TCtrl& ctrl, QWidget* parent = nullptr);

    void LoadFrom(const TCommonRuleItem& rule);
    // Validate first; sets RateType, QuotaID and RateValue.
    void SaveTo(TCommonRuleItem& rule) const;
    void Validate();
    // After Validate: whether the rate is a numeric limit (for a quota: its
    // initial rate).
    bool IsNumericLimit() const { return numeric_limit_; }

    QComboBox* RateCombo() const { return combo_; }
    QCheckBox* CombinedCheck() const { return combined_; }
    QRadioButton* BytesButton() const { return bytes_; }
    QRadioButton* BitsButton() const { return bits_; }
    QRadioButton* QuotaButton() const { return quota_; }

private:
    enum class TMode { kBytes, kBits, kQuota };
    TMode Mode() const;
    void ModeChanged();
    void FillNumeric();

    const TCtrl& ctrl_;
    QComboBox* combo_;
    QCheckBox* combined_;
    QRadioButton* bytes_;
    QRadioButton* bits_;
    QRadioButton* quota_;
    TMode shown_mode_ = TMode::kBytes;
    bool numeric_limit_ = false;
    // The rate as last parsed (Validate), in bytes per second.
    TRuleRateValue parsed_;
};

// --- targets -------------------------------------------------------------------

// A group box captioned with the frame's title (and " NOT" while "Invert
// condition" is ticked), a type list, the invert check box (for every type
// but the first) and the chosen type's editors. Each type's editors are
// built once, so what was typed for a type is still there when the user
// comes back to it while the dialog is open.
class TfmTarget : public QGroupBox {
    Q_OBJECT

public:
    TfmTarget(QString title, QWidget* parent = nullptr);

    virtual bool CanInvert() const { return true; }
    virtual bool IsTypeUsable(int index) const = 0;
    virtual void Validate() = 0;

    // Tells the frame the rule's protocol, which decides the usable types.
    void SetProtocol(TRuleProtocol protocol);
    TRuleProtocol Protocol() const { return protocol_; }
    int TypeIndex() const;
    void SetTypeIndex(int index);

    QComboBox* TypeCombo() const { return type_combo_; }
    QCheckBox* InvertCheck() const { return invert_; }

protected:
    // Builds the types (FillTypes) and one page of editors per type
    // (BuildEditors); call from the derived constructor.
    void Init();
    virtual QStringList FillTypes() const = 0;
    virtual void BuildEditors() = 0;
    virtual void TypeChanged();
    // A page with labelled editors side by side (label above each).
    QWidget* AddPage(const std::vector<std::pair<QString, QWidget*>>& editors);

    void UpdateCaption();

private:
    QString title_;
    QComboBox* type_combo_;
    QCheckBox* invert_;
    QStackedWidget* editors_;
    TRuleProtocol protocol_ = TRuleProtocol::rpAny;
};

class TfmTargetAddr : public TfmTarget {
    Q_OBJECT

public:
    // Lookup is called by the MAC edit's button with the edit to fill.
    TfmTargetAddr(QString title, const TCtrl& ctrl, std::function<void(QLineEdit*)> lookup,
                  QWidget* parent = nullptr);

    bool IsTypeUsable(int index) const override;
    void Validate() override;
    // A group entry: every type is usable whatever the protocol.
    void SetEntryMode(bool on) { entry_mode_ = on; }
    void LoadFrom(const TRuleAddr& addr);
    void SaveTo(TRuleAddr& addr) const;

    static TRuleAddrType TypeAt(int index);
    static int IndexOf(TRuleAddrType type);

    QLineEdit* HWEdit() const { return hw_; }
    TIPv4Edit* IPv4Edit() const { return v4_; }
    TIPv4Edit* IPv4FromEdit() const { return v4_from_; }
    TIPv4Edit* IPv4ToEdit() const { return v4_to_; }
    TIPv6Edit* IPv6Edit() const { return v6_; }
    TIPv6Edit* IPv6FromEdit() const { return v6_from_; }
    TIPv6Edit* IPv6ToEdit() const { return v6_to_; }
    QComboBox* GroupCombo() const { return group_; }
    QLineEdit* DomainEdit() const { return domain_; }

protected:
    QStringList FillTypes() const override;
    void BuildEditors() override;

private:
    const TCtrl& ctrl_;
    std::function<void(QLineEdit*)> lookup_;
    QLineEdit* hw_ = nullptr;
    TIPv4Edit* v4_ = nullptr;
    TIPv4Edit* v4_from_ = nullptr;
    TIPv4Edit* v4_to_ = nullptr;
    TIPv6Edit* v6_ = nullptr;
    TIPv6Edit* v6_from_ = nullptr;
    TIPv6Edit* v6_to_ = nullptr;
    QComboBox* group_ = nullptr;
    QLineEdit* domain_ = nullptr;
    bool entry_mode_ = false;
};

class TfmTargetPort : public TfmTarget {
    Q_OBJECT

public:
    explicit TfmTargetPort(QString title, QWidget* parent = nullptr);

    bool IsTypeUsable(int index) const override;
    void Validate() override;
    void LoadFrom(const TRulePort& port);
    // Validate first.
    void SaveTo(TRulePort& port) const;

    QLineEdit* PortsEdit() const { return ports_; }

protected:
    QStringList FillTypes() const override;
    void BuildEditors() override;

private:
    QLineEdit* ports_ = nullptr;
};

// --- schedule and mapping choosers ---------------------------------------------

// A check box, a fixed list of the objects and a button that works while the
// box is ticked. An empty list disables the combo and names the menu item
// that defines the objects.
class TfmManagedObject : public QGroupBox {
    Q_OBJECT

public:
    TfmManagedObject(const QString& title, const QString& check, const QString& button,
                     const QString& plural, QWidget* parent = nullptr);

    void Fill(const std::vector<std::pair<std::string, uint32_t>>& objects);
    void Load(bool checked, uint32_t id);
    bool Checked() const;
    // 0 when none is chosen.
    uint32_t ObjectID() const;
    // A ticked box needs an object: value needed title.
    void Validate();

    QCheckBox* Check() const { return check_; }
    QComboBox* Combo() const { return combo_; }
    QPushButton* Button() const { return button_; }

signals:
    void Toggled(bool checked);

private:
    void UpdateStates();

    QString title_;
    QString plural_;
    QCheckBox* check_;
    QComboBox* combo_;
    QPushButton* button_;
    bool empty_ = true;
};

// --- penalties -----------------------------------------------------------------

class TfmPenalty : public QGroupBox {
    Q_OBJECT

public:
    TfmPenalty(const QString& name, const QString& threshold_label, int minimum, int maximum,
               int step, QWidget* parent = nullptr);

    void LoadFrom(const TRulePenalty& penalty);
    void SaveTo(TRulePenalty& penalty) const;
    bool Enabled() const;

    QCheckBox* EnableCheck() const { return enable_; }
    TNumberEdit* ThresholdEdit() const { return threshold_; }
    TNumberEdit* ReductionEdit() const { return reduction_; }

private:
    void UpdateStates();

    QCheckBox* enable_;
    TNumberEdit* threshold_;
    TNumberEdit* reduction_;
    QLabel* reduction_label_;
};

class TfmThrottle : public QWidget {
    Q_OBJECT

public:
    explicit TfmThrottle(QWidget* parent = nullptr);

    void LoadFrom(const TWideThrottle& throttle);
    void SaveTo(TWideThrottle& throttle) const;
    uint32_t Mask() const;

    QCheckBox* GroupCheck(int index) const { return groups_.at(static_cast<size_t>(index)); }
    TNumberEdit* ReductionEdit() const { return reduction_; }
    TNumberEdit* DurationEdit() const { return duration_; }

private:
    std::vector<QCheckBox*> groups_;
    TNumberEdit* reduction_;
    TNumberEdit* duration_;
    QLabel* reduction_label_;
};

// Twelve check boxes, three columns, one per DPI group in list order.
std::vector<QCheckBox*> AddDPIGroupChecks(QWidget* parent, QGridLayout* grid);
uint32_t DPIChecksMask(const std::vector<QCheckBox*>& checks);
void SetDPIChecks(const std::vector<QCheckBox*>& checks, uint32_t mask);

// "Throttle" up to 100 %, "Boost" above.
QString ThrottleWord(int percent);

}  // namespace qb
