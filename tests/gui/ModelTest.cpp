// The console's logic without a core: host texts and URLs, the action state
// table, the rule list and its streams as a core sends them, the cell texts,
// the clipboard form and the recent hosts.

#include <QTest>

#include "common/Streaming.h"
#include "gui/Connect.h"
#include "gui/Ctrl.h"
#include "gui/GuiTests.h"
#include "gui/HttpClient.h"
#include "gui/MainActions.h"
#include "gui/TreeData.h"
#include "gui/Types.h"

namespace qb {

namespace {

// A reply of XmlGetRules with two rules: "web" tracks destinations (three
// streams, out of address order), "mail" has no tracking and one rule-wide
// stream.
const char* const kRulesReply =
    "<root><items>"
    "<item><id>7</id><name>web</name><enabled>1</enabled><direction>2</direction>"
    "<protocol>3</protocol><ratetype>0</ratetype><srcaddr/><dstaddr><addrtype>4</addrtype>"
    "<asstring>10.77.2.0,10.77.2.255</asstring></dstaddr><srcport/>"
    "<dstport><porttype>1</porttype><asstring>80,443</asstring></dstport><mappingport/>"
    "<ratevalue><asstring>1000:2000</asstring></ratevalue><tracking>2</tracking>"
    "<hwaddrmatch/><ipheadmatch/><timepenalty><enabled>1</enabled><threshold>60</threshold>"
    "<reduction>50</reduction></timepenalty><sizepenalty/><connpenalty/><widethrottle/>"
    "<notifications/><streams>"
    "<stream><id>31</id><addrtype>0</addrtype><addrdata>10.77.2.9</addrdata>"
    "<recvbytes>100</recvbytes><sendbytes>5</sendbytes><ratevalue><asstring>Unlimited</asstring></"
    "ratevalue><recvsamples><asstring>1,2,3</asstring>"
    "</recvsamples><sendsamples><asstring>4</asstring></sendsamples><quotausage>10</quotausage></"
    "stream>"
    "<stream><id>32</id><addrtype>0</addrtype><addrdata>10.77.2.1</addrdata>"
    "<recvbytes>1</recvbytes><sendbytes>2</sendbytes><ratevalue><asstring>Unlimited</asstring></"
    "ratevalue><recvsamples/><sendsamples/>"
    "<quotausage>21</quotausage><hostname>www.example.org</hostname></stream>"
    "<stream><id>33</id><addrtype>0</addrtype><addrdata>10.77.2.5</addrdata>"
    "<recvbytes>0</recvbytes><sendbytes>0</sendbytes><ratevalue><asstring>Unlimited</asstring></"
    "ratevalue><recvsamples/><sendsamples/>"
    "</stream>"
    "</streams></item>"
    "<item><id>8</id><name>mail</name><enabled>0</enabled><direction>0</direction>"
    "<protocol>0</protocol><ratetype>1</ratetype><quotaid>4</quotaid><srcaddr/><dstaddr/>"
    "<srcport/><dstport/><mappingport/><ratevalue><asstring>Unlimited</asstring></"
    "ratevalue><tracking>0</tracking><hwaddrmatch/>"
    "<ipheadmatch/><timepenalty/><sizepenalty/><connpenalty/><widethrottle/><notifications/>"
    "<useremail>a@example.org,b@example.org</useremail>"
    "<streams><stream><id>40</id><addrtype>0</addrtype><addrdata>0.0.0.0</addrdata>"
    "<ratevalue><asstring>500</asstring></ratevalue><recvsamples/><sendsamples/>"
    "<quotausage>30</quotausage></stream></streams></item>"
    "</items><command>XmlGetRules</command><status><value>1</value><message/></status></root>";

// Parses the canned reply with TCMDReader and loads the rules from its "items" node. SortStreams
// must come last: the reply lists web's streams as 31, 32, 33 (.9, .1, .5), and
// RulesAsTheCoreSendsThem and CellTexts expect them in address order, 32, 33, 31.
void LoadRules(TGUIRuleList& rules) {
    const std::string reply = kRulesReply;
    TCMDReader reader(reply);
    reader.Load();
    rules.LoadFromXML(reader, "items");
    rules.SortStreams();
}

}  // namespace

// Q_OBJECT in a .cpp needs the ModelTest.moc include at the end of the file. The class is
// registered by QB_GUI_TEST below, and the runner runs each private slot as a test, with the _data
// slots feeding rows to their namesakes.
class ModelTest : public QObject {
    Q_OBJECT

private slots:
    // An empty url means no URL is checked for that row. When no port is given, 8701 is expected.
    // A bare IPv6 address must be bracketed in the URL. A port above 65535 makes the host text
    // invalid.
    void HostTexts_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("url");
        QTest::newRow("localhost") << "localhost" << true << "http://localhost:8701/";
        QTest::newRow("IPv6 bare") << "fe80::1" << true << "http://[fe80::1]:8701/";
        QTest::newRow("IPv6 port") << "[fe80::1]:9000" << true << "http://[fe80::1]:9000/";
        QTest::newRow("IPv4 port") << "10.77.1.1:8080" << true << "http://10.77.1.1:8080/";
        QTest::newRow("port out of range") << "core.lan:70000" << false << "";
        QTest::newRow("leading hyphen") << "-core" << false << "";
        QTest::newRow("trailing dot") << "core." << false << "";
        QTest::newRow("empty") << "" << false << "";
        QTest::newRow("name") << "gateway-1.lan" << true << "http://gateway-1.lan:8701/";
        QTest::newRow("space") << "core lan" << false << "";
    }
    // Every row checks validity, but only rows with a non-empty url reach UrlFor, so UrlFor is
    // never given an invalid host here.
    void HostTexts() {
        QFETCH(QString, host);
        QFETCH(bool, valid);
        QFETCH(QString, url);
        QCOMPARE(IsValidHostText(host.toStdString()), valid);
        if (!url.isEmpty()) {
            QCOMPARE(QString::fromStdString(TGUIHttpClient::UrlFor(host.toStdString())), url);
        }
    }

    void RequestDocument() {
        // Arguments in order; a date travels as the day under the name
        // without "@"; what follows an object lands inside it.
        TGUIRuleItem rule;
        rule.SetName("r");
        // The client must outlive the body reference taken below, because RequestBody returns a
        // const reference into it.
        TGUIHttpClient client;
        client.SetHost("127.0.0.1:1");
        try {
            client.Execute(TXMLCommand::XmlEmailTest,
                           {{"@day", 45000.0}, {"item", &rule}, {"id", std::string("x@y")}});
        } catch (const ESocketError&) {
        }
        const std::string& body = client.RequestBody();
        // Checks three things at once: the "@" is dropped from "@day", the day comes before the
        // item, and the date text itself.
        QVERIFY(body.find("<day>2023-03-15</day><item>") != std::string::npos);
        // "</id></item>" shows that "id", passed after the object, was written inside the item and
        // not beside it.
        QVERIFY(body.find("<id>x@y</id></item><command>XmlEmailTest</command>") !=
                std::string::npos);
    }

    // The state column holds space-separated flags that ActionStates maps onto TMainState fields.
    // Rows before the "lim" block describe a full session.
    void ActionStates_data() {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("state");  // the TMainState fields that are set
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("enabled");
        // Full session.
        QTest::newRow("connect offline") << int(acConnect) << "" << true << true;
        QTest::newRow("refresh offline") << int(acRefresh) << "" << true << false;
        QTest::newRow("refresh") << int(acRefresh) << "c" << true << true;
        QTest::newRow("export no rules") << int(acExportRules) << "c" << true << false;
        QTest::newRow("export") << int(acExportRules) << "c r" << true << true;
        QTest::newRow("edit none") << int(acEditRule) << "c r" << true << false;
        QTest::newRow("edit two") << int(acEditRule) << "c r 2" << true << true;
        // Edit accepts two selected rules, but insert does not.
        QTest::newRow("insert two") << int(acInsertRule) << "c r 2" << true << false;
        QTest::newRow("copy one") << int(acCopyRule) << "c r 1" << true << true;
        QTest::newRow("paste no clip") << int(acPasteInsertRule) << "c r 1" << true << false;
        QTest::newRow("paste here") << int(acPasteInsertRule) << "c r 1 clip" << true << true;
        QTest::newRow("paste append") << int(acPasteAppendRule) << "c clip" << true << true;
        // A focused scheduled rule disables the toggle even with one rule selected.
        QTest::newRow("toggle scheduled")
            << int(acEnableDisableRule) << "c r 1 sched" << true << false;
        QTest::newRow("toggle") << int(acEnableDisableRule) << "c r 1" << true << true;
        QTest::newRow("reset stream") << int(acResetStream) << "c r s" << true << true;
        QTest::newRow("reset stream none") << int(acResetStream) << "c r 1" << true << false;
        // Moving up needs a previous rule, so "next" alone leaves it disabled. "sorted" disables
        // it even when a previous rule exists.
        QTest::newRow("up first") << int(acMoveRuleUp) << "c r 1 next" << true << false;
        QTest::newRow("up") << int(acMoveRuleUp) << "c r 1 prev" << true << true;
        QTest::newRow("up sorted") << int(acMoveRuleUp) << "c r 1 prev sorted" << true << false;
        QTest::newRow("down") << int(acMoveRuleDown) << "c r 1 next" << true << true;
        QTest::newRow("find") << int(acFind) << "c r" << true << true;
        QTest::newRow("live no rules") << int(acLiveUsageMonitor) << "c" << true << false;
        QTest::newRow("about offline") << int(acAbout) << "" << true << true;
        // Limited session with the move and event-log rights.
        QTest::newRow("lim settings") << int(acSettings) << "c r lim" << false << false;
        QTest::newRow("lim import") << int(acImportRules) << "c r lim" << false << false;
        QTest::newRow("lim about") << int(acAbout) << "c r lim" << false << false;
        QTest::newRow("lim export") << int(acExportRules) << "c r lim" << true << true;
        QTest::newRow("lim add") << int(acAppendRule) << "c r lim" << false << false;
        QTest::newRow("lim paste") << int(acPasteAppendRule) << "c r lim clip" << false << false;
        QTest::newRow("lim edit") << int(acEditRule) << "c r 1 lim" << false << false;
        QTest::newRow("lim remove") << int(acRemoveRule) << "c r 1 lim" << false << false;
        QTest::newRow("lim reset") << int(acResetAllRules) << "c r lim" << false << false;
        QTest::newRow("lim move") << int(acMoveRuleDown) << "c r 1 next lim" << true << true;
        QTest::newRow("lim log") << int(acLogView) << "c r lim" << true << true;
        QTest::newRow("lim quotas") << int(acQuotas) << "c r lim" << false << false;
        QTest::newRow("lim report") << int(acUsageReport) << "c r lim" << false << false;
        QTest::newRow("lim refresh") << int(acRefresh) << "c r lim" << true << true;
        QTest::newRow("lim connect") << int(acConnect) << "c r lim" << true << true;
    }
    // Every row gets the same rights (rule move and event-log view), so the "lim" rows show what
    // those two rights allow.
    void ActionStates() {
        QFETCH(int, action);
        QFETCH(QString, state);
        QFETCH(bool, visible);
        QFETCH(bool, enabled);
        const QStringList flags = state.split(' ', Qt::SkipEmptyParts);
        TMainState s;
        s.connected = flags.contains("c");
        s.rules_exist = flags.contains("r");
        // If both "1" and "2" appear, "2" wins. With neither, no rules are selected.
        s.selected_rules = flags.contains("2") ? 2 : (flags.contains("1") ? 1 : 0);
        s.selected_streams = flags.contains("s") ? 1 : 0;
        s.focused_scheduled = flags.contains("sched");
        s.has_previous = flags.contains("prev");
        s.has_next = flags.contains("next");
        s.sorted = flags.contains("sorted");
        s.clipboard_has_object = flags.contains("clip");
        s.limited = flags.contains("lim");
        s.rights = TLimitedEnabledSet{TLimitedEnabled::leRuleMove, TLimitedEnabled::leViewEventLog};
        // ComputeActionStates returns one state per action, indexed by the enum value passed
        // through the int column.
        const TActionState result = ComputeActionStates(s)[static_cast<size_t>(action)];
        QCOMPARE(result.visible, visible);
        QCOMPARE(result.enabled, enabled);
    }

    // Checks the loaded list as the core would send it: sort order, child nodes, the stream sums
    // and averages, the status text, and lookup by stream ID.
    void RulesAsTheCoreSendsThem() {
        TGUIRuleList rules;
        LoadRules(rules);
        QCOMPARE(rules.Count(), 2);
        const TGUIRuleItem& web = *rules.Items(0);
        // Destination streams in address order.
        QCOMPARE(web.Streams().Items(0)->ID(), 32u);
        QCOMPARE(web.Streams().Items(1)->ID(), 33u);
        QCOMPARE(web.Streams().Items(2)->ID(), 31u);
        QVERIFY(web.HasStreamNodes());
        QVERIFY(!rules.Items(1)->HasStreamNodes());    // no tracking: no children
        QCOMPARE(web.Streams().AvgQuotaUsage(), 10u);  // (21 + 0 + 10) / 3
        // 100 + 1 + 0 bytes received across web's three streams.
        QCOMPARE(web.Streams().SumRecvBytes(), 101u);
        QCOMPARE(web.Streams().SumThroughput(), 10u);
        QCOMPARE(web.Streams().SumRecvSamples()[29], 3u);
        // An empty stream list averages to 0 rather than dividing by zero.
        QCOMPARE(TGUIRuleStreamList().AvgQuotaUsage(), 0u);
        // 2 rules, with 3 + 1 streams.
        QCOMPARE(QString::fromStdString(RulesStatusText(rules)), QString("2 rules 4 streams"));

        // FindStream returns the owning rule together with the stream. ID 40 is mail's only
        // stream.
        auto [rule, stream] = rules.FindStream(40);
        QCOMPARE(rule->Name(), std::string("mail"));
        QCOMPARE(stream->QuotaUsage(), 30u);
        // An unknown ID throws ESoftException carrying kObjectNotFound; it does not return a null
        // pair.
        try {
            rules.FindStream(99);
            QFAIL("an unknown stream was found");
        } catch (const ESoftException& e) {
            QCOMPARE(std::string(e.what()), std::string(kObjectNotFound));
        }
    }

    void CellTexts_data() {
        QTest::addColumn<int>("rule");
        QTest::addColumn<int>("stream");  // -1: the rule row
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("text");
        QTest::newRow("name") << 0 << -1 << int(kColName) << "web";
        QTest::newRow("direction") << 0 << -1 << int(kColDirection) << "Out";
        QTest::newRow("protocol") << 0 << -1 << int(kColProtocol) << "IPv4 UDP";
        // Address range and ports come from dstaddr and dstport, with the commas turned into " - "
        // and ", ".
        QTest::newRow("destination")
            << 0 << -1 << int(kColDestination) << "10.77.2.0 - 10.77.2.255 : 80, 443";
        QTest::newRow("source any") << 0 << -1 << int(kColSource) << "Any";
        QTest::newRow("interface") << 0 << -1 << int(kColInterface) << "All interfaces";
        QTest::newRow("no quota") << 0 << -1 << int(kColQuotaUsage) << "---";
        QTest::newRow("penalties") << 0 << -1 << int(kColPenalties) << "50% for 60 secs";
        // A stream's name cell is the rule name followed by the stream's index.
        QTest::newRow("stream name") << 0 << 1 << int(kColName) << "web: 1";
        QTest::newRow("stream dst")
            << 0 << 0 << int(kColDestination) << "10.77.2.1 : 80, 443 [www.example.org]";
        QTest::newRow("stream src") << 0 << 0 << int(kColSource) << "Any";
        // Stream rows leave the direction empty.
        QTest::newRow("stream direction") << 0 << 0 << int(kColDirection) << "";
        QTest::newRow("quota rate")
            << 1 << -1 << int(kColRate) << "Object for this action was not found: 500 bytes/s now";
        QTest::newRow("user info")
            << 1 << -1 << int(kColUserInfo) << ": a@example.org, b@example.org";
    }
    // A fresh TCtrl per row, since the cell functions read from the control as well as the rule.
    // StreamCellText also takes the index, which the name cell prints.
    void CellTexts() {
        QFETCH(int, rule);
        QFETCH(int, stream);
        QFETCH(int, column);
        QFETCH(QString, text);
        TCtrl ctrl;
        LoadRules(ctrl.Rules());
        const TGUIRuleItem& r = *ctrl.Rules().Items(rule);
        const std::string cell =
            stream < 0 ? RuleCellText(ctrl, r, column)
                       : StreamCellText(ctrl, r, *r.Streams().Items(stream), stream, column);
        QCOMPARE(QString::fromStdString(cell), text);
    }

    // Round-trips web through the clipboard text. Plain item XML is not recognised as a clipboard
    // object. A pasted rule has ID 0 and a "Copy of " name, but keeps its ports and rate.
    void Clipboard() {
        TGUIRuleList rules;
        LoadRules(rules);
        const std::string text = ObjectToClipboardText(*rules.Items(0));
        QVERIFY(ClipboardTextHasObject(text));
        QVERIFY(!ClipboardTextHasObject("<item><name>web</name></item>"));
        TGUIRuleItem pasted;
        ObjectFromClipboardText(text, pasted);
        QCOMPARE(pasted.ID(), 0u);
        QCOMPARE(pasted.Name(), std::string("Copy of web"));
        QCOMPARE(pasted.DstPort().AsString(), std::string("80,443"));
        QCOMPARE(pasted.RateValue().AsString(), std::string("1000:2000"));
    }

    // The list is capped at 20 and new hosts go to the front. After localhost plus 25 new hosts,
    // localhost and host0 to host4 are dropped, leaving host24 down to host5.
    void RecentHosts() {
        QStringList recent{"localhost"};
        for (int i = 0; i < 25; ++i) RememberHost(recent, QString("host%1").arg(i));
        QCOMPARE(recent.size(), 20);
        QCOMPARE(recent.front(), QString("host24"));
        QCOMPARE(recent.back(), QString("host5"));
        // host10 is still in the list, at index 24 - 10 = 14, and remembering it again does not
        // move it.
        RememberHost(recent, "host10");  // known: stays where it is
        QCOMPARE(recent.front(), QString("host24"));
        QCOMPARE(recent.indexOf("host10"), 14);
    }

    // A session counts as limited only once the user and the limited password are both set. Until
    // then every right is allowed. Once limited, only the rights in the set are allowed.
    void LimitedSettings() {
        TGUISettings settings;
        QVERIFY(!settings.IsLimitedSession());
        QVERIFY(settings.IsAllowed(TLimitedEnabled::leRuleAdd));
        settings.SetUserPassword(std::string(kObjectNotFound));
        QVERIFY(!settings.IsLimitedSession());  // both must be masked
        settings.SetLimitedPassword(std::string(kObjectNotFound));
        settings.SetLimitedEnabledSet({TLimitedEnabled::leRuleEdit});
        QVERIFY(settings.IsLimitedSession());
        QVERIFY(settings.IsAllowed(TLimitedEnabled::leRuleEdit));
        QVERIFY(!settings.IsAllowed(TLimitedEnabled::leRuleAdd));
    }
};

// Adds a factory to Registry during static initialisation, and the runner builds a fresh ModelTest
// from it. Its class name is "qb::ModelTest", so QB_GUI_TEST_CLASS=ModelTest selects it through
// the "::" suffix match.
QB_GUI_TEST(ModelTest);

}  // namespace qb

#include "ModelTest.moc"
