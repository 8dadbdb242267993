/*
 * Compares the two TCMDWriter modes, wmDocument and wmDirect. Write runs one case's writer calls
 * in a given mode and snapshots ToString before the command, status and message are added. It then
 * finishes and flushes, so each case is compared both half-way and complete. A second test shows
 * that the direct writer throws EStreamError when it must return to an element it has already
 * closed, or when it is asked to write after flushing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/Error.h"
#include "common/Rule.h"
#include "common/Streaming.h"

namespace qb {
namespace {

using TWriteSteps = std::function<void(TCMDWriter&)>;

// The before_flush argument may be null. When it is given, it receives the text the writer holds
// after the case's own calls.
std::string Write(TXMLWriteMode mode, const TWriteSteps& steps, std::string* before_flush) {
    std::string text;
    TCMDWriter writer(text, mode);
    steps(writer);
    if (before_flush != nullptr) *before_flush = writer.ToString();
    writer.SetCommand(TXMLCommand::XmlGetRules);
    writer.SetSuccess(true);
    // The message holds & and <, so escaping in the status element is compared as well.
    writer.SetMessage("done & <ok>");
    writer.Flush();
    return text;
}

// The direct writer makes, byte for byte, the text the document writer makes
// of the same calls: empty elements, nesting, escaping, every scalar form,
// positions saved and restored, and moves back to root.
TEST(XMLWriteMode, DirectTextEqualsTheDocumentText) {
    TCommonRuleItem rule;
    // The name mixes CR LF, a bare LF, a bare CR and a two-byte UTF-8 character, so both writers
    // must treat line ends and non-ASCII bytes alike.
    rule.SetName("r & <s>\r\nx\ny\rz \xc3\xa9");
    rule.RateValue().SetAsString("1000:2000");
    rule.SetUserPassword("");

    const std::vector<std::pair<const char*, TWriteSteps>> cases = {
        {"nothing", [](TCMDWriter&) {}},
        {"scalars",
         [](TCMDWriter& w) {
             w.WriteBool("b", true);
             w.WriteInteger("i", std::numeric_limits<int32_t>::min());
             w.WriteCardinal("c", 4294967295u);
             w.WriteInt64("l", -1);
             w.WriteUInt64("u", std::numeric_limits<uint64_t>::max());
             w.WriteString("empty", "");
             w.WriteString("text", "a&b<c>d\"e'f\ng\r\nh");
             w.WriteDate("d", EncodeDate(2024, 2, 29));
             w.WriteDate("nodate", 0);
             w.WriteDateTime("dt", EncodeDate(2026, 12, 14) + EncodeTime(23, 59, 58));
             w.WriteFloat("f", 0.5);
         }},
        {"empty and nested elements",
         [](TCMDWriter& w) {
             // The guards restore the saved position when their scope ends. Each item ends up
             // inside items, and "after" lands in items because the outer guard is still alive.
             TXMLPositionGuard outer(w);
             w.OpenElement("items");
             {
                 TXMLPositionGuard item(w);
                 w.OpenElement("item");
             }
             {
                 TXMLPositionGuard item(w);
                 w.OpenElement("item");
                 w.OpenElement("deeper");
                 w.WriteString("x", "1");
                 w.OpenElement("empty");
             }
             w.WriteString("after", "2");
         }},
        {"an object and a move back to root",
         [&rule](TCMDWriter& w) {
             w.Push();
             w.OpenElement("item");
             rule.SaveToXML(w);
             w.Pop();
             w.OpenElement("open");
             w.WriteString("inside", "");
             // ToRoot closes every open element. The element left open at the end is closed by
             // Flush.
             w.ToRoot();
             w.WriteString("tail", "t");
             w.OpenElement("left open");
         }},
    };
    for (const auto& [what, steps] : cases) {
        SCOPED_TRACE(what);
        std::string document_before;
        std::string direct_before;
        const std::string document = Write(TXMLWriteMode::wmDocument, steps, &document_before);
        const std::string direct = Write(TXMLWriteMode::wmDirect, steps, &direct_before);
        EXPECT_EQ(direct, document);
        EXPECT_EQ(direct_before, document_before);
    }
}

TEST(XMLWriteMode, DirectWriterRefusesWhatItCannotWriteInOrder) {
    std::string text;
    {
        TCMDWriter writer(text, TXMLWriteMode::wmDirect);
        writer.OpenElement("a");
        // In direct mode ToRoot writes </a> at once, so the later Pop asks for an element that no
        // longer exists, and Flush reports it.
        writer.Push();  // saves "a"
        writer.ToRoot();
        writer.OpenElement("b");
        writer.Pop();  // "a" is closed already
        EXPECT_THROW(writer.Flush(), EStreamError);
    }
    std::string done;
    TCMDWriter writer(done, TXMLWriteMode::wmDirect);
    // With no command set, the reply carries XmlInvalidCommand and status 0.
    writer.Flush();
    EXPECT_EQ(done,
              "<root><command>XmlInvalidCommand</command><status><value>0</value><message/>"
              "</status></root>");
    // Once flushed, the writer refuses further output.
    EXPECT_THROW(writer.WriteString("late", "x"), EStreamError);
    EXPECT_THROW(writer.OpenElement("late"), EStreamError);
}

}  // namespace
}  // namespace qb
