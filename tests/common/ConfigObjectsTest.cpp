// The small configuration objects both programs share: address groups,
// mappings, web files, schedules and bridges, and their wire forms.

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "common/Bridges.h"
#include "common/Error.h"
#include "common/Groups.h"
#include "common/Mappings.h"
#include "common/RemotableTestUtil.h"
#include "common/Schedules.h"
#include "common/WebFiles.h"

namespace qb {
namespace {

using testutil::ErrorOf;
using testutil::LoadFromItem;
using testutil::SaveUnderItem;

// Returns the element names under path in document order, skipping text and comment nodes. If the
// stream does not parse, the expectation fails, and pugixml's empty node yields an empty vector.
std::vector<std::string> ChildNames(const std::string& stream, const char* path) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(stream.c_str()));
    std::vector<std::string> names;
    for (pugi::xml_node child : doc.first_element_by_path(path).children()) {
        if (child.type() == pugi::node_element) names.emplace_back(child.name());
    }
    return names;
}

// The element order is the wire contract of each class.
TEST(ConfigObjectsTest, PublishedOrders) {
    TCommonGroupItem group;
    // One address entry gives "items" an "item" child, so the entry's own order can be checked.
    group.Items().Add(std::make_unique<TGroupAddrItem>());
    const std::string saved = SaveUnderItem(group);
    EXPECT_EQ(ChildNames(saved, "root/item"),
              (std::vector<std::string>{"id", "name", "cleanup", "items"}));
    EXPECT_EQ(ChildNames(saved, "root/item/items/item"),
              (std::vector<std::string>{"inverted", "addrtype", "asstring", "comment"}));
    EXPECT_EQ(ChildNames(SaveUnderItem(TCommonMappingItem()), "root/item"),
              (std::vector<std::string>{"id", "name", "mappingtype", "localport", "redirecturl"}));
    EXPECT_EQ(ChildNames(SaveUnderItem(TCommonWebFileItem()), "root/item"),
              (std::vector<std::string>{"id", "name", "bytes"}));
    EXPECT_EQ(ChildNames(SaveUnderItem(TCommonScheduleItem()), "root/item"),
              (std::vector<std::string>{"id", "name", "active", "mon", "tue", "wed", "thu", "fri",
                                        "sat", "sun"}));
    EXPECT_EQ(ChildNames(SaveUnderItem(TCommonBridgeItem()), "root/item"),
              (std::vector<std::string>{"id", "name", "srcadapterid", "dstadapterid"}));
}

TEST(GroupTest, EntriesKeepTypeRangeInversionAndCommentThroughXML) {
    TCommonGroupItem group;
    group.SetName("Office");
    group.SetCleanup(true);
    auto range = std::make_unique<TGroupAddrItem>();
    range->SetAddrType(TRuleAddrType::atRangeIPv4);
    // A range is held as its two ends separated by a comma.
    range->SetAsString("10.0.0.1,10.0.0.9");
    range->SetInverted(true);
    range->SetComment("office");
    group.Items().Add(std::move(range));
    auto ref = std::make_unique<TGroupAddrItem>();
    ref->SetAddrType(TRuleAddrType::atGroup);
    // A group entry refers to another group by id instead of holding an address.
    ref->SetGroupID(5);
    group.Items().Add(std::move(ref));

    TCommonGroupItem read;
    // Round trip: the group is written to XML and read into a fresh object.
    LoadFromItem(SaveUnderItem(group), read);
    EXPECT_EQ(read.Name(), "Office");
    EXPECT_TRUE(read.Cleanup());
    ASSERT_EQ(read.Items().Count(), 2);
    EXPECT_EQ(read.Items()[0]->AddrType(), TRuleAddrType::atRangeIPv4);
    EXPECT_EQ(read.Items()[0]->AsString(), "10.0.0.1,10.0.0.9");
    EXPECT_TRUE(read.Items()[0]->Inverted());
    EXPECT_EQ(read.Items()[0]->Comment(), "office");
    EXPECT_EQ(read.Items()[1]->GroupID(), 5u);
}

TEST(GroupTest, IndexOfGroupRefFindsOnlyGroupEntries) {
    TCommonGroupItem group;
    auto single = std::make_unique<TGroupAddrItem>();
    single->SetAddrType(TRuleAddrType::atSingleIPv4);
    single->SetAsString("5.0.0.0");
    group.Items().Add(std::move(single));
    auto ref = std::make_unique<TGroupAddrItem>();
    ref->SetAddrType(TRuleAddrType::atGroup);
    ref->SetGroupID(5);
    group.Items().Add(std::move(ref));
    EXPECT_EQ(IndexOfGroupRef(group, 5), 1);
    EXPECT_EQ(IndexOfGroupRef(group, 6), -1);
}

TEST(MappingTest, ValuesAndRefusals) {
    TCommonMappingItem mapping;
    mapping.SetMappingType(TMappingType::mtRedirectURL);
    mapping.SetLocalPort(8080);
    mapping.SetRedirectURL("http://portal.example/login?a=1");
    TCommonMappingItem read;
    LoadFromItem(SaveUnderItem(mapping), read);
    EXPECT_EQ(read.MappingType(), TMappingType::mtRedirectURL);
    EXPECT_EQ(read.LocalPort(), 8080);
    EXPECT_EQ(read.RedirectURL(), "http://portal.example/login?a=1");

    // A header injection through the URL, and values outside their types.
    for (const char* url : {"http://a/\r\nSet-Cookie: x=1", "http://a/\n", "http://a/\x7f"}) {
        // Compares the message of the thrown ESoftException; a CR, an LF and DEL are each refused.
        EXPECT_EQ(ErrorOf<ESoftException>([&] { read.SetRedirectURL(url); }),
                  "The redirect URL must not contain control characters");
    }
    // Each refused set left the earlier URL in place.
    EXPECT_EQ(read.RedirectURL(), "http://portal.example/login?a=1");
    // Builds the smallest item that carries only a mapping type and a local port.
    const auto item = [](const char* type, const char* port) {
        return std::string("<root><item><mappingtype>") + type + "</mappingtype><localport>" +
               port + "</localport></item></root>";
    };
    TCommonMappingItem bad;
    // Mapping type 1 with the top 16-bit port 65535 loads.
    EXPECT_NO_THROW(LoadFromItem(item("1", "65535"), bad));
    // Mapping type 2 is refused on load.
    EXPECT_THROW(LoadFromItem(item("2", "1"), bad), EConvertError);
    // 65536 and -1 lie outside the port's range.
    EXPECT_THROW(LoadFromItem(item("0", "65536"), bad), EConvertError);
    EXPECT_THROW(LoadFromItem(item("0", "-1"), bad), EConvertError);
}

TEST(ScheduleTest, DayTexts) {
    TCommonScheduleItem schedule;
    // Characters 8 to 15 are '1', so day 2 is on from hour 8 through hour 15.
    schedule.SetDayText(2, "000000001111111100000000");
    for (int h = 0; h < 24; ++h) EXPECT_EQ(schedule.Hour(2, h), h >= 8 && h <= 15) << h;
    // Any character but "0" is on; the text read back is normalised.
    schedule.SetDayText(7, "x00000000000000000000002");
    // 'x' and '2' count as on and are read back as '1'.
    EXPECT_EQ(schedule.DayText(7), "100000000000000000000001");
    // A day never set reads as 24 zeros.
    EXPECT_EQ(schedule.DayText(1), std::string(24, '0'));

    TCommonScheduleItem read;
    LoadFromItem(SaveUnderItem(schedule), read);
    // All seven days must survive the XML round trip.
    for (int day = 1; day <= 7; ++day) EXPECT_EQ(read.DayText(day), schedule.DayText(day));

    // Short, long and missing days are refused and change nothing.
    for (const std::string& text : {std::string(23, '1'), std::string(25, '1'), std::string()}) {
        EXPECT_THROW(schedule.SetDayText(2, text), ESoftException) << text.size();
        EXPECT_EQ(schedule.DayText(2), "000000001111111100000000");
    }
    // A stored day text of a single character is refused while loading.
    EXPECT_THROW(LoadFromItem("<root><item><mon>1</mon></item></root>", read), ESoftException);
}

TEST(ConfigObjectsTest, WebFileAndBridgeRoundTrip) {
    TCommonWebFileItem file;
    file.SetName("logo.png");
    // Includes 0x00 and 0xFF, which must survive the XML form intact.
    file.SetBytes({0x89, 'P', 'N', 'G', 0x00, 0xFF});
    TCommonWebFileItem read_file;
    LoadFromItem(SaveUnderItem(file), read_file);
    EXPECT_EQ(read_file.Bytes(), file.Bytes());

    TCommonBridgeItem bridge;
    // The largest 32-bit id must load back unchanged.
    bridge.SetSrcAdapterID(0xFFFFFFFFu);
    bridge.SetDstAdapterID(7);
    TCommonBridgeItem read_bridge;
    LoadFromItem(SaveUnderItem(bridge), read_bridge);
    EXPECT_EQ(read_bridge.SrcAdapterID(), 0xFFFFFFFFu);
    EXPECT_EQ(read_bridge.DstAdapterID(), 7u);
}

}  // namespace
}  // namespace qb
