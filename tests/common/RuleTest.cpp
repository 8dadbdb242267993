/*
 * Tests the parts of a traffic-shaping rule and the rule as a whole: port lists, address kinds,
 * rate values, extra header matches, the wide throttle text, and protocol matching by EtherType
 * and IP protocol. For the whole rule it checks defaults, XML element order, round trip, Assign,
 * DiffUpdate, and refusal of bad ordinals and bad e-mail text. Parts are set through their text
 * setters and read back both through AsString, the stored form, and ToString, the display form.
 * Loading goes through the shared item helpers, and a pugixml document reads element order
 * directly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/Error.h"
#include "common/RemotableTestUtil.h"
#include "common/Rule.h"
#include "common/Streaming.h"

namespace qb {
namespace {

using testutil::ErrorOf;
using testutil::LoadFromItem;
using testutil::SaveUnderItem;

// Keeps only element children, in document order, so that text between elements cannot shift the
// comparison.
std::vector<std::string> ChildNames(const pugi::xml_node& node) {
    std::vector<std::string> names;
    for (pugi::xml_node child : node.children()) {
        if (child.type() == pugi::node_element) names.emplace_back(child.name());
    }
    return names;
}

// --- ports --------------------------------------------------------------------

TEST(RulePortTest, TextFormsFoldRunsAndSort) {
    struct Case {
        const char* text;
        const char* as_string;
        const char* display;
    };
    // Ports are parsed, merged and sorted. AsString joins runs of consecutive ports into ranges
    // separated by commas, and ToString separates with comma and space. Overlapping ranges merge,
    // so 1-3 and 2-5 give 1-5 and 5 adds nothing. The range 80-80 collapses to 80, and empty text
    // stores no ports.
    const Case cases[] = {
        {"443, 80 ,81,82", "80-82,443", "80-82, 443"},
        {"20-21,25,80,443,8000-8080", "20-21,25,80,443,8000-8080", "20-21, 25, 80, 443, 8000-8080"},
        {"0,65535", "0,65535", "0, 65535"},
        {"80-80", "80", "80"},
        {"80,81", "80-81", "80-81"},
        {"1-3,2-5,5,9", "1-5,9", "1-5, 9"},
        {"65534-65535,1", "1,65534-65535", "1, 65534-65535"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        TRulePort port;
        // The type is set first, since with the Any type the text is ignored.
        port.SetPortType(TRulePortType::ptSpecific);
        port.SetAsString(c.text);
        EXPECT_EQ(port.AsString(), c.as_string) << c.text;
        EXPECT_EQ(port.ToString(), c.display) << c.text;
    }
}

// With the default Any type, text is ignored and no ports are stored; inversion only puts "Not "
// in front of the display.
TEST(RulePortTest, AnyIgnoresTextAndInversionPrefixesTheDisplay) {
    TRulePort port;
    port.SetAsString("80");
    EXPECT_TRUE(port.Ports().Empty());
    EXPECT_EQ(port.AsString(), "");
    EXPECT_EQ(port.ToString(), "Any");
    port.SetInverted(true);
    EXPECT_EQ(port.ToString(), "Not Any");
    port.SetPortType(TRulePortType::ptSpecific);
    port.SetAsString("80,81,443");
    EXPECT_EQ(port.ToString(), "Not 80-81, 443");
    EXPECT_TRUE(port.Ports().Contains(443));
    EXPECT_FALSE(port.Ports().Contains(82));
}

// Values above 65535 and reversed ranges raise ESoftException naming the bad number. Non-digits
// raise EConvertError quoting the piece that failed, which for "-5" and for a trailing comma is
// empty text.
TEST(RulePortTest, BadTextRaisesTheDocumentedErrors) {
    struct Case {
        const char* text;
        bool soft;  // ESoftException, else EConvertError
        const char* message;
    };
    const Case cases[] = {
        {"65536", true, "65536 is out of range"},
        {"80-70000", true, "70000 is out of range"},
        {"90-80", true, "in ranges from must be less than to"},
        {"http", false, "'http' is not a valid integer value"},
        {"-5", false, "'' is not a valid integer value"},
        {"80,", false, "'' is not a valid integer value"},
    };
    for (const Case& c : cases) {
        TRulePort port;
        port.SetPortType(TRulePortType::ptSpecific);
        // ErrorOf both runs the setter and checks the class of what it throws, so each case uses
        // the helper for its expected class.
        const std::string message = c.soft
                                        ? ErrorOf<ESoftException>([&] { port.SetAsString(c.text); })
                                        : ErrorOf<EConvertError>([&] { port.SetAsString(c.text); });
        EXPECT_EQ(message, c.message) << c.text;
    }
}

// A failing text keeps the items parsed before the bad one: 22 stays after 90-80 fails, and 443 is
// never reached. A new text replaces the list, and setting the port type, even to the value it
// already has, empties it.
TEST(RulePortTest, FailedTextKeepsEarlierItemsAndTypeChangeEmptiesTheList) {
    TRulePort port;
    port.SetPortType(TRulePortType::ptSpecific);
    EXPECT_THROW(port.SetAsString("22,90-80,443"), ESoftException);
    EXPECT_EQ(port.AsString(), "22");

    port.SetAsString("25,110");
    EXPECT_EQ(port.AsString(), "25,110");  // replaced, not merged with 22
    port.SetPortType(TRulePortType::ptSpecific);
    EXPECT_TRUE(port.Ports().Empty());
}

// --- addresses ----------------------------------------------------------------

TEST(RuleAddrTest, TextFormsByType) {
    using T = TRuleAddrType;
    struct Case {
        T type;
        const char* text;
        const char* as_string;
        const char* display;
    };
    // Any and local host store no text, and IPv6 is written in compressed lower-case form. A range
    // needs exactly two comma-separated addresses, otherwise both ends become 0.0.0.0. A MAC
    // accepts dashes, is stored as 12 upper-case hex digits, is shown with colons, and becomes all
    // zeros when unreadable. A group shows as "Group" until a name callback is set.
    const Case cases[] = {
        {T::atAny, "10.0.0.1", "", "Any"},
        {T::atLocalHost, "x", "", "local host"},
        {T::atSingleIPv4, "192.168.1.20", "192.168.1.20", "192.168.1.20"},
        {T::atSingleIPv6, "2001:DB8:0:0:0:0:0:1", "2001:db8::1", "2001:db8::1"},
        {T::atRangeIPv4, "10.0.0.1,10.0.0.9", "10.0.0.1,10.0.0.9", "10.0.0.1 - 10.0.0.9"},
        {T::atRangeIPv6, "fe80::1, fe80::ff", "fe80::1,fe80::ff", "fe80::1 - fe80::ff"},
        {T::atRangeIPv4, "10.0.0.1", "0.0.0.0,0.0.0.0", "0.0.0.0 - 0.0.0.0"},
        {T::atRangeIPv4, "10.0.0.1,10.0.0.2,10.0.0.3", "0.0.0.0,0.0.0.0", "0.0.0.0 - 0.0.0.0"},
        {T::atSingleHW, "00-1a-2b-3c-4d-5e", "001A2B3C4D5E", "00:1A:2B:3C:4D:5E"},
        {T::atSingleHW, "not a mac", "000000000000", "00:00:00:00:00:00"},
        {T::atGroup, "12", "12", "Group"},
        {T::atDomainName, "video.example.com", "video.example.com", "video.example.com"},
    };
    for (const Case& c : cases) {
        TRuleAddr addr;
        addr.SetAddrType(c.type);
        addr.SetAsString(c.text);
        EXPECT_EQ(addr.AsString(), c.as_string) << c.text;
        EXPECT_EQ(addr.ToString(), c.display) << c.text;
    }
}

// Inversion puts "Not " before the display. Writing new text clears both address ends even when
// the new type is a group, and the group name callback replaces "Group" with the name for the
// stored id.
TEST(RuleAddrTest, InversionGroupNamesAndErrors) {
    TRuleAddr addr;
    addr.SetAddrType(TRuleAddrType::atRangeIPv4);
    addr.SetAsString("10.0.0.1,10.0.0.9");
    addr.SetInverted(true);
    EXPECT_EQ(addr.ToString(), "Not 10.0.0.1 - 10.0.0.9");

    // Writing the text zeroes what an earlier text set, whatever the new type.
    addr.SetAddrType(TRuleAddrType::atGroup);
    addr.SetAsString("7");
    EXPECT_TRUE(addr.Addr().IsEmpty());
    EXPECT_TRUE(addr.AddrLast().IsEmpty());
    EXPECT_EQ(addr.GroupID(), 7u);
    addr.SetOnGetGroupName([](uint32_t id) { return "Office " + std::to_string(id); });
    EXPECT_EQ(addr.ToString(), "Not Office 7");

    // Group text must be an integer. For a single IPv4 address unreadable text also raises
    // EConvertError, unlike a MAC, which falls back to zeros.
    EXPECT_EQ(ErrorOf<EConvertError>([&] { addr.SetAsString("seven"); }),
              "'seven' is not a valid integer value");
    addr.SetAddrType(TRuleAddrType::atSingleIPv4);
    EXPECT_THROW(addr.SetAsString("nonsense"), EConvertError);
}

// --- rates --------------------------------------------------------------------

TEST(RuleRateValueTest, SpecialNamesAndPairs) {
    struct Case {
        const char* text;
        int32_t in;
        int32_t out;
        const char* as_string;
    };
    // Names match without regard to case and are written back capitalised: Blocked is -1 on both
    // sides, Unlimited 0 and Suspended -2. A pair in:out with equal halves is written as one
    // number, and one number sets both sides.
    const Case cases[] = {
        {"blocked", -1, -1, "Blocked"},
        {"BLOCKED", -1, -1, "Blocked"},
        {"unlimited", 0, 0, "Unlimited"},
        {"Suspended", -2, -2, "Suspended"},
        {"1000:2000", 1000, 2000, "1000:2000"},
        {"1000:1000", 1000, 1000, "1000"},
        {"1", 1, 1, "1"},
    };
    for (const Case& c : cases) {
        // Starting from 5:5 shows that each case overwrites both values.
        TRuleRateValue rate(5, 5);
        rate.SetAsString(c.text);
        EXPECT_EQ(rate.In(), c.in) << c.text;
        EXPECT_EQ(rate.Out(), c.out) << c.text;
        EXPECT_EQ(rate.AsString(), c.as_string) << c.text;
    }
}

// Numbers typed out must be at least 1 on each side, so zero and negatives are refused even though
// the named values store 0, -1 and -2.
TEST(RuleRateValueTest, ValuesBelowOneAndNonNumbersAreRefused) {
    for (const char* text : {"0", "-1", "1000:0", "-2:5"}) {
        TRuleRateValue rate;
        EXPECT_EQ(ErrorOf<ESoftException>([&] { rate.SetAsString(text); }),
                  "Value(s) must be greater than zero")
            << text;
    }
    TRuleRateValue rate;
    EXPECT_EQ(ErrorOf<EConvertError>([&] { rate.SetAsString("fast"); }),
              "'fast' is not a valid integer value");
}

// IsBlocked, IsSuspended and IsUnlimited look at the in value only: -1:500 counts as blocked,
// 500:-2 does not count as suspended, and the default rate is unlimited.
TEST(RuleRateValueTest, TestsLookAtInOnly) {
    TRuleRateValue rate(-1, 500);
    EXPECT_TRUE(rate.IsBlocked());
    EXPECT_EQ(rate.AsString(), "Blocked");
    rate.SetValues(500, -2);
    EXPECT_FALSE(rate.IsSuspended());
    EXPECT_TRUE(TRuleRateValue().IsUnlimited());
}

// --- extra conditions, throttle, DPI groups, protocols ------------------------

TEST(RuleExtraMatchTest, TextFormsAndMatches) {
    // A disabled MAC match prints nothing. Once enabled, it prints the address as 12 upper-case
    // hex digits and matches only that address.
    TRuleHWAddrMatch hw;
    EXPECT_EQ(hw.ToString(), "");
    hw.SetKind(TRuleHWAddrMatchKind::mkEnabled);
    THWAddr mac;
    ASSERT_TRUE(mac.Parse("00:1a:2b:3c:4d:5e"));
    hw.SetValue(mac);
    EXPECT_EQ(hw.ToString(), "MAC = 001A2B3C4D5E");
    EXPECT_TRUE(hw.Matches(mac));
    EXPECT_FALSE(hw.Matches(THWAddr::kBroadcast));

    using K = TRuleIPHeadMatchKind;
    struct Case {
        K kind;
        const char* text;
    };
    // Each header field kind labels the same number differently. The kind without a header match
    // prints nothing, yet Matches still compares the value, as the first row matching 46 shows.
    const Case cases[] = {{K::mkNoIPHead, ""},
                          {K::mkDiffServ, "ToS/DSCP = 46"},
                          {K::mkHopLimit, "TTL/HopLimit = 46"},
                          {K::mkProtocol, "Proto/NextHeader = 46"}};
    for (const Case& c : cases) {
        TRuleIPHeadMatch head;
        head.SetKind(c.kind);
        head.SetValue(46);
        EXPECT_EQ(head.ToString(), c.text);
        EXPECT_TRUE(head.Matches(46));
        EXPECT_FALSE(head.Matches(47));
    }
}

// A MAC value that cannot be read loads as all zeros. An out-of-range kind or header value raises
// EConvertError naming the property, and 256, one past the largest byte value, is refused.
TEST(RuleExtraMatchTest, WireValuesAreCheckedOrFallBackToZero) {
    TRuleHWAddrMatch hw;
    LoadFromItem("<root><item><kind>1</kind><value>zz</value></item></root>", hw);
    EXPECT_EQ(hw.Kind(), TRuleHWAddrMatchKind::mkEnabled);
    EXPECT_EQ(hw.Value(), THWAddr::kZero);
    LoadFromItem("<root><item><kind>1</kind><value>00-1A-2B-3C-4D-5E</value></item></root>", hw);
    EXPECT_EQ(hw.Value().AsString(), "001A2B3C4D5E");
    EXPECT_EQ(ErrorOf<EConvertError>(
                  [&] { LoadFromItem("<root><item><kind>2</kind></item></root>", hw); }),
              "2 is not a valid value of Kind");

    TRuleIPHeadMatch head;
    EXPECT_EQ(ErrorOf<EConvertError>([&] {
                  LoadFromItem("<root><item><kind>1</kind><value>256</value></item></root>", head);
              }),
              "256 is not a valid value of Value");
}

// The text lists the groups whose bits are set, joined by slashes in a fixed display order rather
// than bit order, then gives the reduction and duration. Bits outside the twelve named groups,
// such as 0x1000, add no name. A zero mask gives no text and leaves the throttle inactive.
TEST(WideThrottleTest, TextListsGroupsInDisplayOrder) {
    struct Case {
        uint32_t mask;
        uint32_t reduction;
        uint32_t duration;
        const char* text;
    };
    const Case cases[] = {
        {0x21, 50, 60, "P2P/Streaming throttle to 50% for 60s"},
        {0, 50, 60, ""},
        {0x18, 150, 5, "Web/Mail throttle to 150% for 5s"},  // list order, not bit order
        {0x1000 | 0x800, 10, 1, "Database throttle to 10% for 1s"},
        {0xFFF, 0, 0,
         "P2P/VoIP/IM/Web/Streaming/Gaming/Tunnel/Remote Control/Mail/File transfer/"
         "Net Management/Database throttle to 0% for 0s"},
    };
    for (const Case& c : cases) {
        TWideThrottle throttle;
        throttle.SetDPIMask(c.mask);
        throttle.SetReduction(c.reduction);
        throttle.SetDuration(c.duration);
        EXPECT_EQ(throttle.IsActive(), c.mask != 0);
        EXPECT_EQ(throttle.ToString(), c.text) << c.mask;
    }
}

TEST(RuleProtocolTest, EtherTypeAndIPProtocolTable) {
    using P = TRuleProtocol;
    struct Case {
        P protocol;
        uint16_t ether_type;
        uint8_t ip_proto;
        bool matches;
    };
    // ARP and PPPoE are chosen by EtherType alone, and the IP protocol is ignored for them. IP
    // entries need the IPv4 (0x0800) or IPv6 (0x86DD) EtherType and, for transport kinds, the
    // listed protocol: 6 and 17 for TCP/UDP, 50 and 51 for AH/ESP, 1 or 58 for ICMP, 47 for GRE.
    const Case cases[] = {
        {P::rpAny, 0x0806, 0, true},         {P::rpIPv4Based, 0x0800, 99, true},
        {P::rpIPv4Based, 0x86DD, 6, false},  {P::rpIPv4TCP, 0x0800, 6, true},
        {P::rpIPv4TCP, 0x0800, 17, false},   {P::rpIPv4UDP, 0x0800, 17, true},
        {P::rpIPv4TCPUDP, 0x0800, 6, true},  {P::rpIPv4TCPUDP, 0x0800, 17, true},
        {P::rpIPv4TCPUDP, 0x0800, 1, false}, {P::rpIPv4AHESP, 0x0800, 50, true},
        {P::rpIPv4AHESP, 0x0800, 51, true},  {P::rpIPv4ICMP, 0x0800, 1, true},
        {P::rpIPv4ICMP, 0x0800, 58, false},  {P::rpIPv4GRE, 0x0800, 47, true},
        {P::rpIPv6Based, 0x86DD, 0, true},   {P::rpIPv6TCP, 0x86DD, 6, true},
        {P::rpIPv6TCP, 0x0800, 6, false},    {P::rpIPv6UDP, 0x86DD, 17, true},
        {P::rpIPv6TCPUDP, 0x86DD, 17, true}, {P::rpIPv6AHESP, 0x86DD, 51, true},
        {P::rpIPv6ICMP, 0x86DD, 58, true},   {P::rpIPv6ICMP, 0x86DD, 1, false},
        {P::rpIPv6GRE, 0x86DD, 47, true},    {P::rpPPPPoE, 0x8863, 0, true},
        {P::rpPPPPoE, 0x8864, 6, true},      {P::rpPPPPoE, 0x0800, 6, false},
        {P::rpARP, 0x0806, 17, true},        {P::rpARP, 0x0800, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProtocolMatches(c.protocol, c.ether_type, c.ip_proto), c.matches)
            << "protocol " << int(c.protocol) << " ether " << c.ether_type << " ip "
            << int(c.ip_proto);
    }
}

// --- the rule -----------------------------------------------------------------

TEST(CommonRuleItemTest, NewRuleMatchesAnythingAndIsValidFromToday) {
    // Today is read before and after construction so that the check still holds if midnight passes
    // in between.
    const TDateTime before = Today();
    TCommonRuleItem rule;
    const TDateTime after = Today();
    EXPECT_TRUE(rule.ValidityDate() == before || rule.ValidityDate() == after);
    EXPECT_EQ(rule.ValidityType(), TRuleValidityType::vtAlways);
    EXPECT_FALSE(rule.Enabled());
    EXPECT_EQ(rule.SrcAddr().AddrType(), TRuleAddrType::atAny);
    EXPECT_EQ(rule.DstAddr().AddrType(), TRuleAddrType::atAny);
    EXPECT_EQ(rule.SrcPort().PortType(), TRulePortType::ptAny);
    EXPECT_EQ(rule.MappingPort().PortType(), TRulePortType::ptAny);
    EXPECT_EQ(rule.HWAddrMatch().Kind(), TRuleHWAddrMatchKind::mkNoHWAddr);
    EXPECT_EQ(rule.IPHeadMatch().Kind(), TRuleIPHeadMatchKind::mkNoIPHead);
    EXPECT_TRUE(rule.RateValue().IsUnlimited());
    EXPECT_FALSE(rule.WideThrottle().IsActive());
}

// The element order is fixed, with id and name first; nested parts write their own children in a
// fixed order too.
TEST(CommonRuleItemTest, XmlFollowsThePublishedOrder) {
    TCommonRuleItem rule;
    pugi::xml_document doc;
    // Parsed with pugixml rather than searched as a string, so the order of direct children is
    // compared exactly.
    ASSERT_TRUE(doc.load_string(SaveUnderItem(rule).c_str()));
    const pugi::xml_node item = doc.child("root").child("item");
    const std::vector<std::string> expected = {
        "id",           "name",        "enabled",       "scheduled",
        "mapped",       "direction",   "protocol",      "ratetype",
        "combined",     "adapterid",   "srcaddr",       "dstaddr",
        "srcport",      "dstport",     "quotaid",       "scheduleid",
        "mappingid",    "mappingport", "ratevalue",     "tracking",
        "hwaddrmatch",  "ipheadmatch", "dpimask",       "timepenalty",
        "sizepenalty",  "connpenalty", "widethrottle",  "floodpenalty",
        "userpassword", "useremail",   "notifications", "validitytype",
        "validitydate"};
    EXPECT_EQ(ChildNames(item), expected);

    using Names = std::vector<std::string>;
    // Address and port parts write inverted, then type, then text. Rate and notification parts
    // write only their text. Penalties write enabled, threshold and reduction, and the wide
    // throttle writes mask, reduction and duration.
    EXPECT_EQ(ChildNames(item.child("srcaddr")), (Names{"inverted", "addrtype", "asstring"}));
    EXPECT_EQ(ChildNames(item.child("dstport")), (Names{"inverted", "porttype", "asstring"}));
    EXPECT_EQ(ChildNames(item.child("ratevalue")), (Names{"asstring"}));
    EXPECT_EQ(ChildNames(item.child("hwaddrmatch")), (Names{"kind", "value"}));
    EXPECT_EQ(ChildNames(item.child("ipheadmatch")), (Names{"kind", "value"}));
    EXPECT_EQ(ChildNames(item.child("connpenalty")), (Names{"enabled", "threshold", "reduction"}));
    EXPECT_EQ(ChildNames(item.child("widethrottle")), (Names{"dpimask", "reduction", "duration"}));
    EXPECT_EQ(ChildNames(item.child("notifications")), (Names{"asstring"}));
}

// A rule with every part set away from its default.
void FillRule(TCommonRuleItem& rule) {
    // Sets every part of a rule away from its default.
    rule.SetID(12);
    rule.SetName("Guests <wifi> & co");
    rule.SetEnabled(true);
    rule.SetScheduled(true);
    rule.SetMapped(true);
    rule.SetDirection(TRuleDirection::rdOut);
    rule.SetProtocol(TRuleProtocol::rpIPv6TCPUDP);
    rule.SetRateType(TRuleRateType::rtQuota);
    rule.SetCombined(true);
    rule.SetAdapterID(0xDEADBEEF);
    rule.SrcAddr().SetAddrType(TRuleAddrType::atRangeIPv4);
    rule.SrcAddr().SetAsString("10.0.0.1,10.0.0.9");
    rule.SrcAddr().SetInverted(true);
    rule.DstAddr().SetAddrType(TRuleAddrType::atDomainName);
    rule.DstAddr().SetAsString("example.org");
    // Type goes before text here too: changing the port type empties the list.
    rule.SrcPort().SetPortType(TRulePortType::ptSpecific);
    rule.SrcPort().SetAsString("1024-65535");
    rule.DstPort().SetPortType(TRulePortType::ptSpecific);
    rule.DstPort().SetAsString("80,443,8080-8090");
    rule.DstPort().SetInverted(true);
    rule.SetQuotaID(3);
    rule.SetScheduleID(4);
    rule.SetMappingID(5);
    rule.MappingPort().SetPortType(TRulePortType::ptSpecific);
    rule.MappingPort().SetAsString("80");
    rule.RateValue().SetAsString("1000:2000");
    rule.SetTracking(TRuleTracking::rtDstHWAddr);
    rule.HWAddrMatch().SetKind(TRuleHWAddrMatchKind::mkEnabled);
    THWAddr mac;
    mac.Parse("001A2B3C4D5E");
    rule.HWAddrMatch().SetValue(mac);
    rule.IPHeadMatch().SetKind(TRuleIPHeadMatchKind::mkHopLimit);
    rule.IPHeadMatch().SetValue(64);
    rule.SetDPIMask(0x21);
    rule.TimePenalty().SetEnabled(true);
    rule.TimePenalty().SetThreshold(600);
    rule.TimePenalty().SetReduction(50);
    rule.SizePenalty().SetThreshold(100);
    rule.ConnPenalty().SetReduction(200);
    rule.WideThrottle().SetDPIMask(0x400);
    rule.WideThrottle().SetReduction(25);
    rule.WideThrottle().SetDuration(90);
    rule.SetFloodPenalty(true);
    rule.SetUserPassword("s3cret");
    rule.SetUserEmail("guest@example.org");
    rule.Notifications().SetAsString("7,2");
    rule.SetValidityType(TRuleValidityType::vtMonthly);
    rule.SetValidityDate(15);
}

// Enumerations are written as ordinals, so rdOut is 2 and rpIPv6TCPUDP is 11. The rate is stored
// through its text form.
TEST(CommonRuleItemTest, XmlRoundTripKeepsEveryPart) {
    TCommonRuleItem rule;
    FillRule(rule);
    const std::string xml = SaveUnderItem(rule);
    // Enumerations travel as ordinals.
    EXPECT_NE(xml.find("<direction>2</direction>"), std::string::npos);
    EXPECT_NE(xml.find("<protocol>11</protocol>"), std::string::npos);
    EXPECT_NE(xml.find("<validitytype>3</validitytype>"), std::string::npos);
    EXPECT_NE(xml.find("<asstring>1000:2000</asstring>"), std::string::npos);

    TCommonRuleItem copy;
    LoadFromItem(xml, copy);
    EXPECT_EQ(SaveUnderItem(copy), xml);
    // 80, 443 and 8080-8090 make 1 + 1 + 11 = 13 ports.
    EXPECT_EQ(copy.DstPort().Ports().Count(), 13);
    EXPECT_EQ(copy.SrcAddr().ToString(), "Not 10.0.0.1 - 10.0.0.9");
    EXPECT_EQ(copy.ValidityDate(), 15);
    EXPECT_TRUE(copy.Notifications().Ids().Contains(7));

    TCommonRuleItem assigned;
    assigned.Assign(rule);
    // Assign from a fully set rule gives the same XML as the rule itself.
    EXPECT_EQ(SaveUnderItem(assigned), xml);
}

// DiffUpdate copies the changed destination port list whole, so the target ends up with 22 alone
// rather than 22 added to 80, 443 and 8080-8090. The unchanged source ports stay as they were.
TEST(CommonRuleItemTest, DiffUpdateReplacesPortsInsteadOfMerging) {
    TCommonRuleItem original;
    FillRule(original);
    TCommonRuleItem edited;
    edited.Assign(original);
    edited.DstPort().SetAsString("22");
    TCommonRuleItem target;
    target.Assign(original);

    original.DiffUpdate(edited, target);
    EXPECT_EQ(target.DstPort().AsString(), "22");
    EXPECT_EQ(target.SrcPort().AsString(), "1024-65535");
}

// Each case edits one ordinal in the XML of a default rule. Values past the last member, and
// negative ones, are refused with the property name in the message.
TEST(CommonRuleItemTest, OrdinalsBeyondTheLastMemberAreRefused) {
    struct Case {
        const char* element;
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"direction", "3", "3 is not a valid value of Direction"},
        {"protocol", "17", "17 is not a valid value of Protocol"},
        {"ratetype", "-1", "-1 is not a valid value of RateType"},
        {"tracking", "5", "5 is not a valid value of Tracking"},
        {"validitytype", "4", "4 is not a valid value of ValidityType"},
    };
    TCommonRuleItem source;
    const std::string xml = SaveUnderItem(source);
    for (const Case& c : cases) {
        const std::string open = std::string("<") + c.element + ">";
        const size_t at = xml.find(open);
        ASSERT_NE(at, std::string::npos) << c.element;
        // The value runs from the end of the opening tag to the next "<", which starts the closing
        // tag.
        const size_t close = xml.find('<', at + open.size());
        std::string bad = xml;
        bad.replace(at + open.size(), close - at - open.size(), c.value);
        TCommonRuleItem rule;
        EXPECT_EQ(ErrorOf<EConvertError>([&] { LoadFromItem(bad, rule); }), c.message);
    }
}

// Any control character, including tab and DEL, is refused, and the address set before is kept.
TEST(CommonRuleItemTest, UserEmailRefusesControlCharacters) {
    const std::string kMessage = "The user e-mail address must not contain control characters";
    for (const char* text :
         {"a@b.org\r\nBcc: all@b.org", "a@b.org\n", "a\tb@c.org", "a@b.org\x7f", "a\x01@b.org"}) {
        TCommonRuleItem rule;
        rule.SetUserEmail("kept@b.org");
        EXPECT_EQ(ErrorOf<ESoftException>([&] { rule.SetUserEmail(text); }), kMessage);
        EXPECT_EQ(rule.UserEmail(), "kept@b.org");
    }

    // The same from the wire: CR LF inside the text reaches the setter.
    TCommonRuleItem rule;
    rule.SetUserEmail("a@b.org");
    std::string xml = SaveUnderItem(rule);
    const std::string plain = "<useremail>a@b.org</useremail>";
    // CR and LF arrive as character references, which the reader turns into the characters, so the
    // setter's check also covers loading.
    xml.replace(xml.find(plain), plain.size(),
                "<useremail>a@b.org&#13;&#10;Bcc: x@y.org</useremail>");
    TCommonRuleItem loaded;
    EXPECT_EQ(ErrorOf<ESoftException>([&] { LoadFromItem(xml, loaded); }), kMessage);

    // A display name with the address in angle brackets, followed by a comma-separated second
    // address, is accepted.
    rule.SetUserEmail("Jane Doe <jane@example.org>, ops@example.org");
    EXPECT_EQ(rule.UserEmail(), "Jane Doe <jane@example.org>, ops@example.org");
}

// An address goes into the SMTP envelope between "<" and ">": one that could
// close the brackets or hold a blank would add parameters of its own.
TEST(CommonRuleItemTest, UserEmailRefusesWhatCouldLeaveTheEnvelopeBrackets) {
    // Quoted local parts may hold blanks, commas and escaped quotes, and empty text is accepted.
    for (const char* good : {"a@b.org", "\"Jane Doe\"@b.org", "\"Doe, Jane\" <j@b.org>",
                             "Jane <j@b.org>, k@b.org", "\"a\\\"b\"@c.org", ""}) {
        TCommonRuleItem rule;
        EXPECT_NO_THROW(rule.SetUserEmail(good)) << good;
    }
    // Refused are text after an address or after its closing bracket, a blank outside quotes, a
    // stray "<" or ">", an unclosed quote and empty brackets. Each refusal keeps the earlier
    // address.
    for (const char* bad :
         {"a@b> NOTIFY=SUCCESS", "a@b.org NOTIFY=SUCCESS", "<a@b.org> NOTIFY=SUCCESS",
          "Jane <a@b.org> x", "a<b@c.org", "Jane <a@b> NOTIFY=NEVER>", "ok@b.org, a @b.org",
          "\"a@b.org", "Jane <>", "Ja>ne <a@b.org>"}) {
        TCommonRuleItem rule;
        rule.SetUserEmail("kept@b.org");
        const std::string message = ErrorOf<ESoftException>([&] { rule.SetUserEmail(bad); });
        EXPECT_NE(message.find("is not a valid e-mail address"), std::string::npos)
            << bad << ": " << message;
        EXPECT_EQ(rule.UserEmail(), "kept@b.org");
    }
}

}  // namespace
}  // namespace qb
