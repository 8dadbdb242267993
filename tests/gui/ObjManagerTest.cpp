// The object managers against a real qbcore (memory driver) on loopback:
// every change reaches the core at once, removal asks about the rules that
// use the object (and Cancel sends nothing), sorting is ordinal, and a
// copied object pastes as a new one.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <chrono>
#include <fstream>
#include <thread>

#include "gui/BaseDialog.h"
#include "gui/BaseObjAdd.h"
#include "gui/Ctrl.h"
#include "gui/GroupsAdd.h"
#include "gui/GuiTests.h"
#include "gui/ObjManagers.h"
#include "gui/QuotasAdd.h"
#include "gui/RuleAdd.h"
#include "gui/RuleFrames.h"
#include "gui/SchedulesAdd.h"
#include "system/PortUtil.h"

namespace qb {

// Starts one core process for the whole test case in initTestCase and clears it in init before
// every test. The managers are driven through their Do* methods, with dialogs replaced by the
// message handler and the edit hooks.
class ObjManagerTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Written into the core's config and used as the client's host port, so both sides agree.
    uint16_t port_ = 0;
    // Stays -1 until fork succeeds, and cleanupTestCase signals only a positive pid.
    pid_t pid_ = -1;
    // Created only after the core is forked, and reset before the core is killed.
    std::unique_ptr<TCtrl> ctrl_;
    QStringList asked_;
    // Confirm's answers are taken from the front in turn. Once the list is empty, every further
    // question is answered true.
    std::vector<bool> answers_;  // Confirm's answers in turn; then OK
    // Counted by the callback set through SetOnRulesChanged.
    int rules_changed_ = 0;

    // Sends the quota, reloads the quota list and returns the ID of the first quota with that
    // name, or 0 if none. Initial 20000 and threshold 100 are fixed.
    uint32_t AddQuota(const std::string& name, const std::string& reduced = "Blocked") {
        TGUIQuotaItem quota(&ctrl_->Settings());
        quota.SetName(name);
        quota.InitialRate().SetAsString("20000");
        quota.ReducedRate().SetAsString(reduced);
        quota.Threshold().SetAsString("100");
        ctrl_->Execute(TXMLCommand::XmlAddQuota, {{"item", &quota}});
        ctrl_->LoadQuotas();
        for (const auto& q : ctrl_->Quotas()) {
            if (q->Name() == name) return q->ID();
        }
        return 0;
    }
    // Does not reload rules; callers run LoadRules before a manager reads them.
    void AddQuotaRule(const std::string& name, uint32_t quota_id) {
        TGUIRuleItem rule;
        SetNewRuleDefaults(rule);
        rule.SetName(name);
        rule.SetRateType(TRuleRateType::rtQuota);
        rule.SetQuotaID(quota_id);
        ctrl_->Execute(TXMLCommand::XmlAddRule, {{"item", &rule}});
    }
    // Texts of one column in the list's current display order.
    QStringList Column(const TfmBaseObjManager& m, int column) {
        QStringList out;
        for (int row = 0; row < m.ListView()->topLevelItemCount(); ++row) {
            out << m.ListView()->topLevelItem(row)->text(column);
        }
        return out;
    }
    // Reloads from the core first, so the list reflects what the core holds rather than any
    // manager's copy.
    QStringList CoreQuotaNames() {
        ctrl_->LoadQuotas();
        QStringList out;
        for (const auto& q : ctrl_->Quotas()) out << QString::fromStdString(q->Name());
        return out;
    }

    // Adds one single-IPv4 entry per address. When group_ref is non-zero, one entry naming that
    // group follows them. Returns the new ID found by name, or 0.
    uint32_t AddGroup(const std::string& name, const std::vector<std::string>& ipv4,
                      uint32_t group_ref = 0) {
        TGUIGroupItem group;
        group.SetName(name);
        for (const std::string& a : ipv4) {
            auto entry = std::make_unique<TGroupAddrItem>();
            entry->SetAddrType(TRuleAddrType::atSingleIPv4);
            entry->SetAsString(a);
            group.Items().Add(std::move(entry));
        }
        if (group_ref != 0) {
            auto entry = std::make_unique<TGroupAddrItem>();
            entry->SetAddrType(TRuleAddrType::atGroup);
            entry->SetGroupID(group_ref);
            group.Items().Add(std::move(entry));
        }
        ctrl_->Execute(TXMLCommand::XmlAddGroup, {{"item", &group}});
        ctrl_->LoadGroups();
        for (const auto& g : ctrl_->Groups()) {
            if (g->Name() == name) return g->ID();
        }
        return 0;
    }
    // The core's entries of the group, as text.
    QStringList CoreEntries(uint32_t id) {
        ctrl_->LoadGroups();
        QStringList out;
        const TCommonGroupItem* g = ctrl_->Groups().FindByID(id);
        if (g == nullptr) return {"<none>"};
        for (const auto& e : g->Items()) out << QString::fromStdString(e->AsString());
        return out;
    }
    // Searches the manager's items by name and returns -1 when absent. The row index is also used
    // as the list-view row.
    static int RowOf(const TfmBaseObjManager& m, const QString& name) {
        for (int row = 0; row < m.Count(); ++row) {
            if (QString::fromStdString(m.Item(row).Name()) == name) return row;
        }
        return -1;
    }

private slots:
    void initTestCase() {
        // The directory must exist because it holds both the config and the data directory.
        QVERIFY(dir_.isValid());
        port_ = systest::FreePort();
        const std::string conf = dir_.filePath("qbcore.conf").toStdString();
        const std::string data = dir_.filePath("data").toStdString();
        // The config sets only the command port.
        std::ofstream(conf) << "CommandPort=" << port_ << "\n";
        pid_ = fork();
        QVERIFY(pid_ >= 0);
        // In the child, exec replaces the process with the core on the memory driver. If exec
        // fails, _exit(127) ends the child without running the parent's test code or exit
        // handlers.
        if (pid_ == 0) {
            execl(QB_CORE_BINARY, "qbcore", "run", "--data-dir", data.c_str(), "--config",
                  conf.c_str(), "--driver=memory", static_cast<char*>(nullptr));
            _exit(127);
        }
        // A fresh core takes the empty password from loopback.
        ctrl_ = std::make_unique<TCtrl>();
        ctrl_->Client().SetHost("127.0.0.1:" + std::to_string(port_));
        bool up = false;
        // Polls up to 200 times at 50 ms, about 10 s. LoadSettings throws until the core answers.
        for (int i = 0; i < 200 && !up; ++i) {
            try {
                ctrl_->LoadSettings();
                up = true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        QVERIFY2(up, "the core does not answer");
        ctrl_->SetOnRulesChanged([this] { ++rules_changed_; });
    }
    void cleanupTestCase() {
        // Hooks and handler are cleared and the client is destroyed before the core is stopped.
        // waitpid then reaps the child.
        TDialogMessage::SetHandler(nullptr);
        SetEditObjectHook(nullptr);
        ctrl_.reset();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    void init() {
        // Rules go first, then quotas, then groups. The IDs are copied before any delete is sent.
        ctrl_->Execute(TXMLCommand::XmlDelAllRules);
        ctrl_->LoadQuotas();
        std::vector<uint32_t> ids;
        for (const auto& q : ctrl_->Quotas()) ids.push_back(q->ID());
        for (uint32_t id : ids) {
            ctrl_->Execute(TXMLCommand::XmlDelQuota, {{"id", static_cast<int32_t>(id)}});
        }
        ctrl_->LoadGroups();
        ids.clear();
        for (const auto& g : ctrl_->Groups()) ids.push_back(g->ID());
        // Groups that others name go last.
        for (int pass = 0; pass < 2; ++pass) {
            for (uint32_t id : ids) {
                try {
                    ctrl_->Execute(TXMLCommand::XmlDelGroup, {{"id", static_cast<int32_t>(id)}});
                } catch (const std::exception&) {
                }
            }
        }
        // Reloads the rules, so the controller's rule list matches the emptied core before any
        // manager is built.
        ctrl_->LoadRules();
        asked_.clear();
        answers_.clear();
        rules_changed_ = 0;
        // Records every text and answers from answers_, so unscripted questions and plain messages
        // get true.
        TDialogMessage::SetHandler([this](TMessageKind, const QString& text) {
            asked_ << text;
            if (answers_.empty()) return true;
            const bool answer = answers_.front();
            answers_.erase(answers_.begin());
            return answer;
        });
        // Hooks from a previous test are cleared, so its lambdas never run in the next one.
        SetEditObjectHook(nullptr);
        TfmGroupsAdd::SetEntryHook(nullptr);
        TfmGroupsAdd::SetMoveHook(nullptr);
    }

    void RemoveAsksAboutRules() {
        const uint32_t id = AddQuota("students");
        AddQuotaRule("dorm-a", id);
        AddQuotaRule("dorm-b", id);
        // Reloaded so the manager can count both rules that use the quota.
        ctrl_->LoadRules();
        TfmQuotasManager m(*ctrl_);
        m.show();
        QCOMPARE(m.windowTitle(), QString("Quota Manager"));
        QCOMPARE(m.Count(), 1);
        m.SelectRow(0);

        // OK to the first question, Cancel to the second: nothing is sent.
        answers_ = {true, false};
        // Yes to the delete question, then no to the rules question.
        m.DoRemove();
        QCOMPARE(asked_, QStringList({"OK to delete 'students'?",
                                      "Found 2 rules associated with 'students'. If you continue, "
                                      "these rules will be affected."}));
        QCOMPARE(CoreQuotaNames(), QStringList{"students"});
        // Nothing was sent, so the rules callback never fired.
        QCOMPARE(rules_changed_, 0);

        // Cancel to the first question asks nothing more.
        asked_.clear();
        // A single no stops the sequence after the first question.
        answers_ = {false};
        m.DoRemove();
        QCOMPARE(asked_.size(), 1);
        QCOMPARE(CoreQuotaNames(), QStringList{"students"});

        asked_.clear();
        // Both yes: the quota is gone from the core and the list, and the rules callback fires
        // exactly once.
        answers_ = {true, true};
        m.DoRemove();
        QCOMPARE(asked_.size(), 2);
        QCOMPARE(CoreQuotaNames(), QStringList());
        QCOMPARE(m.Count(), 0);
        QCOMPARE(rules_changed_, 1);
    }

    void RemoveUnusedAsksOnce() {
        AddQuota("guests");
        TfmQuotasManager m(*ctrl_);
        m.show();
        m.SelectRow(0);
        // No rule uses the quota, so only the plain question comes. The empty answers_ makes it
        // true.
        m.DoRemove();
        QCOMPARE(asked_, QStringList{"OK to delete 'guests'?"});
        QCOMPARE(CoreQuotaNames(), QStringList());
        QCOMPARE(rules_changed_, 0);
    }

    void ColumnsAndOrdinalSort() {
        AddQuota("b");
        AddQuota("B", "Suspended");
        AddQuota("a");
        TfmQuotasManager m(*ctrl_);
        m.show();
        // Before any sort, rows follow the core's order, which is the insertion order here.
        QCOMPARE(Column(m, 0), QStringList({"b", "B", "a"}));
        // Suspended is shown by name.
        QCOMPARE(m.ListView()->topLevelItem(1)->text(3), QString("Suspended"));
        // 20000 bytes/s is 20000 / 1024 ≈ 19.53, shown as "19.5 kB/s".
        QCOMPARE(m.ListView()->topLevelItem(0)->text(2), QString("19.5 kB/s"));
        m.SortByColumn(0);
        // Ordinal order compares code points, so "B" (66) comes before "a" (97) and "b" (98).
        QCOMPARE(Column(m, 0), QStringList({"B", "a", "b"}));
        // The tag is the column number plus one: 1 for column 0 and 4 for column 3. A second click
        // on the same column negates it for descending order.
        QCOMPARE(m.SortTag(), 1);
        m.SortByColumn(0);
        QCOMPARE(Column(m, 0), QStringList({"b", "a", "B"}));
        QCOMPARE(m.SortTag(), -1);
        m.SortByColumn(3);
        QCOMPARE(m.SortTag(), 4);
        QCOMPARE(Column(m, 3).first(), QString("Blocked"));
        QCOMPARE(Column(m, 3).last(), QString("Suspended"));
        // Refresh shows the core's order again and keeps the tag.
        m.Refresh();
        QCOMPARE(Column(m, 0), QStringList({"b", "B", "a"}));
        QCOMPARE(m.SortTag(), 4);
    }

    void NewEditCopyPaste() {
        TfmQuotasManager m(*ctrl_);
        m.show();
        QVERIFY(m.Action(TfmBaseObjManager::maNew)->isEnabled());
        // Edit is off while no row is selected.
        QVERIFY(!m.Action(TfmBaseObjManager::maEdit)->isEnabled());

        // Cancel sends nothing.
        SetEditObjectHook([](TfmBaseObjAdd&) { return false; });
        // The hook returns false, standing in for Cancel.
        m.DoNew();
        QCOMPARE(CoreQuotaNames(), QStringList());

        // The hook returns false when the new-quota defaults differ, so nothing is sent and the
        // following compares fail.
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            auto& q = dynamic_cast<TfmQuotasAdd&>(d);
            // A new quota starts at Unlimited / Blocked, per hour.
            if (q.InitialCombo()->currentText() != "Unlimited" ||
                q.ReducedCombo()->currentText() != "Blocked" ||
                q.PeriodCombo()->currentIndex() != 1)
                return false;
            // The fields are filled before accept, so the checks run on them. The hook reports
            // Accepted only if the checks pass.
            d.NameEdit()->setText("staff");
            q.ThresholdEdit()->setText("500");
            q.InitialCombo()->setEditText("9000");
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        m.DoNew();
        QCOMPARE(CoreQuotaNames(), QStringList{"staff"});
        QCOMPARE(Column(m, 0), QStringList{"staff"});
        // CoreQuotaNames has just reloaded, so Items(0) is the stored quota.
        QCOMPARE(ctrl_->Quotas().Items(0)->InitialRate().In(), 9000);

        m.SelectRow(0);
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            // Only the reduced rate changes; the reload then reads what the core stored.
            dynamic_cast<TfmQuotasAdd&>(d).ReducedCombo()->setEditText("Suspended");
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        m.DoEdit();
        ctrl_->LoadQuotas();
        QVERIFY(ctrl_->Quotas().Items(0)->ReducedRate().IsSuspended());

        m.SelectRow(0);
        // Copy goes through the clipboard, which enables Paste.
        m.DoCopy();
        QVERIFY(m.Action(TfmBaseObjManager::maPaste)->isEnabled());
        // Accepting the pasted object unchanged adds it under the name "Copy of staff".
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        m.DoPaste();
        QCOMPARE(CoreQuotaNames(), QStringList({"staff", "Copy of staff"}));
        QCOMPARE(m.Count(), 2);
        // Cleared so the copied object is not left for later tests.
        QApplication::clipboard()->clear();
    }

    // A command the core refuses shows its error and leaves the list as it was.
    void RefusedEditKeepsList() {
        AddQuota("night");
        TfmQuotasManager m(*ctrl_);
        m.show();
        m.SelectRow(0);
        // Another console removes the quota meanwhile.
        ctrl_->Execute(TXMLCommand::XmlDelQuota,
                       {{"id", static_cast<int32_t>(ctrl_->Quotas().Items(0)->ID())}});
        // An unchanged OK on a quota the core no longer has brings one error message. The row
        // stays until Refresh reads the core again.
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        m.DoEdit();
        QCOMPARE(asked_.size(), 1);
        QCOMPARE(m.Count(), 1);
        m.Refresh();
        QCOMPARE(m.Count(), 0);
    }

    void SchedulesThroughTheCore() {
        TfmSchedulesManager m(*ctrl_);
        m.show();
        QCOMPARE(m.windowTitle(), QString("Schedule Manager"));
        // Turns on hour 19 for days 1 to 5, so day 6 stays off.
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            d.NameEdit()->setText("evenings");
            auto* view = dynamic_cast<TfmSchedulesAdd&>(d).View();
            for (int day = 1; day <= 5; ++day) view->SetCell(day, 19, true);
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        m.DoNew();
        ctrl_->LoadSchedules();
        QCOMPARE(ctrl_->Schedules().Count(), 1);
        const TCommonScheduleItem& s = *ctrl_->Schedules().Items(0);
        QVERIFY(s.Hour(5, 19));
        QVERIFY(!s.Hour(6, 19));
        QCOMPARE(m.ListView()->topLevelItem(0)->text(0), QString("evenings"));
        // Either state is accepted, because whether the schedule is active depends on the current
        // time.
        QVERIFY(m.ListView()->topLevelItem(0)->text(1) == "Active" ||
                m.ListView()->topLevelItem(0)->text(1) == "Inactive");
        m.SelectRow(0);
        // No rule uses the schedule; the single question is answered true by the empty answers_.
        m.DoRemove();
        ctrl_->LoadSchedules();
        QCOMPARE(ctrl_->Schedules().Count(), 0);
    }

    // Editing A to hold B, where B holds A, is refused with the path; the
    // cancelled entry is gone from the manager's copy, and the next OK sends
    // the group as the core had it.
    void GroupLoopAndCancelledEntries() {
        // B's only entry names A, so adding B to A would close a loop.
        const uint32_t a = AddGroup("A", {"10.77.9.1"});
        const uint32_t b = AddGroup("B", {}, a);
        TfmGroupsManager m(*ctrl_);
        m.show();
        QCOMPARE(m.windowTitle(), QString("Group Manager"));
        QCOMPARE(m.ListView()->topLevelItem(RowOf(m, "B"))->text(1), QString("1 group"));
        QCOMPARE(m.ListView()->topLevelItem(RowOf(m, "A"))->text(1), QString("1 IPv4 address"));
        m.SelectRow(RowOf(m, "A"));
        // Runs in place of the entry dialog and adds an entry of type group that names B.
        // findData(b) looks up B's item by the ID stored with it.
        TfmGroupsAdd::SetEntryHook([b](TfmGroupsAddEntry& d) {
            TfmTargetAddr* frame = d.AddrFrame();
            frame->SetTypeIndex(TfmTargetAddr::IndexOf(TRuleAddrType::atGroup));
            frame->GroupCombo()->setCurrentIndex(frame->GroupCombo()->findData(b));
            d.CommentEdit()->setText("nested");
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        QString shown;
        // DoAdd goes through the entry hook, so A's list holds two entries. OK then fails the loop
        // check, whose message is kept, and the editor is cancelled.
        SetEditObjectHook([&](TfmBaseObjAdd& d) {
            auto& g = dynamic_cast<TfmGroupsAdd&>(d);
            g.DoAdd();
            if (g.EntryList()->topLevelItemCount() != 2) return false;
            asked_.clear();
            d.accept();
            // value(0) yields an empty string when no message was shown, which fails the compare
            // below.
            shown = asked_.value(0);
            return false;  // the user gives up
        });
        m.DoEdit();
        QCOMPARE(shown, QString("Incorrect input: Group is looped: A > B > A."));
        QCOMPARE(CoreEntries(a), QStringList{"10.77.9.1"});
        const int row = RowOf(m, "A");
        // The manager's own copy of A is back to one entry, as well as the core's.
        QCOMPARE(dynamic_cast<const TCommonGroupItem&>(m.Item(row)).Items().Count(), 1);

        m.SelectRow(row);
        // An unchanged OK now sends A as the core had it, still with its single address.
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        m.DoEdit();
        QCOMPARE(CoreEntries(a), QStringList{"10.77.9.1"});

        // A is named only by group B, no rule: the plain question alone.
        asked_.clear();
        // No rule names A, so only the plain question is asked, and it is answered no.
        answers_ = {false};
        m.SelectRow(RowOf(m, "A"));
        m.DoRemove();
        QCOMPARE(asked_, QStringList{"OK to delete 'A'?"});
    }

    // A rule naming the group asks the rules question; Cancel sends nothing.
    void GroupUsedByRule() {
        const uint32_t g = AddGroup("Lab", {"10.77.9.5"});
        TGUIRuleItem rule;
        SetNewRuleDefaults(rule);
        rule.SetName("lab hosts");
        rule.SetProtocol(TRuleProtocol::rpIPv4Based);
        rule.SrcAddr().SetAddrType(TRuleAddrType::atGroup);
        // The rule's source address names the group, so the rule counts as one that uses it.
        rule.SrcAddr().SetGroupID(g);
        ctrl_->Execute(TXMLCommand::XmlAddRule, {{"item", &rule}});
        ctrl_->LoadRules();
        TfmGroupsManager m(*ctrl_);
        m.show();
        m.SelectRow(0);
        // Yes to the delete question, no to the rules question; the group keeps its entry in the
        // core.
        answers_ = {true, false};
        m.DoRemove();
        QCOMPARE(asked_.value(1), QString("Found 1 rule associated with 'Lab'. If you continue, "
                                          "these rules will be affected."));
        QCOMPARE(CoreEntries(g), QStringList{"10.77.9.5"});
    }

    // Moved entries reach the core at once; after Cancel the manager reads
    // the groups again, so editing the target keeps them.
    void MoveThenCancelKeepsEntries() {
        const uint32_t x = AddGroup("X", {"10.77.9.1", "10.77.9.2", "10.77.9.3"});
        const uint32_t y = AddGroup("Y", {"10.77.9.9"});
        TfmGroupsManager m(*ctrl_);
        m.show();
        m.SelectRow(RowOf(m, "X"));
        QString label;
        // The move hook reads the label. It accepts only if the list offers exactly one target, Y,
        // and Y is the chosen ID.
        TfmGroupsAdd::SetMoveHook([&](TfmGroupsMove& d) {
            label = d.Label()->text();
            return d.GroupCombo()->count() == 1 && d.ChosenID() == y;
        });
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            auto& g = dynamic_cast<TfmGroupsAdd&>(d);
            QTreeWidget* list = g.EntryList();
            list->topLevelItem(0)->setSelected(true);
            list->topLevelItem(2)->setSelected(true);
            if (!g.MoveAction()->isEnabled()) return false;
            g.MoveAction()->trigger();
            // The editor is cancelled after the move, yet the move has already reached the core.
            return false;
        });
        m.DoEdit();
        QCOMPARE(label, QString("Move 2 items to this group:"));
        QCOMPARE(CoreEntries(x), QStringList{"10.77.9.2"});
        // The moved entries follow Y's own entry, with .3 placed before .1.
        QCOMPARE(CoreEntries(y), QStringList({"10.77.9.9", "10.77.9.3", "10.77.9.1"}));

        m.SelectRow(RowOf(m, "Y"));
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        // The editor for Y is loaded from the reread groups, so accepting it keeps all three
        // entries.
        m.DoEdit();
        QCOMPARE(CoreEntries(y).size(), 3);
    }
};

QB_GUI_TEST(ObjManagerTest);

}  // namespace qb

#include "ObjManagerTest.moc"
