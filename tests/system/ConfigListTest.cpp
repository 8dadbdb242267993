// The configuration lists of a running qbcore (memory driver, loopback) other
// than rules: address groups, schedules, mappings, web files and bridges,
// driven through the qbctl program.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "system/CtlCoreUtil.h"

namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using qb::systest::FreePort;

using qb::systest::TCtlRun;

// Test fixture over TCtlCoreTest whose helpers wrap qbctl calls: Ctl and Ok send commands, List
// and LastID read a list back as JSON, and Snapshot captures every list's raw reply so a test can
// prove that refused changes altered nothing.
class ConfigListTest : public qb::systest::TCtlCoreTest {
protected:
    ConfigListTest() : TCtlCoreTest("config_list_test") {}

    using TCtlCoreTest::Ctl;
    // With an argument document, which goes through a file.
    TCtlRun Ctl(const std::string& args, const std::string& document) {
        // An empty document means the command takes no argument document, so no -a file is
        // written.
        return document.empty() ? Ctl(args) : Ctl("-a " + ArgsFile(document) + " " + args);
    }

    // Uses EXPECT, not ASSERT, so a failed step is reported and the test goes on; the first 200
    // characters of the document are enough to tell which call failed.
    void Ok(const std::string& args, const std::string& document = "") {
        const TCtlRun run = Ctl(args, document);
        EXPECT_EQ(run.code, 0) << args << " " << document.substr(0, 200);
    }

    json List(const std::string& command) {
        const TCtlRun run = Ctl("--json " + command);
        EXPECT_EQ(run.code, 0) << command;
        // Returns the reply's "items" array; parse throws if the output is not JSON.
        return json::parse(run.out)["items"];
    }

    // The ID of the last item of a list, as text.
    std::string LastID(const std::string& command) {
        const json items = List(command);
        // An empty list gives "", and an ID that is not a JSON string makes get<std::string>
        // throw.
        return items.empty() ? "" : items.back()["id"].get<std::string>();
    }

    // Every configuration list as the console reads it.
    std::string Snapshot() {
        // Concatenates the plain replies of six list commands, without --json, so two snapshots
        // compare equal only if no list changed in any field the console sees.
        std::string text;
        for (const char* command : {"XmlGetRules", "XmlGetGroups", "XmlGetSchedules",
                                    "XmlGetMappings", "XmlGetWebFiles", "XmlGetBridges"}) {
            text += Ctl(command).out;
        }
        return text;
    }
};

// Wraps an item body in the root and item elements that every argument document here uses.
std::string Item(const std::string& body) { return "<root><item>" + body + "</item></root>"; }

std::string GroupArgs(const std::string& id, const std::string& name, const std::string& entries,
                      bool cleanup = false) {
    // The cleanup flag is written as "1" or "0"; entries is already formatted Entry text, and it
    // may be empty, giving a group with no entries.
    return Item("<id>" + id + "</id><name>" + name + "</name><cleanup>" + (cleanup ? "1" : "0") +
                "</cleanup><items>" + entries + "</items>");
}

std::string Entry(int type, const std::string& text, const std::string& comment = "",
                  bool inverted = false) {
    // One address entry of a group; type and text are passed through unchecked, so the core
    // decides whether the combination is valid.
    return "<item><inverted>" + std::string(inverted ? "1" : "0") + "</inverted><addrtype>" +
           std::to_string(type) + "</addrtype><asstring>" + text + "</asstring><comment>" +
           comment + "</comment></item>";
}

std::string ScheduleArgs(const std::string& id, const std::string& name,
                         const std::vector<std::string>& days) {
    // days must hold at least seven strings, Monday first; the loop reads days[0] to days[6]
    // without checking the size.
    static const char* names[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    std::string body = "<id>" + id + "</id><name>" + name + "</name>";
    for (size_t i = 0; i < 7; ++i) {
        body += std::string("<") + names[i] + ">" + days[i] + "</" + names[i] + ">";
    }
    return Item(body);
}

std::string MappingArgs(const std::string& id, const std::string& name, int type, int port,
                        const std::string& url) {
    // The URL is pasted in raw, so callers must escape XML themselves, as the &amp; in the mapping
    // test shows.
    return Item("<id>" + id + "</id><name>" + name + "</name><mappingtype>" + std::to_string(type) +
                "</mappingtype><localport>" + std::to_string(port) + "</localport><redirecturl>" +
                url + "</redirecturl>");
}

std::string WebFileArgs(const std::string& id, const std::string& name, const std::string& base64) {
    return Item("<id>" + id + "</id><name>" + name + "</name><bytes>" + base64 + "</bytes>");
}

std::string BridgeArgs(const std::string& id, const std::string& name, const std::string& src,
                       const std::string& dst) {
    // Adapter IDs are passed as text, so values such as 4294967295 reach the core exactly as
    // written.
    return Item("<id>" + id + "</id><name>" + name + "</name><srcadapterid>" + src +
                "</srcadapterid><dstadapterid>" + dst + "</dstadapterid>");
}

// A rule whose source is a group, scheduled and mapped.
std::string RuleArgs(const std::string& group, const std::string& schedule,
                     const std::string& mapping) {
    // The source address uses type 7 with a group ID, the same form the group entries use to name
    // another group, which is what the cascade test depends on.
    return Item(
        "<id>0</id><name>uses all</name><enabled>1</enabled><scheduled>1</scheduled>"
        "<mapped>1</mapped><srcaddr><addrtype>7</addrtype><asstring>" +
        group + "</asstring></srcaddr><dstaddr/><srcport/><dstport/><scheduleid>" + schedule +
        "</scheduleid><mappingid>" + mapping +
        "</mappingid><mappingport><porttype>1</porttype><asstring>80</asstring></mappingport>"
        "<ratevalue><asstring>1000</asstring></ratevalue><hwaddrmatch/><ipheadmatch/>"
        "<timepenalty/><sizepenalty/><connpenalty/><widethrottle/><notifications/>");
}

// A day string of 24 characters: eight '0's, ten '1's, then six '0's; kOff and kOn are the all-'0'
// and all-'1' strings of the same length.
const std::string kWork = "000000001111111111000000";
const std::string kOff(24, '0');
const std::string kOn(24, '1');

TEST_F(ConfigListTest, EveryListRoundTripsThroughQbctl) {
    // Groups: add, read back every property, edit, delete.
    Ok("XmlAddGroup", GroupArgs("0", "Servers", Entry(2, "10.77.0.1", "gateway")));
    const std::string servers = LastID("XmlGetGroups");
    // The entry of type 7 carries the Servers group's ID, so Office refers to another group as
    // well as to plain addresses.
    Ok("XmlAddGroup", GroupArgs("0", "Office",
                                Entry(4, "10.77.1.1,10.77.1.99", "desks", true) +
                                    Entry(7, servers) + Entry(8, "example.org", "web"),
                                true));
    json groups = List("XmlGetGroups");
    ASSERT_EQ(groups.size(), 2u);
    // Index 1 is Office because the list keeps the order of insertion and Servers was added first.
    const json& office = groups[1];
    EXPECT_EQ(office["name"], "Office");
    EXPECT_EQ(office["cleanup"], "1");
    ASSERT_EQ(office["items"].size(), 3u);
    EXPECT_EQ(office["items"][0]["addrtype"], "4");
    EXPECT_EQ(office["items"][0]["asstring"], "10.77.1.1,10.77.1.99");
    EXPECT_EQ(office["items"][0]["inverted"], "1");
    EXPECT_EQ(office["items"][0]["comment"], "desks");
    EXPECT_EQ(office["items"][1]["asstring"], servers);
    EXPECT_EQ(office["items"][2]["asstring"], "example.org");
    const std::string office_id = office["id"];
    // An edit replaces the whole group: cleanup drops back to "0" and the three entries become
    // one, as the checks below confirm.
    Ok("XmlEditGroup", GroupArgs(office_id, "Office 2", Entry(3, "fd00::7", "v6")));
    groups = List("XmlGetGroups");
    EXPECT_EQ(groups[1]["name"], "Office 2");
    EXPECT_EQ(groups[1]["cleanup"], "0");
    ASSERT_EQ(groups[1]["items"].size(), 1u);
    EXPECT_EQ(groups[1]["items"][0]["asstring"], "fd00::7");
    Ok("-s id=" + office_id + " XmlDelGroup");
    EXPECT_EQ(List("XmlGetGroups").size(), 1u);

    // Schedules.
    Ok("XmlAddSchedule",
       ScheduleArgs("0", "Work", {kWork, kWork, kWork, kWork, kWork, kOff, kOff}));
    json schedules = List("XmlGetSchedules");
    ASSERT_EQ(schedules.size(), 1u);
    EXPECT_EQ(schedules[0]["name"], "Work");
    EXPECT_EQ(schedules[0]["mon"], kWork);
    EXPECT_EQ(schedules[0]["sat"], kOff);
    const std::string schedule_id = schedules[0]["id"];
    Ok("XmlEditSchedule",
       ScheduleArgs(schedule_id, "Weekend", {kOff, kOff, kOff, kOff, kOff, kOn, kOn}));
    schedules = List("XmlGetSchedules");
    EXPECT_EQ(schedules[0]["name"], "Weekend");
    EXPECT_EQ(schedules[0]["mon"], kOff);
    EXPECT_EQ(schedules[0]["sun"], kOn);
    Ok("-s id=" + schedule_id + " XmlDelSchedule");
    EXPECT_TRUE(List("XmlGetSchedules").empty());

    // Mappings.
    Ok("XmlAddMapping", MappingArgs("0", "Portal", 1, 8080, "http://portal.example/?a=1&amp;b=2"));
    json mappings = List("XmlGetMappings");
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0]["name"], "Portal");
    EXPECT_EQ(mappings[0]["mappingtype"], "1");
    EXPECT_EQ(mappings[0]["localport"], "8080");
    EXPECT_EQ(mappings[0]["redirecturl"], "http://portal.example/?a=1&b=2");
    const std::string mapping_id = mappings[0]["id"];
    // An empty redirect URL is accepted when the mapping type is 0.
    Ok("XmlEditMapping", MappingArgs(mapping_id, "Proxy", 0, 3128, ""));
    mappings = List("XmlGetMappings");
    EXPECT_EQ(mappings[0]["name"], "Proxy");
    EXPECT_EQ(mappings[0]["mappingtype"], "0");
    EXPECT_EQ(mappings[0]["localport"], "3128");
    Ok("-s id=" + mapping_id + " XmlDelMapping");
    EXPECT_TRUE(List("XmlGetMappings").empty());

    // Web files.
    Ok("XmlAddWebFile", WebFileArgs("0", "logo.png", "iVBORw0KGgoAAP8="));
    json files = List("XmlGetWebFiles");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["name"], "logo.png");
    EXPECT_EQ(files[0]["bytes"], "iVBORw0KGgoAAP8=");
    const std::string file_id = files[0]["id"];
    Ok("XmlEditWebFile", WebFileArgs(file_id, "style.css", "Ym9keXt9"));
    files = List("XmlGetWebFiles");
    EXPECT_EQ(files[0]["name"], "style.css");
    EXPECT_EQ(files[0]["bytes"], "Ym9keXt9");
    Ok("-s id=" + file_id + " XmlDelWebFile");
    EXPECT_TRUE(List("XmlGetWebFiles").empty());

    // Bridges.
    Ok("XmlAddBridge", BridgeArgs("0", "LAN-WAN", "4294967295", "17"));
    json bridges = List("XmlGetBridges");
    ASSERT_EQ(bridges.size(), 1u);
    EXPECT_EQ(bridges[0]["name"], "LAN-WAN");
    EXPECT_EQ(bridges[0]["srcadapterid"], "4294967295");
    EXPECT_EQ(bridges[0]["dstadapterid"], "17");
    const std::string bridge_id = bridges[0]["id"];
    Ok("XmlEditBridge", BridgeArgs(bridge_id, "LAN-DMZ", "4294967295", "18"));
    bridges = List("XmlGetBridges");
    EXPECT_EQ(bridges[0]["name"], "LAN-DMZ");
    EXPECT_EQ(bridges[0]["dstadapterid"], "18");
    Ok("-s id=" + bridge_id + " XmlDelBridge");
    EXPECT_TRUE(List("XmlGetBridges").empty());

    // A refused change is exit code 1 and changes nothing.
    const std::string before = Snapshot();
    // The character references put a carriage return and line feed into the URL once the XML is
    // decoded, and the core refuses the mapping.
    EXPECT_EQ(Ctl("XmlAddMapping", MappingArgs("0", "Bad", 1, 80, "http://a/&#13;&#10;X: y")).code,
              1);
    // Type 7 naming group 999, which does not exist, is refused.
    EXPECT_EQ(Ctl("XmlAddGroup", GroupArgs("0", "Loop", Entry(7, "999"))).code, 1);
    // Monday's string is one character instead of 24, so the whole schedule is refused.
    EXPECT_EQ(
        Ctl("XmlAddSchedule", ScheduleArgs("0", "Short", {"1", kOn, kOn, kOn, kOn, kOn, kOn})).code,
        1);
    EXPECT_EQ(Ctl("-s id=999 XmlDelBridge").code, 1);
    // Equal snapshots show that none of the four refused requests left a partial change behind.
    EXPECT_EQ(Snapshot(), before);
}

// Deleting a group, a schedule or a mapping takes it out of the rules and
// groups that name it; the limited session may read every list and change
// none.
TEST_F(ConfigListTest, CascadesAndLimitedRightsThroughTheProcess) {
    // Gone is named both by the Outer group and by the rule, so deleting it tests both cascades at
    // once.
    Ok("XmlAddGroup", GroupArgs("0", "Gone", Entry(2, "10.77.0.1")));
    const std::string gone = LastID("XmlGetGroups");
    Ok("XmlAddGroup", GroupArgs("0", "Outer", Entry(7, gone) + Entry(2, "10.77.0.2")));
    Ok("XmlAddSchedule", ScheduleArgs("0", "S", {kOn, kOn, kOn, kOn, kOn, kOn, kOn}));
    const std::string schedule = LastID("XmlGetSchedules");
    Ok("XmlAddMapping", MappingArgs("0", "M", 0, 3128, ""));
    const std::string mapping = LastID("XmlGetMappings");
    Ok("XmlAddRule", RuleArgs(gone, schedule, mapping));

    // The rule list holds only this rule, because each test gets its own core.
    json rule = List("XmlGetRules")[0];
    EXPECT_EQ(rule["srcaddr"]["addrtype"], "7");
    EXPECT_EQ(rule["scheduled"], "1");
    EXPECT_EQ(rule["mapped"], "1");
    Ok("-s id=" + gone + " XmlDelGroup");
    Ok("-s id=" + schedule + " XmlDelSchedule");
    Ok("-s id=" + mapping + " XmlDelMapping");
    rule = List("XmlGetRules")[0];
    // Once its group is gone the rule's source type falls back to "0", and the schedule and
    // mapping flags are cleared in the same way.
    EXPECT_EQ(rule["srcaddr"]["addrtype"], "0");
    EXPECT_EQ(rule["scheduled"], "0");
    EXPECT_EQ(rule["mapped"], "0");
    const json groups = List("XmlGetGroups");
    ASSERT_EQ(groups.size(), 1u);
    // Outer loses only the entry that named Gone; its own address entry stays.
    ASSERT_EQ(groups[0]["items"].size(), 1u);
    EXPECT_EQ(groups[0]["items"][0]["asstring"], "10.77.0.2");

    // A limited password with every right a limited session can be given.
    TCtlRun settings = Ctl("XmlGetSettings");
    ASSERT_EQ(settings.code, 0);
    std::string document = settings.out;
    // The settings reply is edited as text and sent back whole, so every other setting keeps its
    // current value.
    for (const auto& [element, value] : std::vector<std::pair<std::string, std::string>>{
             {"limitedpassword", "part"}, {"limitedenabledset", "8191"}}) {
        const std::string open = "<" + element + ">";
        const std::string close = "</" + element + ">";
        const size_t from = document.find(open);
        const size_t to = document.find(close);
        if (from != std::string::npos && to != std::string::npos) {
            // Replaces the whole element including both tags; for
            // "<limitedpassword>x</limitedpassword>" at from 0, to is 18 and the length is 18 + 18
            // - 0 = 36, the full element. Only the first occurrence of each element is touched.
            document.replace(from, to + close.size() - from, open + value + close);
        } else {
            const size_t empty = document.find("<" + element + "/>");
            ASSERT_NE(empty, std::string::npos) << element;
            // A self-closing element such as "<limitedpassword/>" is the name's length plus 3
            // characters, 15 + 3 = 18 here, all of which are replaced by the open and close tags
            // around the value.
            document.replace(empty, element.size() + 3, open + value + close);
        }
    }
    Ok("XmlSetSettings", document);

    // One item is added to each list so that every edit and delete case below has a real ID to
    // target; the group list still holds Outer from above.
    Ok("XmlAddSchedule", ScheduleArgs("0", "S2", {kOn, kOn, kOn, kOn, kOn, kOn, kOn}));
    Ok("XmlAddMapping", MappingArgs("0", "M2", 0, 3128, ""));
    Ok("XmlAddWebFile", WebFileArgs("0", "f", "AQ=="));
    Ok("XmlAddBridge", BridgeArgs("0", "B", "1", "2"));
    const std::string group_id = LastID("XmlGetGroups");
    const std::string schedule_id = LastID("XmlGetSchedules");
    const std::string mapping_id = LastID("XmlGetMappings");
    const std::string file_id = LastID("XmlGetWebFiles");
    const std::string bridge_id = LastID("XmlGetBridges");
    const std::string before = Snapshot();

    // One request made in the limited session, with the outcome it must have.
    struct TCase {
        std::string args;
        std::string document;
        bool allowed;
    };
    const std::vector<TCase> cases = {
        {"XmlGetGroups", "", true},
        {"XmlGetSchedules", "", true},
        {"XmlGetMappings", "", true},
        {"XmlGetWebFiles", "", true},
        {"XmlGetBridges", "", true},
        {"XmlAddGroup", GroupArgs("0", "x", ""), false},
        {"XmlEditGroup", GroupArgs(group_id, "x", ""), false},
        {"-s id=" + group_id + " XmlDelGroup", "", false},
        {"XmlAddSchedule", ScheduleArgs("0", "x", {kOn, kOn, kOn, kOn, kOn, kOn, kOn}), false},
        {"XmlEditSchedule", ScheduleArgs(schedule_id, "x", {kOn, kOn, kOn, kOn, kOn, kOn, kOn}),
         false},
        {"-s id=" + schedule_id + " XmlDelSchedule", "", false},
        {"XmlAddMapping", MappingArgs("0", "x", 0, 1, ""), false},
        {"XmlEditMapping", MappingArgs(mapping_id, "x", 0, 1, ""), false},
        {"-s id=" + mapping_id + " XmlDelMapping", "", false},
        {"XmlAddWebFile", WebFileArgs("0", "x", "AQ=="), false},
        {"XmlEditWebFile", WebFileArgs(file_id, "x", "AQ=="), false},
        {"-s id=" + file_id + " XmlDelWebFile", "", false},
        {"XmlAddBridge", BridgeArgs("0", "x", "1", "2"), false},
        {"XmlEditBridge", BridgeArgs(bridge_id, "x", "1", "3"), false},
        {"-s id=" + bridge_id + " XmlDelBridge", "", false},
    };
    for (const TCase& c : cases) {
        // "-P part" logs in with the limited password set above; an allowed call must exit 0 and a
        // refused one 1, never a login failure.
        const TCtlRun run = Ctl("-P part " + c.args, c.document);
        EXPECT_EQ(run.code, c.allowed ? 0 : 1) << c.args;
    }
    // Every change in the table was refused, so all lists must be exactly as before.
    EXPECT_EQ(Snapshot(), before);
}

}  // namespace
