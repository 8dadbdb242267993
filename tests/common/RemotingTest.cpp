/*
 * Tests the table-driven XML serialization of remotable objects. Each class builds a static
 * property table that extends its base's table, and saving, loading, Assign and DiffUpdate walk
 * those entries in order. Sample classes cover every property kind, reached through fields, getter
 * and setter pairs or lambdas, as well as nested, owned and listed objects. Further tests check
 * Base64, line splitting and joining, and the float tolerance that the comparisons rely on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/RemotableTestUtil.h"
#include "common/Remoting.h"
#include "common/Types.h"

namespace qb {
namespace {

using testutil::ErrorOf;
using testutil::LoadFromItem;
using testutil::SaveUnderItem;

// Stored through the Integer kind, so it travels as its ordinal: skThird is written as 2.
enum class TSampleKind : uint8_t { skFirst, skSecond, skThird };

// Nested object type whose two properties appear as value and label elements.
class TInner : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    int32_t value = 0;
    std::string label;
};

// Built once, on the first call, as a function-local static; the base table is passed in so that
// its entries come first.
const TPropertyTable& TInner::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TInner>("TInner", TRemotable::ClassProperties())
            .Integer("Value", &TInner::value)
            .String("Label", &TInner::label);
    return table;
}

// One property of every kind, through fields, getters/setters and lambdas.
class TSample : public TRemotable {
    QB_REMOTABLE_PROPERTIES()

public:
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value) { enabled_ = value; }

    bool enabled_ = false;
    uint32_t count = 0;
    int32_t level = 0;
    TSampleKind kind = TSampleKind::skFirst;
    uint16_t flags = 0;  // a set as its bit mask
    TDateTime stamp = 0;
    TDateTime day = 0;
    double ratio = 0;
    std::string title;
    int64_t big = 0;
    uint64_t huge = 0;
    TBytes blob;
    std::vector<std::string> lines;
    TInner inner;
    // Created up front so that the Object property has an instance to read and write.
    std::unique_ptr<TInner> owned = std::make_unique<TInner>();
    TRemotableList<TInner> children;
};

// Entry order here is both the element order on the wire and the order in which properties are
// read back.
const TPropertyTable& TSample::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TSample>("TSample", TRemotable::ClassProperties())
            .Boolean("Enabled", &TSample::Enabled, &TSample::SetEnabled)
            .Cardinal("Count", &TSample::count)
            .Integer(
                "Level", [](const TSample& s) { return s.level; },
                [](TSample& s, int32_t v) { s.level = v; })
            .Integer("Kind", &TSample::kind)
            .Integer("Flags", &TSample::flags)
            .DateTime("Stamp", &TSample::stamp)
            .Date("Day", &TSample::day)
            .Float("Ratio", &TSample::ratio)
            .String("Title", &TSample::title)
            .Int64("Big", &TSample::big)
            .UInt64("Huge", &TSample::huge)
            .Bytes("Blob", &TSample::blob)
            .StringList("Lines", &TSample::lines)
            .Object("Inner", &TSample::inner)
            .Object("Owned", &TSample::owned)
            .List("Children", &TSample::children);
    return table;
}

// Adds one entry after all of TSample's entries; it is used to check table inheritance and which
// direction Assign allows.
class TDerivedSample : public TSample {
    QB_REMOTABLE_PROPERTIES()

public:
    std::string extra;
};

const TPropertyTable& TDerivedSample::ClassProperties() {
    static const TPropertyTable table =
        DefineProperties<TDerivedSample>("TDerivedSample", TSample::ClassProperties())
            .String("Extra", &TDerivedSample::extra);
    return table;
}

// Sets every property away from its default, with boundary values such as the uint32 and uint64
// maxima and a negative int64 beyond the int32 range.
void Fill(TSample& s) {
    s.SetEnabled(true);
    s.count = 4294967295u;
    s.level = -7;
    s.kind = TSampleKind::skThird;
    s.flags = 0x0105;
    s.stamp = EncodeDate(2024, 3, 7) + EncodeTime(18, 5, 9);
    s.day = EncodeDate(2024, 2, 29);
    s.ratio = 0.5;
    s.title = "R&D <lab>";
    s.big = -9000000000;
    s.huge = std::numeric_limits<uint64_t>::max();
    s.blob = {0x00, 0xFF, 0x10};
    s.lines = {"a", "b"};
    s.inner.value = 3;
    s.inner.label = "in";
    s.owned->value = 4;
    auto child = std::make_unique<TInner>();
    child->value = 9;
    s.children.Add(std::move(child));
}

// The expected save of Fill. Booleans appear as 0 or 1, and enums and the flag set appear as
// numbers (0x0105 is 261). Dates are in ISO form and text is escaped for XML. Bytes and string
// lists are Base64, the lines being joined with CR LF first. An empty label is written as an empty
// element.
constexpr char kSampleXML[] =
    "<root><item><enabled>1</enabled><count>4294967295</count><level>-7</level><kind>2</kind>"
    "<flags>261</flags><stamp>2024-03-07T18:05:09</stamp><day>2024-02-29</day><ratio>0.5</ratio>"
    "<title>R&amp;D &lt;lab&gt;</title><big>-9000000000</big><huge>18446744073709551615</huge>"
    "<blob>AP8Q</blob><lines>YQ0KYg0K</lines><inner><value>3</value><label>in</label></inner>"
    "<owned><value>4</value><label/></owned>"
    "<children><childre><value>9</value><label/></childre></children></item></root>";

// TDerivedSample's table holds TSample's 16 entries plus Extra. Find is keyed by the exact
// property name, while element names are lower case.
TEST(PropertyTableTest, EntriesStartWithTheBaseAndUseLowerCaseElements) {
    const TPropertyTable& table = TDerivedSample::ClassProperties();
    ASSERT_EQ(table.Entries().size(), 17u);
    EXPECT_EQ(table.Entries().front().name, "Enabled");
    EXPECT_EQ(table.Entries().back().name, "Extra");
    ASSERT_NE(table.Find("Huge"), nullptr);
    EXPECT_EQ(table.Find("Huge")->element, "huge");
    EXPECT_EQ(table.Find("Huge")->kind, TPropertyKind::pkUInt64);
    EXPECT_EQ(table.Find("huge"), nullptr);
    // A derived table includes its base's table, but not the other way round.
    EXPECT_TRUE(table.Includes(TSample::ClassProperties()));
    EXPECT_FALSE(TSample::ClassProperties().Includes(table));

    // The managed item's table: id, then name.
    const auto& managed = TManagedItem::ClassProperties().Entries();
    // The managed item contributes two entries, id then name, ahead of any derived class's own.
    ASSERT_EQ(managed.size(), 2u);
    EXPECT_EQ(managed[0].element, "id");
    EXPECT_EQ(managed[1].element, "name");
}

TEST(RemotableTest, WritesEveryKindInTableOrder) {
    TSample sample;
    Fill(sample);
    EXPECT_EQ(SaveUnderItem(sample), kSampleXML);
}

// Loading into a derived object reads the base entries from the saved text. Extra is absent there,
// so it is reset to empty rather than kept.
TEST(RemotableTest, ReadsBackWhatItWrote) {
    TSample original;
    Fill(original);
    TDerivedSample copy;
    copy.extra = "kept?";
    LoadFromItem(SaveUnderItem(original), copy);
    EXPECT_TRUE(copy.Enabled());
    EXPECT_EQ(copy.count, original.count);
    EXPECT_EQ(copy.level, -7);
    EXPECT_EQ(copy.kind, TSampleKind::skThird);
    EXPECT_EQ(copy.flags, 0x0105);
    EXPECT_EQ(copy.stamp, original.stamp);
    EXPECT_EQ(copy.day, original.day);
    EXPECT_EQ(copy.ratio, 0.5);
    EXPECT_EQ(copy.title, original.title);
    EXPECT_EQ(copy.big, original.big);
    EXPECT_EQ(copy.huge, original.huge);
    EXPECT_EQ(copy.blob, original.blob);
    EXPECT_EQ(copy.lines, original.lines);
    EXPECT_EQ(copy.inner.value, 3);
    EXPECT_EQ(copy.inner.label, "in");
    EXPECT_EQ(copy.owned->value, 4);
    ASSERT_EQ(copy.children.Count(), 1);
    EXPECT_EQ(copy.children[0]->value, 9);
    EXPECT_EQ(copy.extra, "");  // a scalar missing from the element resets
}

// Scalar elements that are absent reset to their defaults, but Object and List properties must be
// present. An empty inner element still resets the inner object's values, and an empty children
// element clears the list.
TEST(RemotableTest, MissingElementsResetScalarsButNestedObjectsAreRequired) {
    TSample sample;
    Fill(sample);
    LoadFromItem(
        "<root><item><title>t</title><inner/><owned><value>1</value></owned><children/></item>"
        "</root>",
        sample);
    EXPECT_FALSE(sample.Enabled());
    EXPECT_EQ(sample.count, 0u);
    EXPECT_EQ(sample.kind, TSampleKind::skFirst);
    EXPECT_EQ(sample.stamp, 0);
    EXPECT_EQ(sample.huge, 0u);
    EXPECT_TRUE(sample.blob.empty());
    EXPECT_TRUE(sample.lines.empty());
    EXPECT_EQ(sample.title, "t");
    EXPECT_EQ(sample.inner.value, 0);
    EXPECT_EQ(sample.owned->value, 1);
    EXPECT_EQ(sample.children.Count(), 0);

    // The error names the first missing nested element in table order, so inner is reported before
    // children.
    EXPECT_EQ(ErrorOf<EStreamError>(
                  [&] { LoadFromItem("<root><item><owned/><children/></item></root>", sample); }),
              "Node \"inner\" is not found");
    EXPECT_EQ(ErrorOf<EStreamError>(
                  [&] { LoadFromItem("<root><item><inner/><owned/></item></root>", sample); }),
              "Node \"children\" is not found");
}

// Loading stops at the first bad value: enabled and count are already stored, while level and
// everything after it stay as Fill left them.
TEST(RemotableTest, ConversionErrorKeepsThePropertiesReadBeforeIt) {
    TSample sample;
    Fill(sample);
    EXPECT_THROW(LoadFromItem("<root><item><enabled>0</enabled><count>12</count>"
                              "<level>seven</level><inner/><owned/><children/></item></root>",
                              sample),
                 EConvertError);
    EXPECT_FALSE(sample.Enabled());
    EXPECT_EQ(sample.count, 12u);
    EXPECT_EQ(sample.level, -7);  // untouched from here on
    EXPECT_EQ(sample.title, "R&D <lab>");

    // A character outside the Base64 alphabet also fails as a conversion error.
    EXPECT_THROW(LoadFromItem("<root><item><blob>A*==</blob><inner/><owned/><children/></item>"
                              "</root>",
                              sample),
                 EConvertError);
}

// Assign copies scalars and nested objects from a source of the same or a derived class, but
// leaves the target's string lists and object lists alone.
TEST(RemotableTest, AssignCopiesScalarsAndNestedObjectsButNotLists) {
    TDerivedSample source;
    Fill(source);
    source.extra = "x";
    TSample target;
    target.lines = {"mine"};
    target.Assign(source);
    EXPECT_TRUE(target.Enabled());
    EXPECT_EQ(target.kind, TSampleKind::skThird);
    EXPECT_EQ(target.title, source.title);
    EXPECT_EQ(target.huge, source.huge);
    EXPECT_EQ(target.blob, source.blob);
    EXPECT_EQ(target.inner.label, "in");
    EXPECT_EQ(target.owned->value, 4);
    EXPECT_EQ(target.lines, std::vector<std::string>{"mine"});
    EXPECT_EQ(target.children.Count(), 0);

    // Only from the same class or a derived one.
    TDerivedSample derived;
    // A base-class or unrelated source is refused with a message that names both classes.
    EXPECT_EQ(ErrorOf<EConvertError>([&] { derived.Assign(target); }),
              "Cannot assign a TSample to a TDerivedSample");
    EXPECT_EQ(ErrorOf<EConvertError>([&] { target.Assign(target.inner); }),
              "Cannot assign a TInner to a TSample");
}

// DiffUpdate compares this object with the edited one and writes to the target only the properties
// that differ. It recurses into nested objects, so a changed inner value does not overwrite the
// target's inner label.
TEST(RemotableTest, DiffUpdateCopiesOnlyWhatTheReferenceChanged) {
    TSample original;
    Fill(original);
    TSample edited;
    Fill(edited);
    TSample target;
    target.title = "other";
    target.level = 99;
    target.inner.label = "target";
    target.lines = {"t"};

    // Identical reference: nothing changes on the target.
    original.DiffUpdate(edited, target);
    EXPECT_EQ(target.title, "other");
    EXPECT_EQ(target.level, 99);
    EXPECT_FALSE(target.Enabled());
    EXPECT_EQ(target.inner.label, "target");

    edited.level = 5;
    edited.inner.value = 8;
    edited.ratio = 0.5 + 1e-14;  // within the float tolerance: unchanged
    edited.lines = {"x"};        // string lists are not touched
    edited.children.Clear();
    // Only level and inner.value reach the target: ratio is within tolerance and string lists are
    // skipped.
    original.DiffUpdate(edited, target);
    EXPECT_EQ(target.level, 5);
    EXPECT_EQ(target.inner.value, 8);
    EXPECT_EQ(target.inner.label, "target");
    EXPECT_EQ(target.title, "other");
    EXPECT_EQ(target.ratio, 0);
    EXPECT_EQ(target.lines, std::vector<std::string>{"t"});

    edited.ratio = 0.75;
    edited.title = "Other";  // texts compare case-sensitively
    original.DiffUpdate(edited, target);
    EXPECT_EQ(target.ratio, 0.75);
    EXPECT_EQ(target.title, "Other");

    // Reference and target the same object: nothing happens.
    edited.level = 1;
    // With the edited object as its own target nothing is written, so level stays 1 even though it
    // differs from the original's -7.
    original.DiffUpdate(edited, edited);
    EXPECT_EQ(edited.level, 1);
}

// Standard Base64 with "=" padding. Output is broken into 76-character lines joined by CR LF, and
// decoding skips line breaks.
TEST(Base64Test, EncodesWithPaddingAndLineBreaks) {
    struct Case {
        const char* plain;
        const char* encoded;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"},
                          {"a\r\nb\r\n", "YQ0KYg0K"}};
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeBase64(std::string_view(c.plain)), c.encoded);
        const TBytes decoded = DecodeBase64(c.encoded);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.plain);
    }

    // 57 bytes fill exactly one 76-character line; one more byte starts a second.
    const std::string line(57, 'x');
    EXPECT_EQ(EncodeBase64(line).size(), 76u);
    const std::string two = EncodeBase64(line + "y");
    // For 58 bytes, the first 57 fill one 76-character line, and the last byte encodes to 4 padded
    // characters after the CR LF.
    ASSERT_EQ(two.size(), 76u + 2 + 4);
    EXPECT_EQ(two.substr(76, 2), "\r\n");
    const TBytes back = DecodeBase64(two);
    EXPECT_EQ(std::string(back.begin(), back.end()), line + "y");

    // Missing final padding is accepted; line breaks anywhere are ignored.
    EXPECT_EQ(DecodeBase64("Zm9vYg"), (TBytes{'f', 'o', 'o', 'b'}));
    EXPECT_EQ(DecodeBase64("Zm\r\n9v\nYg==\r\n"), (TBytes{'f', 'o', 'o', 'b'}));
}

// Each string is refused with the same message. The faults covered are a lone character left over,
// a wrong amount of padding, data after padding, a blank and a character outside the alphabet.
TEST(Base64Test, RejectsMalformedText) {
    for (const char* bad :
         {"Z", "Zm9vY", "Zg=", "Z===", "====", "Zg==Zg==", "Zm 9v", "Zm9v*A==", "Zm9v="}) {
        EXPECT_EQ(ErrorOf<EConvertError>([&] { DecodeBase64(bad); }), "Invalid Base64 text") << bad;
    }
}

// CR LF, a lone LF and a lone CR each end a line. A final break adds no empty line, but a break on
// its own still yields one empty line.
TEST(LinesTest, SplitsOnAnyLineBreakWithoutATrailingEmptyLine) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\rb\r", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"\r\n", {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
    // JoinLines ends every line with CR LF, including the last one, and an empty list gives empty
    // text.
    EXPECT_EQ(JoinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
    EXPECT_EQ(JoinLines({}), "");
}

// The allowed difference grows with the size of the values and has a floor near zero. So 1e-13
// from 0 matches but 1e-11 does not, and 1e-7 on top of 1e6 matches while 1e-5 does not.
TEST(SameFloatTest, ToleranceIsRelativeWithAnAbsoluteFloor) {
    EXPECT_TRUE(SameFloat(0, 1e-13));
    EXPECT_FALSE(SameFloat(0, 1e-11));
    EXPECT_TRUE(SameFloat(1e6, 1e6 + 1e-7));
    EXPECT_FALSE(SameFloat(1e6, 1e6 + 1e-5));
    EXPECT_TRUE(SameFloat(-2.5, -2.5));
}

}  // namespace
}  // namespace qb
