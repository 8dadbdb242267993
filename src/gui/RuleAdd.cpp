/*
 * Builds the rule editor's tabs (General, Source, Destination, Advanced, Penalties, User Info)
 * plus an enable check box, and moves a TCommonRuleItem between the rule and these controls. work_
 * holds a full copy of the rule: LoadFrom fills it, the Advanced, Dates and Ports sub-dialogs edit
 * only it, and SaveTo starts from it before writing the controls' values over it. Several combo
 * positions are cast straight to rule enums, so list order must match enum order. Validate checks
 * each frame, then the cross-field rules for tracking, penalties and notification e-mail.
 */
#include "gui/RuleAdd.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/Error.h"
#include "gui/Ctrl.h"
#include "gui/HWLookup.h"
#include "gui/IPEdit.h"
#include "gui/RuleAddAdvanced.h"
#include "gui/RuleFrames.h"

namespace qb {

namespace {

QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

const TCommonRuleItem& AsRule(const TManagedItem& object) {
    const auto* rule = dynamic_cast<const TCommonRuleItem*>(&object);
    // Throws EConvertError when the item is not a rule, so LoadFrom never reads another item type
    // as a rule.
    if (rule == nullptr) throw EConvertError("The rule editor edits rules only");
    return *rule;
}

QString NotificationTypeText(TNotificationType type) {
    switch (type) {
        case TNotificationType::ntRateChanged:
            return QObject::tr("Rate changed");
        case TNotificationType::ntQuotaExceeded:
            return QObject::tr("Quota exceeded");
        case TNotificationType::ntQuotaReset:
            return QObject::tr("Quota reset");
        case TNotificationType::ntBoostAdded:
            return QObject::tr("Quota boost added");
    }
    // Reached for a type the switch does not list; that notification then shows an empty type
    // caption.
    return {};
}

// Addresses tracking may follow: many hosts, not one.
bool IsTrackable(TRuleAddrType type) {
    return type == TRuleAddrType::atAny || type == TRuleAddrType::atRangeIPv4 ||
           type == TRuleAddrType::atRangeIPv6 || type == TRuleAddrType::atGroup;
}

}  // namespace

// Sets penalty thresholds and reductions while leaving every penalty off and the DPI mask at 0, so
// enabling one later starts from these numbers: threshold 60 for time, 10 for size and 100 for
// connections, reduction 50 for each, and a throttle with reduction 50 and duration 60.
void SetNewRuleDefaults(TCommonRuleItem& rule) {
    rule.SetEnabled(true);
    rule.TimePenalty().SetThreshold(60);
    rule.TimePenalty().SetReduction(50);
    rule.SizePenalty().SetThreshold(10);
    rule.SizePenalty().SetReduction(50);
    rule.ConnPenalty().SetThreshold(100);
    rule.ConnPenalty().SetReduction(50);
    rule.WideThrottle().SetReduction(50);
    rule.WideThrottle().SetDuration(60);
    for (TRulePenalty* p : {&rule.TimePenalty(), &rule.SizePenalty(), &rule.ConnPenalty()}) {
        p->SetEnabled(false);
    }
    rule.WideThrottle().SetDPIMask(0);
}

TfmRuleAdd::TfmRuleAdd(TCtrl& ctrl, QWidget* parent)
    : TfmBaseObjAdd(parent), ctrl_(ctrl), work_(std::make_unique<TGUIRuleItem>()) {
    // Build order fixes the tab positions after General as Source, Destination, Advanced,
    // Penalties, User Info; PageOf relies on them, and ProtocolChanged below needs the target
    // frames already built.
    BuildGeneral();
    BuildTargets();
    BuildAdvanced();
    BuildPenalties();
    BuildUserInfo();
    enabled_ = new QCheckBox(tr("This rule is &enabled"), this);
    Body()->addWidget(enabled_);
    // While a schedule is checked the schedule decides when the rule is on, so the manual check
    // box is disabled.
    connect(schedule_, &TfmManagedObject::Toggled, enabled_,
            [this](bool scheduled) { enabled_->setEnabled(!scheduled); });
    ProtocolChanged();
    InitCaptions();
}

TfmRuleAdd::~TfmRuleAdd() = default;

QWidget* TfmRuleAdd::PageOf(int index) const { return Pages()->widget(index); }

void TfmRuleAdd::BuildGeneral() {
    QWidget* page = GeneralPage();
    QVBoxLayout* layout = GeneralLayout();
    auto* direction_box = new QGroupBox(tr("Direction"), page);
    auto* direction_row = new QHBoxLayout(direction_box);
    direction_ = new QButtonGroup(this);
    const QString captions[] = {tr("&Both"), tr("&Incoming"), tr("&Outgoing")};
    // Button ids 0 to 2 are what LoadFrom and SaveTo cast to and from TRuleDirection.
    for (int i = 0; i < 3; ++i) {
        auto* b = new QRadioButton(captions[i], direction_box);
        direction_->addButton(b, i);
        direction_row->addWidget(b);
    }
    direction_row->addStretch(1);
    auto* protocol_box = new QGroupBox(tr("Protocol"), page);
    protocol_ = new QComboBox(protocol_box);
    // A probe item names each protocol from 0 up to rpARP, so a list position equals the
    // TRuleProtocol value used by the casts elsewhere.
    TGUIRuleItem probe;
    for (int p = 0; p <= static_cast<int>(TRuleProtocol::rpARP); ++p) {
        probe.SetProtocol(static_cast<TRuleProtocol>(p));
        protocol_->addItem(Q(probe.ProtocolText()));
    }
    (new QVBoxLayout(protocol_box))->addWidget(protocol_);
    connect(protocol_, &QComboBox::currentIndexChanged, this, [this] { ProtocolChanged(); });
    auto* top = new QHBoxLayout;
    top->addWidget(direction_box, 1);
    top->addWidget(protocol_box);
    layout->addLayout(top);
    rate_ = new TfmRate(ctrl_, page);
    layout->addWidget(rate_);
    auto* interface_box = new QGroupBox(tr("Network interface"), page);
    interface_ = new QComboBox(interface_box);
    const QIcon icon = style()->standardIcon(QStyle::SP_DriveNetIcon);
    // Position 0 carries adapter id 0 for all interfaces; each adapter item stores its id as data,
    // which LoadFrom finds with findData and SaveTo reads back.
    interface_->addItem(icon, tr("All interfaces"), 0U);
    for (const auto& [name, id] : ctrl_.Adapters().FillStrings()) {
        interface_->addItem(icon, Q(name), id);
    }
    (new QVBoxLayout(interface_box))->addWidget(interface_);
    layout->addWidget(interface_box);
    layout->addStretch(1);
}

void TfmRuleAdd::BuildTargets() {
    // Address frames call back through this to run the hardware address lookup on their edit box.
    auto lookup = [this](QLineEdit* edit) { LookupHW(edit); };
    struct TSide {
        QString page, addr, port;
        TfmTargetAddr** addr_frame;
        TfmTargetPort** port_frame;
    };
    // Each entry creates one tab and writes its new frames through the stored member pointers, so
    // this loop is what sets src_addr_, src_port_, dst_addr_ and dst_port_.
    const TSide sides[] = {
        {tr("Source"), tr("Source Address is"), tr("Source Port is"), &src_addr_, &src_port_},
        {tr("Destination"), tr("Destination Address is"), tr("Destination Port is"), &dst_addr_,
         &dst_port_},
    };
    for (const TSide& side : sides) {
        auto* page = new QWidget(Pages());
        auto* layout = new QVBoxLayout(page);
        *side.addr_frame = new TfmTargetAddr(side.addr, ctrl_, lookup, page);
        *side.port_frame = new TfmTargetPort(side.port, page);
        layout->addWidget(*side.addr_frame);
        layout->addWidget(*side.port_frame);
        layout->addStretch(1);
        Pages()->addTab(page, side.page);
    }
}

void TfmRuleAdd::BuildAdvanced() {
    auto* page = new QWidget(Pages());
    auto* layout = new QVBoxLayout(page);
    auto* tracking_label = new QLabel(tr("&Tracking mode"), page);
    tracking_ = new QComboBox(page);
    // Positions are cast straight to TRuleTracking in LoadFrom, SaveTo and Validate.
    tracking_->addItems({tr("All connections share the rate limit and quota"),
                         tr("IP address: Own rate limit and quota for each source"),
                         tr("IP address: Own rate limit and quota for each destination"),
                         tr("MAC address: Own rate limit and quota for each source"),
                         tr("MAC address: Own rate limit and quota for each destination")});
    tracking_label->setBuddy(tracking_);
    layout->addWidget(tracking_label);
    layout->addWidget(tracking_);
    schedule_ =
        new TfmManagedObject(tr("Schedule"), tr("Enable/disable rule per the following schedule"),
                             tr("&Dates"), tr("schedules"), page);
    std::vector<std::pair<std::string, uint32_t>> schedules;
    // The schedule and mapping frames list name and id pairs from ctrl_; their buttons open the
    // Dates and Ports dialogs.
    for (const auto& s : ctrl_.Schedules()) schedules.emplace_back(s->Name(), s->ID());
    schedule_->Fill(schedules);
    mapping_ = new TfmManagedObject(tr("Mapping"), tr("Process through the following mapping"),
                                    tr("&Ports"), tr("mappings"), page);
    std::vector<std::pair<std::string, uint32_t>> mappings;
    for (const auto& m : ctrl_.Mappings()) mappings.emplace_back(m->Name(), m->ID());
    mapping_->Fill(mappings);
    layout->addWidget(schedule_);
    layout->addWidget(mapping_);
    advanced_ = new QPushButton(tr("Even &more advanced settings"), page);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(advanced_);
    layout->addLayout(row);
    layout->addStretch(1);
    Pages()->addTab(page, tr("Advanced"));
    connect(advanced_, &QPushButton::clicked, this,
            [this] { RunGuarded([this] { ShowAdvanced(); }); });
    connect(schedule_->Button(), &QPushButton::clicked, this,
            [this] { RunGuarded([this] { ShowDates(); }); });
    connect(mapping_->Button(), &QPushButton::clicked, this,
            [this] { RunGuarded([this] { ShowMappingPorts(); }); });
}

void TfmRuleAdd::BuildPenalties() {
    auto* page = new QWidget(Pages());
    auto* layout = new QVBoxLayout(page);
    // Penalties have their own nested tabs: the DPI throttle on one, the three transfer penalties
    // on the other.
    penalty_pages_ = new QTabWidget(page);
    throttle_ = new TfmThrottle(penalty_pages_);
    penalty_pages_->addTab(throttle_, tr("DPI based"));
    auto* transfers = new QWidget(penalty_pages_);
    auto* transfers_layout = new QVBoxLayout(transfers);
    conn_penalty_ = new TfmPenalty(tr("multiple connections"), tr("Number of connections"), 5,
                                   10000, 5, transfers);
    size_penalty_ =
        new TfmPenalty(tr("large transfers"), tr("Volume threshold, MB"), 1, 10000, 1, transfers);
    time_penalty_ = new TfmPenalty(tr("long transfers"), tr("Duration threshold, sec"), 10, 3600,
                                   10, transfers);
    transfers_layout->addWidget(conn_penalty_);
    transfers_layout->addWidget(size_penalty_);
    transfers_layout->addWidget(time_penalty_);
    transfers_layout->addStretch(1);
    penalty_pages_->addTab(transfers, tr("Downloads/Uploads"));
    layout->addWidget(penalty_pages_);
    Pages()->addTab(page, tr("Penalties"));
}

void TfmRuleAdd::BuildUserInfo() {
    auto* page = new QWidget(Pages());
    auto* layout = new QVBoxLayout(page);
    auto* web = new QGroupBox(tr("Web access to usage information"), page);
    auto* web_layout = new QVBoxLayout(web);
    password_ = new QLineEdit(web);
    password_->setEchoMode(QLineEdit::Password);
    auto* password_label = new QLabel(tr("User &password"), web);
    password_label->setBuddy(password_);
    web_layout->addWidget(password_label);
    web_layout->addWidget(password_);
    auto* notify = new QGroupBox(tr("Notifications"), page);
    auto* notify_layout = new QVBoxLayout(notify);
    email_ = new QLineEdit(notify);
    auto* email_label = new QLabel(tr("User e&mail (comma separated if more than one)"), notify);
    email_label->setBuddy(email_);
    notifications_ = new QTreeWidget(notify);
    notifications_->setRootIsDecorated(false);
    notifications_->setHeaderLabels({tr("Notification Name"), tr("Notification Type")});
    for (const auto& n : ctrl_.Notifications()) {
        auto* item = new QTreeWidgetItem(
            notifications_, {Q(n->Name()), NotificationTypeText(n->NotificationType())});
        // The notification id rides in UserRole of column 0; LoadFrom checks the items whose id
        // the rule lists and SaveTo collects the checked ones.
        item->setData(0, Qt::UserRole, n->ID());
        item->setCheckState(0, Qt::Unchecked);
    }
    notifications_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    notify_layout->addWidget(email_label);
    notify_layout->addWidget(email_);
    notify_layout->addWidget(notifications_);
    layout->addWidget(web);
    layout->addWidget(notify, 1);
    Pages()->addTab(page, tr("User Info"));
}

void TfmRuleAdd::ProtocolChanged() {
    // No selection (-1) is treated as protocol 0; frames not yet created are skipped.
    const auto protocol = static_cast<TRuleProtocol>(std::max(0, protocol_->currentIndex()));
    for (TfmTarget* frame :
         std::initializer_list<TfmTarget*>{src_addr_, src_port_, dst_addr_, dst_port_}) {
        if (frame != nullptr) frame->SetProtocol(protocol);
    }
}

void TfmRuleAdd::LookupHW(QLineEdit* edit) {
    // Used both by the address frames' lookup buttons and by the advanced dialog, with the edit
    // box the lookup fills.
    RunGuarded([&] { TfmHWLookup::Run(ctrl_, edit, this); });
}

void TfmRuleAdd::ShowAdvanced() {
    // The sub-dialog edits work_ only; an accepted change reaches the rule when SaveTo copies
    // work_, and a cancelled one is dropped.
    TfmRuleAddAdvanced dialog([this](QLineEdit* edit) { LookupHW(edit); }, this);
    dialog.LoadFrom(*work_);
    if (dialog.exec() == QDialog::Accepted) dialog.SaveTo(*work_);
}

void TfmRuleAdd::ShowDates() {
    TfmRuleValidity dialog(this);
    dialog.LoadFrom(*work_);
    if (dialog.exec() == QDialog::Accepted) dialog.SaveTo(*work_);
}

void TfmRuleAdd::ShowMappingPorts() {
    // The ports dialog is given the protocol chosen now, not the one held in work_.
    TfmRuleMappingPorts dialog(static_cast<TRuleProtocol>(protocol_->currentIndex()), this);
    dialog.LoadFrom(*work_);
    if (dialog.exec() == QDialog::Accepted) dialog.SaveTo(*work_);
}

void TfmRuleAdd::LoadFrom(const TManagedItem& object) {
    const TCommonRuleItem& rule = AsRule(object);
    // work_ is filled first so sub-dialogs opened later see this rule's values.
    work_->Assign(rule);
    direction_->button(static_cast<int>(rule.Direction()))->setChecked(true);
    protocol_->setCurrentIndex(static_cast<int>(rule.Protocol()));
    // Called directly because setCurrentIndex emits no change signal when the position is
    // unchanged, and the target frames must know the protocol before they load.
    ProtocolChanged();
    rate_->LoadFrom(rule);
    // Kept because findData returns -1 for an adapter not in the list, leaving the combo without a
    // selection; SaveTo then writes this id back unchanged.
    adapter_id_ = rule.AdapterID();
    interface_->setCurrentIndex(interface_->findData(rule.AdapterID()));
    src_addr_->LoadFrom(rule.SrcAddr());
    src_port_->LoadFrom(rule.SrcPort());
    dst_addr_->LoadFrom(rule.DstAddr());
    dst_port_->LoadFrom(rule.DstPort());
    tracking_->setCurrentIndex(static_cast<int>(rule.Tracking()));
    time_penalty_->LoadFrom(rule.TimePenalty());
    size_penalty_->LoadFrom(rule.SizePenalty());
    conn_penalty_->LoadFrom(rule.ConnPenalty());
    throttle_->LoadFrom(rule.WideThrottle());
    schedule_->Load(rule.Scheduled(), rule.ScheduleID());
    mapping_->Load(rule.Mapped(), rule.MappingID());
    password_->setText(Q(rule.UserPassword()));
    email_->setText(Q(rule.UserEmail()));
    const TIdentifierList& ids = rule.Notifications().Ids();
    for (int i = 0; i < notifications_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = notifications_->topLevelItem(i);
        const uint32_t id = item->data(0, Qt::UserRole).toUInt();
        // An item is checked only if its id appears in the rule's list; all others are cleared, so
        // nothing stays from an earlier load.
        const bool on =
            std::find(ids.Values().begin(), ids.Values().end(), id) != ids.Values().end();
        item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    }
    enabled_->setChecked(rule.Enabled());
    // Mirrors the Toggled connection for a loaded rule.
    enabled_->setEnabled(!rule.Scheduled());
    TfmBaseObjAdd::LoadFrom(object);
}

void TfmRuleAdd::Validate() {
    // The base and per-frame checks run before the cross-field rules below.
    TfmBaseObjAdd::Validate();
    rate_->Validate();
    src_addr_->Validate();
    src_port_->Validate();
    dst_addr_->Validate();
    dst_port_->Validate();
    schedule_->Validate();
    mapping_->Validate();
    const auto protocol = static_cast<TRuleProtocol>(protocol_->currentIndex());
    const auto tracking = static_cast<TRuleTracking>(tracking_->currentIndex());
    // Tracking needs an IP protocol and, on the tracked side, an address type IsTrackable accepts;
    // rtSrcIPAddr with a source address type it rejects is reported on the tracking list.
    if (tracking != TRuleTracking::rtNone) {
        if (!IsIPProtocol(protocol)) {
            InputError(tracking_, tr("For tracking an IPv4 or IPv6 protocol must be selected"));
        }
        const bool source =
            tracking == TRuleTracking::rtSrcIPAddr || tracking == TRuleTracking::rtSrcHWAddr;
        // Source modes, by IP or MAC, check the Source frame; the other modes check Destination.
        const TfmTargetAddr* addr = source ? src_addr_ : dst_addr_;
        if (!IsTrackable(TfmTargetAddr::TypeAt(addr->TypeIndex()))) {
            InputError(tracking_, tr("You must choose a non-static address for tracking, for "
                                     "example a range or group"));
        }
    }
    // Any enabled penalty or a non-zero DPI mask needs a numeric rate limit; the error is shown on
    // the rate frame's combo.
    if (!rate_->IsNumericLimit() && (time_penalty_->Enabled() || size_penalty_->Enabled() ||
                                     conn_penalty_->Enabled() || throttle_->Mask() != 0)) {
        InputError(rate_->RateCombo(), tr("Penalties require a numeric rate limit to be used"));
    }
    // An e-mail address is required only when at least one notification is checked.
    bool any_notification = false;
    for (int i = 0; i < notifications_->topLevelItemCount(); ++i) {
        if (notifications_->topLevelItem(i)->checkState(0) == Qt::Checked) any_notification = true;
    }
    if (any_notification) {
        RequireValue(email_, tr("User email"));
        // Each comma-separated entry, trimmed, must contain '@': "a@x, b" reports "b", and a
        // trailing comma yields an empty entry that is reported too.
        for (const QString& entry : email_->text().split(',')) {
            if (!entry.trimmed().contains('@')) {
                InputError(email_, tr("Not a valid e-mail: ") + entry.trimmed());
            }
        }
    }
}

void TfmRuleAdd::SaveTo(TManagedItem& object) {
    auto* rule = dynamic_cast<TCommonRuleItem*>(&object);
    if (rule == nullptr) throw EConvertError("The rule editor edits rules only");
    // Starting from work_ carries the fields edited only in the sub-dialogs; everything set below
    // overwrites it.
    rule->Assign(*work_);
    TfmBaseObjAdd::SaveTo(*rule);
    // No checked button (id -1) is stored as id 0, the Both button.
    rule->SetDirection(static_cast<TRuleDirection>(std::max(0, direction_->checkedId())));
    rule->SetEnabled(enabled_->isChecked());
    rule->SetProtocol(static_cast<TRuleProtocol>(protocol_->currentIndex()));
    // No selection means the loaded adapter was missing from the list, so adapter_id_ keeps it.
    rule->SetAdapterID(interface_->currentIndex() < 0 ? adapter_id_
                                                      : interface_->currentData().toUInt());
    rate_->SaveTo(*rule);
    src_addr_->SaveTo(rule->SrcAddr());
    src_port_->SaveTo(rule->SrcPort());
    dst_addr_->SaveTo(rule->DstAddr());
    dst_port_->SaveTo(rule->DstPort());
    rule->SetTracking(static_cast<TRuleTracking>(tracking_->currentIndex()));
    time_penalty_->SaveTo(rule->TimePenalty());
    size_penalty_->SaveTo(rule->SizePenalty());
    conn_penalty_->SaveTo(rule->ConnPenalty());
    throttle_->SaveTo(rule->WideThrottle());
    rule->SetScheduled(schedule_->Checked());
    // Ids are written only when checked, so an unchecked schedule or mapping keeps the id copied
    // from work_.
    if (schedule_->Checked()) rule->SetScheduleID(schedule_->ObjectID());
    rule->SetMapped(mapping_->Checked());
    if (mapping_->Checked()) rule->SetMappingID(mapping_->ObjectID());
    rule->SetUserPassword(password_->text().toStdString());
    rule->SetUserEmail(email_->text().toStdString());
    TIdentifierList& ids = rule->Notifications().Ids();
    // The list is rebuilt from the checked items alone, so ids of notifications not shown in the
    // list are not kept.
    ids.Clear();
    for (int i = 0; i < notifications_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = notifications_->topLevelItem(i);
        if (item->checkState(0) == Qt::Checked) ids.Add(item->data(0, Qt::UserRole).toUInt());
    }
}

}  // namespace qb
