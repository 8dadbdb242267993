/*
 * Unit tests pin down the XML wire format shared by TXMLWriter, TXMLReader and their command
 * variants TCMDWriter and TCMDReader. Writers collect elements under a root element and render
 * them into a caller-owned string on Flush, optionally indented with tabs and CRLF. Readers parse
 * such a string on Load, then navigate with SelectElement, SelectChild, Push, Pop and ToRoot;
 * missing elements read as defaults and bad scalar text raises EConvertError. Both sides keep a
 * position stack that must balance, as CheckStack verifies. The command variants add an envelope
 * of command name, success flag and message after the payload.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <functional>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include "common/Error.h"
#include "common/RemotableTestUtil.h"
#include "common/Streaming.h"

namespace qb {
namespace {

using testutil::ErrorOf;

using ::testing::HasSubstr;

// Loads text into a fresh reader that lives as long as the fixture.
class XMLReaderFixture : public ::testing::Test {
protected:
    // Replaces the backing text before loading, so one reader can be reloaded within a test; Load
    // throws EStreamError on bad input, and the rejection test catches it through this call.
    TXMLReader& Load(std::string text) {
        stream_ = std::move(text);
        reader_.Load();
        return reader_;
    }
    std::string stream_;
    // Declared after stream_ so the string is constructed before the reader that is built on it.
    TXMLReader reader_{stream_};
};

TEST(XMLCommandTest, NamesAndOrdinalsFollowTheProtocol) {
    struct Case {
        TXMLCommand command;
        int ordinal;
        const char* name;
    };
    // Ordinals are part of the protocol, so each sampled enumerator is checked for its exact
    // number as well as for its name in both directions.
    const Case cases[] = {
        {TXMLCommand::XmlInvalidCommand, 0, "XmlInvalidCommand"},
        {TXMLCommand::XmlGetRules, 1, "XmlGetRules"},
        {TXMLCommand::XmlEnableDisableRules, 7, "XmlEnableDisableRules"},
        {TXMLCommand::XmlSetSettings, 17, "XmlSetSettings"},
        {TXMLCommand::XmlHWLookup, 38, "XmlHWLookup"},
        {TXMLCommand::XmlDBBackup, 44, "XmlDBBackup"},
        {TXMLCommand::XmlGetStreams, 47, "XmlGetStreams"},
        {TXMLCommand::XmlGetQuotaBoosts, 50, "XmlGetQuotaBoosts"},
        {TXMLCommand::XmlDelWebFile, 56, "XmlDelWebFile"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.command), c.ordinal) << c.name;
        EXPECT_EQ(XMLCommandName(c.command), c.name);
        EXPECT_EQ(XMLCommandFromName(c.name), c.command);
    }
    // The enum must fit in one byte, which keeps casts such as the 200 below inside its underlying
    // type.
    static_assert(sizeof(TXMLCommand) == 1);
    // Ordinals 48 and 49 are unused gaps, and these values, like one past the last command, yield
    // an empty name rather than throwing.
    EXPECT_EQ(XMLCommandName(static_cast<TXMLCommand>(48)), "");
    EXPECT_EQ(XMLCommandName(static_cast<TXMLCommand>(49)), "");
    EXPECT_EQ(XMLCommandName(static_cast<TXMLCommand>(200)), "");

    // Every used ordinal has a distinct name that maps back to it.
    for (int i = 0; i < kXMLCommandCount; ++i) {
        const auto command = static_cast<TXMLCommand>(i);
        // The gaps are skipped because their empty name maps back to XmlInvalidCommand, not to i.
        if (i == 48 || i == 49) continue;
        EXPECT_EQ(XMLCommandFromName(XMLCommandName(command)), command) << i;
    }
    // Lookup by name is exact: a case change or a trailing space falls back to XmlInvalidCommand,
    // as does the empty name.
    EXPECT_EQ(XMLCommandFromName("xmlgetrules"), TXMLCommand::XmlInvalidCommand);
    EXPECT_EQ(XMLCommandFromName("XmlGetRules "), TXMLCommand::XmlInvalidCommand);
    EXPECT_EQ(XMLCommandFromName(""), TXMLCommand::XmlInvalidCommand);
}

TEST(XMLWriterTest, WritesEveryScalarKindOnOneLine) {
    std::string stream;
    TXMLWriter writer(stream);
    writer.WriteBool("yes", true);
    writer.WriteBool("no", false);
    // -2147483647 - 1 spells the int minimum without an overflowing literal, since 2147483648
    // alone does not fit in int before negation.
    writer.WriteInteger("int", -2147483647 - 1);
    writer.WriteCardinal("card", 4294967295u);
    writer.WriteInt64("i64", std::numeric_limits<int64_t>::min());
    writer.WriteUInt64("u64", std::numeric_limits<uint64_t>::max());
    // Only &, < and > are escaped in text; both kinds of quote pass through unchanged.
    writer.WriteString("text", "a&b<c>\"d'e");
    writer.WriteDate("day", EncodeDate(2024, 3, 7));
    writer.WriteDateTime("moment", EncodeDate(2024, 3, 7) + EncodeTime(18, 5, 9));
    // Date 0 is written as 1899-12-30 rather than being omitted.
    writer.WriteDate("nodate", 0);
    writer.WriteFloat("float", 0.5);
    // An empty string renders as a self-closing tag, and writing the same name twice emits two
    // elements instead of overwriting the first.
    writer.WriteString("empty", "");
    writer.WriteString("empty", "twice");
    writer.Flush();
    EXPECT_EQ(stream,
              "<root><yes>1</yes><no>0</no><int>-2147483648</int><card>4294967295</card>"
              "<i64>-9223372036854775808</i64><u64>18446744073709551615</u64>"
              "<text>a&amp;b&lt;c&gt;\"d'e</text><day>2024-03-07</day>"
              "<moment>2024-03-07T18:05:09</moment><nodate>1899-12-30</nodate>"
              "<float>0.5</float><empty/><empty>twice</empty></root>");
}

TEST(XMLWriterTest, NestsThroughPushOpenPopAndIndentsOnRequest) {
    std::string stream;
    TXMLWriter writer(stream);
    writer.WriteInteger("id", 3);
    // Push saves the position so OpenElement can descend into item; the matching Pop returns to
    // root, so after lands beside item.
    writer.Push();
    writer.OpenElement("item");
    writer.WriteString("name", "x");
    writer.Push();
    // An opened element that gets no children renders as self-closing <empty/>.
    writer.OpenElement("empty");
    writer.Pop();
    writer.Pop();
    writer.WriteString("after", "y");
    writer.CheckStack();
    writer.Flush();
    EXPECT_EQ(stream, "<root><id>3</id><item><name>x</name><empty/></item><after>y</after></root>");

    // Flush can render again after SetIndent because the elements are kept; the output replaces
    // the string instead of appending, with one tab per depth and CRLF after each line.
    writer.SetIndent(true);
    writer.Flush();
    EXPECT_EQ(stream,
              "<root>\r\n\t<id>3</id>\r\n\t<item>\r\n\t\t<name>x</name>\r\n\t\t<empty/>\r\n"
              "\t</item>\r\n\t<after>y</after>\r\n</root>\r\n");

    // Clear serves the next request from the same writer.
    writer.SetIndent(false);
    // Clear empties both the pending elements and the target string, so the next Flush holds only
    // what was written after it.
    writer.Clear();
    EXPECT_EQ(stream, "");
    writer.WriteBool("b", true);
    writer.Flush();
    EXPECT_EQ(stream, "<root><b>1</b></root>");
}

TEST(XMLWriterTest, LineBreaksInTextBecomeCRLFAndReadBackUnchanged) {
    std::string stream;
    TXMLWriter writer(stream);
    // A bare LF becomes CRLF on write while an existing CRLF is not doubled; the reader returns
    // the CRLF form, so LF-only text does not round-trip byte for byte.
    writer.WriteString("lf", "a\nb\n");
    writer.WriteString("crlf", "a\r\nb");
    // A lone space survives both ways, so text is not trimmed.
    writer.WriteString("blank", " ");
    writer.Flush();
    EXPECT_EQ(stream, "<root><lf>a\r\nb\r\n</lf><crlf>a\r\nb</crlf><blank> </blank></root>");

    TXMLReader reader(stream);
    reader.Load();
    EXPECT_EQ(reader.ReadString("lf"), "a\r\nb\r\n");
    EXPECT_EQ(reader.ReadString("crlf"), "a\r\nb");
    EXPECT_EQ(reader.ReadString("blank"), " ");
}

TEST(XMLWriterTest, FloatsUseShortestFormWithFifteenDigits) {
    struct Case {
        double value;
        const char* text;
    };
    // At most fifteen significant digits are kept and trailing zeros dropped, e.g. 0.1 + 0.2 =
    // 0.30000000000000004 prints as 0.3 and 1/3 as fifteen threes; very large or small magnitudes
    // switch to exponent form with at least two exponent digits.
    const Case cases[] = {
        {0.5, "0.5"},
        {1.0, "1"},
        {0.0, "0"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.3"},
        {1.0 / 3.0, "0.333333333333333"},
        {123456789012345.0, "123456789012345"},
        {1e20, "1e+20"},
        {1.5e-7, "1.5e-07"},
        {45357.75, "45357.75"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FloatToStrISO(c.value), c.text);
        // Parsing each expected text must agree with std::stod, so every printed form reads back
        // as a nearby double.
        EXPECT_DOUBLE_EQ(StrToFloatISO(c.text), std::stod(c.text)) << c.text;
    }
}

// Number forms on the wire do not depend on the process locale.
class CommaLocaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saves the current C locale name first so TearDown can restore it; a missing comma locale
        // skips the test instead of failing it.
        saved_ = std::setlocale(LC_ALL, nullptr);
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
            GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
        }
        // Both the C locale and the C++ global locale are switched, and the old global is kept for
        // TearDown.
        saved_global_ = std::locale::global(std::locale("de_DE.UTF-8"));
    }
    void TearDown() override {
        std::setlocale(LC_ALL, saved_.c_str());
        std::locale::global(saved_global_);
    }
    std::string saved_;
    std::locale saved_global_;
};

TEST_F(CommaLocaleTest, FloatsKeepTheDotUnderACommaLocale) {
    // Confirms the setup took effect: the C library now reports a comma as decimal point.
    ASSERT_EQ(std::localeconv()->decimal_point[0], ',');
    std::string stream;
    TXMLWriter writer(stream);
    writer.WriteFloat("f", 0.5);
    // 1234567.125 is exact in binary and has seven integer digits, so the expected text also shows
    // that no comma or grouping separator creeps in.
    writer.WriteFloat("g", 1234567.125);
    writer.Flush();
    EXPECT_EQ(stream, "<root><f>0.5</f><g>1234567.125</g></root>");

    TXMLReader reader(stream);
    reader.Load();
    EXPECT_EQ(reader.ReadFloat("f"), 0.5);
    EXPECT_EQ(reader.ReadFloat("g"), 1234567.125);
    // Parsing accepts only the dot; the comma form is rejected even though the locale uses it.
    EXPECT_THROW(StrToFloatISO("0,5"), EConvertError);
}

TEST_F(XMLReaderFixture, AcceptsDeclarationBOMAndWhitespace) {
    // A UTF-8 byte order mark, an XML declaration, mixed line ends and indentation are all
    // ignored; ChildCount counts only the two elements, not whitespace text.
    Load(
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root>\r\n\t<id>7</id>\n"
        "  <item>\n    <name>Office &amp; &quot;Lab&quot; &#65;</name>\n  </item>\n</root>\n");
    EXPECT_EQ(reader_.ChildCount(), 2);
    EXPECT_EQ(reader_.ReadInteger("id"), 7);
    reader_.SelectElement("item");
    // Named and numeric character references are decoded in text.
    EXPECT_EQ(reader_.ReadString("name"), "Office & \"Lab\" A");
    EXPECT_EQ(reader_.ChildCount(), 1);
}

TEST_F(XMLReaderFixture, RejectsEmptyMalformedAndForeignDocuments) {
    // The root element name is case-sensitive, and input holding only whitespace or only a
    // declaration has no root at all.
    EXPECT_EQ(ErrorOf<EStreamError>([&] { Load(""); }), "XML stream is empty");
    EXPECT_EQ(ErrorOf<EStreamError>([&] { Load("<Root><id>1</id></Root>"); }), "Invalid root node");
    EXPECT_EQ(ErrorOf<EStreamError>([&] { Load("  \r\n "); }), "Invalid root node");
    EXPECT_EQ(ErrorOf<EStreamError>([&] { Load("<?xml version=\"1.0\"?>"); }), "Invalid root node");
    // A mismatched closing tag gives a parser error whose wording is not pinned, only that it
    // differs from the root-node message.
    const std::string malformed = ErrorOf<EStreamError>([&] { Load("<root><id>1</root>"); });
    EXPECT_FALSE(malformed.empty());
    EXPECT_NE(malformed, "Invalid root node");
    // After a failed load the reader sits on an empty root and reads defaults.
    EXPECT_EQ(reader_.ReadInteger("id"), 0);
    EXPECT_EQ(reader_.CurrentName(), "root");
}

TEST_F(XMLReaderFixture, MissingElementsReadAsDefaults) {
    Load("<root><item><name>x</name></item></root>");
    reader_.SelectElement("item");
    // Each typed reader returns zero, false or empty for a missing child instead of throwing,
    // unlike SelectElement.
    EXPECT_FALSE(reader_.ReadBool("enabled"));
    EXPECT_EQ(reader_.ReadInteger("id"), 0);
    EXPECT_EQ(reader_.ReadCardinal("card"), 0u);
    EXPECT_EQ(reader_.ReadInt64("i64"), 0);
    EXPECT_EQ(reader_.ReadUInt64("u64"), 0u);
    EXPECT_EQ(reader_.ReadString("text"), "");
    EXPECT_EQ(reader_.ReadDate("day"), 0);
    EXPECT_EQ(reader_.ReadDateTime("moment"), 0);
    EXPECT_EQ(reader_.ReadFloat("float"), 0);
    EXPECT_EQ(reader_.ReadString("name"), "x");
    // Element names are matched exactly.
    EXPECT_EQ(reader_.ReadString("Name"), "");
}

TEST_F(XMLReaderFixture, DecodesScalarTexts) {
    Load(
        "<root><t1>1</t1><t2>true</t2><t3>TRUE</t3><f1>0</f1><f2>False</f2>"
        "<neg>-42</neg><cmax>4294967295</cmax><plus>+5</plus>"
        "<u64>18446744073709551615</u64><i64>-9223372036854775808</i64>"
        "<day>2024-03-07</day><nodate>1899-12-30</nodate>"
        "<t>2024-03-07T18:05:09</t><sp>2024-03-07 18:05:09</sp><f>-1.5e3</f>"
        "<cdata><![CDATA[a<b]]>c</cdata></root>");
    // Booleans accept 1, 0 and true or false in any letter case; cardinals also accept a leading
    // plus.
    EXPECT_TRUE(reader_.ReadBool("t1"));
    EXPECT_TRUE(reader_.ReadBool("t2"));
    EXPECT_TRUE(reader_.ReadBool("t3"));
    EXPECT_FALSE(reader_.ReadBool("f1"));
    EXPECT_FALSE(reader_.ReadBool("f2"));
    EXPECT_EQ(reader_.ReadInteger("neg"), -42);
    EXPECT_EQ(reader_.ReadCardinal("cmax"), 4294967295u);
    EXPECT_EQ(reader_.ReadCardinal("plus"), 5u);
    EXPECT_EQ(reader_.ReadUInt64("u64"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(reader_.ReadInt64("i64"), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(reader_.ReadDate("day"), EncodeDate(2024, 3, 7));
    // 1899-12-30 reads back as date 0, matching what WriteDate emits for 0.
    EXPECT_EQ(reader_.ReadDate("nodate"), 0);
    const TDateTime moment = EncodeDate(2024, 3, 7) + EncodeTime(18, 5, 9);
    EXPECT_NEAR(reader_.ReadDateTime("t"), moment, 1e-9);
    // Date and time may be separated by a space as well as by T.
    EXPECT_NEAR(reader_.ReadDateTime("sp"), moment, 1e-9);
    EXPECT_EQ(reader_.ReadFloat("f"), -1500.0);
    // CDATA content is taken literally and joined with the text node that follows it.
    EXPECT_EQ(reader_.ReadString("cdata"), "a<bc");
}

// Before 1899-12-30 the time of day is the absolute fraction of a negative day
// count; reading and writing must agree on that.
TEST(XMLDateTest, DateTimesReadBackAsWrittenOnBothSidesOfTheEpoch) {
    // The set spans dates before, at and after 1899-12-30 plus the extremes of four-digit years,
    // so negative day counts carrying a time fraction are exercised.
    for (const char* text : {"1012-03-07T18:05:09", "1899-12-29T06:00:00", "0001-01-01T23:59:59",
                             "1899-12-30T12:00:00", "9999-12-31T23:59:59"}) {
        std::string stream = std::string("<root><t>") + text + "</t></root>";
        TXMLReader reader(stream);
        reader.Load();
        std::string out;
        TXMLWriter writer(out);
        writer.WriteDateTime("t", reader.ReadDateTime("t"));
        writer.Flush();
        // Byte-for-byte equality with the input shows that the value read writes back as the same
        // text.
        EXPECT_EQ(out, stream);
    }
}

TEST_F(XMLReaderFixture, BadScalarTextsRaiseConversionErrors) {
    // 2147483648 is one past the int maximum and 4294967296 one past the 32-bit unsigned maximum,
    // so both test range checks rather than syntax.
    Load(
        "<root><b>yes</b><i>12a</i><big>2147483648</big><c>x</c><u>-1</u><d>2024-13-01</d>"
        "<c32>4294967296</c32>"
        "<t>2024-03-07X18:05:09</t><f>0,5</f><e></e></root>");
    struct Case {
        const char* what;
        std::function<void()> read;
        const char* message;
    };
    // Integer errors quote the text with single quotes and ISO-form errors with double quotes, and
    // each message is matched exactly.
    const Case cases[] = {
        {"bool", [&] { reader_.ReadBool("b"); }, "\"yes\" is not a valid ISO boolean."},
        {"int", [&] { reader_.ReadInteger("i"); }, "'12a' is not a valid integer value"},
        {"int range", [&] { reader_.ReadInteger("big"); },
         "'2147483648' is not a valid integer value"},
        {"cardinal", [&] { reader_.ReadCardinal("c"); }, "'x' is not a valid integer value"},
        // Never wrapped into a different valid value.
        {"negative cardinal", [&] { reader_.ReadCardinal("u"); },
         "'-1' is not a valid integer value"},
        {"cardinal range", [&] { reader_.ReadCardinal("c32"); },
         "'4294967296' is not a valid integer value"},
        {"uint64", [&] { reader_.ReadUInt64("u"); }, "'-1' is not a valid integer value"},
        {"date", [&] { reader_.ReadDate("d"); }, "\"2024-13-01\" is not a valid ISO date."},
        {"datetime", [&] { reader_.ReadDateTime("t"); },
         "\"2024-03-07X18:05:09\" is not a valid ISO datetime."},
        {"float", [&] { reader_.ReadFloat("f"); }, "\"0,5\" is not a valid ISO float."},
        {"empty int", [&] { reader_.ReadInteger("e"); }, "'' is not a valid integer value"},
        {"empty bool", [&] { reader_.ReadBool("e"); }, "\"\" is not a valid ISO boolean."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf<EConvertError>(c.read), c.message) << c.what;
    }
}

TEST_F(XMLReaderFixture, SelectsElementsAndChildren) {
    Load("<root><items><item><id>1</id></item><other><id>2</id></other></items></root>");
    // SelectElement throws on a missing name, unlike the scalar readers, and matches case exactly.
    EXPECT_EQ(ErrorOf<EStreamError>([&] { reader_.SelectElement("Items"); }),
              "Node \"Items\" is not found");
    reader_.SelectElement("items");
    ASSERT_EQ(reader_.ChildCount(), 2);
    // Push comes before SelectChild so Pop can return to items; SelectChild counts element
    // children from 0.
    reader_.Push();
    reader_.SelectChild(1);
    EXPECT_EQ(reader_.CurrentName(), "other");
    EXPECT_EQ(reader_.ReadInteger("id"), 2);
    reader_.Pop();
    // Out-of-range indices on either side throw, quoting the index as the node name, and leave the
    // position on items.
    EXPECT_EQ(ErrorOf<EStreamError>([&] { reader_.SelectChild(2); }), "Node \"2\" is not found");
    EXPECT_EQ(ErrorOf<EStreamError>([&] { reader_.SelectChild(-1); }), "Node \"-1\" is not found");
    EXPECT_EQ(reader_.CurrentName(), "items");

    std::vector<int> ids;
    // ForEachChild selects each child in order for the callback and is back on the parent
    // afterwards, as the following name check shows.
    reader_.ForEachChild([&] { ids.push_back(reader_.ReadInteger("id")); });
    EXPECT_EQ(ids, (std::vector<int>{1, 2}));
    EXPECT_EQ(reader_.CurrentName(), "items");
    reader_.ToRoot();
    EXPECT_EQ(reader_.CurrentName(), "root");
    reader_.CheckStack();
}

TEST(XMLStackTest, UnbalancedStackIsReportedAndGuardsRestorePositions) {
    std::string stream;
    TXMLWriter writer(stream);
    // Pop on an empty stack throws, and CheckStack throws while any Push is unmatched.
    EXPECT_EQ(ErrorOf<EStreamError>([&] { writer.Pop(); }), "XML stack is empty");
    writer.Push();
    EXPECT_EQ(ErrorOf<EStreamError>([&] { writer.CheckStack(); }), "Non-empty XML stack");
    writer.Pop();
    writer.CheckStack();

    // A guard restores the position when an error passes through.
    EXPECT_THROW(
        {
            TXMLPositionGuard guard(writer);
            writer.OpenElement("a");
            writer.OpenElement("b");
            EXPECT_EQ(writer.CurrentName(), "b");
            throw EConvertError("boom");
        },
        EConvertError);
    // The guard restored root despite two OpenElement calls without Push, and left the stack
    // balanced.
    EXPECT_EQ(writer.CurrentName(), "root");
    writer.CheckStack();
}

TEST(CMDWriterTest, AppendsTheEnvelopeAfterThePayload) {
    std::string stream;
    TCMDWriter writer(stream);
    writer.WriteInteger("id", 4);
    writer.Push();
    writer.OpenElement("item");  // the envelope still lands under root
    // Envelope setters may be called while positioned inside item; Flush still places command and
    // then status after the payload, writing a false flag as 0.
    writer.SetCommand(TXMLCommand::XmlDelRule);
    writer.SetSuccess(false);
    writer.SetMessage("Object for this action was not found");
    writer.Flush();
    writer.Pop();
    EXPECT_EQ(stream,
              "<root><id>4</id><item/><command>XmlDelRule</command><status><value>0</value>"
              "<message>Object for this action was not found</message></status></root>");
}

TEST_F(XMLReaderFixture, CommandReaderFillsTheEnvelopeAndStartsAtRoot) {
    // The reader is built on stream_ before it is filled; the test relies on each Load parsing
    // stream_'s current text, so one reader serves several documents.
    TCMDReader reader(stream_);
    stream_ =
        "<root><id>12</id><item><name>n</name></item><command>XmlEditRule</command>"
        "<status><value>true</value><message>a &lt; b</message></status></root>";
    // Load reads the envelope at once and leaves the position at root, so payload reads need no
    // navigation.
    reader.Load();
    EXPECT_EQ(reader.Command(), TXMLCommand::XmlEditRule);
    EXPECT_TRUE(reader.Success());
    EXPECT_EQ(reader.Message(), "a < b");
    EXPECT_EQ(reader.CurrentName(), "root");
    EXPECT_EQ(reader.ReadInteger("id"), 12);

    stream_ =
        "<root><command>xmlgetrules</command><status><value>0</value><message/></status></root>";
    // An unknown command name does not fail the load but maps to XmlInvalidCommand; a flag of 0
    // with an empty message reads as failure with no text.
    reader.Load();
    EXPECT_EQ(reader.Command(), TXMLCommand::XmlInvalidCommand);
    EXPECT_FALSE(reader.Success());
    EXPECT_EQ(reader.Message(), "");

    stream_ = "<root><command>XmlGetRules</command></root>";
    // A missing status element makes Load throw, and a bad root also leaves Command at
    // XmlInvalidCommand.
    EXPECT_EQ(ErrorOf<EStreamError>([&] { reader.Load(); }), "Node \"status\" is not found");
    stream_ = "<Root><command>XmlGetRules</command><status/></Root>";
    EXPECT_EQ(ErrorOf<EStreamError>([&] { reader.Load(); }), "Invalid root node");
    EXPECT_EQ(reader.Command(), TXMLCommand::XmlInvalidCommand);
}

TEST(CMDRoundTripTest, ReplyWrittenByTheCoreReadsBack) {
    std::string stream;
    TCMDWriter writer(stream);
    writer.WriteUInt64("total", std::numeric_limits<uint64_t>::max());
    // The writer turns LF into CRLF, so the note reads back with CRLF.
    writer.WriteString("note", "line 1\nline 2");
    writer.SetCommand(TXMLCommand::XmlGetQuotaBoosts);
    writer.SetSuccess(true);
    writer.Flush();

    TCMDReader reader(stream);
    reader.Load();
    EXPECT_EQ(reader.Command(), TXMLCommand::XmlGetQuotaBoosts);
    EXPECT_TRUE(reader.Success());
    // Message reads empty when SetMessage was never called.
    EXPECT_EQ(reader.Message(), "");
    EXPECT_EQ(reader.ReadUInt64("total"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(reader.ReadString("note"), "line 1\r\nline 2");
}

}  // namespace
}  // namespace qb
