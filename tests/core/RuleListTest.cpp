/*
 * Tests the core rule list against a real database kept in a scratch directory. The fixture seeds
 * the quota, schedule, mapping and notification rows that rules link to, then builds a
 * TCoreRuleList on a manual tick source and collects its error log. Matching is checked case by
 * case through FindRule, and also against a walk that applies MatchRule to every rule. The flow
 * cache is checked for its size threshold, tick-based expiry, entry limit, and behaviour across
 * moves, deletes and pending DPI answers. Database tests change rules and compare the result with
 * a fresh list loaded from the same tables, including a commit the database refuses.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/DateTime.h"
#include "common/Error.h"
#include "common/Streaming.h"
#include "core/RuleTestFrame.h"
#include "core/engine/Frame.h"
#include "core/policy/Rule.h"
#include "core/store/DB.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

// --- fixture ---------------------------------------------------------------------

class RuleListTest : public ::testing::Test {
protected:
    // Seeds the rows that rules in the tests link to by ID: quota 5, schedule 6, mapping 8 and
    // notifications 3 and 4. Without them, links such as SetQuotaID(5) would point at nothing.
    void SetUp() override {
        root_ = scratch_.Str();
        // The database lives in a "data" subdirectory of the scratch root, which TearDown removes
        // whole.
        db_ = std::make_unique<TCoreDB>(root_ + "/data");
        Exec(
            "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, "
            "REDUCED_RATE_OUT, THRESHOLD_IN, THRESHOLD_OUT, SMOOTH_DROP, PERIOD, COUNT_METHOD) "
            "VALUES (5, 'q', 0, 0, 0, 0, 0, 0, 0, 0, 0)");
        // Each weekday column of SCHEDULE takes a 24-character string, and all seven get the same
        // one here.
        const std::string day(24, '1');
        Exec(
            "INSERT INTO SCHEDULE (ID, NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES "
            "(6, 's', '" +
            day + "', '" + day + "', '" + day + "', '" + day + "', '" + day + "', '" + day +
            "', '" + day + "')");
        Exec("INSERT INTO MAPPING (ID, NAME, MAPPING_TYPE) VALUES (8, 'm', 0)");
        Exec(
            "INSERT INTO NOTIFICATION (ID, NAME, NOTIFICATION_TYPE, SUBJECT, BODY_TEXT) "
            "VALUES (3, 'a', 0, 's', 'b'), (4, 'b', 0, 's', 'b')");
        local_.push_back(TIPAddr::Parse("192.168.0.1"));
        // The list is built after the seed rows exist, so anything it loads or validates can find
        // them.
        list_ = MakeList();
    }

    void TearDown() override {
        // The list was built with a reference to *db_, so it is destroyed before the database it
        // uses.
        list_.reset();
        db_.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(root_, ec);
    }

    void Exec(const std::string& sql) {
        // Each statement runs under the database's own lock, separate from the list's lock.
        TSQLiteLockGuard lock(*db_);
        db_->ExecSQL(sql);
    }

    // Runs a query and returns one value as text. The tests use it for COUNT, SUM and GROUP_CONCAT
    // results and compare against strings such as "0" or "380".
    std::string Scalar(const std::string& sql) {
        TSQLiteLockGuard lock(*db_);
        db_->FetchTable(sql);
        return db_->GetResultSet(1);
    }

    std::unique_ptr<TCoreRuleList> MakeList() {
        // Shares the fixture's database, tick source and local addresses. A second list made here
        // therefore sees exactly what the first one stored, which is how the tests check
        // persistence.
        auto list = std::make_unique<TCoreRuleList>(*db_, ticks_, &local_);
        // Every list logs errors into errors_, and several tests end by expecting that vector to
        // be empty.
        list->SetErrorLog([this](const std::string& m) { errors_.push_back(m); });
        return list;
    }

    // An enabled rule that takes everything, changed by `setup`, then added.
    TCoreRuleItem* Add(const std::string& name,
                       const std::function<void(TCoreRuleItem&)>& setup = {}) {
        TLockableGuard guard(*list_);
        auto rule = std::make_unique<TCoreRuleItem>();
        rule->SetName(name);
        rule->SetEnabled(true);
        // The setup runs after the defaults, so it can override them, for example to switch the
        // rule off again.
        if (setup) setup(*rule);
        // The list takes ownership and returns its own pointer to the stored rule. The tests read
        // the rule's assigned ID from that pointer.
        return list_->AddRule(std::move(rule));
    }

    // Builds the raw bytes and the decoded info from the same test frame, then asks the list for
    // the first matching rule, returning its index or -1.
    int Find(const TTestFrame& frame) {
        TLockableGuard guard(*list_);
        const TBytes bytes = frame.Build();
        const TFrameInfo info = frame.Decode();
        TCoreRuleStreamItem* stream = nullptr;
        const int index = list_->FindRule(info, bytes, stream);
        // A stream is handed back exactly when a rule is found. Every lookup through this helper
        // checks that pairing.
        EXPECT_EQ(index >= 0, stream != nullptr);
        return index;
    }

    std::string FoundName(const TTestFrame& frame) {
        const int index = Find(frame);
        // "-" stands for "no rule took the frame", so test expectations can be written as names.
        return index < 0 ? "-" : list_->Items(index)->Name();
    }

    std::vector<std::string> Names(const TCoreRuleList& list) const {
        std::vector<std::string> names;
        for (const auto& rule : list) names.push_back(rule->Name());
        return names;
    }

    qb::test::TScratchDir scratch_{"rule_list"};
    std::string root_;
    std::unique_ptr<TCoreDB> db_;
    // Cache ages are measured in these ticks, starting at 1000. Tests move time forward only
    // through Advance.
    TManualTickSource ticks_{1000};
    TCoreLocalAddrList local_;
    std::unique_ptr<TCoreRuleList> list_;
    std::vector<std::string> errors_;
};

void SetAddr(TRuleAddr& addr, TRuleAddrType type, const std::string& text, bool inverted = false) {
    // Sets type, text and inversion of one address condition in one call. Text may be a single
    // address, a comma-separated range, a group number or a domain name, depending on the type.
    addr.SetAddrType(type);
    addr.SetAsString(text);
    addr.SetInverted(inverted);
}

void SetPorts(TRulePort& port, const std::string& text, bool inverted = false) {
    // Port conditions are always made specific here. The text may be one port, a range such as
    // "80-90", or a comma list such as "22,79-81,443".
    port.SetPortType(TRulePortType::ptSpecific);
    port.SetAsString(text);
    port.SetInverted(inverted);
}

// --- matching ---------------------------------------------------------------------

TEST_F(RuleListTest, MatchesEachConditionAsATable) {
    // One guard spans the whole table. Add and Find take the list's guard again while it is held
    // here.
    TLockableGuard guard(*list_);
    using R = TCoreRuleItem;
    // Every other frame in the table is a copy of this one with a single field changed, so each
    // case varies one thing.
    TTestFrame out;  // 10.0.0.5:1234 -> 1.2.3.4:80, sent
    TTestFrame in = out.Reply();
    TTestFrame udp = out;
    udp.proto = kIPProtoUDP;
    TTestFrame arp;
    arp.arp = true;
    TTestFrame v6 = out;
    v6.src = "2001:db8::5";
    v6.dst = "2001:db8::99";
    TTestFrame dscp = out;
    // 46 << 2 = 184, placing DSCP 46 in the upper six bits of the TOS byte.
    dscp.tos = 46 << 2;
    TTestFrame v6_dscp = v6;
    // 185 = 184 | 1. A DiffServ match must look at tos >> 2 = 46 and ignore the low bits.
    v6_dscp.tos = (46 << 2) | 1;  // ECN bits set too
    TTestFrame local = out;
    // The only frame whose source is in local_.
    local.src = "192.168.0.1";

    auto src_5 = [](R& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atSingleIPv4, "10.0.0.5"); };
    struct TCase {
        const char* what;
        std::function<void(R&)> setup;
        TTestFrame frame;
        bool matches;
    };
    // Each case runs on a list holding just that one rule, so a match means index 0 and a miss
    // means -1.
    const std::vector<TCase> cases = {
        {"plain rule takes everything", {}, out, true},
        {"disabled", [](R& r) { r.SetEnabled(false); }, out, false},
        {"suspended", [](R& r) { r.RateValue().SetAsString("Suspended"); }, out, false},
        {"blocked still matches", [](R& r) { r.RateValue().SetAsString("Blocked"); }, out, true},
        {"other adapter", [](R& r) { r.SetAdapterID(8); }, out, false},
        {"same adapter", [](R& r) { r.SetAdapterID(7); }, out, true},
        {"rdIn on a sent frame", [](R& r) { r.SetDirection(TRuleDirection::rdIn); }, out, false},
        {"rdIn on a received frame", [](R& r) { r.SetDirection(TRuleDirection::rdIn); }, in, true},
        {"rdAny source and port, forward",
         [&](R& r) {
             src_5(r);
             SetPorts(r.DstPort(), "80");
         },
         out, true},
        {"rdAny source and port, reply",
         [&](R& r) {
             src_5(r);
             SetPorts(r.DstPort(), "80");
         },
         in, true},
        {"rdOut source and port, reply",
         [&](R& r) {
             src_5(r);
             SetPorts(r.DstPort(), "80");
             // rdOut allows only the forward reading, so the reply case below fails while the sent
             // frame matches.
             r.SetDirection(TRuleDirection::rdOut);
         },
         in, false},
        {"rdOut source and port, forward",
         [&](R& r) {
             src_5(r);
             SetPorts(r.DstPort(), "80");
             r.SetDirection(TRuleDirection::rdOut);
         },
         out, true},
        {"rdAny reverse must hold whole",
         [&](R& r) {
             src_5(r);
             SetPorts(r.SrcPort(), "80");  // the address fits forward, the port reverse
         },
         out, false},
        {"TCP frame, UDP rule", [](R& r) { r.SetProtocol(TRuleProtocol::rpIPv4UDP); }, out, false},
        {"UDP frame, UDP rule", [](R& r) { r.SetProtocol(TRuleProtocol::rpIPv4UDP); }, udp, true},
        {"ARP by EtherType, whatever the addresses say",
         [](R& r) {
             // The protocol alone decides for ARP. The IP address and port conditions set here
             // would fail on an IP frame but are not applied to a frame without an IP header.
             r.SetProtocol(TRuleProtocol::rpARP);
             SetAddr(r.SrcAddr(), TRuleAddrType::atSingleIPv4, "10.9.9.9");
             SetPorts(r.DstPort(), "81");
         },
         arp, true},
        {"ARP rule, TCP frame", [](R& r) { r.SetProtocol(TRuleProtocol::rpARP); }, out, false},
        {"inverted any still matches",
         [](R& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atAny, "", true); }, out, true},
        {"inverted single, other address",
         [](R& r) {
             r.SetDirection(TRuleDirection::rdOut);
             SetAddr(r.SrcAddr(), TRuleAddrType::atSingleIPv4, "10.0.0.6", true);
         },
         out, true},
        {"inverted single, that address",
         [](R& r) {
             // The frame's source is exactly the inverted address, so the forward reading fails
             // and rdOut allows no other.
             r.SetDirection(TRuleDirection::rdOut);
             SetAddr(r.SrcAddr(), TRuleAddrType::atSingleIPv4, "10.0.0.5", true);
         },
         out, false},
        {"range holds the address",
         [](R& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.10"); }, out,
         true},
        {"range misses the address",
         [](R& r) {
             SetAddr(r.DstAddr(), TRuleAddrType::atRangeIPv4, "10.0.0.6,10.0.0.10");
             SetAddr(r.SrcAddr(), TRuleAddrType::atRangeIPv4, "10.0.0.6,10.0.0.10");
         },
         out, false},
        {"IPv6 single",
         [](R& r) { SetAddr(r.DstAddr(), TRuleAddrType::atSingleIPv6, "2001:db8::99"); }, v6, true},
        {"IPv4 rule, IPv6 frame",
         [](R& r) { SetAddr(r.DstAddr(), TRuleAddrType::atSingleIPv4, "1.2.3.4"); }, v6, false},
        {"hardware address",
         [](R& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atSingleHW, "02000000000A"); }, out, true},
        {"local host", [](R& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atLocalHost, ""); }, local,
         true},
        {"not local host",
         [](R& r) {
             r.SetDirection(TRuleDirection::rdOut);
             SetAddr(r.SrcAddr(), TRuleAddrType::atLocalHost, "");
         },
         out, false},
        {"inverted port list",
         [](R& r) {
             // Forward, destination port 80 falls inside the inverted 80–90 and is rejected. rdOut
             // stops the reversed reading, whose destination port would be 1234, from being
             // accepted.
             r.SetDirection(TRuleDirection::rdOut);
             SetPorts(r.DstPort(), "80-90", true);
         },
         out, false},
        {"port list", [](R& r) { SetPorts(r.DstPort(), "22,79-81,443"); }, out, true},
        {"MAC either end",
         [](R& r) {
             // The hardware-address match accepts the frame when either its source or its
             // destination MAC equals the value. The sent frame's destination MAC is ...0B, and
             // the "hardware address" case above relies on source ...0A.
             r.HWAddrMatch().SetKind(TRuleHWAddrMatchKind::mkEnabled);
             THWAddr mac;
             mac.Parse("02000000000B");
             r.HWAddrMatch().SetValue(mac);
         },
         out, true},
        {"MAC neither end", [](R& r) { r.HWAddrMatch().SetKind(TRuleHWAddrMatchKind::mkEnabled); },
         out, false},
        {"DSCP",
         [](R& r) {
             // Compared against tos >> 2: 184 >> 2 = 46.
             r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkDiffServ);
             r.IPHeadMatch().SetValue(46);
         },
         dscp, true},
        {"DSCP of an IPv6 traffic class",
         [](R& r) {
             // IPv6 traffic class 185 gives 185 >> 2 = 46, so the ECN bit does not spoil the
             // match.
             r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkDiffServ);
             r.IPHeadMatch().SetValue(46);
         },
         v6_dscp, true},
        {"DSCP rule, IPv6 frame of another class",
         [](R& r) {
             // The plain IPv6 frame keeps the default class, whose DSCP is not 46.
             r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkDiffServ);
             r.IPHeadMatch().SetValue(46);
         },
         v6, false},
        {"hop limit",
         [](R& r) {
             r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit);
             // 63 differs from the default frame's hop limit, so the exact-value condition fails.
             r.IPHeadMatch().SetValue(63);
         },
         out, false},
        {"IP protocol",
         [](R& r) {
             r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkProtocol);
             r.IPHeadMatch().SetValue(kIPProtoUDP);
         },
         udp, true},
        {"IP header condition, no IP header",
         [](R& r) {
             // ARP has no IP header, so any IP-header condition fails regardless of the value
             // compared.
             r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkProtocol);
             r.IPHeadMatch().SetValue(0);
         },
         arp, false},
        // Conditions whose engines are not in the core yet take nothing, nor
        // do groups and domains in a list without groups and names.
        {"DPI group", [](R& r) { r.SetDPIMask(0x10); }, out, false},
        {"address group", [](R& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atGroup, "3", true); },
         out, false},
        {"domain name",
         [](R& r) { SetAddr(r.DstAddr(), TRuleAddrType::atDomainName, "example.com", true); }, out,
         false},
        // A scheduled rule matches as its Enabled says; the schedule job
        // switches that.
        {"scheduled",
         [](R& r) {
             // The schedule ID is stored but not consulted during matching. Enabled, left true by
             // Add, decides.
             r.SetScheduled(true);
             r.SetScheduleID(6);
         },
         out, true},
        {"quota",
         [](R& r) {
             // A quota link does not stop the rule from matching.
             r.SetRateType(TRuleRateType::rtQuota);
             r.SetQuotaID(5);
         },
         out, true},
        // Validity dates bind scheduled rules only.
        {"unscheduled, valid before a past date",
         [](R& r) {
             // vtBefore with a past date would expire a scheduled rule. On this unscheduled rule
             // it is ignored and the rule still matches.
             r.SetValidityType(TRuleValidityType::vtBefore);
             r.SetValidityDate(EncodeDate(2001, 1, 1));
         },
         out, true},
        {"unscheduled, monthly validity",
         [](R& r) {
             r.SetValidityType(TRuleValidityType::vtMonthly);
             r.SetValidityDate(15);
         },
         out, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's rule from both the list and the database before the next one
        // is added.
        list_->DeleteAllRules();
        Add("r", c.setup);
        EXPECT_EQ(Find(c.frame), c.matches ? 0 : -1);
    }
    // None of the conditions above, including those that match nothing, should produce an error
    // log.
    EXPECT_TRUE(errors_.empty());
}

// Every rule that takes a frame, in list order, as FindRule finds them one by
// one (each found rule is switched off for the next search), against a walk
// of the whole list. FindRule answers from the rule index: the cache is
// emptied before each search.
std::vector<int> MatchesByFind(TCoreRuleList& list, const TTestFrame& frame) {
    const TBytes bytes = frame.Build();
    const TFrameInfo info = frame.Decode();
    std::vector<int> found;
    std::vector<TCoreRuleItem*> switched_off;
    TCoreRuleStreamItem* stream = nullptr;
    for (;;) {
        // Emptying the cache forces each answer to come from the rule index rather than from a
        // cached flow entry.
        list.ClearCache();
        const int index = list.FindRule(info, bytes, stream);
        if (index < 0) break;
        found.push_back(index);
        switched_off.push_back(list.Items(index));
        list.Items(index)->SetEnabled(false);
    }
    // Restores every disabled rule, so the list is unchanged for the next frame.
    for (TCoreRuleItem* rule : switched_off) rule->SetEnabled(true);
    return found;
}

// The reference answer: MatchRule applied to each rule in order, with no index and no cache
// involved.
std::vector<int> MatchesByWalk(TCoreRuleList& list, const TTestFrame& frame) {
    const TBytes bytes = frame.Build();
    const TFrameInfo info = frame.Decode();
    std::vector<int> found;
    TCoreRuleStreamItem* stream = nullptr;
    for (int i = 0; i < list.Count(); ++i) {
        if (list.MatchRule(*list.Items(i), info, bytes, stream)) found.push_back(i);
    }
    return found;
}

TEST_F(RuleListTest, IndexFindsWhatAWalkOfTheListFinds) {
    TLockableGuard guard(*list_);
    using R = TCoreRuleItem;
    using A = TRuleAddrType;
    const std::vector<std::function<void(R&)>> rules = {
        [](R& r) {
            SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.5");
            r.SetDirection(TRuleDirection::rdOut);
        },
        [](R& r) {
            SetAddr(r.DstAddr(), A::atSingleIPv4, "1.2.3.4");
            SetPorts(r.DstPort(), "443");
        },
        [](R& r) {
            SetAddr(r.SrcAddr(), A::atRangeIPv4, "10.0.0.1,10.0.0.10");
            r.SetDirection(TRuleDirection::rdIn);
        },
        [](R& r) { SetAddr(r.DstAddr(), A::atRangeIPv4, "1.2.3.0,1.2.3.255", true); },
        [](R& r) { SetAddr(r.SrcAddr(), A::atSingleIPv6, "2001:db8::5"); },
        [](R& r) { SetAddr(r.DstAddr(), A::atRangeIPv6, "2001:db8::90,2001:db8::a0"); },
        [](R& r) { r.SetAdapterID(8); },
        [](R& r) { SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.5", true); },
        [](R& r) { SetAddr(r.SrcAddr(), A::atLocalHost, ""); },
        [](R& r) { SetAddr(r.DstAddr(), A::atSingleHW, "02000000000B"); },
        [](R& r) {
            SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.6");
            r.SetProtocol(TRuleProtocol::rpIPv4UDP);
        },
        // Overlapping ranges, and a range inside a wider one.
        [](R& r) { SetAddr(r.DstAddr(), A::atRangeIPv4, "10.0.0.0,10.0.255.255"); },
        [](R& r) { SetAddr(r.SrcAddr(), A::atRangeIPv4, "10.0.0.5,10.0.0.5"); },
        [](R& r) { SetAddr(r.SrcAddr(), A::atRangeIPv4, "1.0.0.0,1.255.255.255"); },
        // The far end named: the reply of a flow it takes, forward.
        [](R& r) { SetAddr(r.SrcAddr(), A::atSingleIPv4, "1.2.3.4"); },
        [](R& r) {
            SetAddr(r.DstAddr(), A::atSingleIPv4, "10.0.0.5");
            r.SetDirection(TRuleDirection::rdIn);
            r.SetAdapterID(7);
        },
        [](R& r) {
            SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.0.0.5");
            SetAddr(r.DstAddr(), A::atSingleIPv4, "1.2.3.4");
            SetPorts(r.SrcPort(), "1234");
            SetPorts(r.DstPort(), "80", true);
        },
        // Addresses do not count for frames without an IP header.
        [](R& r) {
            r.SetProtocol(TRuleProtocol::rpARP);
            SetAddr(r.SrcAddr(), A::atSingleIPv4, "10.9.9.9");
        },
        [](R& r) { r.SetDirection(TRuleDirection::rdOut); },
        {},
    };
    for (size_t i = 0; i < rules.size(); ++i) Add("r" + std::to_string(i), rules[i]);

    TTestFrame out;  // 10.0.0.5:1234 -> 1.2.3.4:80, sent on adapter 7
    TTestFrame https = out;
    https.dport = 443;
    TTestFrame udp = out;
    udp.src = "10.0.0.6";
    udp.proto = kIPProtoUDP;
    TTestFrame v6 = out;
    v6.src = "2001:db8::5";
    v6.dst = "2001:db8::99";
    TTestFrame other_adapter = out;
    other_adapter.adapter_id = 8;
    TTestFrame no_adapter = out;
    // Adapter 0 checks how rules bound to adapter 8 behave when the frame carries no adapter.
    no_adapter.adapter_id = 0;
    TTestFrame local = out;
    local.src = "192.168.0.1";
    local.dst = "10.0.200.1";
    TTestFrame stranger = out;
    stranger.src = "172.16.0.1";
    stranger.dst = "172.16.0.2";
    // A destination MAC of ...99 keeps the hardware-address rule r9 from matching this frame.
    stranger.dst_mac = "020000000099";
    TTestFrame arp;
    arp.arp = true;
    for (const TTestFrame& frame :
         {out, https, udp, v6, other_adapter, no_adapter, local, stranger, arp}) {
        // Each frame is tried both as sent and as its reply, so both readings of rdAny rules are
        // compared.
        for (const TTestFrame& f : {frame, frame.Reply()}) {
            SCOPED_TRACE(f.src + " -> " + f.dst + " dir " + std::to_string(f.direction) +
                         " adapter " + std::to_string(f.adapter_id));
            const std::vector<int> walked = MatchesByWalk(*list_, f);
            EXPECT_FALSE(walked.empty());
            EXPECT_EQ(MatchesByFind(*list_, f), walked);
        }
    }

    // A move renumbers the index: the first rule now comes last.
    list_->MoveRule(list_->Items(0)->ID(), list_->Items(list_->Count() - 1)->ID());
    // After the move, found indices must follow the new order. A stale index would report the old
    // positions.
    EXPECT_EQ(MatchesByFind(*list_, out), MatchesByWalk(*list_, out));
}

TEST_F(RuleListTest, FirstMatchWinsAndAMoveTurnsTheOrderAtOnce) {
    TLockableGuard guard(*list_);
    auto http = [](TCoreRuleItem& r) { SetPorts(r.DstPort(), "80"); };
    // A suspended rule matches nothing, so it never wins despite coming first.
    Add("suspended", [&](TCoreRuleItem& r) {
        http(r);
        r.RateValue().SetAsString("Suspended");
    });
    const uint32_t a = Add("a", http)->ID();
    const uint32_t b = Add("b", http)->ID();
    TTestFrame frame;
    EXPECT_EQ(FoundName(frame), "a");
    // b takes a's position and a shifts after it: order becomes suspended, b, a, and the next
    // lookup finds b at once.
    list_->MoveRule(b, a);
    EXPECT_EQ(FoundName(frame), "b");
    EXPECT_EQ(Names(*list_), (std::vector<std::string>{"suspended", "b", "a"}));

    // The positions are stored.
    auto reloaded = MakeList();
    TLockableGuard reloaded_guard(*reloaded);
    reloaded->Load();
    // The reorder was written to the database, so a fresh load reproduces it.
    EXPECT_EQ(Names(*reloaded), (std::vector<std::string>{"suspended", "b", "a"}));
}

TEST_F(RuleListTest, CacheAnswersRepeatedFramesOfAFlowWithSixOrMoreRules) {
    TLockableGuard guard(*list_);
    for (int i = 0; i < 4; ++i) {
        // Four rules on port 22 do not take the default frame, whose destination port is 80.
        Add("other" + std::to_string(i), [](TCoreRuleItem& r) { SetPorts(r.DstPort(), "22"); });
    }
    TCoreRuleItem* late = Add("late", [](TCoreRuleItem& r) { r.SetEnabled(false); });
    TTestFrame frame;
    Add("web", [](TCoreRuleItem& r) { SetPorts(r.DstPort(), "80"); });
    // Six rules: per this test, the cache is used only from this count up.
    ASSERT_EQ(list_->Count(), 6);
    EXPECT_EQ(FoundName(frame), "web");
    // The lookup stored one entry keyed by the frame's flow.
    EXPECT_EQ(list_->Cache().Count(), 1);

    // A schedule enabling an earlier rule does not clear the cache: the flow
    // stays on its cached rule while that still matches.
    late->SetEnabled(true);
    // Served from the cache: "web" at index 5 still matches, so "late" at index 4 is not
    // reconsidered for this flow.
    EXPECT_EQ(FoundName(frame), "web");
    // The reply is another flow key: scanned, and the earlier rule wins.
    EXPECT_EQ(FoundName(frame.Reply()), "late");
    EXPECT_EQ(list_->Cache().Count(), 2);

    // Deleting any rule empties the cache.
    list_->DeleteRule(list_->Items(0)->ID());
    EXPECT_EQ(list_->Cache().Count(), 0);
    // With the cache empty, the scan finds "late", now at index 3.
    EXPECT_EQ(FoundName(frame), "late");

    // Five rules: no cache.
    EXPECT_EQ(list_->Count(), 5);
    // Five rules remain, below the threshold, so the lookup leaves no entry.
    list_->ClearCache();
    EXPECT_EQ(FoundName(frame), "late");
    EXPECT_EQ(list_->Cache().Count(), 0);
}

TEST_F(RuleListTest, CachedPositionHoldingAnotherRuleAfterAMoveIsNotUsed) {
    TLockableGuard guard(*list_);
    for (int i = 0; i < 4; ++i)
        Add("other" + std::to_string(i), [](TCoreRuleItem& r) { SetPorts(r.DstPort(), "22"); });
    // Four port-22 rules first, so "a" sits at index 4 and "b" at index 5.
    const uint32_t a = Add("a")->ID();
    const uint32_t b = Add("b")->ID();
    TTestFrame frame;
    EXPECT_EQ(FoundName(frame), "a");
    // b moves to a's position, so the cached index 4 now holds a different rule than the entry
    // names.
    list_->MoveRule(b, a);
    EXPECT_EQ(list_->Cache().Count(), 1);  // the move kept the entry
    // The lookup must notice that the rule at the cached index is not the cached rule, then scan.
    // b wins the scan and the entry is rewritten.
    EXPECT_EQ(FoundName(frame), "b");
    TCoreRuleCacheItem* entry = list_->Cache().Item(frame.Decode().FlowKeyHash());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->RuleID(), b);
}

// DSCP and hop limit are not part of the flow key: a flow cached on a later
// rule must not skip an earlier rule with such a condition.
TEST_F(RuleListTest, CachedFlowDoesNotSkipAnEarlierIPHeaderRule) {
    struct TCase {
        TRuleIPHeadMatchKind kind;
        uint8_t value;
        TTestFrame taken;
    };
    TTestFrame ef;
    // 184, DSCP 46 in the upper bits.
    ef.tos = 46 << 2;
    TTestFrame near;
    // Hop limit 1 differs from the default frame's, so only this frame satisfies the hop-limit
    // rule.
    near.ttl = 1;
    const TCase cases[] = {{TRuleIPHeadMatchKind::mkDiffServ, 46, ef},
                           {TRuleIPHeadMatchKind::mkHopLimit, 1, near}};
    for (const TCase& c : cases) {
        TLockableGuard guard(*list_);
        list_->DeleteAllRules();
        // Layout: other0, other1, header at index 2, other2, other3, all at index 5. Six rules
        // enable the cache.
        for (int i = 0; i < 2; ++i)
            Add("other" + std::to_string(i), [](TCoreRuleItem& r) { SetPorts(r.DstPort(), "22"); });
        Add("header", [&](TCoreRuleItem& r) {
            r.IPHeadMatch().SetKind(c.kind);
            r.IPHeadMatch().SetValue(c.value);
        });
        for (int i = 2; i < 4; ++i)
            Add("other" + std::to_string(i), [](TCoreRuleItem& r) { SetPorts(r.DstPort(), "22"); });
        Add("all");
        // The default frame fails the header rule, and the flow is cached on "all" at index 5.
        EXPECT_EQ(FoundName(TTestFrame()), "all");
        // Same flow key as the cached frame, but the earlier header rule takes it. The cache must
        // not answer "all" here.
        EXPECT_EQ(FoundName(c.taken), "header");
        EXPECT_EQ(FoundName(TTestFrame()), "all");
        // Rules before it are still cached.
        list_->MoveRule(list_->Items(5)->ID(), list_->Items(0)->ID());
        // "all" now comes first and takes even the header frame.
        EXPECT_EQ(FoundName(c.taken), "all");
        // Every lookup in this case used the same flow key, so there is only ever one entry.
        EXPECT_EQ(list_->Cache().Count(), 1);
    }
}

TEST_F(RuleListTest, CacheEntriesExpireAfterThirtyUnusedSeconds) {
    TLockableGuard guard(*list_);
    // Six unconditioned rules make every flow cacheable.
    for (int i = 0; i < 6; ++i) Add("r" + std::to_string(i));
    TTestFrame first;
    TTestFrame second = first;
    second.sport = 5555;
    Find(first);
    ticks_.Advance(20);
    // The first flow is cached at tick 1000. After 20 ticks the second flow, which differs only in
    // source port, is cached at tick 1020.
    Find(second);
    ticks_.Advance(10);
    // At tick 1030 the first entry is 30 ticks old and expires. The second is 10 ticks old and
    // stays.
    list_->PurgeCache();
    EXPECT_EQ(list_->Cache().Count(), 1);  // only the first flow's entry was 30 s old
    ticks_.Advance(20);
    // At tick 1050 the second entry is also 30 ticks old and goes.
    list_->PurgeCache();
    EXPECT_EQ(list_->Cache().Count(), 0);
}

// A flood of new flows fills the cache up to its limit; later flows are not
// cached until a purge makes room, while known flows stay and are updated.
TEST(RuleCache, HoldsAtMostItsLimit) {
    TManualTickSource ticks(100);
    // A cache limited to two entries.
    TCoreRuleCache cache(ticks, 2);
    cache.Put(1, 10, 0);
    ticks.Advance(20);
    cache.Put(2, 20, 1);
    // Key 3 arrives at a full cache and is not stored.
    cache.Put(3, 30, 2);
    EXPECT_EQ(cache.Count(), 2);
    EXPECT_EQ(cache.Item(3), nullptr);
    // Replacing an existing key is allowed even when the cache is full, and it updates both rule
    // ID and index.
    cache.Put(2, 21, 3);  // a known key is replaced
    ASSERT_NE(cache.Item(2), nullptr);
    EXPECT_EQ(cache.Item(2)->RuleID(), 21u);
    EXPECT_EQ(cache.Item(2)->RuleIndex(), 3);
    ticks.Advance(10);
    // At tick 130, key 1 (stored at 100) is 30 ticks unused. Key 2, last put at 120, stays.
    cache.PurgeExpired();  // key 1 was 30 ticks unused
    cache.Put(3, 30, 2);
    EXPECT_EQ(cache.Count(), 2);
    EXPECT_EQ(cache.Item(1), nullptr);
    ASSERT_NE(cache.Item(3), nullptr);
    // Key 3 now fits, and it is stamped with the current tick, 130.
    EXPECT_EQ(cache.Item(3)->LastTouched(), 130u);
}

// A cache bigger than a purge's slice is purged over several slices, and
// exactly its expired entries go.
TEST(RuleCache, BigCachePurgeDropsExactlyTheExpired) {
    TManualTickSource ticks(100);
    TCoreRuleCache cache(ticks);
    // Three purge slices' worth of keys, so one PurgeExpired call must go through several slices.
    constexpr uint32_t kFlows = 3 * TCoreRuleCache::kPurgeSlice;
    for (uint32_t key = 1; key <= kFlows; ++key) cache.Put(key, 7, 0);
    ticks.Advance(20);
    // Even keys are touched again at tick 120, while odd keys keep their stamp of 100.
    for (uint32_t key = 2; key <= kFlows; key += 2) cache.Put(key, 7, 0);
    ticks.Advance(10);  // the odd keys were 30 ticks unused
    // At tick 130 exactly the odd keys are 30 ticks old. The count left equals the number of even
    // keys, kFlows / 2.
    cache.PurgeExpired();
    ASSERT_EQ(cache.Count(), static_cast<int>(kFlows / 2));
    for (uint32_t key = 1; key <= kFlows; ++key) {
        ASSERT_EQ(cache.Item(key) != nullptr, key % 2 == 0) << "key " << key;
    }
}

TEST_F(RuleListTest, FlowIsNotCachedWhileAnEarlierDPIAnswerIsPending) {
    // The default answer is not final, so detection still counts as pending.
    TDPIGroups answer;  // not known yet
    list_->SetDPIDetect([&](const TFrameInfo&, std::span<const uint8_t>) { return answer; });
    // A DPI rule first, then four port-22 rules and a catch-all: six rules, so the cache is in
    // play.
    Add("p2p", [](TCoreRuleItem& r) { r.SetDPIMask(0x1); });
    for (int i = 0; i < 4; ++i)
        Add("other" + std::to_string(i), [](TCoreRuleItem& r) { SetPorts(r.DstPort(), "22"); });
    Add("all");
    TTestFrame frame;
    // While detection is pending, "all" takes the frame but is not cached. A cached answer could
    // hide "p2p" once detection finishes.
    EXPECT_EQ(FoundName(frame), "all");
    EXPECT_EQ(list_->Cache().Count(), 0);

    answer = {0x1, true};
    // The final answer includes 0x1, so the earlier DPI rule now wins and may be cached.
    EXPECT_EQ(FoundName(frame), "p2p");  // detection finished: the earlier rule takes it
    EXPECT_EQ(list_->Cache().Count(), 1);

    TTestFrame other = frame;
    other.sport = 999;
    // A new flow with a final answer lacking 0x1: "p2p" is ruled out for good, so caching "all" is
    // allowed.
    answer = {0x2, true};
    EXPECT_EQ(FoundName(other), "all");
    EXPECT_EQ(list_->Cache().Count(), 2);  // a final "no" lets the later rule be cached
}

// Connections no rule takes may be handed back to the system only while no
// rule's answer can change without a change of the list; every change gives
// a new generation, so that connections handed back before come back.
TEST_F(RuleListTest, HandBackGenerationChangesWithTheListAndStopsForMovingAnswers) {
    std::vector<uint32_t> heard;
    // The hook records every generation the list announces. 0 means connections may not be handed
    // back.
    list_->SetHandBackHook([&](uint32_t generation) { heard.push_back(generation); });
    Add("plain", [](TCoreRuleItem& r) {
        SetAddr(r.DstAddr(), TRuleAddrType::atSingleIPv4, "10.0.0.1");
        SetPorts(r.DstPort(), "22");
    });
    ASSERT_FALSE(heard.empty());
    const uint32_t first = heard.back();
    // A rule made only of plain address and port conditions leaves hand-back allowed.
    EXPECT_NE(first, 0u);
    const uint32_t second = Add("second")->ID();
    EXPECT_NE(heard.back(), 0u);
    // Every list change, here an add, announces a new nonzero generation.
    EXPECT_NE(heard.back(), first);
    // A move changes which rule takes a connection: connections handed back
    // must come back.
    const uint32_t before_move = heard.back();
    {
        TLockableGuard guard(*list_);
        // Moves the second rule to the front.
        list_->MoveRule(second, list_->Items(0)->ID());
    }
    EXPECT_NE(heard.back(), 0u);
    EXPECT_NE(heard.back(), before_move);

    using R = TCoreRuleItem;
    const struct {
        const char* what;
        std::function<void(R&)> setup;
    } moving[] = {
        {"detection", [](R& r) { r.SetDPIMask(0x1); }},
        {"schedule",
         [](R& r) {
             r.SetScheduled(true);
             r.SetScheduleID(6);
         }},
        {"validity", [](R& r) { r.SetValidityType(TRuleValidityType::vtBefore); }},
        {"domain name",
         [](R& r) { SetAddr(r.DstAddr(), TRuleAddrType::atDomainName, "example.org"); }},
        {"local host", [](R& r) { SetAddr(r.SrcAddr(), TRuleAddrType::atLocalHost, ""); }},
        {"DSCP",
         [](R& r) {
             r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkDiffServ);
             r.IPHeadMatch().SetValue(46);
         }},
    };
    // A rule with any one of these conditions sets the generation to 0. Deleting it restores a
    // nonzero one.
    for (const auto& rule : moving) {
        SCOPED_TRACE(rule.what);
        const uint32_t id = Add(rule.what, rule.setup)->ID();
        EXPECT_EQ(heard.back(), 0u);
        {
            TLockableGuard guard(*list_);
            // Also readable directly while holding the list's guard, not only through the hook.
            EXPECT_EQ(list_->HandBackGeneration(), 0u);
            list_->DeleteRule(id);
            EXPECT_NE(list_->HandBackGeneration(), 0u);
        }
        EXPECT_NE(heard.back(), 0u);
    }
}

// --- database ---------------------------------------------------------------------

std::string RuleXml(const TCommonRuleItem& rule) {
    std::string stream;
    TXMLWriter writer(stream);
    writer.Push();
    writer.OpenElement("item");
    // The qualified call skips virtual dispatch, so only what TCommonRuleItem::SaveToXML itself
    // writes is included.
    rule.TCommonRuleItem::SaveToXML(writer);
    writer.Pop();
    writer.Flush();
    return stream;
}

TEST_F(RuleListTest, RulesSurviveAReloadWithEveryField) {
    Add("plain");
    // Sets every stored field to a non-default value, so a field that failed to round-trip would
    // show as a difference in the XML.
    Add("full", [](TCoreRuleItem& r) {
        r.SetDirection(TRuleDirection::rdIn);
        r.SetProtocol(TRuleProtocol::rpIPv6TCPUDP);
        r.RateValue().SetAsString("1000:2000");
        r.SetCombined(true);
        // An adapter ID with its top bit set.
        r.SetAdapterID(0xFEDCBA98);
        SetAddr(r.SrcAddr(), TRuleAddrType::atRangeIPv6, "2001:db8::1,2001:db8::ff", true);
        SetAddr(r.DstAddr(), TRuleAddrType::atDomainName, "example.com");
        SetPorts(r.SrcPort(), "1000-2000,3000", true);
        SetPorts(r.DstPort(), "443");
        r.SetTracking(TRuleTracking::rtDstHWAddr);
        r.HWAddrMatch().SetKind(TRuleHWAddrMatchKind::mkEnabled);
        THWAddr mac;
        mac.Parse("00AABBCCDDEE");
        r.HWAddrMatch().SetValue(mac);
        r.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit);
        r.IPHeadMatch().SetValue(128);
        r.SetDPIMask(0x811);
        r.TimePenalty().SetEnabled(true);
        r.TimePenalty().SetThreshold(60);
        r.TimePenalty().SetReduction(50);
        r.ConnPenalty().SetThreshold(9);
        r.SizePenalty().SetReduction(150);
        r.WideThrottle().SetDPIMask(0x20);
        r.WideThrottle().SetReduction(40);
        r.WideThrottle().SetDuration(90);
        r.SetFloodPenalty(true);
        r.SetUserPassword("007");
        r.SetUserEmail("user@example.com");
        r.Notifications().Ids().Add(4);
        r.Notifications().Ids().Add(3);
        r.SetValidityType(TRuleValidityType::vtBefore);
        // A fractional day, so the stored validity value must keep its time part.
        r.SetValidityDate(EncodeDate(2027, 3, 1) + 0.5);
    });
    Add("links", [](TCoreRuleItem& r) {
        r.SetRateType(TRuleRateType::rtQuota);
        r.SetQuotaID(5);
        r.SetScheduled(true);
        r.SetScheduleID(6);
        r.SetMapped(true);
        r.SetMappingID(8);
        SetPorts(r.MappingPort(), "8080", true);
        SetAddr(r.SrcAddr(), TRuleAddrType::atGroup, "12");
        SetAddr(r.DstAddr(), TRuleAddrType::atSingleHW, "0A0B0C0D0E0F");
        r.SetValidityType(TRuleValidityType::vtMonthly);
        r.SetValidityDate(15);
    });

    // A fresh list loading from the same tables shows what was actually stored.
    auto reloaded = MakeList();
    TLockableGuard reloaded_guard(*reloaded);
    reloaded->Load();
    ASSERT_EQ(reloaded->Count(), list_->Count());
    for (int i = 0; i < list_->Count(); ++i) {
        SCOPED_TRACE(list_->Items(i)->Name());
        EXPECT_NE(reloaded->Items(i)->ID(), 0u);
        // IDs assigned on add are those stored, so a reload keeps them.
        EXPECT_EQ(reloaded->Items(i)->ID(), list_->Items(i)->ID());
        // Without a validity type the date is not stored.
        if (list_->Items(i)->ValidityType() == TRuleValidityType::vtAlways) {
            // Rules with vtAlways store no date, so a reload reads a default one. Copying that
            // default into the live rule keeps the XML comparison about the stored fields only.
            list_->Items(i)->SetValidityDate(reloaded->Items(i)->ValidityDate());
        }
        EXPECT_EQ(RuleXml(*reloaded->Items(i)), RuleXml(*list_->Items(i)));
    }
    EXPECT_TRUE(reloaded->HasDomainRules());
    // 0x811 | 0x20 = 0x831: the rule's own DPI mask combined with its wide-throttle mask.
    EXPECT_EQ(reloaded->DPIGroupsInUse(), 0x831u);
}

TEST_F(RuleListTest, CommandsChangeTheDatabaseAndTheList) {
    TLockableGuard guard(*list_);
    const uint32_t a = Add("a")->ID();
    const uint32_t b = Add("b", [](TCoreRuleItem& r) { r.Notifications().Ids().Add(3); })->ID();
    auto inserted = std::make_unique<TCoreRuleItem>();
    inserted->SetName("before b");
    // The insert assigns its own ID, so a supplied one such as 777 is not kept.
    inserted->SetID(777);  // the console's ID is dropped
    const uint32_t c = list_->InsertRuleAt(std::move(inserted), b)->ID();
    EXPECT_NE(c, 777u);
    // InsertRuleAt places the new rule before the rule with the given ID.
    EXPECT_EQ(Names(*list_), (std::vector<std::string>{"a", "before b", "b"}));

    // An insert before an unknown rule is undone.
    auto lost = std::make_unique<TCoreRuleItem>();
    lost->SetName("lost");
    // No rule has ID 999. The insert throws, and the count stays at 3, so the rule was neither
    // kept in memory nor stored.
    EXPECT_THROW(list_->InsertRuleAt(std::move(lost), 999), ESoftException);
    EXPECT_EQ(list_->Count(), 3);

    // Enables every rule in the list, which the reload below checks rule by rule.
    list_->EnableAllRules(true);

    // An edit from XML rewrites the row and the notification links.
    TCoreRuleItem edited;
    edited.SetID(b);
    edited.SetName("b2");
    edited.SetEnabled(true);
    edited.Notifications().Ids().Add(4);
    {
        const std::string xml = RuleXml(edited);
        TXMLReader reader(xml);
        reader.Load();
        reader.SelectElement("item");
        list_->UpdateRule(reader);
    }

    auto reloaded = MakeList();
    TLockableGuard reloaded_guard(*reloaded);
    reloaded->Load();
    EXPECT_EQ(Names(*reloaded), (std::vector<std::string>{"a", "before b", "b2"}));
    for (const auto& rule : *reloaded) EXPECT_TRUE(rule->Enabled());
    // The old link to notification 3 was replaced, not added to.
    EXPECT_EQ(reloaded->ItemByID(b)->Notifications().AsString(), "4");

    list_->DeleteRule(a);
    // A second delete of the same ID throws, and so does a move of the deleted rule.
    EXPECT_THROW(list_->DeleteRule(a), ESoftException);
    EXPECT_THROW(list_->MoveRule(a, c), ESoftException);
    reloaded->Load();
    EXPECT_EQ(Names(*reloaded), (std::vector<std::string>{"before b", "b2"}));

    list_->DeleteAllRules();
    EXPECT_EQ(list_->Count(), 0);
    reloaded->Load();
    EXPECT_EQ(reloaded->Count(), 0);
    // Deleting all rules also removes their notification links.
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RULE_NOTIFICATION"), "0");
}

// A commit the database refuses at its very end (a deferred constraint)
// leaves the list as the database has it: the rules, their order and IDs.
TEST_F(RuleListTest, ARefusedCommitLeavesTheListAsStored) {
    const uint32_t a = Add("a")->ID();
    const uint32_t b = Add("b")->ID();
    Add("c");
    // KNOWN stays empty. Any row in REFUSED therefore breaks the deferred foreign key, which is
    // checked only at COMMIT.
    Exec("CREATE TEMP TABLE KNOWN (ID INTEGER PRIMARY KEY)");
    Exec(
        "CREATE TEMP TABLE REFUSED (ID INTEGER REFERENCES KNOWN(ID) DEFERRABLE INITIALLY "
        "DEFERRED)");
    // After these triggers, any delete or insert on RULE puts a row in REFUSED and makes its
    // commit fail. The rules added above were stored before the triggers existed.
    Exec(
        "CREATE TEMP TRIGGER REFUSE_DELETE AFTER DELETE ON RULE BEGIN INSERT INTO REFUSED "
        "VALUES (1); END");
    Exec(
        "CREATE TEMP TRIGGER REFUSE_INSERT AFTER INSERT ON RULE BEGIN INSERT INTO REFUSED "
        "VALUES (1); END");
    // The stored state as a fresh load sees it: names in order, then IDs.
    const auto stored = [&] {
        auto reloaded = MakeList();
        TLockableGuard reloaded_guard(*reloaded);
        reloaded->Load();
        std::vector<std::string> names = Names(*reloaded);
        for (const auto& rule : *reloaded) names.push_back(std::to_string(rule->ID()));
        return names;
    };
    const std::vector<std::string> before = stored();
    struct Case {
        const char* name;
        std::function<void(TCoreRuleList&)> change;
    };
    const Case cases[] = {
        {"delete", [&](TCoreRuleList& list) { list.DeleteRule(a); }},
        {"insert",
         [&](TCoreRuleList& list) {
             auto rule = std::make_unique<TCoreRuleItem>();
             rule->SetName("new");
             list.InsertRuleAt(std::move(rule), b);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLockableGuard guard(*list_);
        // The change must throw once the commit is refused.
        EXPECT_ANY_THROW(c.change(*list_));
        std::vector<std::string> live = Names(*list_);
        for (const auto& rule : *list_) live.push_back(std::to_string(rule->ID()));
        // The live list must show the same names, order and IDs as before, matching the database
        // after its rollback.
        EXPECT_EQ(live, before);
        EXPECT_EQ(stored(), before);
    }
}

// POS stays the list position after every change, so first-match order
// survives a restart: a delete renumbers the rules after it, and an edit
// (which writes its rule's position) never makes two rows share one.
TEST_F(RuleListTest, StoredPositionsFollowTheListThroughEveryChange) {
    const uint32_t a = Add("a")->ID();
    const uint32_t b = Add("b")->ID();
    const uint32_t c = Add("c")->ID();
    TLockableGuard guard(*list_);
    // a, b, c becomes a, c, b.
    list_->MoveRule(c, b);
    // Leaves c, b. The remaining positions must be renumbered from 0.
    list_->DeleteRule(a);
    TCoreRuleItem edited;
    edited.SetID(b);
    edited.SetName("b");
    // The edit writes b's position along with its fields, and must not reuse a position c already
    // holds.
    edited.SetEnabled(false);
    {
        const std::string xml = RuleXml(edited);
        TXMLReader reader(xml);
        reader.Load();
        reader.SelectElement("item");
        list_->UpdateRule(reader);
    }
    const auto stored = [&] {
        // Concatenates each name with its position, for example "c0", in stored order.
        return Scalar(
            "SELECT GROUP_CONCAT(NAME || POS, ' ') FROM (SELECT NAME, POS FROM RULE "
            "ORDER BY POS, NAME)");
    };
    EXPECT_EQ(stored(), "c0 b1");
    auto reloaded = MakeList();
    TLockableGuard reloaded_guard(*reloaded);
    reloaded->Load();
    EXPECT_EQ(Names(*reloaded), (std::vector<std::string>{"c", "b"}));

    auto first = std::make_unique<TCoreRuleItem>();
    first->SetName("first");
    // "first" goes before c: first, c, b. Deleting b leaves "first0 c1".
    list_->InsertRuleAt(std::move(first), c);
    list_->DeleteRule(b);
    EXPECT_EQ(stored(), "first0 c1");
}

// Conditions whose machinery is not in the core yet match nothing; the load
// says so once per rule instead of leaving the rule silently idle.
TEST_F(RuleListTest, LoadAppliesEveryConditionWithoutWarnings) {
    using R = TCoreRuleItem;
    // Covers groups, domain names, DPI, schedules, quotas, mappings, wide throttles and a validity
    // date, each linked to a seeded row where needed.
    Add("plain");
    Add("groups", [](R& r) {
        SetAddr(r.SrcAddr(), TRuleAddrType::atGroup, "3");
        SetAddr(r.DstAddr(), TRuleAddrType::atDomainName, "example.com");
    });
    Add("dpi", [](R& r) { r.SetDPIMask(0x4); });
    Add("scheduled", [](R& r) {
        r.SetScheduled(true);
        r.SetScheduleID(6);
        r.SetRateType(TRuleRateType::rtQuota);
        r.SetQuotaID(5);
    });
    Add("mapped", [](R& r) {
        r.SetMapped(true);
        r.SetMappingID(8);
        r.WideThrottle().SetDPIMask(0x2);
    });
    Add("throttle", [](R& r) { r.WideThrottle().SetDPIMask(0x2); });
    Add("valid before", [](R& r) {
        r.SetValidityType(TRuleValidityType::vtBefore);
        r.SetValidityDate(EncodeDate(2001, 1, 1));
    });
    std::vector<std::string> warnings;
    auto reloaded = MakeList();
    // The warning log is set before the load, so anything Load reports about these conditions is
    // captured.
    reloaded->SetWarningLog([&](const std::string& m) { warnings.push_back(m); });
    TLockableGuard reloaded_guard(*reloaded);
    reloaded->Load();
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(errors_.empty());
}

TEST_F(RuleListTest, LoadStopsAtALinkToAnUnknownRule) {
    Add("a");
    // Foreign keys are off only long enough to plant a link to rule 99, which does not exist.
    Exec("PRAGMA foreign_keys = OFF");
    Exec("INSERT INTO RULE_NOTIFICATION (RULE_ID, NOTIFICATION_ID) VALUES (99, 3)");
    Exec("PRAGMA foreign_keys = ON");
    auto reloaded = MakeList();
    TLockableGuard reloaded_guard(*reloaded);
    try {
        reloaded->Load();
        ADD_FAILURE() << "no error";
    } catch (const ESoftException& e) {
        // The load stops with this exception and message rather than skipping the orphaned link.
        EXPECT_STREQ(e.what(), "Object for this action was not found");
    }
}

// --- reload ---------------------------------------------------------------------

// The stream a frame to dst:dport makes or finds, after counting `bytes` on it.
TCoreRuleStreamItem* CountOn(TCoreRuleList& list, uint16_t dport, const std::string& dst,
                             uint64_t bytes) {
    // Takes the list's guard itself, so callers need not hold it.
    TLockableGuard guard(list);
    TTestFrame frame;
    frame.dport = dport;
    frame.dst = dst;
    const TBytes raw = frame.Build();
    TCoreRuleStreamItem* stream = nullptr;
    // Each call must find a rule. The returned stream is the one for this destination under the
    // rule's tracking.
    EXPECT_GE(list.FindRule(frame.Decode(), raw, stream), 0);
    // Counted bytes stay pending on the stream until FlushUsage books them.
    if (stream != nullptr) stream->CountRecv(bytes);
    return stream;
}

void TrackDstPort(TCoreRuleItem& rule, const std::string& port) {
    SetPorts(rule.DstPort(), port);
    // Tracking by destination IP gives one stream per destination address, at rate 10000:10000.
    rule.SetTracking(TRuleTracking::rtDstIPAddr);
    rule.RateValue().SetAsString("10000:10000");
}

// Which database changes make a rule new on a reload, and which leave it with
// its streams: only what matching and shaping read counts.
TEST_F(RuleListTest, ReloadReplacesARuleOnlyWhenMatchingOrShapingChanged) {
    struct TCase {
        const char* name;
        const char* sql;                           // run on the rule's row
        // A change made to the live rule in memory, applied before the SQL runs.
        std::function<void(TCoreRuleItem&)> live;  // or a change of the list's rule
        bool kept;
    };
    const std::vector<TCase> cases = {
        {"name", "UPDATE RULE SET NAME = 'other'", {}, true},
        {"user fields",
         "UPDATE RULE SET USER_EMAIL = 'u@example.com', USER_PASSWORD = 'x'",
         {},
         true},
        {"nothing", "", {}, true},
        // "Always" stores no date: the one read is the day's default.
        {"validity date not stored", "",
         [](TCoreRuleItem& r) { r.SetValidityDate(r.ValidityDate() - 3); }, true},
        // The schedule sets a scheduled rule's Enabled after every reload.
        {"enabled by its schedule", "UPDATE RULE SET SCHEDULED = 1, SCHEDULE_ID = 6",
         [](TCoreRuleItem& r) {
             r.SetScheduled(true);
             r.SetScheduleID(6);
             r.SetEnabled(false);
         },
         true},
        // The quota pass sets a quota rule's rate in memory only.
        {"rate set by its quota", "UPDATE RULE SET RATE_TYPE = 1, QUOTA_ID = 5",
         [](TCoreRuleItem& r) {
             r.SetRateType(TRuleRateType::rtQuota);
             r.SetQuotaID(5);
             r.RateValue().SetValues(123, 456);
         },
         true},
        {"rate", "UPDATE RULE SET RATE_IN = 5000", {}, false},
        {"port", "UPDATE RULE SET DST_PORT = '81'", {}, false},
        {"tracking", "UPDATE RULE SET TRACKING = 0", {}, false},
        {"disabled", "UPDATE RULE SET ENABLED = 0", {}, false},
        {"penalty", "UPDATE RULE SET SIZE_PENALTY_ENABLED = 1", {}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TLockableGuard guard(*list_);
            list_->DeleteAllRules();
        }
        TCoreRuleItem* rule = Add("r", [](TCoreRuleItem& r) { TrackDstPort(r, "80"); });
        TCoreRuleStreamItem* stream = CountOn(*list_, 80, "1.2.3.4", 100);
        ASSERT_NE(stream, nullptr);
        if (c.live) {
            TLockableGuard guard(*list_);
            // Changes only the in-memory rule. The database row keeps what Add stored.
            c.live(*rule);
        }
        // The SQL is limited to this rule's row. An empty string runs nothing.
        if (*c.sql != '\0') Exec(std::string(c.sql) + " WHERE ID = " + std::to_string(rule->ID()));
        list_->Reload();
        TLockableGuard guard(*list_);
        ASSERT_EQ(list_->Count(), 1);
        const TCoreRuleItem* now = list_->Items(0);
        ASSERT_EQ(now->Streams().Count(), 1);
        // Kept means the same rule object, and the same stream object on the next line. Replaced
        // means both are new.
        EXPECT_EQ(now == rule, c.kept);
        EXPECT_EQ(now->Streams().Values()[0] == stream, c.kept);
        // Kept or not, what the stream counted is still there to be booked.
        EXPECT_EQ(now->Streams().Values()[0]->PendingRecv(), 100u);
    }
    EXPECT_TRUE(errors_.empty());
}

// Bytes counted since the last flush survive a reload on the replacing
// streams, those with a row and those still without, and are booked once.
TEST_F(RuleListTest, ReloadLosesAndDoublesNoCountedByte) {
    const TCoreRuleItem* kept = Add("kept", [](TCoreRuleItem& r) { TrackDstPort(r, "80"); });
    const uint32_t changed = Add("changed", [](TCoreRuleItem& r) { TrackDstPort(r, "81"); })->ID();
    TCoreRuleStreamItem* kept_stream = CountOn(*list_, 80, "1.2.3.4", 100);
    const TCoreRuleStreamItem* gone_stream = CountOn(*list_, 80, "1.2.3.9", 1);
    CountOn(*list_, 81, "1.2.3.4", 200);
    // Books the 301 bytes and gives each of the three streams a row.
    list_->FlushUsage(Now());
    const uint32_t gone_id = gone_stream->ID();
    ASSERT_NE(gone_id, 0u);
    CountOn(*list_, 80, "1.2.3.4", 10);
    CountOn(*list_, 81, "1.2.3.4", 20);
    CountOn(*list_, 81, "1.2.3.5", 50);  // no row yet
    // A rate change makes the reload replace "changed".
    Exec("UPDATE RULE SET RATE_IN = 5000, RATE_OUT = 5000 WHERE ID = " + std::to_string(changed));
    // A stream whose row went is freed with it (with the 1 byte it booked).
    Exec("DELETE FROM STREAM WHERE ID = " + std::to_string(gone_id));

    list_->Reload();
    {
        TLockableGuard guard(*list_);
        ASSERT_EQ(list_->Count(), 2);
        // "kept" only had its name-free fields read again, so the same object remains, now with
        // one stream.
        EXPECT_EQ(list_->Items(0), kept);
        ASSERT_EQ(kept->Streams().Count(), 1);
        EXPECT_EQ(kept->Streams().Values()[0], kept_stream);
        EXPECT_EQ(kept_stream->PendingRecv(), 10u);
        const TCoreRuleItem* replaced = list_->ItemByID(changed);
        ASSERT_EQ(replaced->Streams().Count(), 2);
        for (const TCoreRuleStreamItem* s : replaced->Streams().Values()) {
            EXPECT_EQ(s->RateValue().In(), 5000);
            EXPECT_EQ(s->PendingRecv(), s->AddrData() == "1.2.3.5" ? 50u : 20u);
            EXPECT_EQ(s->ID() == 0, s->AddrData() == "1.2.3.5");
        }
    }
    list_->FlushUsage(Now());
    // A reload with nothing changed must not book the 80 bytes flushed just before it again.
    list_->Reload();  // nothing changed: books nothing again
    list_->FlushUsage(Now());
    // 100 + 200 + 10 + 20 + 50 = 380. The 1 byte booked by the stream whose row was deleted no
    // longer counts.
    EXPECT_EQ(Scalar("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE"), "380");
    EXPECT_EQ(Scalar("SELECT SUM(RECV_BYTES) FROM DAY_USAGE"), "380");
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM STREAM"), "3");
    EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace qb
