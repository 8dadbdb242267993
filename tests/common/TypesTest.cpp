/*
 * Exercises the item and list types that travel as XML. A test rule class publishes its fields
 * through a property table chained after the base item's table. Lists of such rules are written
 * with TCMDWriter or TXMLWriter, compared with an exact expected text, then loaded into a fresh
 * list whose fields are checked. Further tests cover list ownership and ordering, the ID index of
 * identified lists, hash-keyed association lists, identifier lists that sort on lookup, and the
 * text forms of value pairs and volume thresholds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/RemotableTestUtil.h"
#include "common/Streaming.h"
#include "common/Types.h"

namespace qb {
namespace {

using testutil::ErrorOf;

// Actions travel as their integer value, so taBlock is written as 2 in the expected XML.
enum class TTestAction : uint8_t { taPass, taShape, taBlock };

// A small rule-like item with properties of several kinds.
class TTestRule : public TManagedItem {
    // Declares the ClassProperties function defined below, which binds each published name to a
    // field.
    QB_REMOTABLE_PROPERTIES()

public:
    bool enabled = false;
    TTestAction action = TTestAction::taPass;
    uint64_t recv_bytes = 0;
    // A zero date is written as 1899-12-30T00:00:00, as the second item in the first test shows.
    TDateTime created = 0;
    // Written as a single number when both values match ("5") and as "in:out" otherwise ("5:10").
    TIOValuePair rate;
};

// The table is built once on the first call. Its entries follow the base item's entries, so id and
// name come before enabled. Each element is the property name in lower case, so "RecvBytes"
// becomes <recvbytes>.
const TPropertyTable& TTestRule::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TTestRule>("TTestRule", TManagedItem::ClassProperties())
            .Boolean("Enabled", &TTestRule::enabled)
            .Integer("Action", &TTestRule::action)
            .UInt64("RecvBytes", &TTestRule::recv_bytes)
            .DateTime("Created", &TTestRule::created)
            .Object("Rate", &TTestRule::rate);
    return table;
}

using TTestRuleList = TManagedList<TTestRule>;

// The rate is set to 5:5 because a rate of zero fails on load with "Value(s) must be greater than
// zero", as a later test shows.
std::unique_ptr<TTestRule> MakeRule(uint32_t id, std::string name = {}) {
    auto rule = std::make_unique<TTestRule>();
    rule->SetID(id);
    rule->SetName(std::move(name));
    rule->rate.SetValues(5, 5);
    return rule;
}

// The first rule stresses the wider fields: 5000000000 needs more than 32 bits, and the asymmetric
// rate is written as "5:10". The second name has a quote, an ampersand and angle brackets: only &
// < > are escaped, and quotes stay as they are.
TEST(ManagedListTest, ListReplyMatchesTheWireDocument) {
    TTestRuleList rules;
    TTestRule* office = rules.Add(MakeRule(7, "Office"));
    office->enabled = true;
    office->action = TTestAction::taBlock;
    office->recv_bytes = 5000000000ULL;
    office->created = EncodeDate(2024, 3, 7) + EncodeTime(18, 5, 9);
    office->rate.SetValues(5, 10);
    rules.Add(MakeRule(8, "Lab \"B\" & <C>"));

    std::string stream;
    TCMDWriter writer(stream);
    rules.SaveToXML(writer, "items");
    // Command and success are set after the items are saved, yet they appear after </items>,
    // followed by the status element with an empty message.
    writer.SetCommand(TXMLCommand::XmlGetRules);
    writer.SetSuccess(true);
    writer.Flush();
    writer.CheckStack();
    EXPECT_EQ(stream,
              "<root><items>"
              "<item><id>7</id><name>Office</name><enabled>1</enabled><action>2</action>"
              "<recvbytes>5000000000</recvbytes><created>2024-03-07T18:05:09</created>"
              "<rate><asstring>5:10</asstring></rate></item>"
              "<item><id>8</id><name>Lab \"B\" &amp; &lt;C&gt;</name><enabled>0</enabled>"
              "<action>0</action><recvbytes>0</recvbytes><created>1899-12-30T00:00:00</created>"
              "<rate><asstring>5</asstring></rate></item>"
              "</items><command>XmlGetRules</command>"
              "<status><value>1</value><message/></status></root>");

    // Load parses the whole text. Command() and Success() then read the parsed reply independently
    // of the items.
    TCMDReader reader(stream);
    reader.Load();
    EXPECT_EQ(reader.Command(), TXMLCommand::XmlGetRules);
    EXPECT_TRUE(reader.Success());
    TTestRuleList copy;
    copy.LoadFromXML(reader, "items");
    reader.CheckStack();
    ASSERT_EQ(copy.Count(), 2);
    const TTestRule* read = copy.ItemByID(7);
    EXPECT_EQ(read->Name(), "Office");
    EXPECT_TRUE(read->enabled);
    EXPECT_EQ(read->action, TTestAction::taBlock);
    EXPECT_EQ(read->recv_bytes, 5000000000ULL);
    // Equality of the date shows the whole second-precision timestamp survives the text form.
    EXPECT_EQ(read->created, office->created);
    EXPECT_EQ(read->rate, TIOValuePair(5, 10));
    EXPECT_EQ(copy.ItemByID(8)->Name(), "Lab \"B\" & <C>");
}

TEST(RemotableListTest, ItemElementsAreNamedAfterTheListAndReadWhateverTheirNames) {
    TRemotableList<TVolumeThreshold> quotas;
    std::string stream;
    {
        TXMLWriter writer(stream);
        // Each save adds another element under root, so this call and the one after it give two
        // sibling quotas elements.
        quotas.SaveToXML(writer, "quotas");  // empty list: empty element
        quotas.Add(std::make_unique<TVolumeThreshold>(1, 2));
        quotas.Add(std::make_unique<TVolumeThreshold>(3, 3));
        // Each item element is named "quota", after the list name "quotas", and holds the item's
        // asstring.
        quotas.SaveToXML(writer, "quotas");
        writer.Flush();
    }
    EXPECT_EQ(stream,
              "<root><quotas/><quotas><quota><asstring>1:2</asstring></quota>"
              "<quota><asstring>3</asstring></quota></quotas></root>");

    // The loader takes every element child, whatever its name (x, y, quota). It skips the text
    // node and the comment between them.
    stream =
        "<root><quotas><x><asstring>4</asstring></x>text<y><asstring>5:6</asstring></y>"
        "<!-- note --><quota><asstring>7</asstring></quota></quotas></root>";
    TXMLReader reader(stream);
    reader.Load();
    quotas.LoadFromXML(reader, "quotas");
    ASSERT_EQ(quotas.Count(), 3);
    EXPECT_EQ(quotas[0]->AsString(), "4");
    EXPECT_EQ(quotas[1]->AsString(), "5:6");
    EXPECT_EQ(quotas[2]->AsString(), "7");
    // After loading, the reader is positioned back at root.
    EXPECT_EQ(reader.CurrentName(), "root");

    // Element lookup is case-sensitive: "Quotas" does not match "quotas".
    EXPECT_EQ(ErrorOf<EStreamError>([&] { quotas.LoadFromXML(reader, "Quotas"); }),
              "Node \"Quotas\" is not found");
    EXPECT_EQ(quotas.Count(), 0);  // cleared before the element is looked up
}

// Item 2 has a rate of 0 and throws while it is read. Item 1 stays in the list, item 2 is dropped,
// item 3 is never reached, and the reader still returns to root.
TEST(RemotableListTest, AnItemThatFailsToReadIsDroppedAndTheOnesBeforeItStay) {
    const std::string stream =
        "<root><items><item><id>1</id><rate><asstring>1</asstring></rate></item>"
        "<item><id>2</id><rate><asstring>0</asstring></rate></item>"
        "<item><id>3</id><rate><asstring>1</asstring></rate></item></items></root>";
    TXMLReader reader(stream);
    reader.Load();
    TTestRuleList rules;
    EXPECT_EQ(ErrorOf<ESoftException>([&] { rules.LoadFromXML(reader, "items"); }),
              "Value(s) must be greater than zero");
    ASSERT_EQ(rules.Count(), 1);
    EXPECT_EQ(rules[0]->ID(), 1u);
    EXPECT_EQ(reader.CurrentName(), "root");
    reader.CheckStack();
}

TEST(RemotableListTest, OwnsItemsAndKeepsOrder) {
    TTestRuleList rules;
    for (uint32_t id = 1; id <= 4; ++id) rules.Add(MakeRule(id));
    rules.Move(0, 3);  // 2 3 4 1
    rules.Move(3, 1);  // 2 1 3 4
    std::vector<uint32_t> ids;
    for (const auto& rule : rules) ids.push_back(rule->ID());
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 1, 3, 4}));

    std::unique_ptr<TTestRule> extracted = rules.Extract(0);
    EXPECT_EQ(extracted->ID(), 2u);
    // After the extract the order is 1 3 4, so removing the item with ID 3 returns its index, 1.
    EXPECT_EQ(rules.Remove(rules.ItemByID(3)), 1);
    EXPECT_EQ(rules.Count(), 2);
    // Only IDs 1 and 4 remain, so index 2 is past the end.
    EXPECT_EQ(ErrorOf<EListError>([&] { rules.Items(2); }), "List index out of bounds (2)");
    // Reinserting the extracted item at the front gives the order 2 1 4.
    rules.Insert(0, std::move(extracted));
    EXPECT_EQ(rules.IndexByID(2), 0);
    rules.Clear();
    EXPECT_TRUE(rules.Empty());
}

// ItemByID scans the list below 6 items and uses the index from 6 on: an ID
// changed after the item was added is found by the scan, but by the index only
// after ReindexAll.
TEST(IdentifiedListTest, ItemByIDScansSmallListsAndIndexesLargerOnes) {
    // Counting the fresh item added below, the lists hold 5, 6 and 9 items. Only the first is
    // below 6 and is scanned, while the other two use the index.
    for (int count : {4, 5, 8}) {
        SCOPED_TRACE(count);
        TTestRuleList rules;
        for (int i = 1; i <= count; ++i) rules.Add(MakeRule(static_cast<uint32_t>(i * 10)));
        for (int i = 1; i <= count; ++i) {
            EXPECT_EQ(rules.ItemByID(static_cast<uint32_t>(i * 10))->ID(),
                      static_cast<uint32_t>(i * 10));
        }
        EXPECT_EQ(ErrorOf<ESoftException>([&] { rules.ItemByID(15); }),
                  "Object for this action was not found");
        EXPECT_EQ(ErrorOf<ESoftException>([&] { rules.IndexByID(15); }),
                  "Object for this action was not found");

        TTestRule* fresh = rules.Add(MakeRule(0));  // not indexed yet
        fresh->SetID(500);
        rules.Items(0)->SetID(501);  // renumbered
        // IndexByID finds 500 at the last position in every case, so it does not depend on the
        // index.
        EXPECT_EQ(rules.IndexByID(500), count);
        const bool scanned = rules.Count() < 6;
        EXPECT_EQ(rules.FindByID(500) != nullptr, scanned);
        // In indexed lists, the entry for 10 still points at the item renumbered to 501.
        EXPECT_EQ(rules.FindByID(10) != nullptr, !scanned);  // stale index entry
        rules.ReindexAll();
        EXPECT_EQ(rules.ItemByID(500), fresh);
        EXPECT_EQ(rules.ItemByID(501), rules.Items(0));
        EXPECT_EQ(rules.FindByID(10), nullptr);
    }
}

// Eight rules; removing 4, 5 and the renumbered 6 and then adding 6 back leaves 1 2 3 7 8 6.
TEST(IdentifiedListTest, IndexFollowsRemovalsAndRefusesDuplicateIDs) {
    TTestRuleList rules;
    for (uint32_t id = 1; id <= 8; ++id) rules.Add(MakeRule(id));
    rules.Delete(rules.IndexByID(4));
    EXPECT_EQ(rules.FindByID(4), nullptr);
    auto extracted = rules.Extract(rules.IndexByID(5));
    EXPECT_EQ(rules.FindByID(5), nullptr);

    // An item renumbered and then removed leaves no entry behind.
    rules.ItemByID(6)->SetID(60);
    rules.Delete(rules.IndexByID(60));
    TTestRule* again = rules.Add(MakeRule(6));
    EXPECT_EQ(rules.ItemByID(6), again);

    // ID 7 is still present, so the add is refused and the count stays at 6.
    EXPECT_EQ(ErrorOf<EListError>([&] { rules.Add(MakeRule(7)); }), "Duplicates not allowed");
    EXPECT_EQ(rules.Count(), 6);
    // In the order 1 2 3 7 8 6, ID 7 sits at index 3.
    EXPECT_EQ(rules.IndexByID(7), 3);
    // Items without an ID are never indexed, so several may coexist.
    rules.Add(MakeRule(0));
    rules.Add(MakeRule(0));
    EXPECT_EQ(rules.Count(), 8);
}

// A stream-like record keyed by a hash of its address text.
class TTestStream : public TRemotable, public IHashable {
    QB_REMOTABLE_PROPERTIES()

public:
    uint32_t Hash() const override { return static_cast<uint32_t>(address.size() * 100 + bytes); }
    std::string address;
    uint64_t bytes = 0;
};

const TPropertyTable& TTestStream::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TTestStream>("TTestStream", TRemotable::ClassProperties())
            .String("Address", &TTestStream::address)
            .UInt64("Bytes", &TTestStream::bytes);
    return table;
}

TEST(RemotableAssocListTest, WritesInKeyOrderAndReadsKeyedByHash) {
    TRemotableAssocList<TTestStream> streams;
    for (const auto& [address, bytes] :
         std::vector<std::pair<std::string, uint64_t>>{{"10.0.0.1", 5}, {"::1", 7}, {"10.1", 1}}) {
        auto stream = std::make_unique<TTestStream>();
        stream->address = address;
        stream->bytes = bytes;
        const uint32_t key = stream->Hash();
        streams.Add(key, std::move(stream));
    }
    std::string text;
    TXMLWriter writer(text);
    streams.SaveToXML(writer, "streams");
    writer.Flush();
    EXPECT_EQ(text,
              "<root><streams><stream><address>::1</address><bytes>7</bytes></stream>"
              "<stream><address>10.1</address><bytes>1</bytes></stream>"
              "<stream><address>10.0.0.1</address><bytes>5</bytes></stream></streams></root>");

    TXMLReader reader(text);
    reader.Load();
    TRemotableAssocList<TTestStream> copy;
    copy.LoadFromXML(reader, "streams");
    ASSERT_EQ(copy.Count(), 3);
    EXPECT_EQ(copy.ItemByKey(805)->address, "10.0.0.1");
    EXPECT_EQ(copy.ItemByKey(307)->bytes, 7u);

    // Both addresses are two characters long with 0 bytes, so both hash to 200. The list is
    // cleared first, the first item is kept, and the second is refused as a duplicate.
    const std::string duplicate =
        "<root><s><a><address>ab</address></a><b><address>cd</address></b></s></root>";
    TXMLReader second(duplicate);
    second.Load();
    EXPECT_EQ(ErrorOf<EListError>([&] { copy.LoadFromXML(second, "s"); }),
              "Duplicates not allowed");
    EXPECT_EQ(copy.Count(), 1);
    second.CheckStack();
}

// IndexOf(9) sorts 9 3 7 into 3 7 9 and answers 2. Add(1) appends 1 unsorted, and the next IndexOf
// re-sorts it to 1 3 7 9, answering 0.
TEST(IdentifierListTest, IndexOfSortsInPlaceAndChangesClearTheSortedFlag) {
    TIdentifierList ids{9, 3, 7};
    EXPECT_EQ(ids.Values(), (std::vector<uint32_t>{9, 3, 7}));
    EXPECT_EQ(ids.IndexOf(9), 2);
    EXPECT_EQ(ids.Values(), (std::vector<uint32_t>{3, 7, 9}));
    EXPECT_EQ(ids.IndexOf(4), -1);
    ids.Add(1);
    EXPECT_TRUE(ids.Contains(1));
    EXPECT_EQ(ids.IndexOf(1), 0);
    // Setting slot 0 of 1 3 7 9 gives 100 3 7 9. The next lookup sorts it to 3 7 9 100, so 100 is
    // at 3.
    ids.SetItem(0, 100);
    EXPECT_EQ(ids.IndexOf(100), 3);
    ids.Delete(3);
    EXPECT_FALSE(ids.Contains(100));
    // After the delete only three values remain, so index 3 is out of range.
    EXPECT_EQ(ErrorOf<EListError>([&] { ids.Delete(3); }), "List index out of bounds (3)");
}

TEST(RemotableIdentifierListTest, AsStringKeepsTheOrderAndIsStrict) {
    TRemotableIdentifierList list;
    // Spaces around commas are accepted. AsString keeps the given order until a lookup sorts the
    // values.
    list.SetAsString("4, 2 ,9");
    EXPECT_EQ(list.AsString(), "4,2,9");
    EXPECT_TRUE(list.Ids().Contains(2));
    EXPECT_EQ(list.AsString(), "2,4,9");  // sorted by the lookup
    list.SetAsString("");
    EXPECT_EQ(list.Ids().Count(), 0);
    EXPECT_EQ(list.AsString(), "");
    // Letters, empty entries, a trailing comma, a negative and a value one past the 32-bit maximum
    // are all rejected.
    for (const char* bad : {"3,x", "3,,4", "3,", "-1", "4294967296"}) {
        EXPECT_THROW(list.SetAsString(bad), EConvertError) << bad;
    }

    list.SetAsString("12,3");
    std::string stream;
    TXMLWriter writer(stream);
    list.SaveToXML(writer);
    writer.Flush();
    EXPECT_EQ(stream, "<root><asstring>12,3</asstring></root>");
    TXMLReader reader(stream);
    reader.Load();
    TRemotableIdentifierList copy;
    copy.LoadFromXML(reader);
    EXPECT_EQ(copy.Ids(), list.Ids());
}

TEST(IOValuePairTest, AsStringForms) {
    struct Case {
        const char* text;
        int32_t in;
        int32_t out;
        const char* back;
    };
    // "10:10" shows that matching values collapse to one number on the way back to text.
    const Case cases[] = {{"5", 5, 5, "5"},
                          {"5:10", 5, 10, "5:10"},
                          {"10:10", 10, 10, "10"},
                          {" 7 : 8", 7, 8, "7:8"}};
    for (const Case& c : cases) {
        TIOValuePair pair;
        pair.SetAsString(c.text);
        EXPECT_EQ(pair.In(), c.in) << c.text;
        EXPECT_EQ(pair.Out(), c.out) << c.text;
        EXPECT_EQ(pair.AsString(), c.back);
        EXPECT_EQ(pair.IsAsymmetric(), c.in != c.out);
    }

    TIOValuePair pair;
    EXPECT_TRUE(pair.IsEmpty());
    // Each value is parsed and stored before the range check throws, so after the last case,
    // "4:-1", the pair holds 4 and -1.
    for (const char* low : {"0:10", "0", "-3", "4:-1"}) {
        EXPECT_EQ(ErrorOf<ESoftException>([&] { pair.SetAsString(low); }),
                  "Value(s) must be greater than zero")
            << low;
    }
    EXPECT_EQ(pair.In(), 4);  // the values stay as parsed
    EXPECT_EQ(pair.Out(), -1);
    // A missing second value, a non-number and three parts fail at parsing rather than at the
    // range check.
    EXPECT_THROW(pair.SetAsString("7:"), EConvertError);
    EXPECT_THROW(pair.SetAsString("a:1"), EConvertError);
    EXPECT_THROW(pair.SetAsString("1:2:3"), EConvertError);

    // Copies do not go through the text check.
    TIOValuePair zero;
    pair.Assign(zero);
    EXPECT_TRUE(pair.IsEmpty());
    TIOValuePair target(3, 3);
    // The target ends empty, so a zero value passes through DiffUpdate without the
    // greater-than-zero check.
    TIOValuePair(1, 1).DiffUpdate(zero, target);
    EXPECT_TRUE(target.IsEmpty());
}

// Megabytes times 1048576: 5000 gives 5242880000, which overflows 32 bits, and 2147483647 needs
// the full 64-bit product. A negative count gives 0 bytes.
TEST(VolumeThresholdTest, MegabytesBecomeByteCountsIn64Bits) {
    TVolumeThreshold threshold(5000, 1);
    EXPECT_EQ(threshold.InBytes(), 5242880000ULL);
    EXPECT_EQ(threshold.OutBytes(), 1048576u);
    threshold.SetValues(2147483647, -5);
    EXPECT_EQ(threshold.InBytes(), 2147483647ULL * 1048576ULL);
    EXPECT_EQ(threshold.OutBytes(), 0u);
}

}  // namespace
}  // namespace qb
