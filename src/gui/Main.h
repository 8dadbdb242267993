#pragma once

// The console's main window: menus, toolbar, the rule tree with live
// streams, the status bar; the connect sequence, the automatic refresh,
// every action on rules and streams, and the console's preferences.
//
// Every action, slot and timer handler runs inside RunGuarded, so a failing
// command ends in an error box and never leaves a slot as an exception.

#include <QMainWindow>
#include <QStringList>
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "gui/Ctrl.h"
#include "gui/MainActions.h"
#include "gui/Preferences.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QTimer;

namespace qb {

class TRuleTreeModel;
class TRuleTreeView;

class TfmGUIMain : public QMainWindow {
    Q_OBJECT

public:
    explicit TfmGUIMain(QWidget* parent = nullptr);
    ~TfmGUIMain() override;

    // After the window is shown: connect automatically or ask.
    void StartUp();

    // The connect sequence with a host text and a password.
    void Connect(const QString& host, const QString& password);
    // Reloads the object lists and the rules.
    void Refresh();
    // Reloads the rules, keeping expanded rules, selection and scroll position.
    void RefreshRules();
    // Moves the rule source_id before or after target_id, in the core and here.
    void MoveRule(uint32_t source_id, uint32_t target_id, bool before);
    // Searches from the search position for text; true on a hit.
    bool FindText(const QString& text);

    // Writes the preferences (also done when the window goes).
    void SavePreferences();

    TCtrl& Ctrl() { return ctrl_; }
    TRuleTreeModel& Model() const { return *model_; }
    TRuleTreeView& View() const { return *view_; }
    QAction* Action(TMainAction action) const { return actions_[static_cast<size_t>(action)]; }
    QString StatusText(int panel) const;
    bool IsConnected() const { return connected_; }
    TMainState CurrentState() const;
    // Called by the one-second timer; public for tests.
    void Tick();
    int AutoRefreshInterval() const { return prefs_.refresh_interval; }
    const QStringList& RecentHosts() const { return prefs_.recent_hosts; }

    // The console's version text (tests pretend another one).
    void SetConsoleVersion(QString version) { console_version_ = std::move(version); }
    // The file an import reads or an export writes; default: a file dialog.
    using TFileChooser = std::function<QString(bool save)>;
    void SetFileChooser(TFileChooser chooser) { file_chooser_ = std::move(chooser); }
    // The login dialog; tests fill it in and accept it themselves.
    using TConnectHook = std::function<void(class TfmConnect&)>;
    void SetConnectDialogHook(TConnectHook hook) { connect_hook_ = std::move(hook); }
    // The settings dialog, filled; tests change it and accept it themselves.
    using TSettingsHook = std::function<void(class TfmSettings&)>;
    void SetSettingsDialogHook(TSettingsHook hook) { settings_hook_ = std::move(hook); }

    // Applies the action states (see ComputeActionStates).
    void UpdateActions();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateActions();
    void CreateMenus();
    void LoadPreferences();
    void ApplyColumnCaptions();
    void HideEmptyMenus();
    void UpdateStatus();
    void UpdateRuleCount();
    void Guard(const std::function<void()>& fn);

    // Selection, in tree order.
    std::vector<TGUIRuleItem*> SelectedRules() const;
    std::vector<TGUIRuleStreamItem*> SelectedStreams() const;
    TGUIRuleItem* FocusedRule() const;
    bool AllRootsSelected() const;

    void DoConnectDialog();
    void DoSettings();
    void DoImport();
    void DoExport();
    void DoPaste(bool insert);
    void DoNewRule(bool insert);
    // Opens the editor on the rule; on OK the core adds it (before the
    // selected rule when insert).
    void AddRule(TGUIRuleItem& rule, bool insert);
    // One rule, or the changes made to the first carried to every selected.
    void DoEditRule();
    void DoCopy();
    void DoEnableDisable();
    void DoEnableAll(bool enabled);
    void DoRemove();
    void DoRemoveAll();
    void DoReset();
    void DoResetAll();
    void DoResetStreams();
    void DoMove(bool up);
    void DoFind(bool next);
    void DoNotYetAvailable(const QString& what);
    void ShowContextMenu(const QPoint& pos);
    void CopyColumn(int column);
    void SetAutoRefresh(int seconds);
    void SelectRuleID(uint32_t id);

    TCtrl ctrl_;
    TRuleTreeModel* model_;
    TRuleTreeView* view_;
    std::array<QAction*, kMainActionCount> actions_{};
    QActionGroup* refresh_group_ = nullptr;
    std::vector<QMenu*> top_menus_;
    std::vector<QAction*> column_actions_;
    std::array<QLabel*, 3> status_{};
    QTimer* timer_;

    bool connected_ = false;
    TConsolePreferences prefs_;
    QString console_version_;
    QString find_text_;
    int find_position_ = 0;  // a node number in tree order
    bool in_tick_ = false;
    uint64_t tick_count_ = 0;
    TFileChooser file_chooser_;
    TConnectHook connect_hook_;
    TSettingsHook settings_hook_;
};

}  // namespace qb
