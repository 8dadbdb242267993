// The main window against a real qbcore (memory driver) on loopback: the
// connect sequence and its failure texts, a limited session's actions, and
// every rule action followed by the core's own view of the rules. Rules are
// added the way an administrator's script does, through qbctl's client.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QProcess>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ctl/Client.h"
#include "gui/BaseDialog.h"
#include "gui/BaseObjAdd.h"
#include "gui/Connect.h"
#include "gui/GuiTests.h"
#include "gui/Main.h"
#include "gui/PasswordStore.h"
#include "gui/RuleAdd.h"
#include "gui/RuleFrames.h"
#include "gui/RuleTree.h"
#include "gui/Settings.h"
#include "lib/IPUtil.h"
#include "system/PortUtil.h"

namespace qb {

namespace {

// initTestCase sets both passwords on the core. The admin password opens a full session and the
// limited one a session with only the rights granted there.
const char* const kAdminPassword = "admin-secret";
const char* const kLimitedPassword = "limited-secret";

// The argument document for XmlAddRule: one item with the given name, direction, protocol and
// source address text. The source address type, destination port 80 and rate 2000 are fixed, and
// every other part is an empty element.
std::string RuleArgs(const std::string& name, int direction, int protocol, const std::string& src) {
    return "<root><item><id>0</id><name>" + name + "</name><enabled>1</enabled><direction>" +
           std::to_string(direction) + "</direction><protocol>" + std::to_string(protocol) +
           "</protocol><srcaddr><addrtype>2</addrtype><asstring>" + src +
           "</asstring></srcaddr><dstaddr/><srcport/><dstport><porttype>1</porttype>"
           "<asstring>80</asstring></dstport><mappingport/><ratevalue><asstring>2000"
           "</asstring></ratevalue><hwaddrmatch/><ipheadmatch/><timepenalty/><sizepenalty/>"
           "<connpenalty/><widethrottle/><notifications/></item></root>";
}

}  // namespace

// Every test runs against the one core process started in initTestCase. init empties its rules and
// the console's preferences before each test. Message boxes are recorded in messages_ instead of
// shown, and every question is answered with confirm_answer_.
class CoreSessionTest : public QObject {
    Q_OBJECT

    struct TMessage {
        TMessageKind kind;
        QString text;
    };

    // Holds the core's configuration, its data directory and the exported rules file, and is
    // removed with the test object.
    QTemporaryDir dir_;
    // Chosen once. It is written into the core's configuration and used in every host text.
    uint16_t port_ = 0;
    // Stays -1 until the fork, so cleanup signals only a child that really started.
    pid_t pid_ = -1;
    // Every message box in the order shown, cleared before each test.
    std::vector<TMessage> messages_;
    // The answer given to every confirmation question. init resets it to true.
    bool confirm_answer_ = true;

    // An admin connection for qbctl's client. Tests use it to set up rules and to read the core's
    // own view, independent of the window.
    TCtlConnection Conn() const {
        TCtlConnection c;
        c.port = port_;
        c.password = kAdminPassword;
        return c;
    }
    // Turns the reply to XmlGetRules into JSON and returns its "items" array. Values there are
    // strings, such as "0" or "1" for enabled.
    nlohmann::json CoreRules() {
        return nlohmann::json::parse(ReplyToJson(RunCommand(Conn(), "XmlGetRules", "")))["items"];
    }
    std::vector<std::string> CoreNames() {
        std::vector<std::string> names;
        for (const auto& r : CoreRules()) names.push_back(r["name"]);
        return names;
    }
    // Top-level rows only, in the order the tree shows them.
    std::vector<std::string> TreeNames(const TfmGUIMain& w) {
        std::vector<std::string> names;
        for (int row = 0; row < w.Model().rowCount(); ++row) {
            names.push_back(w.Model().AsRule(w.Model().index(row, 0))->Name());
        }
        return names;
    }
    // Names are zero-padded, and each rule's fields are derived from i. For i = 3 the name is
    // "rule-03", the direction is 0, the protocol is 3 and the source is 10.77.1.3.
    void AddRules(int count, const std::string& prefix = "rule-") {
        for (int i = 1; i <= count; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "%s%02d", prefix.c_str(), i);
            RunCommand(Conn(), "XmlAddRule",
                       RuleArgs(name, i % 3, i % 5, "10.77.1." + std::to_string(i)));
        }
    }
    QString Host() const { return QString("127.0.0.1:%1").arg(port_); }
    // Replaces the selection with whole rows. The first row named becomes current without changing
    // the selection, so rows must not be empty. UpdateActions then brings the actions in line with
    // the new selection.
    void Select(TfmGUIMain& w, const std::vector<int>& rows) {
        QItemSelectionModel* sel = w.View().selectionModel();
        sel->clearSelection();
        for (int row : rows) {
            const QModelIndex index = w.Model().index(row, 0);
            sel->select(index, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        // The first row named has the focus.
        sel->setCurrentIndex(w.Model().index(rows.front(), 0), QItemSelectionModel::NoUpdate);
        w.UpdateActions();
    }
    // Brings action states up to date before checking. A disabled action fails the test with its
    // object name and is not triggered.
    void Trigger(TfmGUIMain& w, TMainAction action) {
        w.UpdateActions();
        QVERIFY2(w.Action(action)->isEnabled(), qPrintable(w.Action(action)->objectName()));
        w.Action(action)->trigger();
    }
    // Runs fn on the next modal dialog once it is up; one that does not come
    // within five seconds is given up on (and never left open).
    static void WhenModal(std::function<void(QWidget*)> fn) {
        // Polls every 20 ms for a visible top-level QDialog. If there are several, the last one
        // found is used.
        auto* timer = new QTimer;
        auto started = std::make_shared<QElapsedTimer>();
        started->start();
        // The elapsed timer is shared so that the copied lambda measures from when WhenModal was
        // called.
        QObject::connect(timer, &QTimer::timeout, [timer, started, fn = std::move(fn)] {
            QWidget* dialog = nullptr;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (qobject_cast<QDialog*>(top) != nullptr && top->isVisible()) dialog = top;
            }
            if (dialog == nullptr) {
                // After five seconds without a dialog, the timer is deleted, which also stops it.
                if (started->elapsed() > 5000) timer->deleteLater();
                return;
            }
            timer->stop();
            timer->deleteLater();
            dialog->activateWindow();
            // fn runs only once the dialog is active. A dialog that never becomes active is
            // rejected, so its modal loop ends and the test goes on.
            if (!QTest::qWaitForWindowActive(dialog)) {
                qWarning("the dialog did not become active");
                if (auto* d = qobject_cast<QDialog*>(dialog)) d->reject();
                return;
            }
            fn(dialog);
            // A dialog the keys did not close fails the test instead of hanging it.
            QTimer::singleShot(3000, dialog, [dialog] {
                if (auto* d = qobject_cast<QDialog*>(dialog); d != nullptr && d->isVisible()) {
                    qWarning("the dialog stayed open");
                    d->reject();
                }
            });
        });
        timer->start(20);
    }
    // Empty when no message was shown.
    QString LastText() const { return messages_.empty() ? QString() : messages_.back().text; }

private slots:
    // Writes a configuration holding the command port and forks. The child replaces itself with
    // qbcore using the memory driver. If exec fails, _exit(127) keeps the child from running test
    // code.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        port_ = systest::FreePort();
        const std::string conf = dir_.filePath("qbcore.conf").toStdString();
        const std::string data = dir_.filePath("data").toStdString();
        std::ofstream(conf) << "CommandPort=" << port_ << "\n";
        pid_ = fork();
        QVERIFY(pid_ >= 0);
        if (pid_ == 0) {
            execl(QB_CORE_BINARY, "qbcore", "run", "--data-dir", data.c_str(), "--config",
                  conf.c_str(), "--driver=memory", static_cast<char*>(nullptr));
            _exit(127);
        }
        // A fresh core takes the empty password from loopback; give it the two
        // passwords and the limited rights through the console's own client.
        TCtrl ctrl;
        ctrl.Client().SetHost(Host().toStdString());
        bool up = false;
        // Retries up to 200 times, 50 ms apart (about ten seconds), until the new core answers.
        for (int i = 0; i < 200 && !up; ++i) {
            try {
                ctrl.LoadSettings();
                up = true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        QVERIFY2(up, "the core does not answer");
        ctrl.Settings().SetUserPassword(kAdminPassword);
        ctrl.Settings().SetLimitedPassword(kLimitedPassword);
        // Rule move and event log are the rights that FullAndLimitedSessions expects a limited
        // session to have.
        ctrl.Settings().SetLimitedEnabledSet(
            {TLimitedEnabled::leRuleMove, TLimitedEnabled::leViewEventLog});
        ctrl.Execute(TXMLCommand::XmlSetSettings, {{"item", &ctrl.Settings()}});
    }
    // Stops recording messages, then sends SIGTERM and waits for the core so no child is left
    // behind.
    void cleanupTestCase() {
        TDialogMessage::SetHandler(nullptr);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    // Each test starts with no rules in the core, no recorded messages, questions answered yes and
    // empty QSettings. This way recent hosts and column preferences do not carry over from one
    // test to the next.
    void init() {
        RunCommand(Conn(), "XmlDelAllRules", "");
        messages_.clear();
        confirm_answer_ = true;
        TDialogMessage::SetHandler([this](TMessageKind kind, const QString& text) {
            messages_.push_back({kind, text});
            return confirm_answer_;
        });
        QSettings().clear();
    }

    void LoginFailures_data() {
        QTest::addColumn<QString>("host");  // %1: the core's port, %2: a closed port
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("message");  // the start of the error box's text
        QTest::newRow("wrong password") << "127.0.0.1:%1"
                                        << "wrong"
                                        << "Login failed: incorrect password.";
        QTest::newRow("unreachable")
            << "127.0.0.1:%2" << kAdminPassword << "Cannot reach the core at 127.0.0.1:%2: ";
        QTest::newRow("bad host text") << "core.lan:70000" << kAdminPassword
                                       << "Incorrect input: Not a valid host name or IP "
                                          "address.";
    }
    void LoginFailures() {
        QFETCH(QString, host);
        QFETCH(QString, password);
        QFETCH(QString, message);
        // A second port from systest::FreePort, on which the test expects no listener for the
        // "unreachable" row.
        const QString closed = QString::number(systest::FreePort());
        // The same port numbers go into both the host and the expected message, so the error text
        // can be matched exactly.
        for (QString* text : {&host, &message}) {
            text->replace("%1", QString::number(port_)).replace("%2", closed);
        }
        AddRules(2);
        TfmGUIMain w;
        // The hook fills in the connect dialog and accepts it instead of showing it.
        w.SetConnectDialogHook([&](TfmConnect& dialog) {
            dialog.HostCombo()->setEditText(host);
            dialog.PasswordEdit()->setText(password);
            dialog.accept();
        });
        w.Action(acConnect)->trigger();
        // A failed login must give exactly one error box, leave the window disconnected and empty
        // with Refresh disabled, and keep the failed host out of the recent hosts.
        QCOMPARE(int(messages_.size()), 1);
        QCOMPARE(messages_[0].kind, TMessageKind::mkError);
        QVERIFY2(messages_[0].text.startsWith(message), qPrintable(messages_[0].text));
        QVERIFY(!w.IsConnected());
        QCOMPARE(w.StatusText(0), QString("Disconnected"));
        QCOMPARE(w.Model().rowCount(), 0);
        QVERIFY(!w.Action(acRefresh)->isEnabled());
        QVERIFY(!w.RecentHosts().contains(host));
    }

    // The console claims version 0.0.1, so connecting stops with one information box that names
    // both versions. A Tick afterwards must not leave the disconnected state.
    void VersionMismatch() {
        AddRules(2);
        TfmGUIMain w;
        w.SetConsoleVersion("0.0.1");
        w.Connect(Host(), kAdminPassword);
        QCOMPARE(int(messages_.size()), 1);
        QCOMPARE(messages_[0].kind, TMessageKind::mkInfo);
        QVERIFY(messages_[0].text.contains("different version of Quenbrook"));
        QVERIFY(messages_[0].text.contains(
            QString("service version is %1 while the management console version is 0.0.1")
                .arg(QString::fromStdString(w.Ctrl().Settings().VersionString()))));
        QVERIFY(!w.IsConnected());
        w.Tick();
        QCOMPARE(w.StatusText(0), QString("Disconnected"));
        QCOMPARE(w.Model().rowCount(), 0);
    }

    void FullAndLimitedSessions_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<bool>("full");     // visible in a full session
        QTest::addColumn<bool>("limited");  // visible in the limited one
        QTest::newRow("settings") << int(acSettings) << true << false;
        QTest::newRow("import") << int(acImportRules) << true << false;
        QTest::newRow("export") << int(acExportRules) << true << true;
        QTest::newRow("add") << int(acAppendRule) << true << false;
        QTest::newRow("edit") << int(acEditRule) << true << false;
        QTest::newRow("remove") << int(acRemoveRule) << true << false;
        QTest::newRow("reset") << int(acResetRule) << true << false;
        QTest::newRow("move") << int(acMoveRuleDown) << true << true;
        QTest::newRow("log") << int(acLogView) << true << true;
        QTest::newRow("quotas") << int(acQuotas) << true << false;
        QTest::newRow("groups") << int(acGroups) << true << false;
        QTest::newRow("find") << int(acFind) << true << true;
        QTest::newRow("about") << int(acAbout) << true << false;
    }
    // The same window connects twice. The second, limited connection replaces the full session,
    // and the checks after it see only the limited rights.
    void FullAndLimitedSessions() {
        QFETCH(int, action);
        QFETCH(bool, full);
        QFETCH(bool, limited);
        AddRules(3);
        TfmGUIMain w;
        w.Connect(Host(), kAdminPassword);
        QVERIFY(messages_.empty());
        QCOMPARE(w.StatusText(0), "Connected to " + Host());
        w.UpdateActions();
        QCOMPARE(w.Action(TMainAction(action))->isVisible(), full);

        w.Connect(Host(), kLimitedPassword);
        QVERIFY(messages_.empty());
        QCOMPARE(w.StatusText(0), "Limited access to " + Host());
        // A selected rule gives the move action something to act on.
        Select(w, {0});
        QCOMPARE(w.Action(TMainAction(action))->isVisible(), limited);
        // An action hidden in the limited session must also be disabled, so its shortcut cannot
        // reach it.
        if (!limited) QVERIFY(!w.Action(TMainAction(action))->isEnabled());
        // Tools and Help hold nothing a limited session may use.
        QStringList shown;
        for (QAction* menu : w.menuBar()->actions()) {
            if (menu->isVisible()) shown << menu->text().remove('&');
        }
        QCOMPARE(shown, QStringList({"File", "Edit", "View", "Rules"}));
        // What the rights allow works: the limited session moves a rule.
        Trigger(w, acMoveRuleDown);
        QVERIFY(messages_.empty());
        QCOMPARE(CoreNames(), (std::vector<std::string>{"rule-02", "rule-01", "rule-03"}));
    }

    // The settings dialog shows the core's queueing settings and stores them
    // in the core without disturbing the rest; the core refuses a delay target
    // out of range and keeps what it had.
    void SettingsDialogRoundTrip() {
        // A separate admin client that reads and writes the core's settings directly, bypassing
        // the window.
        TCtrl core;
        core.Client().SetHost(Host().toStdString());
        core.Client().SetPassword(kAdminPassword);
        core.LoadSettings();
        QVERIFY(!core.Settings().QueueFairness());
        // Kept to check that saving the dialog leaves settings it does not show unchanged.
        const int max_queue_size = core.Settings().MaxQueueSize();

        TfmGUIMain w;
        w.Connect(Host(), kAdminPassword);
        int shown = 0;
        w.SetSettingsDialogHook([&](TfmSettings& dialog) {
            ++shown;
            QVERIFY(!dialog.QueueFairnessCheck()->isChecked());
            QCOMPARE(dialog.QueueTargetSpin()->value(), kDefaultQueueTarget);
            // With fairness off the target field is disabled, and checking fairness enables it.
            QVERIFY(!dialog.QueueTargetSpin()->isEnabled());
            dialog.QueueFairnessCheck()->setChecked(true);
            QVERIFY(dialog.QueueTargetSpin()->isEnabled());
            dialog.QueueTargetSpin()->setValue(40);
            dialog.accept();
        });
        Trigger(w, acSettings);
        QCOMPARE(shown, 1);
        QVERIFY2(messages_.empty(), qPrintable(LastText()));
        core.LoadSettings();
        QVERIFY(core.Settings().QueueFairness());
        QCOMPARE(core.Settings().QueueTarget(), 40);
        QCOMPARE(core.Settings().MaxQueueSize(), max_queue_size);
        // Saving the dialog must not lose the limited password.
        QCOMPARE(core.Settings().LimitedPassword(), std::string(kLimitedPassword));

        // A new window shows what the core stored.
        TfmGUIMain again;
        again.Connect(Host(), kAdminPassword);
        again.SetSettingsDialogHook([&](TfmSettings& dialog) {
            ++shown;
            QVERIFY(dialog.QueueFairnessCheck()->isChecked());
            QVERIFY(dialog.QueueTargetSpin()->isEnabled());
            QCOMPARE(dialog.QueueTargetSpin()->value(), 40);
            dialog.QueueFairnessCheck()->setChecked(false);
            dialog.accept();
        });
        Trigger(again, acSettings);
        QCOMPARE(shown, 2);
        core.LoadSettings();
        QVERIFY(!core.Settings().QueueFairness());
        QCOMPARE(core.Settings().QueueTarget(), 40);

        // One value below and one above the allowed range. The core must refuse each with an
        // ESoftException naming QueueTarget and keep 40. Without an exception, refusal stays empty
        // and the check fails.
        for (int bad : {-1, kMaxQueueTarget + 1}) {
            core.Settings().SetQueueTarget(bad);
            QString refusal;
            try {
                core.Execute(TXMLCommand::XmlSetSettings, {{"item", &core.Settings()}});
            } catch (const ESoftException& e) {
                refusal = QString::fromUtf8(e.what());
            }
            QVERIFY2(refusal.contains(QStringLiteral("QueueTarget")), qPrintable(refusal));
            core.LoadSettings();
            QCOMPARE(core.Settings().QueueTarget(), 40);
        }
    }

    void TreeMatchesTheCore() {
        AddRules(12);
        TfmGUIMain w;
        w.Connect(Host(), kAdminPassword);
        QVERIFY(messages_.empty());
        const nlohmann::json core = CoreRules();
        QCOMPARE(w.Model().rowCount(), int(core.size()));
        // Direction and protocol come back as numeric strings that index these tables. For
        // rule-05, the direction is 5 % 3 = 2, giving "Out", and the protocol is 5 % 5 = 0, giving
        // "Any".
        static const char* const kDirections[] = {"Both", "In", "Out"};
        static const char* const kProtocols[] = {"Any", "IPv4 based", "IPv4 TCP", "IPv4 UDP",
                                                 "IPv4 TCP/UDP"};
        for (int row = 0; row < 12; ++row) {
            auto cell = [&](int column) {
                return w.Model().data(w.Model().index(row, column), Qt::DisplayRole).toString();
            };
            const nlohmann::json& rule = core[static_cast<size_t>(row)];
            QCOMPARE(cell(kColName).toStdString(), rule["name"].get<std::string>());
            QCOMPARE(cell(kColDirection),
                     QString(kDirections[std::stoi(rule["direction"].get<std::string>())]));
            QCOMPARE(cell(kColProtocol),
                     QString(kProtocols[std::stoi(rule["protocol"].get<std::string>())]));
            QCOMPARE(cell(kColSource).toStdString(),
                     rule["srcaddr"]["asstring"].get<std::string>());
            // Every rule from RuleArgs has any destination with port 80.
            QCOMPARE(cell(kColDestination), QString("Any : 80"));
            QCOMPARE(cell(kColRate).toStdString(), w.Ctrl().Settings().FormatRate(2000, 2000));
            QCOMPARE(cell(kColQuotaUsage), QString("---"));
        }
        // The second status pane begins with the rule count.
        QVERIFY(w.StatusText(1).startsWith("12 rules "));
        // The received column's header is the label from the core's settings.
        QCOMPARE(w.Model().headerData(kColReceived, Qt::Horizontal, Qt::DisplayRole).toString(),
                 QString::fromStdString(w.Ctrl().Settings().RecvLabel()));
    }

    void RuleActionsReachTheCore() {
        AddRules(5);
        TfmGUIMain w;
        w.Connect(Host(), kAdminPassword);

        // Disable one rule: the core has it disabled, a refresh shows it so.
        Select(w, {1});
        // The action's text follows the current rule: "Disable Rule" for an enabled rule, "Enable
        // Rule" for a disabled one.
        QCOMPARE(w.Action(acEnableDisableRule)->text(), QString("Disable Rule"));
        Trigger(w, acEnableDisableRule);
        QCOMPARE(CoreRules()[1]["enabled"].get<std::string>(), std::string("0"));
        w.RefreshRules();
        QVERIFY(!w.Model().AsRule(w.Model().index(1, 0))->Enabled());
        QCOMPARE(w.Action(acEnableDisableRule)->text(), QString("Enable Rule"));
        QCOMPARE(w.Model().AsRule(w.View().currentIndex())->Name(), std::string("rule-02"));

        // All selected: one command for all of them, by the focused rule.
        Select(w, {1, 0, 2, 3, 4});
        Trigger(w, acEnableDisableRule);
        for (const auto& r : CoreRules())
            QCOMPARE(r["enabled"].get<std::string>(), std::string("1"));

        // Moves keep the tree in the core's order.
        Select(w, {0});
        Trigger(w, acMoveRuleDown);
        // After each move the tree must list the rules in the core's order.
        QCOMPARE(CoreNames(), TreeNames(w));
        QCOMPARE(TreeNames(w)[1], std::string("rule-01"));
        Trigger(w, acMoveRuleUp);
        QCOMPARE(CoreNames(), TreeNames(w));
        QCOMPARE(TreeNames(w)[0], std::string("rule-01"));

        // Sorting by a column stops moving until the next refresh.
        w.View().header()->setSortIndicator(kColName, Qt::DescendingOrder);
        QCOMPARE(TreeNames(w)[0], std::string("rule-05"));
        Select(w, {1});
        QVERIFY(!w.Action(acMoveRuleUp)->isEnabled());
        w.RefreshRules();
        QCOMPARE(TreeNames(w)[0], std::string("rule-01"));

        // Reset, then remove one rule, then all of them.
        Select(w, {2});
        Trigger(w, acResetRule);
        // The confirmation texts count the selected rules. After one removal, four rules remain.
        QCOMPARE(LastText(), QString("OK to reset 1 rule?"));
        Trigger(w, acRemoveRule);
        QCOMPARE(LastText(), QString("OK to delete 1 rule?"));
        QCOMPARE(CoreNames(), TreeNames(w));
        QCOMPARE(int(CoreNames().size()), 4);
        QVERIFY(w.StatusText(1).startsWith("4 rules"));
        // Selecting every rule turns removal into a stronger question. Answering no keeps all
        // four. The same selection removed again with a yes empties both the core and the tree.
        confirm_answer_ = false;
        Select(w, {0, 1, 2, 3});
        Trigger(w, acRemoveRule);
        QCOMPARE(LastText(), QString("Do you REALLY want to REMOVE all the rules?"));
        QCOMPARE(int(CoreNames().size()), 4);  // cancelled
        confirm_answer_ = true;
        Trigger(w, acRemoveRule);
        QVERIFY(CoreNames().empty());
        QCOMPARE(w.Model().rowCount(), 0);
    }

    void DragPlacesLikeTheCore_data() {
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("target");
        QTest::addColumn<bool>("before");
        QTest::addColumn<QString>("order");
        // The source and target are rows, and before says whether the drop lands above the target.
        // For the first row, rule-01 dropped above rule-04 gives 2,3,1,4,5.
        QTest::newRow("down, above target") << 0 << 3 << true << "2,3,1,4,5";
        QTest::newRow("down, below target") << 0 << 3 << false << "2,3,4,1,5";
        QTest::newRow("up, above target") << 4 << 1 << true << "1,5,2,3,4";
        QTest::newRow("up, below target") << 4 << 1 << false << "1,2,5,3,4";
        // Dropping row 1 just above row 2 leaves the order as it was.
        QTest::newRow("onto the next place") << 1 << 2 << true << "1,2,3,4,5";
        QTest::newRow("to the end") << 0 << 4 << false << "2,3,4,5,1";
    }
    void DragPlacesLikeTheCore() {
        QFETCH(int, source);
        QFETCH(int, target);
        QFETCH(bool, before);
        QFETCH(QString, order);
        AddRules(5);
        TfmGUIMain w;
        w.Connect(Host(), kAdminPassword);
        // IDs are taken before the move, because rows shift during it.
        const uint32_t sid = w.Model().AsRule(w.Model().index(source, 0))->ID();
        const uint32_t tid = w.Model().AsRule(w.Model().index(target, 0))->ID();
        w.MoveRule(sid, tid, before);
        QStringList expected;
        for (const QString& n : order.split(',')) expected << "rule-0" + n;
        QStringList tree;
        for (const std::string& n : TreeNames(w)) tree << QString::fromStdString(n);
        QCOMPARE(tree, expected);
        QCOMPARE(CoreNames(), TreeNames(w));
        // The moved rule becomes the current one.
        QCOMPARE(w.Model().AsRule(w.View().currentIndex())->ID(), sid);
    }

    void CopyPasteFindAndRefresh() {
        AddRules(3);
        TfmGUIMain w;
        w.Connect(Host(), kAdminPassword);
        Select(w, {1});
        Trigger(w, acCopyRule);
        // The editor opens on the pasted copy first; Cancel adds nothing.
        QStringList edited;
        bool accept = false;
        // The hook records each name the editor shows and accepts only when accept is true. The
        // first paste is therefore cancelled and the core keeps three rules, while the second
        // paste is appended at the end.
        SetEditObjectHook([&](TfmBaseObjAdd& dialog) {
            edited << dialog.NameEdit()->text();
            if (accept) dialog.accept();
            return dialog.result() == QDialog::Accepted;
        });
        Trigger(w, acPasteAppendRule);
        QCOMPARE(edited, QStringList{"Copy of rule-02"});
        QCOMPARE(CoreNames().size(), size_t(3));
        accept = true;
        Trigger(w, acPasteAppendRule);
        QCOMPARE(CoreNames(),
                 (std::vector<std::string>{"rule-01", "rule-02", "rule-03", "Copy of rule-02"}));
        // Paste-insert with row 0 current puts the copy first.
        Select(w, {0});
        Trigger(w, acPasteInsertRule);
        QCOMPARE(CoreNames()[0], std::string("Copy of rule-02"));
        QCOMPARE(CoreNames(), TreeNames(w));

        // Find walks the visible columns: 10.77.1.3 is rule-03's source.
        QVERIFY(w.FindText("10.77.1.3"));
        QCOMPARE(w.Model().AsRule(w.View().currentIndex())->Name(), std::string("rule-03"));
        QVERIFY(!w.FindText("10.77.1.3"));
        QCOMPARE(LastText(), QString("Text '10.77.1.3' is not found."));
        SetEditObjectHook(nullptr);
        // The search ignores case: "copy OF" finds "Copy of rule-02", which is in row 0.
        QVERIFY(w.FindText("copy OF"));
        QCOMPARE(w.View().currentIndex().row(), 0);

        // A refresh keeps the selection and takes in what others changed.
        Select(w, {2});
        RunCommand(Conn(), "XmlAddRule", RuleArgs("from-script", 0, 0, "10.77.1.9"));
        Trigger(w, acRefresh);
        QCOMPARE(w.Model().rowCount(), 6);
        const QModelIndexList selected = w.View().selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(w.Model().AsRule(selected[0])->Name(), std::string("rule-02"));
    }

    // The keyboard path through the main actions, as key presses on the tree.
    void KeyboardAlone() {
        AddRules(3);
        TfmGUIMain w;
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.Connect(Host(), kAdminPassword);
        w.View().setFocus();
        QTest::keyClick(&w.View(), Qt::Key_Home);
        QTest::keyClick(&w.View(), Qt::Key_Down);  // rule-02
        // Action states are brought in line with the new current row before a shortcut uses them.
        w.UpdateActions();
        QTest::keyClick(&w.View(), Qt::Key_D, Qt::ControlModifier);  // move down
        QCOMPARE(CoreNames(), (std::vector<std::string>{"rule-01", "rule-03", "rule-02"}));
        QTest::keyClick(&w.View(), Qt::Key_U, Qt::ControlModifier);  // and back up
        QCOMPARE(CoreNames(), (std::vector<std::string>{"rule-01", "rule-02", "rule-03"}));
        QTest::keyClick(&w.View(), Qt::Key_Space, Qt::ControlModifier);  // disable
        QCOMPARE(CoreRules()[1]["enabled"].get<std::string>(), std::string("0"));
        QTest::keyClick(&w.View(), Qt::Key_C, Qt::ControlModifier);
        w.UpdateActions();
        SetEditObjectHook([](TfmBaseObjAdd& dialog) {
            dialog.accept();
            return dialog.result() == QDialog::Accepted;
        });
        // The copy is pasted before the current rule, rule-02, so it lands at index 1.
        QTest::keyClick(&w.View(), Qt::Key_V, Qt::ControlModifier);  // paste here
        SetEditObjectHook(nullptr);
        QCOMPARE(CoreNames()[1], std::string("Copy of rule-02"));
        QTest::keyClick(&w.View(), Qt::Key_End);
        w.UpdateActions();
        // End selects rule-03, the last rule. Once it is deleted, rule-02 is last.
        QTest::keyClick(&w.View(), Qt::Key_Delete);
        QCOMPARE(LastText(), QString("OK to delete 1 rule?"));
        QCOMPARE(CoreNames().back(), std::string("rule-02"));
        RunCommand(Conn(), "XmlAddRule", RuleArgs("from-script", 0, 0, "10.77.1.9"));
        QTest::keyClick(&w.View(), Qt::Key_F5);  // refresh
        QCOMPARE(CoreNames(), TreeNames(w));
        QCOMPARE(w.Model().rowCount(), 4);
        // The delete confirmation is the only message box in the whole sequence.
        QVERIFY(messages_.size() == 1);
    }

    // Ctrl+N, a name, Return: the core stores the rule the editor showed.
    // Ctrl+C, Ctrl+V: the editor opens on the copy, and Escape adds nothing.
    void NewRuleFromKeys() {
        AddRules(1);
        TfmGUIMain w;
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.Connect(Host(), kAdminPassword);
        QString seen_title;
        std::string shown_rate;
        // The watcher has to be armed before the key that opens the editor, because that key does
        // not return until the modal editor closes. The polling timer runs inside the editor's
        // modal loop.
        auto type_into_editor = [&](const QString& text, Qt::Key finish) {
            WhenModal([&, text, finish](QWidget* dialog) {
                seen_title = dialog->windowTitle();
                if (auto* editor = qobject_cast<TfmRuleAdd*>(dialog)) {
                    shown_rate = editor->RateFrame()->RateCombo()->currentText().toStdString();
                }
                // The name edit has the focus in a new rule's editor.
                QWidget* focus = QApplication::focusWidget();
                // If the keyboard focus is outside the dialog, the keys go to the editor's name
                // field, or to the dialog when it is not a rule editor.
                if (focus == nullptr || focus->window() != dialog) {
                    auto* editor = qobject_cast<TfmRuleAdd*>(dialog);
                    focus = editor != nullptr ? static_cast<QWidget*>(editor->NameEdit()) : dialog;
                }
                if (!text.isEmpty()) QTest::keyClicks(focus, text);
                QTest::keyClick(focus, finish);
            });
        };
        w.View().setFocus();
        type_into_editor("ssh in", Qt::Key_Return);
        QTest::keyClick(&w.View(), Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(seen_title, QString("Add/Edit Rule"));
        QVERIFY2(messages_.empty(), qPrintable(LastText()));
        QCOMPARE(CoreNames(), (std::vector<std::string>{"rule-01", "ssh in"}));
        QCOMPARE(CoreNames(), TreeNames(w));
        // The values the editor fills in for a new rule reach the core, including the rate it
        // displayed.
        const nlohmann::json stored = CoreRules()[1];
        QCOMPARE(stored["enabled"].get<std::string>(), std::string("1"));
        QCOMPARE(stored["ratevalue"]["asstring"].get<std::string>(), shown_rate);
        QCOMPARE(stored["timepenalty"]["threshold"].get<std::string>(), std::string("60"));
        QCOMPARE(stored["connpenalty"]["threshold"].get<std::string>(), std::string("100"));
        QCOMPARE(stored["sizepenalty"]["enabled"].get<std::string>(), std::string("0"));
        QCOMPARE(stored["widethrottle"]["duration"].get<std::string>(), std::string("60"));

        // The new rule is the last; copy it and paste it before itself.
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTest::keyClick(&w.View(), Qt::Key_End);
        w.UpdateActions();
        QTest::keyClick(&w.View(), Qt::Key_C, Qt::ControlModifier);
        w.UpdateActions();
        QString pasted_name;
        // Escape cancels the pasted copy. The editor showed "Copy of ssh in", and the core keeps
        // its two rules.
        WhenModal([&](QWidget* dialog) {
            if (auto* editor = qobject_cast<TfmRuleAdd*>(dialog)) {
                pasted_name = editor->NameEdit()->text();
            }
            QTest::keyClick(dialog, Qt::Key_Escape);
        });
        // The copied rule is on the clipboard as text that contains its name.
        QVERIFY(QApplication::clipboard()->text().contains("ssh in"));
        QVERIFY(w.Action(acPasteInsertRule)->isEnabled());
        QTest::keyClick(&w.View(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(pasted_name, QString("Copy of ssh in"));
        QCOMPARE(CoreNames().size(), size_t(2));
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // Return with no typing keeps the proposed name. The paste goes before the current last
        // rule, "ssh in".
        type_into_editor("", Qt::Key_Return);
        QTest::keyClick(&w.View(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(CoreNames(), (std::vector<std::string>{"rule-01", "Copy of ssh in", "ssh in"}));
        QVERIFY2(messages_.empty(), qPrintable(LastText()));
    }

    // Drag and drop with real mouse events from the X server, then the main
    // actions by real key presses (xdotool under xvfb-run, QT_QPA_PLATFORM=xcb);
    // skipped elsewhere.
    void RealMouseAndKeys() {
        // Runs only on the xcb platform with xdotool installed, because the events have to come
        // from the X server.
        if (QGuiApplication::platformName() != "xcb") QSKIP("needs an X server");
        const QString xdotool = QStandardPaths::findExecutable("xdotool");
        if (xdotool.isEmpty()) QSKIP("needs xdotool");
        AddRules(5);
        TfmGUIMain w;
        w.resize(900, 500);
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.Connect(Host(), kAdminPassword);
        QTest::qWait(200);
        auto center = [&](int row) {
            const QRect r = w.View().visualRect(w.Model().index(row, kColName));
            return w.View().viewport()->mapToGlobal(r.center());
        };
        // Press on rule-01, move in steps, release on rule-04's lower half:
        // the rule comes from above, so it goes after rule-04. One xdotool
        // run does it all, since the drag runs its own event loop meanwhile.
        const QPoint from = center(0);
        QPoint to = center(3);
        // A quarter of a row below the centre lands in rule-04's lower half, so the rule is placed
        // after it.
        to.ry() += w.View().visualRect(w.Model().index(3, 0)).height() / 4;
        auto xy = [](const QPoint& p) {
            return QStringList{QString::number(p.x()), QString::number(p.y())};
        };
        QStringList args =
            QStringList{"mousemove"} + xy(from) + QStringList{"sleep", "0.2", "mousedown", "1"};
        for (int step = 1; step <= 10; ++step) {
            // Ten evenly spaced steps from the press to the release point, each 50 ms apart, so
            // the view sees a moving drag rather than a jump.
            args += QStringList{"sleep", "0.05", "mousemove"} + xy(from + (to - from) * step / 10);
        }
        args += QStringList{"sleep", "0.2", "mouseup", "1"};
        QProcess input;
        input.start(xdotool, args);
        QVERIFY(input.waitForStarted());
        // Waits up to about five seconds for the core's first rule to change. qWait keeps the
        // window's event loop running while the drag happens.
        for (int i = 0; i < 100 && CoreNames()[0] == "rule-01"; ++i) QTest::qWait(50);
        if (input.state() != QProcess::NotRunning) QVERIFY(input.waitForFinished(5000));
        QCOMPARE(input.exitCode(), 0);
        QVERIFY(messages_.empty());
        QCOMPARE(CoreNames(),
                 (std::vector<std::string>{"rule-02", "rule-03", "rule-04", "rule-01", "rule-05"}));
        QCOMPARE(CoreNames(), TreeNames(w));

        // Keys go to the window under the pointer, which is still on the tree.
        auto keys = [&](const QStringList& names) {
            QProcess press;
            press.start(xdotool, QStringList{"key", "--delay", "80"} + names);
            QVERIFY(press.waitForStarted());
            // Polls the process with qWait rather than blocking, so the window goes on receiving
            // the keys.
            for (int i = 0; i < 100 && press.state() != QProcess::NotRunning; ++i) QTest::qWait(50);
            QCOMPARE(press.exitCode(), 0);
            QTest::qWait(300);  // let the window take the last key
        };
        // Home then Down makes rule-03 current, and ctrl+d moves it below rule-04.
        keys({"Home", "Down", "ctrl+d"});  // rule-03 down
        QCOMPARE(CoreNames(),
                 (std::vector<std::string>{"rule-02", "rule-04", "rule-03", "rule-01", "rule-05"}));
        keys({"ctrl+u"});  // and back up
        QCOMPARE(CoreNames()[1], std::string("rule-03"));
        keys({"ctrl+space"});  // disable
        QCOMPARE(CoreRules()[1]["enabled"].get<std::string>(), std::string("0"));
        RunCommand(Conn(), "XmlAddRule", RuleArgs("from-script", 0, 0, "10.77.1.9"));
        keys({"F5"});
        QCOMPARE(CoreNames(), TreeNames(w));
        QCOMPARE(w.Model().rowCount(), 6);
        QVERIFY(messages_.empty());
    }

    // The 10-second auto refresh is driven by calls to Tick instead of waiting. The new rules must
    // appear after a tick count that is a multiple of ten, within twenty ticks.
    void AutoRefreshOnItsTick() {
        AddRules(1);
        TfmGUIMain w;
        w.show();
        w.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        w.Connect(Host(), kAdminPassword);
        w.Action(acAutoRefresh10Sec)->trigger();
        AddRules(2, "late-");
        int ticks = 0;
        while (w.Model().rowCount() == 1 && ticks < 20) {
            w.Tick();
            ++ticks;
        }
        QCOMPARE(w.Model().rowCount(), 3);
        QCOMPARE(ticks % 10, 0);
        QVERIFY(ticks > 0);
    }

    void ExportThenImport() {
        AddRules(4);
        TfmGUIMain w;
        w.Connect(Host(), kAdminPassword);
        const QString file = dir_.filePath("backup.db");
        // The chooser returns the same file for export and import.
        w.SetFileChooser([&](bool) { return file; });
        Trigger(w, acExportRules);
        QVERIFY(messages_.empty());
        QFile db(file);
        QVERIFY(db.open(QIODevice::ReadOnly));
        // The export is an SQLite database file.
        QVERIFY(db.read(16).startsWith("SQLite format 3"));
        db.close();

        RunCommand(Conn(), "XmlDelAllRules", "");
        w.RefreshRules();
        QCOMPARE(w.Model().rowCount(), 0);
        // Importing into an empty core asks no question. With rules present, the next import asks
        // about overwriting, and the yes answer lets it go ahead.
        Trigger(w, acImportRules);
        QVERIFY(messages_.empty());  // no rules: no question
        QCOMPARE(int(CoreNames().size()), 4);
        QCOMPARE(CoreNames(), TreeNames(w));
        Trigger(w, acImportRules);
        QCOMPARE(LastText(), QString("This will OVERWRITE any existing settings, rules, quotas "
                                     "and usage records. Do you want to continue?"));
    }

    void PreferencesAndAutoConnect() {
        AddRules(2);
        {
            TfmGUIMain w;
            w.SetConnectDialogHook([&](TfmConnect& dialog) {
                dialog.HostCombo()->setEditText(Host());
                dialog.PasswordEdit()->setText(kAdminPassword);
                dialog.accept();
            });
            // With auto-connect off, StartUp opens the connect dialog, which the hook fills in.
            w.StartUp();  // no auto-connect yet: the dialog
            QVERIFY(w.IsConnected());
            w.View().setColumnHidden(kColProtocol, true);
            w.View().setColumnWidth(kColName, 211);
            w.SavePreferences();
        }
        QSettings prefs;
        QCOMPARE(prefs.value("Main/LastUsedHost").toString(), Host());
        // The host just used comes first in the recent hosts, followed by localhost.
        QCOMPARE(prefs.value("Main/RecentHosts").toString(), Host() + ",localhost");
        QCOMPARE(prefs.value("Main/LastUsedPass").toString(), QString());  // auto-connect off
        QCOMPARE(prefs.value("Columns/ProtocolState").toBool(), false);
        QCOMPARE(prefs.value("Columns/RuleNameWidth").toInt(), 211);
        {
            // A new window applies the saved column state and width when it is built.
            TfmGUIMain w;
            QVERIFY(w.View().isColumnHidden(kColProtocol));
            QCOMPARE(w.View().columnWidth(kColName), 211);
            w.SetConnectDialogHook([&](TfmConnect& dialog) {
                QCOMPARE(dialog.Host(), Host());
                dialog.PasswordEdit()->setText(kAdminPassword);
                dialog.SetAutoConnect(true);
                dialog.accept();
            });
            w.Action(acConnect)->trigger();
            QVERIFY(w.IsConnected());
            w.SavePreferences();
        }
        // The password is never in the preferences file, only in the keyring.
        QCOMPARE(QSettings().value("Main/LastUsedPass").toString(), QString());
        QFile file(QSettings().fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains(kAdminPassword));
        file.close();
        // Whether a keyring exists decides whether StartUp asks for the password again. With
        // QB_TEST_KEYRING set, a keyring is required.
        const bool keyring = PasswordStore::Available();
        if (!qEnvironmentVariableIsEmpty("QB_TEST_KEYRING")) QVERIFY(keyring);
        {
            TfmGUIMain w;
            bool asked = false;
            w.SetConnectDialogHook([&](TfmConnect& dialog) {
                asked = true;  // without a keyring: asked again, auto-connect still ticked
                QVERIFY(dialog.AutoConnect());
                QCOMPARE(dialog.Password(), QString());
                dialog.PasswordEdit()->setText(kAdminPassword);
                dialog.accept();
            });
            w.StartUp();
            QCOMPARE(asked, !keyring);
            QVERIFY(w.IsConnected());
            QCOMPARE(w.Model().rowCount(), 2);
        }
        // A password left in the file by an older console moves out of it.
        QSettings().setValue("Main/LastUsedPass", QString(kAdminPassword));
        if (keyring) PasswordStore::ForgetAll();
        {
            TfmGUIMain w;
            bool asked = false;
            w.SetConnectDialogHook([&](TfmConnect&) { asked = true; });
            w.StartUp();
            QVERIFY(!asked);
            QVERIFY(w.IsConnected());
            w.SavePreferences();
        }
        QCOMPARE(QSettings().value("Main/LastUsedPass").toString(), QString());
        QCOMPARE(PasswordStore::Load(Host().toStdString()).has_value(), keyring);
        QVERIFY(messages_.empty());
    }

    // Pictures of the login dialog and of the main window with a dozen rules,
    // for a person to look at (QB_SCREENSHOT_DIR; run under a real X server,
    // QT_SCALE_FACTOR=2 for the high-density look). Streams and their samples
    // are filled in here, since the memory driver carries no traffic.
    //
    // With QB_SCREENSHOT_HOST it shows a live core instead (one that carries
    // real traffic in the lab, reached from its own machine with the empty
    // password): the tree refreshed for a few seconds, every rule with
    // streams expanded.
    void Screenshots() {
        const QString out = qEnvironmentVariable("QB_SCREENSHOT_DIR");
        if (out.isEmpty()) QSKIP("QB_SCREENSHOT_DIR is not set");
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
        const QString live = qEnvironmentVariable("QB_SCREENSHOT_HOST");
        if (!live.isEmpty()) {
            TfmGUIMain w;
            w.resize(1560, 560);
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            // The live core is reached with the empty password.
            w.Connect(live, QString());
            for (int second = 0; second < 6; ++second) {
                QTest::qWait(1000);
                // Refreshes once a second for six seconds, expanding every rule that has stream
                // rows.
                w.Refresh();
                for (int r = 0; r < w.Model().rowCount(); ++r) {
                    if (w.Model().rowCount(w.Model().index(r, 0)) > 0) {
                        w.View().expand(w.Model().index(r, 0));
                    }
                }
            }
            QTest::qWait(300);
            QVERIFY(messages_.empty());
            QVERIFY(w.grab().save(out + "/main-live-" + scale + "x.png"));
            return;
        }
        const char* const names[] = {"Web traffic", "Mail",    "Backups to NAS", "VoIP phones",
                                     "Guest Wi-Fi", "Updates", "Streaming",      "Office LAN",
                                     "Printers",    "Cameras", "Servers",        "Blocked hosts"};
        for (int i = 0; i < 12; ++i) {
            std::string args = RuleArgs(names[i], i % 3, i % 5, "10.77.1." + std::to_string(i + 1));
            // Every fourth rule gets a tracking element. Rules 5 and 9 are disabled by replacing
            // the ten characters "<enabled>1".
            if (i % 4 == 0) args.replace(args.find("<hwaddrmatch/>"), 0, "<tracking>2</tracking>");
            if (i == 5 || i == 9) args.replace(args.find("<enabled>1"), 10, "<enabled>0");
            RunCommand(Conn(), "XmlAddRule", args);
        }
        TfmGUIMain w;
        w.Connect(Host(), kAdminPassword);
        // Streams are added to rules 0, 4 and 8 between BeginReload and EndReload.
        w.Model().BeginReload();
        for (int r = 0; r < 12; r += 4) {
            TGUIRuleItem* rule = w.Ctrl().Rules().Items(r);
            for (int s = 0; s < 3; ++s) {
                auto stream = std::make_unique<TGUIRuleStreamItem>();
                stream->SetIPAddr(TIPAddr::Parse("10.77.2." + std::to_string(10 + s)));
                // Byte counts are powers of two. For example, rule 4, stream 1 has received 1 <<
                // 25 bytes.
                stream->SetRecvBytes(uint64_t(1) << (20 + r + s));
                stream->SetSendBytes(uint64_t(1) << (16 + r + s));
                for (int k = 0; k < 30; ++k) {
                    // Thirty samples each way, in multiples of 1000. For k = 1, s = 0 and r = 0,
                    // the received sample is 37 % 50 * 1000 = 37000.
                    stream->RecvSamples().SetSample(k, (k * 37 + s * 11 + r) % 50 * 1000);
                    stream->SendSamples().SetSample(k, (k * 13 + s * 7) % 20 * 1000);
                }
                rule->Streams().Add(std::move(stream));
            }
        }
        w.Model().EndReload();
        w.View().expand(w.Model().index(0, 0));
        w.View().selectionModel()->select(w.Model().index(2, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
        w.resize(1560, 560);  // every default column in view
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTest::qWait(300);
        QVERIFY(w.grab().save(out + "/main-" + scale + "x.png"));

        TfmConnect dialog(&w);
        // The dialog lists two hosts, with the test core's host chosen.
        dialog.SetHosts({"localhost", Host()}, Host());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QTest::qWait(200);
        QVERIFY(dialog.grab().save(out + "/connect-" + scale + "x.png"));
    }
};

QB_GUI_TEST(CoreSessionTest);

}  // namespace qb

#include "CoreSessionTest.moc"
