/*
 * Unit tests fix the behaviour of the text helpers: counted plurals, comma-separated lists with
 * CSV-style quoting, domain names split into labels, and the version string.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/TextUtil.h"
#include "common/Version.h"

namespace qb {
namespace {

using Items = std::vector<std::string>;

TEST(TextUtilTest, CountTextAndPluralize) {
    struct Case {
        const char* word;
        int64_t n;
        const char* text;
    };
    // Pluralize adds es after x, z, s, ch and sh, turns consonant-y into ies and otherwise adds s;
    // only lowercase endings are recognised, so BOX gets a plain s while Entry becomes Entries.
    // The singular is used only for a count of exactly 1.
    const Case cases[] = {
        {"day", 1, "1 day"},       {"day", 2, "2 days"},
        {"hour", 3, "3 hours"},    {"box", 2, "2 boxes"},
        {"entry", 2, "2 entries"}, {"hour", 0, "0 hours"},
        {"day", -1, "-1 days"},    {"match", 2, "2 matches"},
        {"flash", 5, "5 flashes"}, {"quiz", 2, "2 quizes"},
        {"key", 2, "2 keys"},      {"bus", 2, "2 buses"},
        {"boy", 4, "4 boys"},      {"copy", 2, "2 copies"},
        {"entry", 1, "1 entry"},   {"Entry", 2, "2 Entries"},
        {"DAY", 2, "2 DAYs"},      {"BOX", 2, "2 BOXs"},
        {"y", 2, "2 ys"},          {"", 2, "2 s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountText(c.word, c.n), c.text) << c.word << ' ' << c.n;
    }
    EXPECT_EQ(Pluralize("month"), "months");
    EXPECT_EQ(Pluralize("byte"), "bytes");
}

TEST(TextUtilTest, JoinQuotesOnlyWhereNeeded) {
    // Join trims surrounding whitespace from each item and quotes only items holding a comma or
    // quote, doubling inner quotes; inner spaces need no quoting.
    EXPECT_EQ(TDelimiter::Join({}), "");
    EXPECT_EQ(TDelimiter::Join({" a ", "b c", "\td"}), "a,b c,d");
    EXPECT_EQ(TDelimiter::Join({"a,b", "say \"hi\"", "plain"}), "\"a,b\",\"say \"\"hi\"\"\",plain");
    EXPECT_EQ(TDelimiter::Join({"a", "", "b"}), "a,,b");
    EXPECT_EQ(TDelimiter::JoinIntegers(std::vector<uint32_t>{3, 7, 12}), "3,7,12");
    EXPECT_EQ(TDelimiter::JoinIntegers(std::vector<int>{-1, 0}), "-1,0");
    // ToDisplay adds a space after each comma, including one inside a quoted item.
    EXPECT_EQ(TDelimiter::ToDisplay("3,7,\"a,b\""), "3, 7, \"a, b\"");
}

TEST(TextUtilTest, SplitReadsStrictCommaText) {
    struct Case {
        const char* text;
        Items items;
    };
    // Whitespace around items is trimmed but not inside them, quoted items may hold commas and
    // doubled quotes, and text after a closing quote joins the same item.
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"4, 2 ,9", {"4", "2", "9"}},
        {"a b,c", {"a b", "c"}},  // spaces do not separate items
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {",", {"", ""}},
        {"\"a,b\",c", {"a,b", "c"}},
        {" \"x\" , y", {"x", "y"}},
        {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
        {"\"\"", {""}},
        {"\"open,ended", {"open,ended"}},  // unterminated quote runs to the end
        {"\"a\"b,c", {"ab", "c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TDelimiter::Split(c.text), c.items) << c.text;
    }
}

TEST(TextUtilTest, SplitReversesJoin) {
    const std::vector<Items> lists = {
        {"plain"},          {"a,b", "c"}, {"\"quoted\"", "x\"y", ",", "\"\""},
        {"", "middle", ""}, {""},         {"with space", "1,2,3", "end,"},
    };
    // Split undoes Join for these lists, including empty items, embedded quotes and trailing
    // commas.
    for (const auto& items : lists) {
        const std::string text = TDelimiter::Join(items);
        EXPECT_EQ(TDelimiter::Split(text), items) << text;
    }
}

TEST(TextUtilTest, DomainNames) {
    TDomainName name("www.example.com");
    // Labels are stored from the top-level label down, the order IsWithin compares in.
    EXPECT_EQ(name.Labels(), (Items{"com", "example", "www"}));
    EXPECT_EQ(name.Text(), "www.example.com");
    EXPECT_EQ(TDomainName("").Count(), 0);
    EXPECT_EQ(TDomainName("").Text(), "");

    struct Case {
        const char* name;
        const char* suffix;
        bool within;
    };
    // IsWithin holds when every suffix label equals the name's label at the same depth from the
    // top, compared whole and case-sensitively; an empty suffix never matches.
    const Case cases[] = {
        {"a.b.c", "b.c", true},
        {"a.b.c", "c", true},
        {"a.b.c", "a.b.c", true},
        {"b.c", "a.b.c", false},
        {"a.b.c", "a.b", false},  // compared from the top-level label
        {"a.b.c", "", false},     // an empty suffix matches nothing
        {"", "", false},
        {"notexample.com", "example.com", false},   // whole labels only
        {"www.Example.com", "example.com", false},  // case-sensitive
        {"x.example.com", "example.com", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TDomainName(c.name).IsWithin(TDomainName(c.suffix)), c.within)
            << c.name << " within " << c.suffix;
    }
}

TEST(TextUtilTest, VersionText) {
    std::string expected = std::to_string(QB_VERSION_MAJOR) + "." +
                           std::to_string(QB_VERSION_MINOR) + "." +
                           std::to_string(QB_VERSION_PATCH);
    // The build number is appended only when it is nonzero.
    if (QB_VERSION_BUILD != 0) expected += " build " + std::to_string(QB_VERSION_BUILD);
    EXPECT_EQ(GetFileVersionText(), expected);
}

}  // namespace
}  // namespace qb
