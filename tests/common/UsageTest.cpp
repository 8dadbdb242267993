/*
 * Checks the usage types: thirty-slot real-time sample buffers with a compact text form, rule
 * stream items keyed by a hash of their raw address record, and report rows. SaveUnderItem and
 * LoadFromItem carry an object through XML under an item element and back. ChildNames reads that
 * XML with pugixml, so tests can compare the order in which properties are published.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/Error.h"
#include "common/Hash.h"
#include "common/RemotableTestUtil.h"
#include "common/Streaming.h"
#include "common/Usage.h"

namespace qb {
namespace {

using testutil::LoadFromItem;
using testutil::SaveUnderItem;

// Returns the element names under root/item in document order. Text that fails to parse is
// reported and yields an empty list.
std::vector<std::string> ChildNames(const std::string& xml) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(xml.c_str()));
    std::vector<std::string> names;
    for (pugi::xml_node child : doc.child("root").child("item").children())
        names.emplace_back(child.name());
    return names;
}

// Slots 0 to 26 are zero and left out, and the text ends at slot 29, so slots 27, 28 and 29 give
// "5,0,7".
TEST(RealTimeSamplesTest, TextFormLeavesOutLeadingZerosAndIsRightAligned) {
    TCommonRealTimeSamples samples;
    samples.SetSample(27, 5);
    samples.SetSample(29, 7);
    EXPECT_EQ(samples.AsString(), "5,0,7");

    TCommonRealTimeSamples back;
    back.SetSample(0, 99);  // replaced by the text
    back.SetAsString(samples.AsString());
    EXPECT_EQ(back.Samples(), samples.Samples());

    TCommonRealTimeSamples empty;
    EXPECT_EQ(empty.AsString(), "");
    // Empty text resets every slot to zero.
    back.SetAsString("");
    EXPECT_EQ(back.Samples(), empty.Samples());
}

// With 32 numbers only the last thirty are kept, right-aligned: 1 and 2 are dropped, slot 0 gets 3
// and slot 29 gets 32.
TEST(RealTimeSamplesTest, OnlyTheLastThirtyItemsCountAndBadTextRaises) {
    std::string text;
    for (int i = 1; i <= 32; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
    TCommonRealTimeSamples samples;
    samples.SetAsString(text);
    EXPECT_EQ(samples.Sample(0), 3);
    EXPECT_EQ(samples.Sample(29), 32);

    EXPECT_THROW(samples.SetAsString("1,x,3"), EConvertError);
}

TEST(RealTimeSamplesTest, AverageIsTheSumOverThirty) {
    TCommonRealTimeSamples samples;
    samples.SetSample(12, 30);
    // Thirty spread over thirty slots averages to exactly 1.
    EXPECT_EQ(samples.Average(), 1u);
    samples.SetSample(13, 29);
    EXPECT_EQ(samples.Average(), 1u);  // 59 / 30, truncated
    samples.Clear();
    EXPECT_EQ(samples.Average(), 0u);
}

TEST(CommonRuleStreamItemTest, AddressTextHashAndDisplay) {
    struct TCase {
        TCommonRuleStreamItem item;
        std::string data;
        std::string shown;
    };
    THWAddr hw;
    ASSERT_TRUE(hw.Parse("001A2B3C4D5E"));
    TCase cases[] = {
        {TCommonRuleStreamItem(), "0.0.0.0", "---"},
        {TCommonRuleStreamItem(TIPAddr::Parse("10.0.0.5")), "10.0.0.5", "10.0.0.5"},
        {TCommonRuleStreamItem(TIPAddr::Parse("2001:db8::1")), "2001:db8::1", "2001:db8::1"},
        {TCommonRuleStreamItem(hw), "001A2B3C4D5E", "001A2B3C4D5E"},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(c.item.AddrData(), c.data);
        EXPECT_EQ(c.item.ToString(), c.shown);
        // The key is the hash of the raw address record.
        const TIPAddr ip = c.item.IPAddr();
        const THWAddr mac = c.item.HWAddr();
        // The whole address structure is hashed, not its text, so the key depends on the record's
        // bytes.
        const uint32_t expected = c.item.AddrType() == TCommonRuleStreamAddrType::atIPAddr
                                      ? HashBytes(&ip, sizeof(ip))
                                      : HashBytes(&mac, sizeof(mac));
        EXPECT_EQ(c.item.Hash(), expected);
    }
    EXPECT_NE(cases[0].item.Hash(), cases[1].item.Hash());
}

TEST(CommonRuleStreamItemTest, PublishedOrderAndXmlRoundTrip) {
    TCommonRuleStreamItem item(TIPAddr::Parse("192.168.1.20"));
    item.SetID(42);
    item.SetRecvBytes(5'000'000'000ULL);
    item.SetSendBytes(7);
    item.RateValue().SetAsString("1000:2000");
    item.SetSinceDate(EncodeDate(2026, 1, 2));
    item.SetLastActive(EncodeDate(2026, 3, 4));
    item.RecvSamples().SetSample(29, 11);
    item.SendSamples().SetSample(0, 3);
    item.SetQuotaUsage(55);
    item.SetHostName("host.example");

    const std::string xml = SaveUnderItem(item);
    // The list gives the published order, with the ID first and the host name last.
    EXPECT_EQ(ChildNames(xml),
              (std::vector<std::string>{"id", "addrtype", "addrdata", "recvbytes", "sendbytes",
                                        "ratevalue", "sincedate", "lastactive", "recvsamples",
                                        "sendsamples", "quotausage", "hostname"}));

    TCommonRuleStreamItem back;
    LoadFromItem(xml, back);
    // Resaving the loaded item yields identical text, so every published field round-trips.
    EXPECT_EQ(SaveUnderItem(back), xml);
    EXPECT_EQ(back.Hash(), item.Hash());

    // A hardware stream reads its text as a hardware address.
    THWAddr hw;
    ASSERT_TRUE(hw.Parse("0A0B0C0D0E0F"));
    TCommonRuleStreamItem hw_item(hw);
    TCommonRuleStreamItem hw_back;
    LoadFromItem(SaveUnderItem(hw_item), hw_back);
    EXPECT_EQ(hw_back.AddrType(), TCommonRuleStreamAddrType::atHWAddr);
    EXPECT_EQ(hw_back.HWAddr(), hw);
}

TEST(CommonRuleStreamItemTest, ResetClearsTotalsAndSamplesAndRestartsTheDate) {
    TCommonRuleStreamItem item(TIPAddr::Parse("10.1.1.1"));
    item.SetRecvBytes(10);
    item.SetSendBytes(20);
    item.SetSinceDate(EncodeDate(2020, 5, 5));
    item.RecvSamples().SetSample(5, 1);
    item.SendSamples().SetSample(6, 1);
    item.Reset();
    EXPECT_EQ(item.RecvBytes(), 0u);
    EXPECT_EQ(item.SendBytes(), 0u);
    // Reset sets the since-date to the current day, not to zero.
    EXPECT_EQ(item.SinceDate(), Today());
    EXPECT_EQ(item.RecvSamples().AsString(), "");
    EXPECT_EQ(item.SendSamples().AsString(), "");
}

// Each report row type publishes its own fields in a fixed order. The live row starts with the ID
// and connection count before its two sample buffers.
TEST(UsageRowsTest, ReportRowsPublishTheirFieldsInOrder) {
    TCommonUsageUngroupedItem row;
    row.SetRecvBytes(1);
    row.SetSendBytes(2);
    row.SetStreamID(3);
    row.SetDay(EncodeDate(2026, 12, 14));
    const std::string xml = SaveUnderItem(row);
    EXPECT_EQ(ChildNames(xml),
              (std::vector<std::string>{"recvbytes", "sendbytes", "streamid", "day"}));
    TCommonUsageUngroupedItem back;
    LoadFromItem(xml, back);
    EXPECT_EQ(back.StreamID(), 3u);
    EXPECT_EQ(back.Day(), row.Day());

    TCommonLiveUsageItem live;
    live.SetID(9);
    live.SetConnCount(4);
    live.RecvSamples().SetSample(29, 100);
    EXPECT_EQ(ChildNames(SaveUnderItem(live)),
              (std::vector<std::string>{"id", "conncount", "recvsamples", "sendsamples"}));
}

}  // namespace
}  // namespace qb
