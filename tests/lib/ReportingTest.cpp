// The report writers on a memory stream: one table of awkward cells written
// by both, CSV quoting and the formula guard, HTML escaping and nesting.

#include <gtest/gtest.h>

#include <sstream>

#include "lib/ReportingCSV.h"
#include "lib/ReportingHTML.h"

namespace qb {
namespace {

// Headings, then one row of cells that each need care somewhere.
void WriteTable(IReportWriter& w) {
    // Starts output with the caption "Usage Report" before the headings.
    w.WriteHeader();
    w.NewGroup("Usage Report");
    w.AddHeadings({"Date", "Say \"hi\"", "Total", "Name", "Note"});
    w.NewRow();
    // Row one: a number, text with a space, embedded quotes, a formula, and an embedded CR LF.
    w.AddValue(int64_t{1500});
    w.AddValue("1.5 kB");
    w.AddValue("a \"b\" c");
    w.AddValue("=HYPERLINK(\"x\")");
    w.AddValue("two\r\nlines");
    w.EndRow();
    w.NewRow();
    // Row two: the largest uint64, a comma, an empty cell, and values starting with '-' and '@'.
    w.AddValue(uint64_t{18446744073709551615u});
    w.AddValue("x,y");
    w.AddValue("");
    w.AddValue("-5 MB");
    w.AddValue("@user");
    w.EndRow();
    w.EndGroup();
    w.WriteFooter();
}

TEST(ReportingCSV, QuotesWhatASpreadsheetWouldSplitAndGuardsFormulas) {
    struct Case {
        bool guard;
        const char* expected;
    };
    // Text is quoted when it holds a space, quote, comma or line break, and inner quotes are
    // doubled. The guard puts an apostrophe before a leading '=', '-' or '@', inside the quotes if
    // there are any.
    const Case cases[] = {
        {false,
         "\"Usage Report\"\r\n"
         "\"Date\",\"Say \"\"hi\"\"\",\"Total\",\"Name\",\"Note\"\r\n"
         "1500,\"1.5 kB\",\"a \"\"b\"\" c\",\"=HYPERLINK(\"\"x\"\")\",\"two\r\nlines\"\r\n"
         "18446744073709551615,\"x,y\",,\"-5 MB\",@user\r\n"},
        {true,
         "\"Usage Report\"\r\n"
         "\"Date\",\"Say \"\"hi\"\"\",\"Total\",\"Name\",\"Note\"\r\n"
         "1500,\"1.5 kB\",\"a \"\"b\"\" c\",\"'=HYPERLINK(\"\"x\"\")\",\"two\r\nlines\"\r\n"
         "18446744073709551615,\"x,y\",,\"'-5 MB\",'@user\r\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        TCSVReportWriter w(out, ',', c.guard);
        WriteTable(w);
        EXPECT_EQ(out.str(), c.expected) << "guard " << c.guard;
    }
}

TEST(ReportingCSV, DelimiterFollowsTheDecimalMarkAndIsQuoted) {
    // With a comma as the decimal mark, ';' becomes the delimiter. Field quotes only text
    // containing the delimiter, so "1,5" stays bare.
    EXPECT_EQ(TCSVReportWriter::DelimiterFor('.'), ',');
    EXPECT_EQ(TCSVReportWriter::DelimiterFor(','), ';');
    EXPECT_EQ(TCSVReportWriter::Field("1,5", ';'), "1,5");
    EXPECT_EQ(TCSVReportWriter::Field("a;b", ';'), "\"a;b\"");
    EXPECT_EQ(TCSVReportWriter::Field("12", ';'), "12");
}

TEST(ReportingCSV, GroupsWithoutCaptionAndTooManyValues) {
    std::ostringstream out;
    TCSVReportWriter w(out, ',', false);
    // An empty caption writes no line while nothing has been output, and an empty line once there
    // has been output.
    w.NewGroup("");  // nothing written yet: no line
    w.AddHeadings({"A"});
    w.NewRow();
    w.AddValue("x");
    // The one heading sets the column count, so a second value throws; EndRow still ends the row
    // holding "x".
    EXPECT_THROW(w.AddValue("y"), std::logic_error);
    w.EndRow();
    w.NewGroup("");  // after output: an empty line
    EXPECT_EQ(out.str(), "\"A\"\r\nx\r\n\r\n");
}

TEST(ReportingHTML, EscapesIndentsAndNestsTablesInASpanningCell) {
    std::ostringstream out;
    {
        THTMLReportWriter w(out, "Quenbrook");
        w.WriteHeader();
        // The caption's <, >, & and " become entities.
        w.NewGroup("Rule <a> & \"b\"");
        w.AddHeadings({"Date", "Total"});
        w.NewRow();
        w.AddValue("Today");
        // An empty cell is written as &nbsp;.
        w.AddValue("");
        w.EndRow();
        // A group opened under a row becomes a new row whose one cell spans both heading columns
        // (colspan=2) and holds a nested table, indented one more space per level.
        w.NewGroup("Today");
        w.NewRow();
        w.AddValue("web");
        w.AddValue(int64_t{7});
        w.EndRow();
        w.EndGroup();
        w.EndGroup();
        w.WriteFooter();
    }
    const std::string expected =
        "<!DOCTYPE html>\n"
        "<html>\n"
        " <head>\n"
        "  <meta charset=\"UTF-8\">\n"
        "  <title>\n"
        "   Quenbrook\n"
        "  </title>\n"
        "  <style type=\"text/css\">\n"
        "   th { background-color: gold; }\r\n"
        "td { background-color: lightyellow; padding: 10px; }\r\n"
        ".sum {font-weight: bold; }\r\n"
        "table { border-spacing: 2px; }\n"
        "  </style>\n"
        " </head>\n"
        " <body>\n"
        "  <table>\n"
        "   <caption>\n"
        "    Rule &lt;a&gt; &amp; &quot;b&quot;\n"
        "   </caption>\n"
        "   <tr>\n"
        "    <th>\n"
        "     Date\n"
        "    </th>\n"
        "    <th>\n"
        "     Total\n"
        "    </th>\n"
        "   </tr>\n"
        "   <tr>\n"
        "    <td>\n"
        "     Today\n"
        "    </td>\n"
        "    <td>\n"
        "     &nbsp;\n"
        "    </td>\n"
        "   </tr>\n"
        "   <tr>\n"
        "    <td colspan=2>\n"
        "     <table>\n"
        "      <caption>\n"
        "       Today\n"
        "      </caption>\n"
        "      <tr>\n"
        "       <td>\n"
        "        web\n"
        "       </td>\n"
        "       <td>\n"
        "        7\n"
        "       </td>\n"
        "      </tr>\n"
        "     </table>\n"
        "    </td>\n"
        "   </tr>\n"
        "  </table>\n"
        " </body>\n"
        "</html>\n";
    EXPECT_EQ(out.str(), expected);
}

}  // namespace
}  // namespace qb
