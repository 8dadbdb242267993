// The object editors offscreen, without a core: each editor's checks in
// order with the text the user sees, the quota editor's period texts and
// rate forms, the schedule grid under real mouse events, and the default
// notification messages.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "gui/BaseDialog.h"
#include "gui/Ctrl.h"
#include "gui/GroupsAdd.h"
#include "gui/GroupsAddImport.h"
#include "gui/GuiTests.h"
#include "gui/MappingsAdd.h"
#include "gui/NotificationsAdd.h"
#include "gui/QuotasAdd.h"
#include "gui/SchedulesAdd.h"

namespace qb {

// Drives the object editor dialogs directly, with one TCtrl shared by the editors whose
// constructors take one. Every text the dialogs show goes to shown_ through the handler installed
// in init.
class ObjEditorTest : public QObject {
    Q_OBJECT

    TCtrl ctrl_;
    // Texts passed to the message handler, in the order shown. Ok and GroupImportDialog clear it
    // before acting, so what it holds afterwards came from that action alone.
    QStringList shown_;

    // Runs OK on the loaded dialog and returns the message it showed ("" when
    // it closed).
    QString Ok(TfmBaseObjAdd& d) {
        // Cleared first so that a message left over from an earlier step cannot pass as this one's
        // result.
        shown_.clear();
        // accept() runs the editor's checks. When a check fails, the dialog shows one message and
        // stays open with a result other than Accepted.
        d.accept();
        if (shown_.isEmpty()) {
            // The dialog stayed open without a message. This marker matches no expected text, so
            // such a case fails its compare instead of passing as success.
            if (d.result() != QDialog::Accepted) return QStringLiteral("<open, no message>");
            return {};
        }
        // Only the last message counts, and the checks below expect exactly one per failed OK.
        return shown_.back();
    }

private slots:
    // Qt Test runs init before every test function, so each test gets a handler bound to this
    // object's shown_. The handler returns false, the same return value that ObjManagerTest uses
    // as the user's answer.
    void init() {
        TDialogMessage::SetHandler([this](TMessageKind, const QString& text) {
            shown_ << text;
            return false;
        });
    }
    // Runs once after the last test, so the handler does not outlive the object its lambda
    // captures.
    void cleanupTestCase() { TDialogMessage::SetHandler(nullptr); }

    // Each case starts from a freshly loaded quota, applies one change and expects exactly the
    // text of the message OK shows. An empty text means the dialog accepted.
    void QuotaChecks() {
        struct TCase {
            const char* name;
            std::function<void(TfmQuotasAdd&)> set;
            QString text;
        };
        // Every failed field check begins with this prefix.
        const QString bad = "Incorrect input: ";
        const std::vector<TCase> cases = {
            {"defaults pass", [](TfmQuotasAdd&) {}, ""},
            {"initial below minimum", [](TfmQuotasAdd& d) { d.InitialCombo()->setEditText("299"); },
             bad + "Minimum rate limit is 300 bytes/s (2400 bits/s)."},
            {"initial bits below minimum",
             [](TfmQuotasAdd& d) {
                 // With Bits checked the entry is read in bits. 2399 bits falls below 2400 bits,
                 // which is 300 bytes × 8, so the same minimum message appears as for 299 bytes.
                 d.BitsButton()->setChecked(true);
                 d.InitialCombo()->setEditText("2399");
             },
             bad + "Minimum rate limit is 300 bytes/s (2400 bits/s)."},
            {"initial not a rate", [](TfmQuotasAdd& d) { d.InitialCombo()->setEditText("fast"); },
             bad + "'fast' is not a valid integer value."},
            {"initial blocked", [](TfmQuotasAdd& d) { d.InitialCombo()->setEditText("Blocked"); },
             bad + "Initial rate must be either numeric or unlimited."},
            {"initial suspended",
             [](TfmQuotasAdd& d) { d.InitialCombo()->setEditText("Suspended"); },
             bad + "Initial rate must be either numeric or unlimited."},
            {"reduced unlimited",
             [](TfmQuotasAdd& d) { d.ReducedCombo()->setEditText("Unlimited"); },
             bad + "Reduced rate must be either numeric, blocked or suspended."},
            {"reduced suspended passes",
             [](TfmQuotasAdd& d) { d.ReducedCombo()->setEditText("Suspended"); }, ""},
            {"equal rates pass",
             [](TfmQuotasAdd& d) {
                 // Equal rates pass, so the comparison rejects only a reduced rate above the
                 // initial one, whatever the message says.
                 d.InitialCombo()->setEditText("1000");
                 d.ReducedCombo()->setEditText("1000");
             },
             ""},
            {"reduced above initial in one direction",
             [](TfmQuotasAdd& d) {
                 // Reduced "1000:2000" is compared per direction against 1500. 1000 is within the
                 // limit but 2000 is above it, and one direction is enough to fail.
                 d.InitialCombo()->setEditText("1500");
                 d.ReducedCombo()->setEditText("1000:2000");
             },
             bad + "Reduced rate must be less than initial rate."},
            {"threshold zero", [](TfmQuotasAdd& d) { d.ThresholdEdit()->setText("0"); },
             bad + "Value(s) must be greater than zero."},
            {"smooth with blocked", [](TfmQuotasAdd& d) { d.SmoothCheck()->setChecked(true); },
             bad + "For smooth rate decrease both initial and reduced rates must be numeric."},
            {"smooth with numbers",
             [](TfmQuotasAdd& d) {
                 // Both rates are numeric here. The "smooth with blocked" case fails only because
                 // the loaded reduced rate is Blocked.
                 d.InitialCombo()->setEditText("5000");
                 d.ReducedCombo()->setEditText("1000");
                 d.SmoothCheck()->setChecked(true);
             },
             ""},
            {"sum with dual threshold",
             [](TfmQuotasAdd& d) {
                 // "100:200" has two different halves, so it counts as a dual condition and Sum is
                 // refused.
                 d.ThresholdEdit()->setText("100:200");
                 d.SumButton()->setChecked(true);
             },
             bad + "Sum of incoming and outgoing volumes is not compatible with a dual quota "
                   "condition."},
            {"sum with one threshold",
             [](TfmQuotasAdd& d) {
                 // "100:100" has equal halves, so it is not treated as dual and Sum is accepted.
                 d.ThresholdEdit()->setText("100:100");
                 d.SumButton()->setChecked(true);
             },
             ""},
            // The rates are checked before the threshold.
            {"rate before threshold",
             [](TfmQuotasAdd& d) {
                 // Both fields are wrong, yet the last message shown is the rate's. The checks
                 // therefore stop at the first failure, and the threshold is never reported.
                 d.ThresholdEdit()->setText("0");
                 d.ReducedCombo()->setEditText("Unlimited");
             },
             bad + "Reduced rate must be either numeric, blocked or suspended."},
        };
        // A new quota and a new dialog for every case, so one case's edits cannot leak into the
        // next.
        for (const TCase& c : cases) {
            TGUIQuotaItem quota(&ctrl_.Settings());
            quota.SetName("q");
            // Blocked and threshold 100 make the defaults pass every check. Cases that touch only
            // one field rely on this baseline.
            quota.ReducedRate().SetAsString("Blocked");
            quota.Threshold().SetAsString("100");
            TfmQuotasAdd d(ctrl_);
            d.LoadFrom(quota);
            c.set(d);
            // c.name is not printed, so a failure is located by the compared texts alone.
            QCOMPARE_EQ(Ok(d), c.text);
            (void)c.name;
        }
    }

    void QuotaLoadSave() {
        TGUIQuotaItem quota(&ctrl_.Settings());
        quota.SetName("students");
        quota.InitialRate().SetAsString("5000:8000");
        quota.ReducedRate().SetAsString("Suspended");
        quota.Threshold().SetAsString("300:400");
        // Per-minute period with 15 minutes and 6 hours. The period combo's item texts are built
        // from these counts, as the next checks show.
        quota.SetPeriod(TQuotaPeriod::qpPerMin);
        quota.SetMinutes(15);
        quota.SetHours(6);
        quota.SetWeekBeginsOn(3);
        quota.SetMonthBeginsOn(22);
        TfmQuotasAdd d(ctrl_);
        d.LoadFrom(quota);
        QCOMPARE(d.windowTitle(), QString("Add/Edit Quota"));
        // Suspended is shown by name, never as its number.
        QCOMPARE(d.ReducedCombo()->currentText(), QString("Suspended"));
        QCOMPARE(d.InitialCombo()->currentText(), QString("5000:8000"));
        QCOMPARE(d.PeriodCombo()->itemText(0), QString("Within 15 minutes"));
        QCOMPARE(d.PeriodCombo()->itemText(1), QString("Within 6 hours"));
        QCOMPARE(d.MonthDayCombo()->currentText(), QString("22nd"));
        // Only the control that belongs to the chosen period is enabled: minutes here, and the
        // weekday at index 3.
        QVERIFY(d.MinutesEdit()->isEnabled());
        QVERIFY(!d.HoursEdit()->isEnabled());
        QVERIFY(!d.WeekDayCombo()->isEnabled());
        // The counts follow the Advanced page when General is shown again.
        d.Pages()->setCurrentIndex(1);
        // The count is changed on page 1 while General is hidden. Returning to page 0 rebuilds
        // item 0's text and keeps the selection at index 0.
        d.MinutesEdit()->setValue(30);
        d.Pages()->setCurrentIndex(0);
        QCOMPARE(d.PeriodCombo()->itemText(0), QString("Within 30 minutes"));
        QCOMPARE(d.PeriodCombo()->currentIndex(), 0);

        // Index 3 is saved as qpPerWeek below.
        d.PeriodCombo()->setCurrentIndex(3);
        QVERIFY(d.WeekDayCombo()->isEnabled());
        QVERIFY(!d.MinutesEdit()->isEnabled());
        // Bits mode again: 80000 bits is saved as 80000 / 8 = 10000 bytes/s.
        d.BitsButton()->setChecked(true);
        d.InitialCombo()->setEditText("80000");
        TGUIQuotaItem saved(&ctrl_.Settings());
        d.SaveTo(saved);
        QCOMPARE(saved.InitialRate().In(), 10000);
        QVERIFY(saved.ReducedRate().IsSuspended());
        QCOMPARE(saved.Period(), TQuotaPeriod::qpPerWeek);
        // The minutes still save as 30 under a weekly period, so values of periods not in use are
        // kept rather than reset. The weekday and month day survive the same way.
        QCOMPARE(saved.Minutes(), 30U);
        QCOMPARE(int(saved.WeekBeginsOn()), 3);
        QCOMPARE(int(saved.MonthBeginsOn()), 22);
        // The threshold's outgoing half from "300:400" is saved unchanged.
        QCOMPARE(saved.Threshold().Out(), 400);
    }

    // 11 to 13 take "th" although they end in 1 to 3. 21, 23 and 31 follow their last digit.
    void OrdinalDays() {
        QCOMPARE(OrdinalDayText(1), QString("1st"));
        QCOMPARE(OrdinalDayText(2), QString("2nd"));
        QCOMPARE(OrdinalDayText(3), QString("3rd"));
        QCOMPARE(OrdinalDayText(11), QString("11th"));
        QCOMPARE(OrdinalDayText(12), QString("12th"));
        QCOMPARE(OrdinalDayText(13), QString("13th"));
        QCOMPARE(OrdinalDayText(21), QString("21st"));
        QCOMPARE(OrdinalDayText(23), QString("23rd"));
        QCOMPARE(OrdinalDayText(31), QString("31st"));
    }

    // The dialog is shown and exposed because the real mouse events and CellRect need a laid-out
    // widget. Day 1 to 7 and hour 0 to 23 index the grid.
    void ScheduleGridDrag() {
        TCommonScheduleItem schedule;
        schedule.SetName("office");
        TfmSchedulesAdd d;
        d.LoadFrom(schedule);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        TScheduleView* view = d.View();
        // No hour on: the name is not enough.
        QCOMPARE(Ok(d), QString("Please specify at least one selected hour as it is required."));

        // Aims each event at the centre pixel of a cell, so it lands inside that cell and not on a
        // border.
        auto centre = [view](int day, int hour) { return view->CellRect(day, hour).center(); };
        // A press on the off cell (1,8), then moves through hours 9 to 12, switches on every cell
        // the drag passes.
        QTest::mousePress(view, Qt::LeftButton, {}, centre(1, 8));
        for (int h = 9; h <= 12; ++h) QTest::mouseMove(view, centre(1, h));
        QTest::mouseRelease(view, Qt::LeftButton, {}, centre(1, 12));
        // Exactly hours 8 to 12 of day 1 are on, and no other day is touched.
        for (int h = 0; h < 24; ++h) QCOMPARE(view->Cell(1, h), h >= 8 && h <= 12);
        for (int day = 2; day <= 7; ++day) QVERIFY(!view->Cell(day, 8));
        // Moving without the button paints nothing.
        QTest::mouseMove(view, centre(2, 3));
        QVERIFY(!view->Cell(2, 3));

        // Pressing on an on-cell switches cells off; across days as well.
        QTest::mousePress(view, Qt::LeftButton, {}, centre(1, 10));
        // The press on cell (1,10), which is on, makes this drag switch cells off. Hours 10 and 11
        // go off, and (2,11) stays off.
        QTest::mouseMove(view, centre(1, 11));
        QTest::mouseMove(view, centre(2, 11));
        QTest::mouseRelease(view, Qt::LeftButton, {}, centre(2, 11));
        // Of 8 to 12, hours 8, 9 and 12 remain on.
        for (int h = 0; h < 24; ++h) QCOMPARE(view->Cell(1, h), h == 8 || h == 9 || h == 12);
        QVERIFY(!view->Cell(2, 11));

        // At least one hour is on now, so OK passes.
        QCOMPARE(Ok(d), QString());
        d.SaveTo(schedule);
        // One character per hour from 0 to 23. Positions 8, 9 and 12 are '1', giving
        // "000000001100100000000000".
        QCOMPARE(schedule.DayText(1), std::string("000000001100100000000000"));
        QCOMPARE(schedule.DayText(2), std::string(24, '0'));
        // Sunday 23:00 is the last cell.
        view->SetCell(7, 23, true);
        d.SaveTo(schedule);
        QVERIFY(schedule.Hour(7, 23));
    }

    // Port cases show the accepted range is 0 to 65535, including 0. Empty or non-digit text is
    // refused. The URL scheme is matched case-insensitively, and any space, CR, LF or tab is
    // refused.
    void MappingChecks() {
        struct TCase {
            bool port;
            QString text;
            QString message;
        };
        const QString bad = "Incorrect input: ";
        const std::vector<TCase> cases = {
            {true, "8080", ""},
            {true, "0", ""},
            {true, "65535", ""},
            {true, "65536", bad + "Incorrect local port number."},
            {true, "70000", bad + "Incorrect local port number."},
            {true, "", bad + "Incorrect local port number."},
            {true, "80a", bad + "Incorrect local port number."},
            {false, "http://portal.lan/", ""},
            {false, "HTTPS://portal.lan/", ""},
            {false, "ftp://portal.lan/", bad + "Target URL must begin with http(s)://."},
            {false, "portal.lan", bad + "Target URL must begin with http(s)://."},
            {false, "http://portal.lan/a b",
             bad + "Target URL must not contain spaces or control characters."},
            {false, "http://portal.lan/\r\nSet-Cookie: x",
             bad + "Target URL must not contain spaces or control characters."},
            {false, "http://portal.lan/\t",
             bad + "Target URL must not contain spaces or control characters."},
        };
        // Fresh dialog per case. The radio button picks which field is checked, and the other
        // field keeps its loaded value.
        for (const TCase& c : cases) {
            TCommonMappingItem mapping;
            mapping.SetName("portal");
            TfmMappingsAdd d;
            d.LoadFrom(mapping);
            (c.port ? d.PortButton() : d.UrlButton())->setChecked(true);
            (c.port ? d.PortEdit() : d.UrlEdit())->setText(c.text);
            QCOMPARE_EQ(Ok(d), c.message);
        }
        // Both values are saved whatever the type.
        TCommonMappingItem mapping;
        // A second, fresh mapping for the save check.
        mapping.SetName("portal");
        TfmMappingsAdd d;
        d.LoadFrom(mapping);
        // The URL type is chosen, yet the port edit is filled too; both values reach the item.
        d.UrlButton()->setChecked(true);
        d.UrlEdit()->setText("https://portal.lan/");
        d.PortEdit()->setText("3128");
        d.SaveTo(mapping);
        QCOMPARE(mapping.MappingType(), TMappingType::mtRedirectURL);
        QCOMPARE(mapping.LocalPort(), uint16_t{3128});
        QCOMPARE(mapping.RedirectURL(), std::string("https://portal.lan/"));
        // The port edit takes digits only from the keyboard.
        d.PortButton()->setChecked(true);
        d.PortEdit()->clear();
        // Of the keys 8, x, 0, -, 8, only the digits stay, giving "808".
        QTest::keyClicks(d.PortEdit(), "8x0-8");
        QCOMPARE(d.PortEdit()->text(), QString("808"));
    }

    void NotificationTexts() {
        // The default texts use CRLF line breaks and {NAME} placeholders, and end with the same
        // signature block.
        const QString rate = DefaultNotificationText(TNotificationType::ntQuotaReset);
        QVERIFY(
            rate.startsWith("Dear User,\r\n\r\nThis is to inform you that your Internet "
                            "access speed has changed from {OLD_RATE} to {NEW_RATE}.\r\n"));
        QVERIFY(
            rate.contains("Details may be available at http://{WEBINFO_HOST}/{WEBINFO_PATH}"
                          "\r\n\r\n--\r\n"));
        QVERIFY(rate.endsWith("--\r\nBest regards,\r\nYour Company Name"));
        // The boost-added default is compared whole.
        QCOMPARE(DefaultNotificationText(TNotificationType::ntBoostAdded),
                 QString("Dear User,\r\n\r\nThis is to inform you that {QUOTA_BOOST} has been "
                         "added to your quota.\r\n\r\n--\r\nBest regards,\r\nYour Company Name"));

        TCommonNotificationItem n;
        n.SetName("reset");
        TfmNotificationsAdd d;
        d.LoadFrom(n);
        QCOMPARE(d.windowTitle(), QString("Add/Edit Notification"));
        // With Subject and Message Text both empty, only the Subject message appears, so Subject
        // is checked first.
        QCOMPARE(Ok(d), QString("Please specify Subject as it is required."));
        d.SubjectEdit()->setText("Your quota");
        QCOMPARE(Ok(d), QString("Please specify Message Text as it is required."));
        // Type index 3 is saved as ntBoostAdded. InsertDefaultText fills the body for that type
        // and leaves the subject as typed.
        d.TypeCombo()->setCurrentIndex(3);
        d.InsertDefaultText();
        QCOMPARE(d.SubjectEdit()->text(), QString("Your quota"));
        QCOMPARE(Ok(d), QString());
        d.SaveTo(n);
        QCOMPARE(n.NotificationType(), TNotificationType::ntBoostAdded);
        // The saved body equals the default text exactly.
        QCOMPARE(QString::fromStdString(n.BodyText()),
                 DefaultNotificationText(TNotificationType::ntBoostAdded));
    }

    // Each line is parsed alone. The first resulting item is printed as its numeric type and
    // AsString, and a line that gives no item must count as one skipped line.
    void GroupTextImport() {
        struct TCase {
            const char* line;
            const char* entry;  // "type:AsString", or "" for a skipped line
        };
        const std::vector<TCase> cases = {
            {"10.0.0.0/8", "4:10.0.0.0,10.255.255.255"},
            {"10.77.1.1 - 10.77.1.9", "4:10.77.1.1,10.77.1.9"},
            {"00-11-22-33-44-55", "6:001122334455"},
            {"host.example.org", "8:host.example.org"},
            {"10.0.0.1/x", ""},
            {"10.1.2.3/32", "4:10.1.2.3,10.1.2.3"},
            {"10.1.2.3/0", "4:0.0.0.0,255.255.255.255"},
            {"10.1.2.3/33", ""},
            {"10.1.2.3/-1", ""},
            {"2001:db8::/32", "5:2001:db8::,2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
            {"2001:db8::1/128", "5:2001:db8::1,2001:db8::1"},
            {"2001:db8::1/129", ""},
            {"::/0", "5:::,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
            // Twelve hex digits once the colons are gone, but an IPv6 address.
            {"1234:5678:9abc::", "3:1234:5678:9abc::"},
            {"2001:db8::1 - 2001:db8::9", "5:2001:db8::1,2001:db8::9"},
            {"10.0.0.1 - 2001:db8::1", ""},
            {"192.168.1.1", "2:192.168.1.1"},
            {"under_score.lan", ""},
            {"not a host", ""},
        };
        for (const TCase& c : cases) {
            // Only the front item is compared, so a line giving more than one item would pass on
            // its first.
            const TGroupTextImport r = ParseGroupText(c.line);
            QString got;
            if (!r.items.empty()) {
                got = QString::number(int(r.items.front()->AddrType())) + ":" +
                      QString::fromStdString(r.items.front()->AsString());
            }
            QVERIFY2(got == c.entry, qPrintable(QString(c.line) + " -> " + got));
            // An empty expected entry means the line must be the single skipped one; any other
            // case expects zero skipped.
            QCOMPARE(r.skipped, *c.entry == 0 ? 1 : 0);
        }
        // A whole file: empty and blank lines are neither entries nor skipped.
        const TGroupTextImport file = ParseGroupText(
            "10.0.0.0/8\r\n10.77.1.1 - 10.77.1.9\n\n   \n001122334455\nhost.lan\n10.0.0.1/x\n");
        // The empty line and the spaces-only line appear in neither count.
        QCOMPARE(int(file.items.size()), 4);
        QCOMPARE(file.skipped, 1);
    }

    // The dialog reads the file, previews it and warns once; the editor
    // appends the result to the group.
    void GroupImportDialog() {
        // The temporary directory and the file in it are removed when the test ends.
        QTemporaryDir dir;
        const QString path = dir.filePath("hosts.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Four entries and one bad line, as in the whole-file case of GroupTextImport.
        file.write("10.0.0.0/8\n10.77.1.1 - 10.77.1.9\n\n001122334455\nhost.lan\n10.0.0.1/x\n");
        file.close();

        TGUIGroupItem group;
        group.SetName("imported");
        TfmGroupsAdd editor(ctrl_);
        editor.LoadFrom(group);
        // The hook stands in for running the import dialog. It checks the title, loads the file
        // and answers true only when the preview lists four items.
        TfmGroupsAdd::SetImportHook([&](TfmGroupsAddImport& d) {
            if (d.windowTitle() != "Import Group Items") return false;
            d.LoadFile(path);
            return d.Preview()->count() == 4;
        });
        shown_.clear();
        editor.ImportAction()->trigger();
        // Reset at once, so no later import reaches the captured path of a directory that is gone.
        TfmGroupsAdd::SetImportHook(nullptr);
        // A single warning for the whole file carries the skip count.
        QCOMPARE(shown_, QStringList{"1 lines were skipped."});
        // No SaveTo is called, so the import appends straight to the group the editor was loaded
        // from. Its list shows the same four entries.
        QCOMPARE(group.Items().Count(), 4);
        QCOMPARE(editor.EntryList()->topLevelItemCount(), 4);
        // The first entry keeps the file's order and is the expanded /8 range.
        QCOMPARE(group.Items()[0]->AsString(), std::string("10.0.0.0,10.255.255.255"));
    }
};

QB_GUI_TEST(ObjEditorTest);

}  // namespace qb

#include "ObjEditorTest.moc"
