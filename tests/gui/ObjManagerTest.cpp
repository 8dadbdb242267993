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
#include "gui/GuiTests.h"
#include "gui/ObjManagers.h"
#include "gui/QuotasAdd.h"
#include "gui/RuleAdd.h"
#include "gui/SchedulesAdd.h"
#include "system/PortUtil.h"

namespace qb {

class ObjManagerTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::unique_ptr<TCtrl> ctrl_;
    QStringList asked_;
    std::vector<bool> answers_;  // Confirm's answers in turn; then OK
    int rules_changed_ = 0;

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
    void AddQuotaRule(const std::string& name, uint32_t quota_id) {
        TGUIRuleItem rule;
        SetNewRuleDefaults(rule);
        rule.SetName(name);
        rule.SetRateType(TRuleRateType::rtQuota);
        rule.SetQuotaID(quota_id);
        ctrl_->Execute(TXMLCommand::XmlAddRule, {{"item", &rule}});
    }
    QStringList Column(const TfmBaseObjManager& m, int column) {
        QStringList out;
        for (int row = 0; row < m.ListView()->topLevelItemCount(); ++row) {
            out << m.ListView()->topLevelItem(row)->text(column);
        }
        return out;
    }
    QStringList CoreQuotaNames() {
        ctrl_->LoadQuotas();
        QStringList out;
        for (const auto& q : ctrl_->Quotas()) out << QString::fromStdString(q->Name());
        return out;
    }

private slots:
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
        // A fresh core takes the empty password from loopback.
        ctrl_ = std::make_unique<TCtrl>();
        ctrl_->Client().SetHost("127.0.0.1:" + std::to_string(port_));
        bool up = false;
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
        ctrl_->Execute(TXMLCommand::XmlDelAllRules);
        ctrl_->LoadQuotas();
        std::vector<uint32_t> ids;
        for (const auto& q : ctrl_->Quotas()) ids.push_back(q->ID());
        for (uint32_t id : ids) {
            ctrl_->Execute(TXMLCommand::XmlDelQuota, {{"id", static_cast<int32_t>(id)}});
        }
        ctrl_->LoadRules();
        asked_.clear();
        answers_.clear();
        rules_changed_ = 0;
        TDialogMessage::SetHandler([this](TMessageKind, const QString& text) {
            asked_ << text;
            if (answers_.empty()) return true;
            const bool answer = answers_.front();
            answers_.erase(answers_.begin());
            return answer;
        });
        SetEditObjectHook(nullptr);
    }

    void RemoveAsksAboutRules() {
        const uint32_t id = AddQuota("students");
        AddQuotaRule("dorm-a", id);
        AddQuotaRule("dorm-b", id);
        ctrl_->LoadRules();
        TfmQuotasManager m(*ctrl_);
        m.show();
        QCOMPARE(m.windowTitle(), QString("Quota Manager"));
        QCOMPARE(m.Count(), 1);
        m.SelectRow(0);

        // OK to the first question, Cancel to the second: nothing is sent.
        answers_ = {true, false};
        m.DoRemove();
        QCOMPARE(asked_, QStringList({"OK to delete 'students'?",
                                      "Found 2 rules associated with 'students'. If you continue, "
                                      "these rules will be affected."}));
        QCOMPARE(CoreQuotaNames(), QStringList{"students"});
        QCOMPARE(rules_changed_, 0);

        // Cancel to the first question asks nothing more.
        asked_.clear();
        answers_ = {false};
        m.DoRemove();
        QCOMPARE(asked_.size(), 1);
        QCOMPARE(CoreQuotaNames(), QStringList{"students"});

        asked_.clear();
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
        QCOMPARE(Column(m, 0), QStringList({"b", "B", "a"}));
        // Suspended is shown by name.
        QCOMPARE(m.ListView()->topLevelItem(1)->text(3), QString("Suspended"));
        QCOMPARE(m.ListView()->topLevelItem(0)->text(2), QString("19.5 kB/s"));
        m.SortByColumn(0);
        QCOMPARE(Column(m, 0), QStringList({"B", "a", "b"}));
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
        QVERIFY(!m.Action(TfmBaseObjManager::maEdit)->isEnabled());

        // Cancel sends nothing.
        SetEditObjectHook([](TfmBaseObjAdd&) { return false; });
        m.DoNew();
        QCOMPARE(CoreQuotaNames(), QStringList());

        SetEditObjectHook([](TfmBaseObjAdd& d) {
            auto& q = dynamic_cast<TfmQuotasAdd&>(d);
            // A new quota starts at Unlimited / Blocked, per hour.
            if (q.InitialCombo()->currentText() != "Unlimited" ||
                q.ReducedCombo()->currentText() != "Blocked" || q.PeriodCombo()->currentIndex() != 1)
                return false;
            d.NameEdit()->setText("staff");
            q.ThresholdEdit()->setText("500");
            q.InitialCombo()->setEditText("9000");
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        m.DoNew();
        QCOMPARE(CoreQuotaNames(), QStringList{"staff"});
        QCOMPARE(Column(m, 0), QStringList{"staff"});
        QCOMPARE(ctrl_->Quotas().Items(0)->InitialRate().In(), 9000);

        m.SelectRow(0);
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            dynamic_cast<TfmQuotasAdd&>(d).ReducedCombo()->setEditText("Suspended");
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        m.DoEdit();
        ctrl_->LoadQuotas();
        QVERIFY(ctrl_->Quotas().Items(0)->ReducedRate().IsSuspended());

        m.SelectRow(0);
        m.DoCopy();
        QVERIFY(m.Action(TfmBaseObjManager::maPaste)->isEnabled());
        SetEditObjectHook([](TfmBaseObjAdd& d) {
            d.accept();
            return d.result() == QDialog::Accepted;
        });
        m.DoPaste();
        QCOMPARE(CoreQuotaNames(), QStringList({"staff", "Copy of staff"}));
        QCOMPARE(m.Count(), 2);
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
        QVERIFY(m.ListView()->topLevelItem(0)->text(1) == "Active" ||
                m.ListView()->topLevelItem(0)->text(1) == "Inactive");
        m.SelectRow(0);
        m.DoRemove();
        ctrl_->LoadSchedules();
        QCOMPARE(ctrl_->Schedules().Count(), 0);
    }
};

QB_GUI_TEST(ObjManagerTest);

}  // namespace qb

#include "ObjManagerTest.moc"
