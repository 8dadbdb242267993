// The usage windows: the chart axis and the gauge as plain functions, the
// usage list model's sorting and its export, and the Rule Usage window against
// a real qbcore (memory driver) on loopback: quota boosts added and deleted.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/BaseDialog.h"
#include "gui/ComponentGauge.h"
#include "gui/Ctrl.h"
#include "gui/GuiTests.h"
#include "gui/QuotaBoostAdd.h"
#include "gui/RuleUsage.h"
#include "gui/UIHelpers.h"
#include "gui/UsageChart.h"
#include "gui/UsageModel.h"
#include "lib/ReportingCSV.h"
#include "system/PortUtil.h"

namespace qb {

namespace {

// All slots start at zero and only the listed ones are set; for example, Samples({{29, 400}})
// holds 400 at index 29 and zero everywhere else.
TRateSamples Samples(std::initializer_list<std::pair<size_t, uint64_t>> values) {
    TRateSamples s{};
    for (auto [i, v] : values) s[i] = v;
    return s;
}

// A top-level day row with date, received, sent and their sum as the total; DayRow(45000, 10, 5)
// has a total of 15. Marked expandable, so the view offers an expander before any children are
// fetched.
std::unique_ptr<TUsageRow> DayRow(TDateTime day, uint64_t recv, uint64_t send) {
    auto row = std::make_unique<TUsageRow>();
    row->cells = {TUsageCell::Date(day), TUsageCell::Size(recv), TUsageCell::Size(send),
                  TUsageCell::Size(recv + send)};
    row->expandable = true;
    return row;
}

// The smallest concrete quota: its only override returns its own default settings, which is enough
// to send it with XmlAddQuota.
class TTestQuota : public TCommonQuotaItem {
public:
    const TCommonSettings& GetSettings() const override { return settings_; }

private:
    TCommonSettings settings_;
};

}  // namespace

class UsageTest : public QObject {
    Q_OBJECT

private slots:
    // The expected marks sit at 0.3, 0.6 and 0.9 of the maximum. A peak of 1000 gives 1100 and
    // marks at 330, 660 and 990. A peak of 100000 gives 110000, whose first mark, 33000 bytes
    // divided by 1024, prints as 32.2 kB/s.
    void AxisScaling_data() {
        QTest::addColumn<TRateSamples>("recv");
        QTest::addColumn<TRateSamples>("send");
        QTest::addColumn<double>("maximum");
        QTest::addColumn<QStringList>("labels");
        QTest::newRow("peak in sent, oldest sample")
            << Samples({{29, 400}}) << Samples({{0, 1000}}) << 1100.0
            << QStringList{"330 bytes/s", "660 bytes/s", "990 bytes/s"};
        QTest::newRow("kilobytes, rounded first")
            << Samples({{5, 100000}}) << Samples({}) << 110000.0
            << QStringList{"32.2 kB/s", "64.5 kB/s", "96.7 kB/s"};
        QTest::newRow("idle: smallest range")
            << Samples({}) << Samples({}) << 1.0 << QStringList{"0 bytes/s"};
    }
    void AxisScaling() {
        QFETCH(TRateSamples, recv);
        QFETCH(TRateSamples, send);
        QFETCH(double, maximum);
        QFETCH(QStringList, labels);
        TCommonSettings settings;
        // Both series are scaled together, so a peak in either one sets the maximum; the first
        // row's peak is in sent.
        const TRateAxis axis = ScaleRateAxis({recv, send}, settings);
        QCOMPARE(axis.maximum, maximum);
        QStringList got;
        for (const TAxisMark& m : axis.marks) got << QString::fromStdString(m.label);
        QCOMPARE(got, labels);
    }

    // Covered(100) is the filled width in pixels out of 100; the value is clamped to 0..100 first,
    // so 150 fills 100 and -5 fills 0.
    void GaugeCoversItsShareAndClamps_data() {
        QTest::addColumn<qint64>("value");
        QTest::addColumn<int>("covered");
        QTest::newRow("half") << qint64{50} << 50;
        QTest::newRow("none") << qint64{0} << 0;
        QTest::newRow("over 100 %") << qint64{150} << 100;
        QTest::newRow("negative") << qint64{-5} << 0;
    }
    void GaugeCoversItsShareAndClamps() {
        QFETCH(qint64, value);
        QFETCH(int, covered);
        TGaugeGraph gauge;
        gauge.SetValue(value);
        QCOMPARE(gauge.Covered(100), covered);
    }

    // Over 100 % the fill stops at the border and the text still says 150%.
    void GaugeAboveFullKeepsItsText() {
        // At a width of 102, x = 100 is the last fill pixel and x = 101 is the border.
        QImage image(102, 20, QImage::Format_RGB32);
        image.fill(Qt::white);
        TGaugeGraph gauge;
        gauge.SetValue(150);
        gauge.SetSuffix(QStringLiteral("%"));
        gauge.SetBackground(Qt::white);
        QPainter painter(&image);
        gauge.Draw(painter, image.rect());
        painter.end();
        QCOMPARE(QColor(image.pixel(100, 2)), QColor(255, 0, 0));  // the red end, not beyond
        QCOMPARE(QColor(image.pixel(101, 2)), QColor(Qt::gray));   // border kept
        // The text: dark pixels in the middle of the red half.
        bool text = false;
        // Searches columns 30 to 71 and rows 3 to 16 for any black text pixel; the outer loop
        // stops at the first one found.
        for (int x = 30; x < 72 && !text; ++x) {
            for (int y = 3; y < 17; ++y)
                text = text || QColor(image.pixel(x, y)) == QColor(Qt::black);
        }
        QVERIFY(text);
    }

    // A header click sorts a new column descending, the next click ascending;
    // children fetched on expansion come sorted too and go on collapse.
    void SortingAndLazyChildren() {
        TCommonSettings settings;
        TUsageTreeModel model(settings);
        model.SetHeadings({"Date", "In", "Out", "Total"});
        std::vector<std::unique_ptr<TUsageRow>> rows;
        // Totals are 15, 101 and 50, so neither sort order matches the order of insertion.
        rows.push_back(DayRow(45000, 10, 5));
        rows.push_back(DayRow(45001, 1, 100));
        rows.push_back(DayRow(45002, 50, 0));
        model.SetRows(std::move(rows));
        int fetches = 0;
        // Each expansion counts one fetch and supplies children with totals 3, 9 and 6, unsorted,
        // so a sorted result shows that the model sorts the children itself.
        model.SetExpandHandler([&](const QModelIndex& index) {
            ++fetches;
            std::vector<std::unique_ptr<TUsageRow>> children;
            for (uint64_t bytes : {3u, 9u, 6u}) {
                auto child = std::make_unique<TUsageRow>();
                child->cells = {TUsageCell::Stream("s" + std::to_string(bytes), bytes),
                                TUsageCell::Size(bytes), TUsageCell::Size(0),
                                TUsageCell::Size(bytes)};
                children.push_back(std::move(child));
            }
            model.SetChildren(index, std::move(children));
        });
        QTreeView view;
        view.setModel(&model);
        view.setSortingEnabled(true);
        // The indicator starts on Date, so the first click on Total sorts a new column.
        view.header()->setSortIndicator(0, Qt::AscendingOrder);
        // These connections are what make the model fetch on expand and drop the children on
        // collapse.
        connect(&view, &QTreeView::expanded, &model, &TUsageTreeModel::Expanded);
        connect(&view, &QTreeView::collapsed, &model, &TUsageTreeModel::Collapsed);
        view.resize(600, 300);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // Reads the raw total, cells[3].value, of each row under parent, not its display text.
        auto totals = [&](const QModelIndex& parent) {
            QList<qulonglong> out;
            for (int r = 0; r < model.rowCount(parent); ++r)
                out << model.Row(model.index(r, 0, parent))->cells[3].value;
            return out;
        };
        auto click_total = [&] {
            QHeaderView* header = view.header();
            // Clicks the middle of the Total section, wherever the header has placed it.
            const int x = header->sectionViewportPosition(3) + header->sectionSize(3) / 2;
            QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                              QPoint(x, header->height() / 2));
        };
        click_total();
        QCOMPARE(totals({}), (QList<qulonglong>{101, 50, 15}));
        click_total();
        QCOMPARE(totals({}), (QList<qulonglong>{15, 50, 101}));
        // After the ascending sort, row 0 is the day with 10 in and 5 out.
        const QModelIndex first = model.index(0, 0);
        view.expand(first);
        QCOMPARE(fetches, 1);
        QCOMPARE(totals(first), (QList<qulonglong>{3, 6, 9}));
        view.collapse(first);
        // The children are gone, but the row still reports that it has some, so the second expand
        // fetches again and the count becomes 2.
        QCOMPARE(model.rowCount(first), 0);
        QVERIFY(model.hasChildren(first));
        view.expand(first);
        QCOMPARE(fetches, 2);

        // Export: raw numbers, the expanded day as a nested group; the
        // display switch is back to what it was, whatever that was.
        for (bool before : {false, true}) {
            settings.SetSimpleData(before);
            std::ostringstream out;
            TCSVReportWriter writer(out, ',', false);
            ExportTree(view, "Report", settings, true, writer);
            QCOMPARE(settings.SimpleData(), before);
            const std::string csv = out.str();
            QVERIFY2(csv.find("\"Date\",\"In\",\"Out\",\"Total\"\r\n") != std::string::npos,
                     csv.c_str());
            QVERIFY2(csv.find(",10,5,15\r\n2023-03-15\r\ns3,3,0,3\r\n") != std::string::npos,
                     csv.c_str());
        }
        // Export of the displayed values, with the guard on: the total appears formatted and
        // quoted as "15 bytes".
        settings.SetSimpleData(false);
        std::ostringstream shown;
        TCSVReportWriter writer(shown, ',', true);
        ExportTree(view, "Report", settings, false, writer);
        QVERIFY2(shown.str().find("\"15 bytes\"") != std::string::npos, shown.str().c_str());
    }

    // The window against a core: a quota rule, a boost added through the
    // dialog and deleted after a confirmation that defaults to Cancel.
    void RuleUsageBoosts() {
        // A second core, plain HTTP, with its own directory and port; it is independent of any
        // other test.
        QTemporaryDir dir;
        const int port = systest::FreePort();
        const std::string conf = dir.filePath("qbcore.conf").toStdString();
        const std::string data = dir.filePath("data").toStdString();
        std::ofstream(conf) << "CommandPort=" << port << "\n";
        const pid_t pid = fork();
        QVERIFY(pid >= 0);
        if (pid == 0) {
            execl(QB_CORE_BINARY, "qbcore", "run", "--data-dir", data.c_str(), "--config",
                  conf.c_str(), "--driver=memory", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Guard object: its destructor kills and reaps the core on every way out of this function,
        // including an early return from a failed QVERIFY.
        struct TStop {
            pid_t pid;
            ~TStop() {
                kill(pid, SIGTERM);
                int status = 0;
                waitpid(pid, &status, 0);
            }
        } stop{pid};
        TCtrl ctrl;
        ctrl.Client().SetHost("localhost:" + std::to_string(port));
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            try {
                ctrl.LoadSettings();
                up = true;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        QVERIFY2(up, "the core does not answer");

        // A 100/100 threshold quota is added through the core and read back; the rule below needs
        // its ID.
        TTestQuota quota;
        quota.SetName("daily");
        quota.Threshold().SetValues(100, 100);
        ctrl.Execute(TXMLCommand::XmlAddQuota, {{"item", &quota}});
        ctrl.LoadQuotas();
        QCOMPARE(ctrl.Quotas().Count(), 1);
        TGUIRuleItem rule;
        rule.SetName("=guests");
        rule.SetEnabled(true);
        rule.SetRateType(TRuleRateType::rtQuota);
        // The quota ID is taken from the reloaded list, not from the local object.
        rule.SetQuotaID(ctrl.Quotas().Items(0)->ID());
        ctrl.Execute(TXMLCommand::XmlAddRule, {{"item", &rule}});
        ctrl.LoadRules();
        QCOMPARE(ctrl.Rules().Count(), 1);

        std::vector<QString> messages;
        bool answer = false;
        // Records every message box text and answers each one with the current value of answer.
        TDialogMessage::SetHandler([&](TMessageKind, const QString& text) {
            messages.push_back(text);
            return answer;
        });
        // The first accept with "abc" must fail. If it succeeds, the hook returns false and no
        // boost is added. The second accept, with a valid amount and comment, decides the result.
        SetQuotaBoostHook([](TfmQuotaBoostAdd& dialog) {
            dialog.AmountEdit()->setText("abc");
            dialog.accept();  // a bad amount keeps the dialog open
            if (dialog.result() == QDialog::Accepted) return false;
            dialog.AmountEdit()->setText("50");
            dialog.CommentEdit()->setText("exam week");
            dialog.accept();
            return dialog.result() == QDialog::Accepted;
        });
        TfmRuleUsage window(ctrl, ctrl.Rules().Items(0)->ID());
        // The title is built from the rule name.
        QCOMPARE(window.windowTitle(), QStringLiteral("Rule Usage for =guests"));
        window.Pages()->setCurrentIndex(TfmRuleUsage::pgBoost);
        QVERIFY(window.AddBoostAction()->isEnabled());
        window.AddBoostAction()->trigger();
        // Only the parse error produced a message; the successful add produced none.
        QCOMPARE(messages.size(), size_t{1});  // the parse error of "abc"
        QCOMPARE(window.Boosts().Count(), 1);
        QTreeView* boosts = window.BoostView();
        // An amount of 50 is shown as "50 MB" in column 0, and the comment in column 2.
        QCOMPARE(boosts->model()->index(0, 0).data().toString(), QStringLiteral("50 MB"));
        QCOMPARE(boosts->model()->index(0, 2).data().toString(), QStringLiteral("exam week"));

        window.Pages()->setCurrentIndex(TfmRuleUsage::pgQuota);
        // Once a boost exists, the quota type label includes " +".
        QVERIFY2(window.QuotaTypeLabel()->text().contains(" +"),
                 qPrintable(window.QuotaTypeLabel()->text()));

        window.Pages()->setCurrentIndex(TfmRuleUsage::pgBoost);
        // Selects the boost, so the delete action has a target.
        boosts->setCurrentIndex(boosts->model()->index(0, 0));
        QVERIFY(window.DeleteBoostAction()->isEnabled());
        window.DeleteBoostAction()->trigger();  // answered Cancel
        // The confirmation names the boost by its display text; a false answer keeps the boost.
        QCOMPARE(messages.back(), QStringLiteral("OK to delete '50 MB'?"));
        QCOMPARE(window.Boosts().Count(), 1);
        answer = true;
        // Selects the row again before the confirmed delete.
        boosts->setCurrentIndex(boosts->model()->index(0, 0));
        window.DeleteBoostAction()->trigger();
        QCOMPARE(window.Boosts().Count(), 0);
        QCOMPARE(boosts->model()->rowCount(), 0);
        // Restores the real boost dialog and message boxes for later tests.
        SetQuotaBoostHook(nullptr);
        TDialogMessage::SetHandler(nullptr);
    }
};

QB_GUI_TEST(UsageTest);

}  // namespace qb

#include "UsageTest.moc"
