// The rule editor offscreen, without a core: the order and texts of its
// checks with the control each one focuses, load -> save round trips, the
// rate's byte and bit forms, and the entry controls' refusals.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <functional>

#include "gui/BaseDialog.h"
#include "gui/BaseObjAdd.h"
#include "gui/Ctrl.h"
#include "gui/GuiTests.h"
#include "gui/IPEdit.h"
#include "gui/RuleAdd.h"
#include "gui/RuleFrames.h"

namespace qb {

namespace {

// A rule that passes every check: Unlimited, any addresses.
void Valid(TfmRuleAdd& d) { d.NameEdit()->setText("web"); }

// Selects the combo item whose index equals the protocol's enum value, so this helper relies on
// the protocol combo listing its items in enum order.
void SetProtocol(TfmRuleAdd& d, TRuleProtocol p) { d.ProtocolCombo()->setCurrentIndex(int(p)); }

// Unlike SetProtocol, this goes through TfmTargetAddr::IndexOf rather than casting the enum, so
// the address-type combo's order does not have to match TRuleAddrType.
void SetAddrType(TfmTargetAddr* frame, TRuleAddrType type) {
    frame->SetTypeIndex(TfmTargetAddr::IndexOf(type));
}

}  // namespace

// Drives TfmRuleAdd directly with one shared TCtrl; the dialog's messages are captured as strings
// in shown_ instead of being read from the screen.
class RuleEditorTest : public QObject {
    Q_OBJECT

    TCtrl ctrl_;
    // Every text passed to the message handler, oldest first. Each check clears it before accept()
    // and then reads only the last entry.
    QStringList shown_;

private slots:
    // Qt Test calls init() before every test function, so each test starts with a handler that
    // appends to this object's shown_.
    void init() {
        TDialogMessage::SetHandler([this](TMessageKind, const QString& text) {
            shown_ << text;
            return false;
        });
    }
    // The handler captures this, so it is removed after the last test and later messages cannot
    // reach a destroyed shown_.
    void cleanupTestCase() { TDialogMessage::SetHandler(nullptr); }

    // Table-driven: each case starts from new-rule defaults, applies Valid, then its one change,
    // and accepts. It expects either acceptance with no message, or the given last message, a
    // refused dialog, the tab holding the failing control, and, where focus is given, that control
    // focused. Cases that set two faults at once pin down which check runs first.
    void ChecksInOrderWithTheirControl() {
        using A = TRuleAddrType;
        using P = TRuleProtocol;
        // Shared ending of the two address-versus-protocol messages, appended with + below.
        const QString tail = " must be used. Choose another address type or change the protocol.";
        struct TCase {
            const char* name;
            std::function<void(TfmRuleAdd&)> set;
            // An empty text also means no page or focus is checked; page is then "" and focus is
            // nullptr.
            QString text;  // "" when OK closes the dialog
            QString page;
            std::function<QWidget*(TfmRuleAdd&)> focus;
        };
        // Shared focus getters for the many cases that end on the rate combo or the source type
        // combo.
        auto rate = [](TfmRuleAdd& d) -> QWidget* { return d.RateFrame()->RateCombo(); };
        auto src_type = [](TfmRuleAdd& d) -> QWidget* { return d.SrcAddrFrame()->TypeCombo(); };
        const std::vector<TCase> cases = {
            {"no name", [](TfmRuleAdd& d) { d.NameEdit()->clear(); },
             "Please specify Rule Name as it is required.", "General",
             [](TfmRuleAdd& d) -> QWidget* { return d.NameEdit(); }},
            {"299 bytes/s", [](TfmRuleAdd& d) { d.RateFrame()->RateCombo()->setEditText("299"); },
             "Incorrect input: Minimum rate limit is 300 bytes/s (2400 bits/s).", "General", rate},
            {"300 bytes/s", [](TfmRuleAdd& d) { d.RateFrame()->RateCombo()->setEditText("300"); },
             "", "", nullptr},
            {"2399 bits/s",
             [](TfmRuleAdd& d) {
                 // With bits ticked the typed number is divided by 8 and rounded down: 2399 / 8
                 // gives 299, one below the 300 bytes/s minimum.
                 d.RateFrame()->BitsButton()->setChecked(true);
                 d.RateFrame()->RateCombo()->setEditText("2399");
             },
             "Incorrect input: Minimum rate limit is 300 bytes/s (2400 bits/s).", "General", rate},
            {"zero rate", [](TfmRuleAdd& d) { d.RateFrame()->RateCombo()->setEditText("0"); },
             "Incorrect input: Value(s) must be greater than zero.", "General", rate},
            // The rate is checked before the addresses.
            {"rate before address",
             [](TfmRuleAdd& d) {
                 // Both faults are present: a rate of 10 and an IPv4 address while the default
                 // protocol is kept. Only the rate message may appear.
                 d.RateFrame()->RateCombo()->setEditText("10");
                 SetAddrType(d.SrcAddrFrame(), A::atSingleIPv4);
             },
             "Incorrect input: Minimum rate limit is 300 bytes/s (2400 bits/s).", "General", rate},
            {"IPv4 address, protocol any",
             [](TfmRuleAdd& d) { SetAddrType(d.SrcAddrFrame(), A::atSingleIPv4); },
             "Incorrect input: For an IPv4 address an IPv4 protocol" + tail, "Source", src_type},
            {"local host with ARP",
             [](TfmRuleAdd& d) {
                 // ARP is neither IPv4 nor IPv6, so localhost is refused with the
                 // localhost-specific message rather than the IPv4 one.
                 SetProtocol(d, P::rpARP);
                 SetAddrType(d.SrcAddrFrame(), A::atLocalHost);
             },
             "Incorrect input: For localhost an IPv4 or IPv6 protocol" + tail, "Source", src_type},
            {"empty IPv4 address",
             [](TfmRuleAdd& d) {
                 // TCP over IPv4 passes the protocol check, so the address content is reached; the
                 // three-part "10.0.0" is reported as missing, not as incorrect.
                 SetProtocol(d, P::rpIPv4TCP);
                 SetAddrType(d.SrcAddrFrame(), A::atSingleIPv4);
                 d.SrcAddrFrame()->IPv4Edit()->setText("10.0.0");
             },
             "Please specify IPv4 address as it is required.", "Source",
             [](TfmRuleAdd& d) -> QWidget* { return d.SrcAddrFrame()->IPv4Edit(); }},
            {"IPv4 range from = to",
             [](TfmRuleAdd& d) {
                 // Equal ends are refused; only a strictly smaller From passes, and focus goes to
                 // the From field.
                 SetProtocol(d, P::rpIPv4Based);
                 SetAddrType(d.DstAddrFrame(), A::atRangeIPv4);
                 d.DstAddrFrame()->IPv4FromEdit()->setText("10.0.0.1");
                 d.DstAddrFrame()->IPv4ToEdit()->setText("10.0.0.1");
             },
             "Incorrect input: From must be less than to.", "Destination",
             [](TfmRuleAdd& d) -> QWidget* { return d.DstAddrFrame()->IPv4FromEdit(); }},
            {"IPv4 range compares unsigned",
             [](TfmRuleAdd& d) {
                 SetProtocol(d, P::rpIPv4Based);
                 SetAddrType(d.DstAddrFrame(), A::atRangeIPv4);
                 d.DstAddrFrame()->IPv4FromEdit()->setText("10.0.0.1");
                 d.DstAddrFrame()->IPv4ToEdit()->setText("200.0.0.1");
             },
             "", "", nullptr},
            {"bad IPv6 address",
             [](TfmRuleAdd& d) {
                 // "zz" is not hex, so the whole address is refused and the IPv6 edit gets focus.
                 SetProtocol(d, P::rpIPv6Based);
                 SetAddrType(d.SrcAddrFrame(), A::atSingleIPv6);
                 d.SrcAddrFrame()->IPv6Edit()->setText("fe80::zz");
             },
             "Incorrect input: Incorrect IPv6 address.", "Source",
             [](TfmRuleAdd& d) -> QWidget* { return d.SrcAddrFrame()->IPv6Edit(); }},
            {"bad MAC address",
             [](TfmRuleAdd& d) {
                 // Only three of the six octets are given, so the MAC check refuses it.
                 SetProtocol(d, P::rpIPv4Based);
                 SetAddrType(d.SrcAddrFrame(), A::atSingleHW);
                 d.SrcAddrFrame()->HWEdit()->setText("00-11-22");
             },
             "Incorrect input: Incorrect MAC address.", "Source",
             [](TfmRuleAdd& d) -> QWidget* { return d.SrcAddrFrame()->HWEdit(); }},
            {"no groups defined",
             [](TfmRuleAdd& d) {
                 // The fresh ctrl_ has no groups, so choosing the group type fails as an empty
                 // required field. No focus is checked for this case.
                 SetProtocol(d, P::rpIPv4Based);
                 SetAddrType(d.SrcAddrFrame(), A::atGroup);
             },
             "Please specify Group Name as it is required.", "Source", nullptr},
            {"ports with ICMP",
             [](TfmRuleAdd& d) {
                 // Type index 1 with a port typed; ICMP has no ports, so the refusal lands on the
                 // destination type combo, not on the port list.
                 SetProtocol(d, P::rpIPv4ICMP);
                 d.DstPortFrame()->SetTypeIndex(1);
                 d.DstPortFrame()->PortsEdit()->setText("80");
             },
             "Incorrect input: For a specific port(s) TCP or UDP must be used.", "Destination",
             [](TfmRuleAdd& d) -> QWidget* { return d.DstPortFrame()->TypeCombo(); }},
            {"no port",
             [](TfmRuleAdd& d) {
                 // Index 1 with the port edit left empty: required-field message, with focus on
                 // the edit rather than the combo.
                 SetProtocol(d, P::rpIPv4TCP);
                 d.SrcPortFrame()->SetTypeIndex(1);
             },
             "Please specify at least one port as it is required.", "Source",
             [](TfmRuleAdd& d) -> QWidget* { return d.SrcPortFrame()->PortsEdit(); }},
            {"port out of range",
             [](TfmRuleAdd& d) {
                 // 53 is accepted and the message names only 70000, the entry above the port
                 // range.
                 SetProtocol(d, P::rpIPv6UDP);
                 d.DstPortFrame()->SetTypeIndex(1);
                 d.DstPortFrame()->PortsEdit()->setText("53, 70000");
             },
             "Incorrect input: 70000 is out of range.", "Destination",
             [](TfmRuleAdd& d) -> QWidget* { return d.DstPortFrame()->PortsEdit(); }},
            {"schedule ticked, none defined",
             [](TfmRuleAdd& d) { d.ScheduleFrame()->Check()->setChecked(true); },
             "Please specify Schedule as it is required.", "Advanced", nullptr},
            {"tracking without IP protocol",
             [](TfmRuleAdd& d) { d.TrackingCombo()->setCurrentIndex(1); },
             "Incorrect input: For tracking an IPv4 or IPv6 protocol must be selected.", "Advanced",
             [](TfmRuleAdd& d) -> QWidget* { return d.TrackingCombo(); }},
            {"source tracking of one address",
             [](TfmRuleAdd& d) {
                 // Tracking item 1 with a single fixed source address is refused, as a single
                 // address gives nothing to track across.
                 SetProtocol(d, P::rpIPv4Based);
                 SetAddrType(d.SrcAddrFrame(), A::atSingleIPv4);
                 d.SrcAddrFrame()->IPv4Edit()->setText("10.0.0.1");
                 d.TrackingCombo()->setCurrentIndex(1);
             },
             "Incorrect input: You must choose a non-static address for tracking, for example a "
             "range or group.",
             "Advanced", [](TfmRuleAdd& d) -> QWidget* { return d.TrackingCombo(); }},
            {"destination tracking of a range",
             [](TfmRuleAdd& d) {
                 // The source is still a single address, but tracking item 2 looks at the
                 // destination range, so the dialog is accepted. The static-address check applies
                 // only to the tracked side.
                 SetProtocol(d, P::rpIPv4Based);
                 SetAddrType(d.SrcAddrFrame(), A::atSingleIPv4);
                 d.SrcAddrFrame()->IPv4Edit()->setText("10.0.0.1");
                 SetAddrType(d.DstAddrFrame(), A::atRangeIPv4);
                 d.DstAddrFrame()->IPv4FromEdit()->setText("10.0.0.1");
                 d.DstAddrFrame()->IPv4ToEdit()->setText("10.0.0.9");
                 d.TrackingCombo()->setCurrentIndex(2);
             },
             "", "", nullptr},
            {"penalty on Unlimited",
             [](TfmRuleAdd& d) { d.TimePenaltyFrame()->EnableCheck()->setChecked(true); },
             "Incorrect input: Penalties require a numeric rate limit to be used.", "General",
             rate},
            {"DPI throttle on Blocked",
             [](TfmRuleAdd& d) {
                 // "Blocked" is a word, not a number, so the ticked DPI throttle group counts as a
                 // penalty without a numeric rate.
                 d.RateFrame()->RateCombo()->setEditText("Blocked");
                 d.ThrottleFrame()->GroupCheck(0)->setChecked(true);
             },
             "Incorrect input: Penalties require a numeric rate limit to be used.", "General",
             rate},
            {"penalty on a limit",
             [](TfmRuleAdd& d) {
                 // A two-number rate is numeric, so a connection penalty is accepted here.
                 d.RateFrame()->RateCombo()->setEditText("5000:8000");
                 d.ConnPenaltyFrame()->EnableCheck()->setChecked(true);
             },
             "", "", nullptr},
        };
        for (const TCase& c : cases) {
            // Each case gets a fresh rule and dialog so no earlier case's settings carry over.
            TGUIRuleItem rule;
            SetNewRuleDefaults(rule);
            TfmRuleAdd d(ctrl_);
            d.LoadFrom(rule);
            // Focus is only reported inside the active window, so the dialog must be shown and
            // active before the focus checks.
            d.show();
            QVERIFY(QTest::qWaitForWindowActive(&d));
            // Valid runs before c.set so a case can undo it, as "no name" does by clearing the
            // name.
            Valid(d);
            c.set(d);
            // Starts on a page other than the one each case expects, so a matching tab proves that
            // the check switched pages itself.
            d.Pages()->setCurrentIndex(5);
            shown_.clear();
            d.accept();
            // Only the last message is compared; the failure text shows what was actually shown,
            // or nothing.
            const QString text = shown_.isEmpty() ? QString() : shown_.back();
            QVERIFY2(text == c.text, qPrintable(QString(c.name) + ": " + text));
            // An expected empty text means the dialog must have closed as Accepted.
            if (c.text.isEmpty()) {
                QVERIFY2(d.result() == QDialog::Accepted, c.name);
                continue;
            }
            // A refused dialog must not report Accepted, and its current tab must be the one named
            // for the case.
            QVERIFY2(d.result() != QDialog::Accepted, c.name);
            const QString page = d.Pages()->tabText(d.Pages()->currentIndex());
            QVERIFY2(page == c.page, qPrintable(QString(c.name) + ": page " + page));
            if (c.focus) QVERIFY2(QApplication::focusWidget() == c.focus(d), c.name);
        }
    }

    // Focus is checked on a live dialog: the page shown and the control.
    void ErrorShowsPageAndFocusesControl() {
        TGUIRuleItem rule;
        SetNewRuleDefaults(rule);
        TfmRuleAdd d(ctrl_);
        d.LoadFrom(rule);
        d.show();
        QVERIFY(QTest::qWaitForWindowActive(&d));
        // ICMP with the port type at index 1 and an empty port list: the protocol check fires
        // before the empty-list check, so focus goes to the type combo.
        d.NameEdit()->setText("x");
        SetProtocol(d, TRuleProtocol::rpIPv4ICMP);
        d.DstPortFrame()->SetTypeIndex(1);
        d.Pages()->setCurrentIndex(4);
        d.accept();
        QCOMPARE(d.Pages()->currentIndex(), 2);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.DstPortFrame()->TypeCombo()));
        // Clears the port fault, then combines ARP with tracking item 3 so that only the tracking
        // check can fail.
        d.DstPortFrame()->SetTypeIndex(0);
        SetProtocol(d, TRuleProtocol::rpARP);
        d.TrackingCombo()->setCurrentIndex(3);
        d.Pages()->setCurrentIndex(0);
        d.accept();
        QCOMPARE(d.Pages()->currentIndex(), 3);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.TrackingCombo()));
        // Tracking off; a size penalty on the default Unlimited rate now fails, sending focus to
        // the rate combo on tab 0.
        d.TrackingCombo()->setCurrentIndex(0);
        d.SizePenaltyFrame()->EnableCheck()->setChecked(true);
        d.accept();
        QCOMPARE(d.Pages()->currentIndex(), 0);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(d.RateFrame()->RateCombo()));
        // Refusals leave the dialog open.
        QVERIFY(d.isVisible());
    }

    // Everything the form shows comes back as it was loaded, and everything
    // it does not show survives.
    void LoadSaveRoundTrip() {
        using A = TRuleAddrType;
        // Values in controls the form shows, each set away from its default so a dropped or reset
        // field shows up in the comparison.
        auto shown = [](TGUIRuleItem& r) {
            r.SetName("web");
            r.SetDirection(TRuleDirection::rdOut);
            r.SetProtocol(TRuleProtocol::rpIPv4TCPUDP);
            r.SetCombined(true);
            r.SetAdapterID(987654);  // no such adapter: kept
            r.SrcAddr().SetAddrType(A::atRangeIPv4);
            // From is below to only when compared unsigned, so this range also passes the range
            // check.
            r.SrcAddr().SetAsString("10.0.0.1,200.0.0.9");
            r.SrcAddr().SetInverted(true);
            r.DstAddr().SetAddrType(A::atDomainName);
            r.DstAddr().SetAsString("video.example.org");
            r.SrcPort().SetPortType(TRulePortType::ptSpecific);
            r.SrcPort().SetAsString("20-21,25,8000-8080");
            r.DstPort().SetPortType(TRulePortType::ptSpecific);
            r.DstPort().SetAsString("443");
            r.DstPort().SetInverted(true);
            // Two numbers, written back by the rate combo as a pair.
            r.RateValue().SetValues(5000, 7000);
            r.SetTracking(TRuleTracking::rtSrcIPAddr);
            r.TimePenalty().SetEnabled(true);
            r.TimePenalty().SetThreshold(120);
            r.TimePenalty().SetReduction(30);
            r.SizePenalty().SetReduction(150);
            r.WideThrottle().SetDPIMask(0x21);
            r.WideThrottle().SetReduction(45);
            r.WideThrottle().SetDuration(90);
            // A space inside the password must survive unchanged.
            r.SetUserPassword("pw 007");
            r.SetUserEmail("a@b.example");
        };
        // Values the form has no control for, or cannot map. They must come back unchanged through
        // LoadFrom and SaveTo.
        auto hidden = [](TGUIRuleItem& r) {
            r.SetName("hidden");
            r.SetEnabled(false);
            r.SetProtocol(TRuleProtocol::rpIPv6TCP);
            r.SrcAddr().SetAddrType(A::atRangeIPv6);
            r.SrcAddr().SetAsString("2001:db8::1,2001:db8::ff");
            r.DstAddr().SetAddrType(A::atSingleHW);
            r.DstAddr().SetAsString("001A2B3C4D5E");
            r.SetMappingID(7);  // not mapped: the ID stays
            r.MappingPort().SetPortType(TRulePortType::ptSpecific);
            r.MappingPort().SetAsString("80");
            r.HWAddrMatch().SetKind(TRuleHWAddrMatchKind::mkEnabled);
            THWAddr hw;
            hw.Parse("AABBCCDDEEFF");
            r.HWAddrMatch().SetValue(hw);
            r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit);
            r.IPHeadMatch().SetValue(64);
            r.SetDPIMask(0x800);
            r.SetFloodPenalty(true);
            r.SetValidityType(TRuleValidityType::vtMonthly);
            r.SetValidityDate(31);
            r.RateValue().SetValues(-1, -1);
        };
        // Both fills go through the same load, accept, save path.
        for (const auto& fill : {std::function<void(TGUIRuleItem&)>(shown),
                                 std::function<void(TGUIRuleItem&)>(hidden)}) {
            TGUIRuleItem source;
            SetNewRuleDefaults(source);
            fill(source);
            // Set after fill, so the check below tests that the dialog carries the ID through.
            source.SetID(42);
            TfmRuleAdd d(ctrl_);
            d.LoadFrom(source);
            // accept() runs its checks without the dialog being shown; either rule must pass them
            // with no message at all.
            shown_.clear();
            d.accept();
            QVERIFY2(shown_.isEmpty(), qPrintable(shown_.join('|')));
            QCOMPARE(d.result(), int(QDialog::Accepted));
            TGUIRuleItem saved;
            // Saved into a default-constructed item, so every field that matches the source must
            // have been written by the dialog.
            d.SaveTo(saved);
            QCOMPARE(saved.ID(), 42u);
            // Comparing the clipboard texts compares, in one string, every field they serialize,
            // and shows both texts on a mismatch.
            QCOMPARE(QString::fromStdString(ObjectToClipboardText(saved)),
                     QString::fromStdString(ObjectToClipboardText(source)));
        }
    }

    void RateTexts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("bits");
        QTest::addColumn<QString>("stored");  // AsString, or "!" + the error
        QTest::addColumn<QString>("shown");   // RateText of the result in the same unit
        QTest::newRow("bytes") << "5000" << false << "5000"
                               << "5000";
        // In bits each number is divided by 8 (8000 to 1000, 16000 to 2000) and multiplied back
        // for display.
        QTest::newRow("bits / 8") << "8000:16000" << true << "1000:2000"
                                  << "8000:16000";
        // 2407 / 8 is 300.875, stored as 300 and shown as 300 × 8 = 2400, so the remainder is
        // lost.
        QTest::newRow("bits rounded down") << "2407" << true << "300"
                                           << "2400";
        QTest::newRow("bits minimum")
            << "2399" << true << "!Minimum rate limit is 300 bytes/s (2400 bits/s)"
            << "";
        // Words ignore the bits flag and are stored in the capitalized form.
        QTest::newRow("words unchanged") << "blocked" << true << "Blocked"
                                         << "Blocked";
        // 17179869176 / 8 = 2147483647, the largest signed 32-bit value, so it still fits.
        QTest::newRow("64-bit bits") << "17179869176" << true << "2147483647"
                                     << "17179869176";
        // One bit-second more than 2^34 - 8 gives 2147483648 bytes, beyond 32 bits. The message
        // names the typed bits value.
        QTest::newRow("beyond 32 bits") << "17179869184" << true << "!17179869184 is out of range"
                                        << "";
        // A zero in the first number of a pair is enough to refuse the whole text.
        QTest::newRow("zero") << "0:500" << false << "!Value(s) must be greater than zero"
                              << "";
        // A bare "!" leaves an empty prefix, so any exception message passes.
        QTest::newRow("not a number") << "fast" << false << "!"
                                      << "";
    }
    // A row with "!" that parses without throwing fails the stored comparison. For error rows the
    // shown column is never read.
    void RateTexts() {
        QFETCH(QString, text);
        QFETCH(bool, bits);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        try {
            const TRuleRateValue rate = ParseRateText(text.toStdString(), bits);
            QCOMPARE(QString::fromStdString(rate.AsString()), stored);
            QCOMPARE(QString::fromStdString(RateText(rate, bits)), shown);
        } catch (const std::exception& e) {
            QVERIFY2(stored.startsWith('!'), e.what());
            QVERIFY2(QString(e.what()).startsWith(stored.mid(1)), e.what());
        }
    }

    // Typing is refused where it would leave the field's range; nothing is
    // cut to fit, and a paste goes in whole or not at all.
    void EntryRefusals() {
        // The "0" that would make the second octet 300 is refused, leaving "10.30".
        TIPv4Edit v4;
        QTest::keyClicks(&v4, "10.300");
        QCOMPARE(v4.text(), QString("10.30"));
        // Octets go high byte first: 192, 168, 1, 254 are C0, A8, 01, FE.
        v4.setText("192.168.1.254");
        QCOMPARE(v4.Addr(), 0xC0A801FEu);
        // Address 0 clears the field rather than showing zeros.
        v4.SetAddr(0);
        QVERIFY(v4.text().isEmpty());

        // Both z's are refused and the hex is lowercased. The second ":" then follows the first,
        // giving "fe80::1".
        TIPv6Edit v6;
        QTest::keyClicks(&v6, "FE80:zz:1");
        QCOMPARE(v6.text(), QString("fe80::1"));
        // The pasted text is trimmed of its spaces and lowercased.
        QApplication::clipboard()->setText("  2001:DB8::7  ");
        v6.clear();
        v6.PasteChecked();
        QCOMPARE(v6.text(), QString("2001:db8::7"));
        // Paste is called without clearing: trailing text makes the whole paste refused, so the
        // previous address stays, with nothing appended.
        QApplication::clipboard()->setText("2001:db8::7 trailing");
        v6.PasteChecked();
        QCOMPARE(v6.text(), QString("2001:db8::7"));

        TNumberEdit number(5, 10000, 5);
        // Selecting first makes the typed digits replace the control's starting text.
        number.findChild<QLineEdit*>()->selectAll();
        // The fifth digit is refused, so the text stops at 7000 instead of being cut to a limit.
        QTest::keyClicks(&number, "70000");
        QCOMPARE(number.text(), QString("7000"));
        // The same over-range text pasted over the selection is refused whole, leaving 7000 in
        // place.
        QApplication::clipboard()->setText("70000");
        number.findChild<QLineEdit*>()->selectAll();
        number.findChild<QLineEdit*>()->paste();
        QCOMPARE(number.text(), QString("7000"));
    }

    // A default-constructed rule, with no defaults applied and the dialog never shown.
    void TypedValuesStayPerType() {
        TfmRuleAdd d(ctrl_);
        TGUIRuleItem rule;
        d.LoadFrom(rule);
        // Switching to the group type and back must keep the text already typed for the IPv4 type.
        SetAddrType(d.SrcAddrFrame(), TRuleAddrType::atSingleIPv4);
        d.SrcAddrFrame()->IPv4Edit()->setText("10.1.2.3");
        SetAddrType(d.SrcAddrFrame(), TRuleAddrType::atGroup);
        SetAddrType(d.SrcAddrFrame(), TRuleAddrType::atSingleIPv4);
        QCOMPARE(d.SrcAddrFrame()->IPv4Edit()->text(), QString("10.1.2.3"));
        // " NOT" follows the invert box.
        d.SrcAddrFrame()->InvertCheck()->setChecked(true);
        // The frame title gains " NOT" when the box is ticked.
        QCOMPARE(d.SrcAddrFrame()->title(), QString("Source Address is NOT"));
        // The dialog's own title does not change with the frame title.
        QCOMPARE(d.windowTitle(), QString("Add/Edit Rule"));
    }
};

QB_GUI_TEST(RuleEditorTest);

}  // namespace qb

#include "RuleEditorTest.moc"
