/*
 * Builds and runs the console's main window: a tree view over the rule model, one QAction per
 * entry of the action table, menus, a toolbar, status panels and a one-second timer. Every
 * user-triggered handler runs inside Guard, which ends the session on socket or HTTP errors and
 * then recomputes the action states. Connect loads the core's settings, asking the user to trust
 * an unknown certificate, compares versions, then loads adapters, object lists and rules. Rule
 * commands go to the core through ctrl_.Execute, after which RefreshRules reloads the list while
 * keeping expansion, selection, current row and scroll position by ID.
 */
#include "gui/Main.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelection>
#include <QLabel>
#include <QMenuBar>
#include <QScrollBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <set>

#include "common/TextUtil.h"
#include "gui/BaseDialog.h"
#include "gui/Connect.h"
#include "gui/ObjManagers.h"
#include "gui/Preferences.h"
#include "gui/RuleAdd.h"
#include "gui/RuleTree.h"
#include "gui/RuleUsage.h"
#include "gui/RulesetFile.h"
#include "gui/Settings.h"
#include "gui/WaitDialog.h"

namespace qb {

namespace {

// The explicit length means the view need not be NUL-terminated.
QString Q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Rule and stream IDs travel as the int32_t alternative of the argument variant.
TCommandArgValue IdArg(uint32_t id) { return static_cast<int32_t>(id); }

}  // namespace

// Actions are created before menus because the menus add them, and preferences load after both
// because SetAutoRefresh checks a radio action and LoadColumnLayout fills the column actions made
// in CreateMenus.
TfmGUIMain::TfmGUIMain(QWidget* parent)
    : QMainWindow(parent), console_version_(Q(GetFileVersionText())) {
    setWindowTitle(QStringLiteral("Brandlewick Quenbrook"));
    model_ = new TRuleTreeModel(ctrl_, this);
    view_ = new TRuleTreeView(this);
    view_->setModel(model_);
    view_->setItemDelegate(new TRuleTreeDelegate(ctrl_, *model_, view_));
    view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    view_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_->setUniformRowHeights(true);
    view_->setAllColumnsShowFocus(true);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    view_->header()->setSectionsClickable(true);
    view_->header()->setSortIndicatorShown(true);
    view_->header()->setSortIndicator(-1, Qt::AscendingOrder);
    view_->header()->setSectionsMovable(true);
    view_->header()->setStretchLastSection(false);
    // Dragging needs an open session, the core's order (no sort), exactly one selected rule, no
    // selected streams and the session's right to move rules.
    view_->SetCanDrag([this] {
        return connected_ && !model_->Sorted() && SelectedRules().size() == 1 &&
               SelectedStreams().empty() && ctrl_.Settings().IsAllowed(TLimitedEnabled::leRuleMove);
    });
    view_->SetDropHandler([this](uint32_t source, uint32_t target, bool before) {
        Guard([&] { MoveRule(source, target, before); });
    });
    setCentralWidget(view_);

    ctrl_.SetOnRulesChanged([this] { Refresh(); });
    // Each true pushes a wait cursor and each false pops one, so the calls must come in pairs.
    ctrl_.Client().SetOnBusy([](bool busy) {
        if (busy) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
        } else {
            QApplication::restoreOverrideCursor();
        }
    });

    CreateActions();
    CreateMenus();

    // The first two panels are at least 250 pixels wide, the others 50; only panel 2 stretches.
    for (size_t i = 0; i < status_.size(); ++i) {
        status_[i] = new QLabel(this);
        status_[i]->setMinimumWidth(i < 2 ? 250 : 50);
        statusBar()->addWidget(status_[i], i == 2 ? 1 : 0);
    }

    // The empty Guard exists only for its trailing UpdateActions, which re-enables the actions for
    // the new selection or current row.
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { Guard([] {}); });
    connect(view_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { Guard([] {}); });
    connect(
        view_->header(), &QHeaderView::sortIndicatorChanged, this,
        [this](int column, Qt::SortOrder order) { Guard([&] { model_->sort(column, order); }); });
    // Only rule rows react: preference 1 triggers Edit, any other value triggers Rule Usage, and a
    // disabled action is not triggered.
    connect(view_, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) {
        Guard([&] {
            if (!model_->IsRule(index)) return;
            QAction* action = Action(prefs_.double_click_action == 1 ? acEditRule : acRuleUsage);
            if (action->isEnabled()) action->trigger();
        });
    });
    connect(view_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { Guard([&] { ShowContextMenu(pos); }); });

    LoadPreferences();
    UpdateStatus();
    UpdateRuleCount();
    UpdateActions();

    // Tick runs every second; the auto-refresh interval is counted in these ticks.
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, [this] { Guard([this] { Tick(); }); });
    timer_->start();
}

TfmGUIMain::~TfmGUIMain() {
    // The view reads the controller's lists while the window closes; it goes
    // first, before the members it reads.
    timer_->stop();
    delete view_;
    view_ = nullptr;
}

// Socket and HTTP protocol errors mark the session closed and update the status and actions before
// being rethrown to RunGuarded; other exceptions pass through untouched. UpdateActions then runs
// in its own RunGuarded call.
void TfmGUIMain::Guard(const std::function<void()>& fn) {
    RunGuarded([&] {
        try {
            fn();
        } catch (const ESocketError&) {
            // The core is gone: the session ends, the tree keeps what it shows.
            connected_ = false;
            UpdateStatus();
            UpdateActions();
            throw;
        } catch (const EHttpProtocolError&) {
            connected_ = false;
            UpdateStatus();
            UpdateActions();
            throw;
        }
    });
    RunGuarded([this] { UpdateActions(); });
}

// --- actions and menus -------------------------------------------------------------

void TfmGUIMain::CreateActions() {
    // Actions are stored in actions_ in table order, so a TMainAction value indexes them. Adding
    // each action to the window keeps its shortcut active even when it sits in no menu or toolbar.
    for (int i = 0; i < kMainActionCount; ++i) {
        const TMainActionInfo& info = kMainActions[static_cast<size_t>(i)];
        auto* action = new QAction(Q(info.caption), this);
        action->setObjectName(Q(info.name));
        action->setStatusTip(Q(info.hint));
        action->setToolTip(Q(info.hint));
        if (!info.shortcut.empty()) action->setShortcut(QKeySequence(Q(info.shortcut)));
        addAction(action);
        actions_[static_cast<size_t>(i)] = action;
    }
    // The platform's usual keys as well.
    Action(acRefresh)->setShortcuts(
        {QKeySequence(QStringLiteral("Ctrl+R")), QKeySequence::Refresh});
    // setShortcuts replaces the table's single shortcut, so both keys delete.
    Action(acRemoveRule)
        ->setShortcuts({QKeySequence(QStringLiteral("Ctrl+Del")), QKeySequence(Qt::Key_Delete)});
    Action(acFindNext)->setShortcuts({QKeySequence(QStringLiteral("F3")), QKeySequence::FindNext});

    // The four auto-refresh actions follow one another in the enum from acAutoRefreshOff and pair
    // with 0, 10, 30 and 60 seconds, 0 meaning off; the group keeps one of them checked.
    refresh_group_ = new QActionGroup(this);
    const int intervals[] = {0, 10, 30, 60};
    for (int i = 0; i < 4; ++i) {
        QAction* a = Action(static_cast<TMainAction>(acAutoRefreshOff + i));
        a->setCheckable(true);
        refresh_group_->addAction(a);
        const int seconds = intervals[i];
        connect(a, &QAction::triggered, this, [this, seconds] { SetAutoRefresh(seconds); });
    }

    // Every handler connected here runs inside Guard.
    auto on = [this](TMainAction action, std::function<void()> fn) {
        connect(Action(action), &QAction::triggered, this,
                [this, fn = std::move(fn)] { Guard(fn); });
    };
    on(acConnect, [this] { DoConnectDialog(); });
    on(acSettings, [this] { DoSettings(); });
    on(acRefresh, [this] { Refresh(); });
    on(acImportRules, [this] { DoImport(); });
    on(acExportRules, [this] { DoExport(); });
    on(acAppendRule, [this] { DoNewRule(false); });
    on(acInsertRule, [this] { DoNewRule(true); });
    on(acEditRule, [this] { DoEditRule(); });
    on(acPasteAppendRule, [this] { DoPaste(false); });
    on(acPasteInsertRule, [this] { DoPaste(true); });
    on(acCopyRule, [this] { DoCopy(); });
    on(acEnableDisableRule, [this] { DoEnableDisable(); });
    on(acEnableAllRules, [this] { DoEnableAll(true); });
    on(acDisableAllRules, [this] { DoEnableAll(false); });
    on(acRemoveRule, [this] { DoRemove(); });
    on(acRemoveAllRules, [this] { DoRemoveAll(); });
    on(acResetRule, [this] { DoReset(); });
    on(acResetAllRules, [this] { DoResetAll(); });
    on(acResetStream, [this] { DoResetStreams(); });
    on(acMoveRuleUp, [this] { DoMove(true); });
    on(acMoveRuleDown, [this] { DoMove(false); });
    on(acFind, [this] { DoFind(false); });
    on(acFindNext, [this] { DoFind(true); });
    on(acExit, [this] { close(); });
    on(acAbout, [this] {
        TDialogMessage::ShowInfo(
            tr("Brandlewick Quenbrook management console, version %1").arg(console_version_));
    });
    // Windows that join the console later.
    // The object managers; each changes the core at once, so the lists are
    // read again when one closes.
    auto manager = [this, &on](TMainAction a, auto make, void (TCtrl::*reload)()) {
        // The manager dialog runs modally and is destroyed at the end of the statement; the list
        // it edits is then read again through the member pointer, and the actions are recomputed.
        on(a, [this, make, reload] {
            make()->exec();
            (ctrl_.*reload)();
            UpdateActions();
        });
    };
    manager(
        acGroups, [this] { return std::make_unique<TfmGroupsManager>(ctrl_, this); },
        &TCtrl::LoadGroups);
    manager(
        acQuotas, [this] { return std::make_unique<TfmQuotasManager>(ctrl_, this); },
        &TCtrl::LoadQuotas);
    manager(
        acSchedules, [this] { return std::make_unique<TfmSchedulesManager>(ctrl_, this); },
        &TCtrl::LoadSchedules);
    manager(
        acMappings, [this] { return std::make_unique<TfmMappingsManager>(ctrl_, this); },
        &TCtrl::LoadMappings);
    manager(
        acNotifications, [this] { return std::make_unique<TfmNotificationsManager>(ctrl_, this); },
        &TCtrl::LoadNotifications);
    // Acts on the focused rule, not on the whole selection.
    on(acRuleUsage, [this] {
        if (const TGUIRuleItem* rule = FocusedRule()) ShowRuleUsage(ctrl_, rule->ID(), this);
    });
    for (TMainAction a : {acAddBatch, acBridging, acLogView, acUsageReport, acLiveUsageMonitor,
                          acHelpTopics, acWebSite, acContact}) {
        // The shown name is the caption with '&' removed and a trailing "..." cut off, so
        // "&Name..." reads "Name".
        on(a, [this, a] {
            QString caption = Action(a)->text().remove('&');
            if (caption.endsWith(QStringLiteral("..."))) caption.chop(3);
            DoNotYetAvailable(caption);
        });
    }
}

void TfmGUIMain::CreateMenus() {
    // A negative item adds a separator; any other value is a TMainAction.
    auto add = [this](QMenu* menu, std::initializer_list<int> items) {
        for (int item : items) {
            if (item < 0) {
                menu->addSeparator();
            } else {
                menu->addAction(Action(static_cast<TMainAction>(item)));
            }
        }
    };
    QMenu* file = menuBar()->addMenu(tr("&File"));
    add(file, {acConnect, acLogView, acSettings, -1, acImportRules, acExportRules, -1, acExit});
    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    add(edit, {acFind, acFindNext, -1, acPasteAppendRule});
    QMenu* view = menuBar()->addMenu(tr("&View"));
    QMenu* columns = view->addMenu(tr("&Columns"));
    for (int c = 0; c < kColumnCount; ++c) {
        QAction* a = columns->addAction(Q(kRuleColumns[static_cast<size_t>(c)].caption));
        a->setCheckable(true);
        a->setChecked(kRuleColumns[static_cast<size_t>(c)].visible);
        // Each column item hides or shows its column; the item's index is the column number.
        connect(a, &QAction::toggled, this, [this, c](bool on) { view_->setColumnHidden(c, !on); });
        column_actions_.push_back(a);
    }
    QMenu* auto_refresh = view->addMenu(tr("&Auto Refresh"));
    add(auto_refresh,
        {acAutoRefreshOff, acAutoRefresh10Sec, acAutoRefresh30Sec, acAutoRefresh60Sec});
    add(view, {acRefresh});
    QMenu* rules = menuBar()->addMenu(tr("&Rules"));
    add(rules, {acAppendRule, acRuleUsage, -1, acEditRule, acRemoveRule, acEnableDisableRule,
                acResetRule, -1, acAddBatch, acRemoveAllRules, acDisableAllRules, acEnableAllRules,
                acResetAllRules, -1, acMoveRuleUp, acMoveRuleDown});
    QMenu* tools = menuBar()->addMenu(tr("&Tools"));
    add(tools, {acGroups, acQuotas, acSchedules, acBridging, acMappings, acNotifications,
                acUsageReport, acLiveUsageMonitor});
    QMenu* help = menuBar()->addMenu(tr("&Help"));
    add(help, {acAbout, acHelpTopics, -1, acWebSite, acContact});
    // Kept for HideEmptyMenus.
    top_menus_ = {file, edit, view, rules, tools, help};

    QToolBar* bar = addToolBar(tr("Main"));
    bar->setObjectName(QStringLiteral("MainToolBar"));
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    bar->addAction(Action(acConnect));
    bar->addAction(Action(acRefresh));
    // widgetForAction may not give a QToolButton, in which case the refresh button gets no
    // drop-down. The drop-down reuses the same auto-refresh actions as the View menu, so both show
    // the same check.
    if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(Action(acRefresh)))) {
        auto* menu = new QMenu(button);
        add(menu, {acAutoRefreshOff, acAutoRefresh10Sec, acAutoRefresh30Sec, acAutoRefresh60Sec});
        button->setMenu(menu);
        button->setPopupMode(QToolButton::MenuButtonPopup);
    }
    bar->addAction(Action(acImportRules));
    bar->addAction(Action(acExportRules));
    bar->addSeparator();
    for (TMainAction a : {acAppendRule, acEditRule, acRemoveRule, acRuleUsage}) {
        bar->addAction(Action(a));
    }
    bar->addSeparator();
    for (TMainAction a : {acSettings, acQuotas, acGroups, acNotifications, acSchedules,
                          acUsageReport, acLogView, acLiveUsageMonitor}) {
        bar->addAction(Action(a));
    }
}

// A top-level menu is hidden when every entry is a separator or hidden; Connect calls this after
// UpdateActions has set visibility from the session's rights.
void TfmGUIMain::HideEmptyMenus() {
    for (QMenu* menu : top_menus_) {
        bool any = false;
        for (QAction* a : menu->actions()) {
            if (!a->isSeparator() && a->isVisible()) any = true;
        }
        menu->menuAction()->setVisible(any);
    }
}

// Builds the snapshot that ComputeActionStates maps to each action's visibility and enabled state.
// A limited session counts only while connected. Previous and next are known only for a single
// selected rule, from its row in the model. The clipboard text is parsed on every call.
TMainState TfmGUIMain::CurrentState() const {
    TMainState s;
    s.connected = connected_;
    s.limited = connected_ && ctrl_.Settings().IsLimitedSession();
    s.rights = ctrl_.Settings().LimitedEnabledSet();
    s.rules_exist = !ctrl_.Rules().Empty();
    const std::vector<TGUIRuleItem*> rules = SelectedRules();
    s.selected_rules = static_cast<int>(rules.size());
    s.selected_streams = static_cast<int>(SelectedStreams().size());
    if (const TGUIRuleItem* focused = FocusedRule()) {
        s.focused_scheduled = focused->Scheduled();
        s.focused_enabled = focused->Enabled();
    }
    if (rules.size() == 1) {
        const QModelIndex index = model_->IndexOfRuleID(rules.front()->ID());
        s.has_previous = index.isValid() && index.row() > 0;
        s.has_next = index.isValid() && index.row() + 1 < model_->rowCount();
    }
    s.sorted = model_->Sorted();
    s.clipboard_has_object =
        ClipboardTextHasObject(QApplication::clipboard()->text().toStdString());
    return s;
}

void TfmGUIMain::UpdateActions() {
    const TMainState state = CurrentState();
    const TMainActionStates states = ComputeActionStates(state);
    for (int i = 0; i < kMainActionCount; ++i) {
        QAction* a = actions_[static_cast<size_t>(i)];
        a->setVisible(states[static_cast<size_t>(i)].visible);
        a->setEnabled(states[static_cast<size_t>(i)].enabled);
    }
    // The hint keeps the caption's first letter and lower-cases the rest: "Disable Rule" becomes
    // "Disable rule".
    const QString caption = Q(EnableDisableCaption(state.focused_enabled));
    Action(acEnableDisableRule)->setText(caption);
    const QString hint = caption.left(1) + caption.mid(1).toLower();
    Action(acEnableDisableRule)->setStatusTip(hint);
    Action(acEnableDisableRule)->setToolTip(hint);
}

// --- preferences -------------------------------------------------------------------

void TfmGUIMain::LoadPreferences() {
    // window_state 2 means maximized, as SavePreferences writes it; 1 and 0 open in the normal
    // state at the saved geometry.
    prefs_.Load(ctrl_.Settings());
    resize(prefs_.geometry.size());
    move(prefs_.geometry.topLeft());
    if (prefs_.window_state == 2) setWindowState(Qt::WindowMaximized);
    SetAutoRefresh(prefs_.refresh_interval);
    LoadColumnLayout(*view_, column_actions_);
}

void TfmGUIMain::SavePreferences() {
    // Geometry is stored only for a normal window, so a maximized or minimized window keeps its
    // last normal size for the next start.
    prefs_.window_state = isMaximized() ? 2 : (isMinimized() ? 1 : 0);
    if (prefs_.window_state == 0) prefs_.geometry = QRect(x(), y(), width(), height());
    prefs_.Save(ctrl_.Settings());
    SaveColumnLayout(*view_);
}

void TfmGUIMain::closeEvent(QCloseEvent* event) {
    // A failure to save is handled inside RunGuarded and does not stop the window from closing.
    RunGuarded([this] { SavePreferences(); });
    event->accept();
}

void TfmGUIMain::SetAutoRefresh(int seconds) {
    prefs_.refresh_interval = seconds;
    // 10, 30 and 60 check their own items; every other value, 0 included, checks Off.
    const int index = seconds == 10 ? 1 : seconds == 30 ? 2 : seconds == 60 ? 3 : 0;
    Action(static_cast<TMainAction>(acAutoRefreshOff + index))->setChecked(true);
}

// --- status ------------------------------------------------------------------------

void TfmGUIMain::UpdateStatus() {
    // Panel 0 shows the session state and the host text as the user typed it.
    const QString host = Q(ctrl_.Client().Host());
    if (!connected_) {
        status_[0]->setText(tr("Disconnected"));
    } else if (ctrl_.Settings().IsLimitedSession()) {
        status_[0]->setText(tr("Limited access to ") + host);
    } else {
        status_[0]->setText(tr("Connected to ") + host);
    }
}

// Panel 1 holds the rule count.
void TfmGUIMain::UpdateRuleCount() { status_[1]->setText(Q(RulesStatusText(ctrl_.Rules()))); }

QString TfmGUIMain::StatusText(int panel) const {
    return status_.at(static_cast<size_t>(panel))->text();
}

void TfmGUIMain::Tick() {
    // RefreshRules can open message boxes, which run nested event loops that fire the timer again;
    // the flag keeps ticks from nesting, and TReset clears it even when the refresh throws.
    if (in_tick_) return;
    in_tick_ = true;
    struct TReset {
        bool& flag;
        ~TReset() { flag = false; }
    } reset{in_tick_};
    UpdateStatus();
    ++tick_count_;
    // With a 30-second interval, rules reload on ticks 30, 60, 90 and so on, and only while
    // connected, active and with no message box open.
    if (connected_ && prefs_.refresh_interval > 0 && isActiveWindow() &&
        tick_count_ % static_cast<uint64_t>(prefs_.refresh_interval) == 0 &&
        !TDialogMessage::MessageShowing()) {
        RefreshRules();
    }
}

// --- connecting --------------------------------------------------------------------

void TfmGUIMain::StartUp() {
    Guard([this] {
        // Connects at once only when auto-connect is set and a password was saved; otherwise the
        // connect dialog is shown.
        if (prefs_.auto_connect && prefs_.have_saved_password) {
            Connect(prefs_.last_host, prefs_.saved_password);
        } else {
            DoConnectDialog();
        }
    });
}

void TfmGUIMain::DoConnectDialog() {
    TfmConnect dialog(this);
    dialog.SetHosts(prefs_.recent_hosts, prefs_.last_host);
    if (prefs_.auto_connect) {
        dialog.SetAutoConnect(true);
        dialog.SetPassword(prefs_.saved_password);
    }
    // The hook, when set, drives the dialog in place of exec and must leave its result; both paths
    // then check that result.
    if (connect_hook_) {
        connect_hook_(dialog);
    } else if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    if (dialog.result() != QDialog::Accepted) return;
    const QString host = dialog.Host();
    // Connect runs before the preferences change, so a failed connection throws before the host
    // and password are remembered.
    Connect(host, dialog.Password());
    prefs_.last_host = host;
    RememberHost(prefs_.recent_hosts, host);
    prefs_.auto_connect = dialog.AutoConnect();
    prefs_.saved_password = dialog.Password();
    prefs_.have_saved_password = true;
}

void TfmGUIMain::DoSettings() {
    TfmSettings dialog(this);
    dialog.Fill(ctrl_.Settings());
    // As in DoConnectDialog, the hook stands in for exec.
    if (settings_hook_) {
        settings_hook_(dialog);
    } else if (dialog.exec() != QDialog::Accepted) {
        return;
    }
    if (dialog.result() != QDialog::Accepted) return;
    // A refused request leaves the local copy changed but not stored; the
    // next load of the settings replaces it.
    dialog.Store(ctrl_.Settings());
    ctrl_.Execute(TXMLCommand::XmlSetSettings, {{"item", &ctrl_.Settings()}});
}

void TfmGUIMain::Connect(const QString& host, const QString& password) {
    // The session counts as closed until the settings have loaded, so any throw below leaves the
    // window disconnected.
    connected_ = false;
    ctrl_.Client().SetHost(host.toStdString());
    ctrl_.Client().SetPassword(password.toStdString());
    // Fingerprints are remembered per "host:port", so the same host on another port is asked about
    // separately.
    const QString host_port = Q(TGUIHttpClient::HostPortFor(host.toStdString()));
    ctrl_.Client().SetTrustedFingerprint(TrustedFingerprint(host_port).toStdString());
    UpdateStatus();
    try {
        ctrl_.LoadSettings();
    } catch (const ECertificateNotTrusted& e) {
        // Trusted once, by its fingerprint, when the user says so.
        // Cancel is the default: a stray Return must not trust a certificate.
        const QString fingerprint = Q(e.Fingerprint());
        if (!TDialogMessage::Confirm(
                tr("The core at %1 presented a certificate that is not trusted (%2).\r\n\r\n"
                   "Its fingerprint:\r\n%3\r\n\r\n"
                   "Compare it with the fingerprint the core logged when it started. If you "
                   "trust this certificate, the console remembers it for %1 and connects "
                   "without asking again; a different certificate from that host is asked "
                   "about again.\r\n\r\nTrust this certificate?")
                    .arg(host_port, Q(e.Reason()), fingerprint),
                true)) {
            // Refusal rethrows the certificate error to Guard, which ends the session.
            throw;
        }
        // The settings are loaded again with the fingerprint trusted; it is stored for the host
        // only after that load succeeds.
        ctrl_.Client().SetTrustedFingerprint(e.Fingerprint());
        ctrl_.LoadSettings();
        TrustFingerprint(host_port, fingerprint);
    }
    connected_ = true;
    ApplyColumnCaptions();
    UpdateActions();
    HideEmptyMenus();
    const QString core_version = Q(ctrl_.Settings().VersionString());
    // On a version mismatch the connection is closed and nothing else is loaded; settings and
    // column captions from that core stay in place.
    if (core_version != console_version_) {
        ctrl_.Client().SetConnected(false);
        connected_ = false;
        UpdateStatus();
        UpdateActions();
        TDialogMessage::ShowInfo(
            tr("You are trying to connect to a different version of %1. \r\n\r\nThe bandwidth "
               "control service version is %2 while the management console version is %3. "
               "\r\n\r\nPlease update your installation to the newest version.")
                .arg(QStringLiteral("Quenbrook"), core_version, console_version_));
        return;
    }
    ctrl_.LoadAdapters();
    ctrl_.LoadObjectLists();
    RefreshRules();
    UpdateStatus();
}

// The received and sent columns take their captions from the core's settings, in the header and in
// the Columns menu alike.
void TfmGUIMain::ApplyColumnCaptions() {
    model_->SetHeaderCaption(kColReceived, Q(ctrl_.Settings().RecvLabel()));
    model_->SetHeaderCaption(kColSent, Q(ctrl_.Settings().SendLabel()));
    column_actions_[kColReceived]->setText(Q(ctrl_.Settings().RecvLabel()));
    column_actions_[kColSent]->setText(Q(ctrl_.Settings().SendLabel()));
}

void TfmGUIMain::Refresh() {
    ctrl_.LoadAdapters();
    ctrl_.LoadObjectLists();
    RefreshRules();
}

void TfmGUIMain::RefreshRules() {
    // Clearing the sort indicator returns the view to the core's order for the reloaded list.
    view_->header()->setSortIndicator(-1, Qt::AscendingOrder);
    // Expanded rules, selection, current row and scroll are recorded by ID before the reload and
    // restored afterwards; IDs the core no longer has are dropped. Streams are kept selected only
    // when no rule is selected.
    std::set<uint32_t> expanded;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QModelIndex index = model_->index(row, 0);
        if (view_->isExpanded(index)) expanded.insert(model_->AsRule(index)->ID());
    }
    std::vector<uint32_t> selected_rules, selected_streams;
    for (TGUIRuleItem* r : SelectedRules()) selected_rules.push_back(r->ID());
    if (selected_rules.empty()) {
        for (TGUIRuleStreamItem* s : SelectedStreams()) selected_streams.push_back(s->ID());
    }
    const QModelIndex current = view_->currentIndex();
    const bool current_is_rule = model_->IsRule(current);
    uint32_t current_id = 0;
    if (current_is_rule) {
        current_id = model_->AsRule(current)->ID();
    } else if (const TGUIRuleStreamItem* s = model_->AsStream(current)) {
        current_id = s->ID();
    }
    const int scroll = view_->verticalScrollBar()->value();

    view_->setUpdatesEnabled(false);
    // TUpdates turns painting back on however this function leaves, the rethrow below included.
    struct TUpdates {
        QWidget* w;
        ~TUpdates() { w->setUpdatesEnabled(true); }
    } updates{view_};
    model_->BeginReload();
    try {
        ctrl_.LoadRules();
    } catch (...) {
        model_->EndReload();
        UpdateRuleCount();
        throw;
    }
    model_->EndReload();

    for (uint32_t id : expanded) {
        const QModelIndex index = model_->IndexOfRuleID(id);
        if (index.isValid()) view_->setExpanded(index, true);
    }
    QItemSelection selection;
    for (uint32_t id : selected_rules) {
        const QModelIndex index = model_->IndexOfRuleID(id);
        if (index.isValid()) selection.select(index, index);
    }
    for (uint32_t id : selected_streams) {
        const QModelIndex index = model_->IndexOfStreamID(id);
        if (index.isValid()) selection.select(index, index);
    }
    const QModelIndex new_current = current_id == 0
                                        ? QModelIndex()
                                        : (current_is_rule ? model_->IndexOfRuleID(current_id)
                                                           : model_->IndexOfStreamID(current_id));
    if (new_current.isValid()) {
        view_->selectionModel()->setCurrentIndex(new_current, QItemSelectionModel::NoUpdate);
    }
    view_->selectionModel()->select(
        selection, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view_->verticalScrollBar()->setValue(scroll);
    UpdateRuleCount();
}

// --- selection ---------------------------------------------------------------------

std::vector<TGUIRuleItem*> TfmGUIMain::SelectedRules() const {
    // selectedRows comes in the order of selection, not of rows, so the rules are sorted by row to
    // follow the list's order.
    std::vector<std::pair<int, TGUIRuleItem*>> rows;
    for (const QModelIndex& index : view_->selectionModel()->selectedRows()) {
        if (TGUIRuleItem* rule = model_->AsRule(index)) rows.emplace_back(index.row(), rule);
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TGUIRuleItem*> out;
    for (const auto& [row, rule] : rows) out.push_back(rule);
    return out;
}

// Streams sort by their rule's row, then by their own row under it.
std::vector<TGUIRuleStreamItem*> TfmGUIMain::SelectedStreams() const {
    std::vector<std::tuple<int, int, TGUIRuleStreamItem*>> rows;
    for (const QModelIndex& index : view_->selectionModel()->selectedRows()) {
        if (TGUIRuleStreamItem* s = model_->AsStream(index)) {
            rows.emplace_back(index.parent().row(), index.row(), s);
        }
    }
    std::sort(rows.begin(), rows.end());
    std::vector<TGUIRuleStreamItem*> out;
    for (const auto& row : rows) out.push_back(std::get<2>(row));
    return out;
}

TGUIRuleItem* TfmGUIMain::FocusedRule() const { return model_->AsRule(view_->currentIndex()); }

bool TfmGUIMain::AllRootsSelected() const {
    const int roots = model_->rowCount();
    // A list of one rule never counts as all selected, so one rule always goes through the
    // per-rule paths.
    return roots > 1 && static_cast<int>(SelectedRules().size()) == roots;
}

void TfmGUIMain::SelectRuleID(uint32_t id) {
    const QModelIndex index = model_->IndexOfRuleID(id);
    if (!index.isValid()) return;
    // Makes the rule the only selection and the current row, then scrolls to it; an unknown ID
    // changes nothing.
    view_->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    view_->scrollTo(index);
}

// --- rule actions ------------------------------------------------------------------

void TfmGUIMain::DoNotYetAvailable(const QString& what) {
    TDialogMessage::ShowInfo(tr("%1 is not available in this version of the console").arg(what));
}

void TfmGUIMain::DoCopy() {
    const std::vector<TGUIRuleItem*> rules = SelectedRules();
    // Only a single selected rule is copied.
    if (rules.size() != 1) return;
    QApplication::clipboard()->setText(Q(ObjectToClipboardText(*rules.front())));
}

void TfmGUIMain::DoPaste(bool insert) {
    TGUIRuleItem rule;
    ObjectFromClipboardText(QApplication::clipboard()->text().toStdString(), rule);
    AddRule(rule, insert);
}

void TfmGUIMain::DoNewRule(bool insert) {
    TGUIRuleItem rule;
    SetNewRuleDefaults(rule);
    AddRule(rule, insert);
}

void TfmGUIMain::AddRule(TGUIRuleItem& rule, bool insert) {
    // The core places a rule with the ID of another before that one.
    rule.SetID(0);
    if (insert) {
        const std::vector<TGUIRuleItem*> selected = SelectedRules();
        // Insertion needs exactly one selected rule; otherwise nothing is added.
        if (selected.size() != 1) return;
        rule.SetID(selected.front()->ID());
    }
    // EditObject returns false when the dialog is cancelled, and nothing is sent.
    if (!EditObject<TfmRuleAdd>(this, rule, ctrl_)) return;
    ctrl_.Execute(TXMLCommand::XmlAddRule, {{"item", &rule}});
    RefreshRules();
}

void TfmGUIMain::DoEditRule() {
    const std::vector<TGUIRuleItem*> rules = SelectedRules();
    if (rules.empty()) return;
    TGUIRuleItem original;
    original.Assign(*rules.front());
    TGUIRuleItem edited;
    edited.Assign(original);
    // The dialog edits a copy of the first selected rule.
    if (!EditObject<TfmRuleAdd>(this, edited, ctrl_)) return;
    if (rules.size() == 1) {
        ctrl_.Execute(TXMLCommand::XmlEditRule, {{"item", &edited}});
    } else {
        // Only what the user changed is carried over to each selected rule.
        std::vector<uint32_t> ids;
        for (const TGUIRuleItem* r : rules) ids.push_back(r->ID());
        TWaitDialog wait;
        wait.SetText(tr("Updating..."));
        for (uint32_t id : ids) {
            const TGUIRuleItem* current = ctrl_.Rules().FindByID(id);
            if (current == nullptr) continue;
            TGUIRuleItem target;
            target.Assign(*current);
            // DiffUpdate carries the fields that differ between original and edited onto the
            // target; the ID is set after it, so the target keeps its own.
            original.DiffUpdate(edited, target);
            target.SetID(id);
            ctrl_.Execute(TXMLCommand::XmlEditRule, {{"item", &target}});
        }
    }
    RefreshRules();
}

void TfmGUIMain::DoEnableDisable() {
    const TGUIRuleItem* focused = FocusedRule();
    const std::vector<TGUIRuleItem*> rules = SelectedRules();
    if (rules.empty()) return;
    // The new state is the opposite of the focused rule's, or of the first selected rule's, and
    // every selected rule gets it, so a mixed selection ends uniform.
    const bool enabled = !(focused != nullptr ? focused : rules.front())->Enabled();
    // With every rule selected, one command switches them all.
    if (AllRootsSelected()) {
        ctrl_.Execute(TXMLCommand::XmlEnableDisableRules, {{"enabled", enabled}});
        RefreshRules();
        return;
    }
    // Otherwise each rule changes locally, is sent, and the rows are repainted without reloading.
    for (TGUIRuleItem* rule : rules) {
        rule->SetEnabled(enabled);
        ctrl_.Execute(TXMLCommand::XmlEditRule, {{"item", rule}});
    }
    model_->RepaintAll();
}

void TfmGUIMain::DoEnableAll(bool enabled) {
    ctrl_.Execute(TXMLCommand::XmlEnableDisableRules, {{"enabled", enabled}});
    RefreshRules();
}

void TfmGUIMain::DoRemove() {
    if (AllRootsSelected()) {
        DoRemoveAll();
        return;
    }
    const std::vector<TGUIRuleItem*> rules = SelectedRules();
    if (rules.empty()) return;
    if (!TDialogMessage::Confirm(
            tr("OK to delete %1?").arg(Q(CountText("rule", static_cast<int64_t>(rules.size())))))) {
        return;
    }
    // IDs are copied first because Delete frees the items the selection points to.
    std::vector<uint32_t> ids;
    for (const TGUIRuleItem* r : rules) ids.push_back(r->ID());
    // Each rule is removed on the core, then from the local list inside the model's remove
    // bracket, so the view updates without a reload.
    for (uint32_t id : ids) {
        ctrl_.Execute(TXMLCommand::XmlDelRule, {{"id", IdArg(id)}});
        const int index = ctrl_.Rules().IndexByID(id);
        model_->BeginRemoveRule(index);
        ctrl_.Rules().Delete(index);
        model_->EndRemove();
    }
    UpdateRuleCount();
}

void TfmGUIMain::DoRemoveAll() {
    if (!TDialogMessage::Confirm(tr("Do you REALLY want to REMOVE all the rules?"))) return;
    ctrl_.Execute(TXMLCommand::XmlDelAllRules);
    RefreshRules();
}

void TfmGUIMain::DoReset() {
    if (AllRootsSelected()) {
        DoResetAll();
        return;
    }
    const std::vector<TGUIRuleItem*> rules = SelectedRules();
    if (rules.empty()) return;
    if (!TDialogMessage::Confirm(
            tr("OK to reset %1?").arg(Q(CountText("rule", static_cast<int64_t>(rules.size())))))) {
        return;
    }
    std::vector<uint32_t> ids;
    for (const TGUIRuleItem* r : rules) ids.push_back(r->ID());
    for (uint32_t id : ids) ctrl_.Execute(TXMLCommand::XmlResetRule, {{"id", IdArg(id)}});
    RefreshRules();
}

void TfmGUIMain::DoResetAll() {
    if (!TDialogMessage::Confirm(tr("Do you REALLY want to RESET all the rules?"))) return;
    // ID 0 resets every rule in one command.
    ctrl_.Execute(TXMLCommand::XmlResetRule, {{"id", IdArg(0)}});
    RefreshRules();
}

void TfmGUIMain::DoResetStreams() {
    const std::vector<TGUIRuleStreamItem*> streams = SelectedStreams();
    if (streams.empty()) return;
    if (!TDialogMessage::Confirm(
            tr("Reset usage data for %1?")
                .arg(Q(CountText("stream", static_cast<int64_t>(streams.size())))))) {
        return;
    }
    std::vector<uint32_t> ids;
    for (const TGUIRuleStreamItem* s : streams) ids.push_back(s->ID());
    for (uint32_t id : ids) {
        ctrl_.Execute(TXMLCommand::XmlResetStream, {{"id", IdArg(id)}});
        // The stream leaves every rule's list, and its node goes.
        for (const auto& rule : ctrl_.Rules()) {
            TGUIRuleStreamList& list = rule->Streams();
            // Walking backwards keeps Delete from skipping the item after the one removed.
            for (int i = list.Count() - 1; i >= 0; --i) {
                if (list.Items(i)->ID() != id) continue;
                // The model bracket is used only when the stream has a node in the tree.
                const QModelIndex node = model_->IndexOfStreamID(id);
                if (node.isValid()) model_->BeginRemoveStream(node);
                list.Delete(i);
                if (node.isValid()) model_->EndRemove();
            }
        }
    }
    UpdateRuleCount();
}

void TfmGUIMain::MoveRule(uint32_t source_id, uint32_t target_id, bool before) {
    TGUIRuleList& rules = ctrl_.Rules();
    const int from = rules.IndexByID(source_id);
    const int target = rules.IndexByID(target_id);
    // The core moves the rule to the place its target held; pick the rule
    // whose place is the one wanted, so both lists end in the same order.
    int to = before ? target : target + 1;
    // Dragging rule 2 after rule 5: to = 6, and since from < to it becomes 5; the ID of the rule
    // now at 5 goes as the target and the model moves row 2 to 5. Dragging rule 5 before rule 2
    // gives to = 2.
    if (from < to) --to;
    // A drop that would leave the rule where it is, or fall outside the list, sends nothing and
    // only reselects the rule.
    if (to == from || to < 0 || to >= rules.Count()) {
        SelectRuleID(source_id);
        return;
    }
    ctrl_.Execute(TXMLCommand::XmlMoveRule,
                  {{"sid", IdArg(source_id)}, {"tid", IdArg(rules.Items(to)->ID())}});
    model_->MoveRule(from, to);
    SelectRuleID(source_id);
}

void TfmGUIMain::DoMove(bool up) {
    const std::vector<TGUIRuleItem*> rules = SelectedRules();
    // Moving needs one selected rule and the core's order.
    if (rules.size() != 1 || model_->Sorted()) return;
    const int index = ctrl_.Rules().IndexOf(rules.front());
    // Up targets the previous rule with before = true; down targets the next one with before =
    // false, which MoveRule turns into that rule's place: rule 3 moving down gives to = 4.
    const int other = up ? index - 1 : index + 1;
    if (other < 0 || other >= ctrl_.Rules().Count()) return;
    MoveRule(rules.front()->ID(), ctrl_.Rules().Items(other)->ID(), up);
}

// --- find --------------------------------------------------------------------------

void TfmGUIMain::DoFind(bool next) {
    // Find always restarts from the top and prompts; Find Next prompts only when no text has been
    // searched yet.
    if (!next || find_text_.isEmpty()) {
        if (!next) find_position_ = 0;
        bool ok = false;
        const QString text =
            QInputDialog::getText(this, tr("Find"), tr("Text to find:"), QLineEdit::Normal,
                                  next ? find_text_ : QString(), &ok);
        if (!ok || text.isEmpty()) return;
        find_text_ = text;
    }
    FindText(find_text_);
}

bool TfmGUIMain::FindText(const QString& text) {
    find_text_ = text;
    // Rules and their streams are flattened in display order, so find_position_ is an index into
    // this list.
    std::vector<QModelIndex> nodes;
    for (int row = 0; row < model_->rowCount(); ++row) {
        const QModelIndex rule = model_->index(row, 0);
        nodes.push_back(rule);
        for (int s = 0; s < model_->rowCount(rule); ++s) nodes.push_back(model_->index(s, 0, rule));
    }
    for (int n = find_position_; n < static_cast<int>(nodes.size()); ++n) {
        const QModelIndex node = nodes[static_cast<size_t>(n)];
        // Only visible columns are searched, case-insensitively, for a substring of the displayed
        // text.
        for (int c = 0; c < kColumnCount; ++c) {
            if (view_->isColumnHidden(c)) continue;
            const QString cell =
                model_->data(node.sibling(node.row(), c), Qt::DisplayRole).toString();
            if (!cell.contains(text, Qt::CaseInsensitive)) continue;
            view_->selectionModel()->setCurrentIndex(
                node, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            view_->scrollTo(node);
            // The next search starts after the hit.
            find_position_ = n + 1;
            return true;
        }
    }
    // A miss resets the position, so the next Find Next wraps to the top.
    find_position_ = 0;
    TDialogMessage::ShowInfo(tr("Text '") + text + tr("' is not found"));
    return false;
}

// --- context menus -----------------------------------------------------------------

void TfmGUIMain::ShowContextMenu(const QPoint& pos) {
    const QModelIndex index = view_->indexAt(pos);
    if (!index.isValid()) return;
    // Action states are recomputed first so the menu's items match the row under the cursor.
    UpdateActions();
    QMenu menu(this);
    auto add = [&](std::initializer_list<int> items) {
        for (int item : items) {
            if (item < 0) {
                menu.addSeparator();
            } else {
                menu.addAction(Action(static_cast<TMainAction>(item)));
            }
        }
    };
    std::vector<int> columns;
    if (model_->IsRule(index)) {
        add({acInsertRule, acRuleUsage, -1, acEditRule, acRemoveRule, acEnableDisableRule,
             acResetRule, -1, acMoveRuleUp, acMoveRuleDown, -1, acCopyRule, acPasteInsertRule, -1});
        // Rule rows can copy every column except throughput; stream rows only the fixed set below.
        for (int c = 0; c < kColumnCount; ++c) {
            if (c != kColThroughput) columns.push_back(c);
        }
    } else {
        add({acResetStream, -1});
        columns = {kColRate, kColSource, kColDestination, kColReceived,
                   kColSent, kColTotal,  kColLastActive};
    }
    QMenu* copy = menu.addMenu(tr("Copy..."));
    const bool any = model_->IsRule(index) ? !SelectedRules().empty() : !SelectedStreams().empty();
    copy->setEnabled(any);
    for (int c : columns) {
        if (view_->isColumnHidden(c)) continue;
        QAction* a =
            copy->addAction(model_->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
        // Hidden columns get no copy item.
        connect(a, &QAction::triggered, this, [this, c] { Guard([&] { CopyColumn(c); }); });
    }
    menu.exec(view_->viewport()->mapToGlobal(pos));
}

void TfmGUIMain::CopyColumn(int column) {
    QStringList lines;
    const std::vector<TGUIRuleItem*> rules = SelectedRules();
    // With rules selected, each rule's text comes from RuleCellText; otherwise the displayed cells
    // of the selected rows, which are then streams, are copied. Each value is trimmed and takes
    // one line.
    if (!rules.empty()) {
        for (const TGUIRuleItem* r : rules) {
            lines << Q(RuleCellText(ctrl_, *r, column)).trimmed();
        }
    } else {
        for (const QModelIndex& index : view_->selectionModel()->selectedRows()) {
            lines << model_->data(index.sibling(index.row(), column), Qt::DisplayRole)
                         .toString()
                         .trimmed();
        }
    }
    QApplication::clipboard()->setText(lines.join('\n'));
}

// --- import and export -------------------------------------------------------------

void TfmGUIMain::DoImport() {
    // The chooser hook stands in for the file dialog; its argument is false for opening.
    const QString path = file_chooser_
                             ? file_chooser_(false)
                             : QFileDialog::getOpenFileName(this, tr("Import Ruleset"), QString(),
                                                            tr("DB files (*.db)"));
    if (path.isEmpty()) return;
    // Confirmation is asked only when rules exist.
    if (!ctrl_.Rules().Empty() &&
        !TDialogMessage::Confirm(tr("This will OVERWRITE any existing settings, rules, quotas "
                                    "and usage records. Do you want to continue?"))) {
        return;
    }
    ImportRuleset(ctrl_, path);
    // The import replaces the core's settings, so they and the column captions are read again
    // before the lists.
    ctrl_.LoadSettings();
    ApplyColumnCaptions();
    UpdateActions();
    Refresh();
}

void TfmGUIMain::DoExport() {
    QString path = file_chooser_ ? file_chooser_(true)
                                 : QFileDialog::getSaveFileName(this, tr("Export Ruleset"),
                                                                QString(), tr("DB files (*.db)"));
    if (path.isEmpty()) return;
    // ".db" is added only when the name has no suffix at all; "rules.txt" is kept as typed.
    if (!path.endsWith(QStringLiteral(".db"), Qt::CaseInsensitive) &&
        QFileInfo(path).suffix().isEmpty()) {
        path += QStringLiteral(".db");
    }
    ExportRuleset(ctrl_, path);
}

}  // namespace qb
