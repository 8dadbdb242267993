// The commands of address groups, schedules, mappings, web files and bridges
// on a core with the memory driver: round trips through the lists and the
// database, the cascades of the deletes, and bad requests that change
// nothing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/Bridges.h"
#include "common/DateTime.h"
#include "common/Groups.h"
#include "common/Mappings.h"
#include "common/Rule.h"
#include "common/Schedules.h"
#include "common/WebFiles.h"
#include "core/CommandTestUtil.h"
#include "core/platform/MemoryDriver.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"
#include "core/store/DB.h"

namespace qb {
namespace {

using test::ItemXml;
using test::TReply;

// Builds one group entry, setting the address type first and then the text and comment, and
// returns it as a unique_ptr so it can be moved into a group's Items().
std::unique_ptr<TGroupAddrItem> Entry(TRuleAddrType type, const std::string& text,
                                      const std::string& comment = "") {
    auto entry = std::make_unique<TGroupAddrItem>();
    entry->SetAddrType(type);
    entry->SetAsString(text);
    entry->SetComment(comment);
    return entry;
}

std::unique_ptr<TCommonGroupItem> Group(const std::string& name, std::vector<uint32_t> refs = {}) {
    auto group = std::make_unique<TCommonGroupItem>();
    group->SetName(name);
    group->Items().Add(Entry(TRuleAddrType::atSingleIPv4, "10.77.0.1", "gateway"));
    for (uint32_t ref : refs)
        group->Items().Add(Entry(TRuleAddrType::atGroup, std::to_string(ref)));
    return group;
}

// The tag passed to the base names this fixture's scratch directory, and the memory-driver core
// lives under it.
class ConfigCommandsTest : public test::TCommandCoreTest {
protected:
    ConfigCommandsTest() : TCommandCoreTest("config_commands") {}

    // The clock lambda reads clock_ through this on every call. A test that moves clock_ therefore
    // changes the time the core sees without restarting it.
    void Configure(TCoreMain::TOptions& o) override {
        o.clock = [this] { return clock_; };
    }

    // Takes the ID of the last item in the list that command returns, or 0 when the list is empty.
    // It gives the new ID only if the newest item is listed last, which every add in these tests
    // assumes.
    template <class T>
    uint32_t LastID(const std::string& command) {
        const auto list = Get<T>(command);
        return list->Empty() ? 0 : list->Items(list->Count() - 1)->ID();
    }

    // Every configuration list as the console reads it.
    std::string Snapshot() {
        // Concatenates the raw reply texts of all six get commands, rules included. Two snapshots
        // compare equal only if no list changed in content or order.
        std::string text;
        for (const char* command : {"XmlGetRules", "XmlGetGroups", "XmlGetSchedules",
                                    "XmlGetMappings", "XmlGetWebFiles", "XmlGetBridges"}) {
            text += Run(command).text;
        }
        return text;
    }

    // Adds the rule through the command and then reads back its ID, as the last rule listed.
    uint32_t AddRule(const TCommonRuleItem& rule) {
        Ok("XmlAddRule", ItemXml(rule));
        return LastID<TCommonRuleItem>("XmlGetRules");
    }

    // The local time the schedule job sees: a Monday, 20:00.
    TDateTime clock_ = EncodeDateTime({2026, 1, 5, 20, 0, 0, 0});
};

// Add, read back, edit, read back, survive a reload from the database, delete.
TEST_F(ConfigCommandsTest, EveryListRoundTrips) {
    // Groups, with an entry that names another group.
    Ok("XmlAddGroup", ItemXml(*Group("Servers")));
    // Servers is read back right after its add, so its ID is the last one listed.
    const uint32_t servers = LastID<TCommonGroupItem>("XmlGetGroups");
    // Office's entries are [0] the gateway address and [1] the reference to Servers; the range
    // added next becomes [2].
    auto office = Group("Office", {servers});
    office->SetCleanup(true);
    office->Items().Add(Entry(TRuleAddrType::atRangeIPv6, "fd00::1,fd00::ff", "lab"));
    // Index 1 is the reference to Servers, so it is the reference that gets inverted, not the
    // address.
    office->Items()[1]->SetInverted(true);
    Ok("XmlAddGroup", ItemXml(*office));
    {
        // Groups are listed in the order they were added: Servers at 0, Office at 1.
        const auto groups = Get<TCommonGroupItem>("XmlGetGroups");
        ASSERT_EQ(groups->Count(), 2);
        const TCommonGroupItem& read = *groups->Items(1);
        EXPECT_EQ(read.Name(), "Office");
        EXPECT_TRUE(read.Cleanup());
        ASSERT_EQ(read.Items().Count(), 3);
        EXPECT_EQ(read.Items()[0]->AsString(), "10.77.0.1");
        EXPECT_EQ(read.Items()[0]->Comment(), "gateway");
        EXPECT_EQ(read.Items()[1]->AddrType(), TRuleAddrType::atGroup);
        // GroupID comes from the decimal text that Group wrote for the reference.
        EXPECT_EQ(read.Items()[1]->GroupID(), servers);
        EXPECT_TRUE(read.Items()[1]->Inverted());
        EXPECT_EQ(read.Items()[2]->AddrType(), TRuleAddrType::atRangeIPv6);
        EXPECT_EQ(read.Items()[2]->AsString(), "fd00::1,fd00::ff");
        EXPECT_EQ(read.Items()[2]->Comment(), "lab");

        // The edit is built from scratch with only an ID, a name and one entry. The later check
        // expects Cleanup false and a single entry, so an edit replaces the whole group rather
        // than merging into it.
        TCommonGroupItem edited;
        edited.SetID(read.ID());
        edited.SetName("Office 2");
        // This hardware entry replaces both the address and the reference to Servers. Office
        // therefore no longer names Servers when Servers is deleted at the end.
        edited.Items().Add(Entry(TRuleAddrType::atSingleHW, "001122AABBCC", "printer"));
        Ok("XmlEditGroup", ItemXml(edited));
    }

    // Schedules.
    TCommonScheduleItem schedule;
    schedule.SetName("Work hours");
    // Each day text has one character per hour. Days 1 to 5 get the hours at indexes 9 through 17
    // set.
    for (int day = 1; day <= 5; ++day) schedule.SetDayText(day, "000000001111111111000000");
    Ok("XmlAddSchedule", ItemXml(schedule));
    const uint32_t schedule_id = LastID<TCommonScheduleItem>("XmlGetSchedules");
    // The same object is reused for the edit: it is renamed, Monday is cleared and Sunday (day 7)
    // is filled. Days 2 to 5 keep their hours. The check compares every day against this edited
    // state.
    schedule.SetID(schedule_id);
    schedule.SetName("Weekend");
    schedule.SetDayText(1, std::string(24, '0'));
    schedule.SetDayText(7, std::string(24, '1'));
    Ok("XmlEditSchedule", ItemXml(schedule));

    // Mappings.
    TCommonMappingItem mapping;
    mapping.SetName("Portal");
    mapping.SetMappingType(TMappingType::mtRedirectURL);
    mapping.SetLocalPort(8080);
    mapping.SetRedirectURL("http://portal.example/?from=quenbrook");
    Ok("XmlAddMapping", ItemXml(mapping));
    mapping.SetID(LastID<TCommonMappingItem>("XmlGetMappings"));
    // The mapping switches from a redirect to a local port with an empty URL, and the check
    // expects the URL to read back empty.
    mapping.SetMappingType(TMappingType::mtLocalPort);
    mapping.SetLocalPort(3128);
    mapping.SetRedirectURL("");
    Ok("XmlEditMapping", ItemXml(mapping));

    // Web files, with every byte value.
    TCommonWebFileItem file;
    file.SetName("logo.png");
    TBytes bytes;
    // The cast wraps each value into one byte, so 0..255 appears twice; i = 300, for example,
    // becomes 44.
    for (int i = 0; i < 512; ++i) bytes.push_back(static_cast<uint8_t>(i));
    file.SetBytes(bytes);
    Ok("XmlAddWebFile", ItemXml(file));
    file.SetID(LastID<TCommonWebFileItem>("XmlGetWebFiles"));
    file.SetName("style.css");
    // The edit swaps in six bytes. The check compares against file.Bytes(), which now holds these
    // six.
    file.SetBytes({'b', 'o', 'd', 'y', '{', '}'});
    Ok("XmlEditWebFile", ItemXml(file));

    // Bridges.
    TCommonBridgeItem bridge;
    bridge.SetName("LAN-WAN");
    // This value is above INT32_MAX, so reading it back unchanged shows the ID keeps all 32
    // unsigned bits.
    bridge.SetSrcAdapterID(0xFEDCBA98u);
    bridge.SetDstAdapterID(12345);
    Ok("XmlAddBridge", ItemXml(bridge));
    bridge.SetID(LastID<TCommonBridgeItem>("XmlGetBridges"));
    bridge.SetDstAdapterID(54321);
    Ok("XmlEditBridge", ItemXml(bridge));

    // The check runs both before and after the reload. A failed ASSERT inside the lambda returns
    // only from the lambda, not from the test.
    const auto check = [&] {
        const auto groups = Get<TCommonGroupItem>("XmlGetGroups");
        ASSERT_EQ(groups->Count(), 2);
        const TCommonGroupItem& read = *groups->Items(1);
        EXPECT_EQ(read.Name(), "Office 2");
        EXPECT_FALSE(read.Cleanup());
        ASSERT_EQ(read.Items().Count(), 1);
        EXPECT_EQ(read.Items()[0]->AddrType(), TRuleAddrType::atSingleHW);
        EXPECT_EQ(read.Items()[0]->AsString(), "001122AABBCC");
        EXPECT_EQ(read.Items()[0]->Comment(), "printer");
        // Servers, at index 0, still holds only its gateway address.
        EXPECT_EQ(groups->Items(0)->Items().Count(), 1);

        const auto schedules = Get<TCommonScheduleItem>("XmlGetSchedules");
        ASSERT_EQ(schedules->Count(), 1);
        EXPECT_EQ(schedules->Items(0)->Name(), "Weekend");
        for (int day = 1; day <= 7; ++day) {
            EXPECT_EQ(schedules->Items(0)->DayText(day), schedule.DayText(day)) << day;
        }

        const auto mappings = Get<TCommonMappingItem>("XmlGetMappings");
        ASSERT_EQ(mappings->Count(), 1);
        EXPECT_EQ(mappings->Items(0)->Name(), "Portal");
        EXPECT_EQ(mappings->Items(0)->MappingType(), TMappingType::mtLocalPort);
        EXPECT_EQ(mappings->Items(0)->LocalPort(), 3128);
        EXPECT_EQ(mappings->Items(0)->RedirectURL(), "");

        const auto files = Get<TCommonWebFileItem>("XmlGetWebFiles");
        ASSERT_EQ(files->Count(), 1);
        EXPECT_EQ(files->Items(0)->Name(), "style.css");
        EXPECT_EQ(files->Items(0)->Bytes(), file.Bytes());

        const auto bridges = Get<TCommonBridgeItem>("XmlGetBridges");
        ASSERT_EQ(bridges->Count(), 1);
        EXPECT_EQ(bridges->Items(0)->Name(), "LAN-WAN");
        EXPECT_EQ(bridges->Items(0)->SrcAdapterID(), 0xFEDCBA98u);
        EXPECT_EQ(bridges->Items(0)->DstAdapterID(), 54321u);
    };
    check();
    // The snapshot is taken before the reload and compared after it. Equal text means the core
    // serves the same lists after reloading as before.
    const std::string before = Snapshot();
    core_->ReloadConfiguration();
    EXPECT_EQ(Snapshot(), before);
    check();

    // Delete commands take the object's ID in an <id> element as their arguments.
    Ok("XmlDelSchedule", "<id>" + std::to_string(schedule_id) + "</id>");
    Ok("XmlDelMapping", "<id>" + std::to_string(mapping.ID()) + "</id>");
    Ok("XmlDelWebFile", "<id>" + std::to_string(file.ID()) + "</id>");
    Ok("XmlDelBridge", "<id>" + std::to_string(bridge.ID()) + "</id>");
    // Servers goes last. After the edit, Office's only entry is the hardware address, so nothing
    // in Office refers to Servers.
    Ok("XmlDelGroup", "<id>" + std::to_string(servers) + "</id>");
    // The configuration is reloaded again so the emptiness checks below read the stored state, not
    // only memory.
    core_->ReloadConfiguration();
    EXPECT_EQ(Get<TCommonGroupItem>("XmlGetGroups")->Count(), 1);
    EXPECT_TRUE(Get<TCommonScheduleItem>("XmlGetSchedules")->Empty());
    EXPECT_TRUE(Get<TCommonMappingItem>("XmlGetMappings")->Empty());
    EXPECT_TRUE(Get<TCommonWebFileItem>("XmlGetWebFiles")->Empty());
    EXPECT_TRUE(Get<TCommonBridgeItem>("XmlGetBridges")->Empty());
    // The table is queried directly while holding the database lock. One row remains, Office's
    // hardware entry, so Servers' gateway entry was removed along with Servers.
    TCoreDB& db = core_->DB();
    TSQLiteLockGuard lock(db);
    db.FetchTable("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY");
    EXPECT_EQ(db.GetResultSet(1), "1");
}

// A group may not contain itself, directly or through others; entries must
// name groups that exist.
TEST_F(ConfigCommandsTest, GroupsThatContainThemselvesAreRefused) {
    // The chain is built so that C names B and B names A; the cases below close loops through it.
    Ok("XmlAddGroup", ItemXml(*Group("A")));
    const uint32_t a = LastID<TCommonGroupItem>("XmlGetGroups");
    Ok("XmlAddGroup", ItemXml(*Group("B", {a})));
    const uint32_t b = LastID<TCommonGroupItem>("XmlGetGroups");
    Ok("XmlAddGroup", ItemXml(*Group("C", {b})));
    const uint32_t c = LastID<TCommonGroupItem>("XmlGetGroups");
    const std::string before = Snapshot();

    struct TCase {
        std::string name;
        uint32_t id;
        std::vector<uint32_t> refs;
        std::string message;
    };
    // Direct and indirect cycles are refused with this same message.
    const std::string itself = "A group must not contain itself, directly or through other groups";
    const std::vector<TCase> cases = {
        {"A", a, {a}, itself},     // directly
        {"A", a, {c}, itself},     // A -> C -> B -> A
        {"B", b, {a, c}, itself},  // B -> C -> B
        {"A", a, {999}, "The group refers to group 999, which does not exist"},
        {"D", 0, {999}, "The group refers to group 999, which does not exist"},
    };
    // An id of 0 means an add; any other id edits that existing group. Each case must fail with
    // its exact message.
    for (const TCase& t : cases) {
        auto group = Group(t.name, t.refs);
        group->SetID(t.id);
        const TReply r = Run(t.id == 0 ? "XmlAddGroup" : "XmlEditGroup", ItemXml(*group));
        EXPECT_FALSE(r.success) << t.name;
        EXPECT_EQ(r.message, t.message) << t.name;
    }
    // No refused case may have left a trace in any list.
    EXPECT_EQ(Snapshot(), before);
    // A diamond is no cycle: C may name A and B both.
    auto diamond = Group("C", {a, b});
    // C is edited to name both A and B. A is then reached twice, through C directly and through B,
    // but no group reaches itself.
    diamond->SetID(c);
    Ok("XmlEditGroup", ItemXml(*diamond));
}

// Matching looks 16 groups deep, so no group may nest deeper, neither when it
// is added nor when a group it holds is edited.
TEST_F(ConfigCommandsTest, GroupsNestAtMostSixteenDeep) {
    // The leaf group is not yet referenced by anything; the chain is built without it.
    Ok("XmlAddGroup", ItemXml(*Group("leaf")));
    const uint32_t leaf = LastID<TCommonGroupItem>("XmlGetGroups");
    std::vector<uint32_t> chain;
    for (int level = 1; level <= 16; ++level) {
        // L1 gets no reference. Each later level names the previous one, so L16 sits at the top of
        // a 16-deep chain.
        const std::vector<uint32_t> refs =
            chain.empty() ? std::vector<uint32_t>{} : std::vector<uint32_t>{chain.back()};
        Ok("XmlAddGroup", ItemXml(*Group("L" + std::to_string(level), refs)));
        chain.push_back(LastID<TCommonGroupItem>("XmlGetGroups"));
    }
    const std::string before = Snapshot();
    // Adding L17 on top of L16 would make 17 levels, so the add is refused.
    TReply r = Run("XmlAddGroup", ItemXml(*Group("L17", {chain.back()})));
    EXPECT_EQ(r.message, "Groups must not nest more than 16 deep (\"L17\" would)");
    // Making L1 hold leaf pushes every group above it one level deeper. The message names L16, the
    // group that would pass the limit, not L1, the group being edited.
    auto bottom = Group("L1", {leaf});
    bottom->SetID(chain.front());
    r = Run("XmlEditGroup", ItemXml(*bottom));
    EXPECT_EQ(r.message, "Groups must not nest more than 16 deep (\"L16\" would)");
    EXPECT_EQ(Snapshot(), before);
    // Another group of the same depth beside the chain is fine.
    Ok("XmlAddGroup", ItemXml(*Group("beside", {chain[14]})));
}

TEST_F(ConfigCommandsTest, DeletesCascadeIntoRulesAndGroups) {
    Ok("XmlAddGroup", ItemXml(*Group("Gone")));
    const uint32_t gone = LastID<TCommonGroupItem>("XmlGetGroups");
    Ok("XmlAddGroup", ItemXml(*Group("Kept")));
    const uint32_t kept = LastID<TCommonGroupItem>("XmlGetGroups");
    // Outer's entries are [0] the address, [1] Gone, [2] Kept and [3] Gone again, so the delete
    // must remove two entries.
    Ok("XmlAddGroup", ItemXml(*Group("Outer", {gone, kept, gone})));
    TCommonScheduleItem schedule;
    schedule.SetName("S");
    for (int day = 1; day <= 7; ++day) schedule.SetDayText(day, std::string(24, '1'));
    Ok("XmlAddSchedule", ItemXml(schedule));
    const uint32_t schedule_id = LastID<TCommonScheduleItem>("XmlGetSchedules");
    TCommonMappingItem mapping;
    mapping.SetName("M");
    mapping.SetLocalPort(3128);
    Ok("XmlAddMapping", ItemXml(mapping));
    const uint32_t mapping_id = LastID<TCommonMappingItem>("XmlGetMappings");

    TCommonRuleItem rule;
    rule.SetName("uses all");
    // The rule refers to everything that will be deleted: Gone as an inverted source, plus the
    // schedule and the mapping. Its destination names Kept, which stays.
    rule.SrcAddr().SetAddrType(TRuleAddrType::atGroup);
    rule.SrcAddr().SetGroupID(gone);
    rule.SrcAddr().SetInverted(true);
    rule.DstAddr().SetAddrType(TRuleAddrType::atGroup);
    rule.DstAddr().SetGroupID(kept);
    rule.SetScheduled(true);
    rule.SetScheduleID(schedule_id);
    rule.SetMapped(true);
    rule.SetMappingID(mapping_id);
    rule.MappingPort().SetPortType(TRulePortType::ptSpecific);
    rule.MappingPort().SetAsString("80");
    AddRule(rule);

    // A delete that fails at its last step leaves rules and groups as they
    // were, in memory and in the database.
    {
        // The trigger aborts every delete on ADDR_GROUP, so the group delete fails in the
        // database. The scoped block releases the lock before any command runs.
        TCoreDB& db = core_->DB();
        TSQLiteLockGuard lock(db);
        db.ExecSQL(
            "CREATE TRIGGER REFUSE BEFORE DELETE ON ADDR_GROUP BEGIN SELECT RAISE(ABORT, "
            "'refused'); END");
    }
    const std::string before = Snapshot();
    // The reply must fail, and the snapshot must match both at once and after a reload. This means
    // the changes to the rule and to Outer were undone too.
    EXPECT_FALSE(Run("XmlDelGroup", "<id>" + std::to_string(gone) + "</id>").success);
    EXPECT_EQ(Snapshot(), before);
    core_->ReloadConfiguration();
    EXPECT_EQ(Snapshot(), before);
    {
        TCoreDB& db = core_->DB();
        TSQLiteLockGuard lock(db);
        // Dropping the trigger lets the same delete go through below.
        db.ExecSQL("DROP TRIGGER REFUSE");
    }

    Ok("XmlDelGroup", "<id>" + std::to_string(gone) + "</id>");
    Ok("XmlDelSchedule", "<id>" + std::to_string(schedule_id) + "</id>");
    Ok("XmlDelMapping", "<id>" + std::to_string(mapping_id) + "</id>");
    // Pass 0 checks memory. The reload at the end of pass 0 makes pass 1 check what was stored.
    // The reload after pass 1 is not checked.
    for (int pass = 0; pass < 2; ++pass) {  // in memory, then as stored
        const auto rules = Get<TCommonRuleItem>("XmlGetRules");
        ASSERT_EQ(rules->Count(), 1);
        const TCommonRuleItem& read = *rules->Items(0);
        // The source that named the deleted group falls back to atAny and loses its inversion. The
        // destination on Kept is left alone.
        EXPECT_EQ(read.SrcAddr().AddrType(), TRuleAddrType::atAny);
        EXPECT_FALSE(read.SrcAddr().Inverted());
        EXPECT_EQ(read.DstAddr().AddrType(), TRuleAddrType::atGroup);
        EXPECT_EQ(read.DstAddr().GroupID(), kept);
        // Deleting the schedule and the mapping turns off Scheduled and Mapped on the rule that
        // used them.
        EXPECT_FALSE(read.Scheduled());
        EXPECT_FALSE(read.Mapped());
        const auto groups = Get<TCommonGroupItem>("XmlGetGroups");
        ASSERT_EQ(groups->Count(), 2);
        const TCommonGroupItem& outer = *groups->Items(1);
        ASSERT_EQ(outer.Items().Count(), 2);  // the address and the entry for Kept
        EXPECT_EQ(IndexOfGroupRef(outer, gone), -1);
        // Both entries naming Gone are removed, so Kept's entry moves from index 2 to index 1.
        EXPECT_EQ(IndexOfGroupRef(outer, kept), 1);
        core_->ReloadConfiguration();
    }
}

TEST_F(ConfigCommandsTest, BadInputGetsAnErrorReplyAndChangesNothing) {
    Ok("XmlAddGroup", ItemXml(*Group("G")));
    const std::string group_id = std::to_string(LastID<TCommonGroupItem>("XmlGetGroups"));
    TCommonScheduleItem schedule;
    schedule.SetName("S");
    Ok("XmlAddSchedule", ItemXml(schedule));
    const std::string schedule_id = std::to_string(LastID<TCommonScheduleItem>("XmlGetSchedules"));
    TCommonMappingItem mapping;
    mapping.SetName("M");
    mapping.SetMappingType(TMappingType::mtRedirectURL);
    mapping.SetRedirectURL("http://a/");
    Ok("XmlAddMapping", ItemXml(mapping));
    const std::string mapping_id = std::to_string(LastID<TCommonMappingItem>("XmlGetMappings"));
    TCommonWebFileItem file;
    file.SetName("f");
    file.SetBytes({1});
    Ok("XmlAddWebFile", ItemXml(file));
    TCommonBridgeItem bridge;
    bridge.SetName("B");
    bridge.SetSrcAdapterID(1);
    bridge.SetDstAdapterID(2);
    Ok("XmlAddBridge", ItemXml(bridge));
    const std::string bridge_id = std::to_string(LastID<TCommonBridgeItem>("XmlGetBridges"));

    // A 100 KiB name, far above the 1024-character limit.
    const std::string long_name(100 * 1024, 'n');
    const std::string too_long = "The name is too long (at most 1024 characters)";
    const std::string not_found = "Object for this action was not found";
    // These serialized items are templates that the cases edit by exact text. Replaced fails the
    // test when its text is missing, so these strings also fix the serialized forms, such as
    // <cleanup>0</cleanup>.
    const std::string group = ItemXml(*Group("x"));
    // Because Replaced must find it, this also expects the unset Monday of the schedule to
    // serialize as 24 zeros.
    const std::string day = "<mon>" + std::string(24, '0') + "</mon>";
    const std::string sched = ItemXml(schedule);
    const std::string map = ItemXml(mapping);
    const std::string web = ItemXml(file);
    const std::string bri = ItemXml(bridge);
    struct TCase {
        std::string command;
        std::string args;
        std::string message;  // empty: any
    };
    const std::vector<TCase> cases = {
        // Missing arguments.
        {"XmlAddGroup", "", "Node \"item\" is not found"},
        {"XmlEditSchedule", "", "Node \"item\" is not found"},
        {"XmlDelMapping", "", not_found},
        {"XmlAddGroup",
         test::Replaced(test::Replaced(group, "<items>", "<list>"), "</items>", "</list>"),
         "Node \"items\" is not found"},
        // Wrong types and values out of range.
        {"XmlAddGroup", test::Replaced(group, "<cleanup>0</cleanup>", "<cleanup>maybe</cleanup>"),
         ""},
        {"XmlAddGroup", test::Replaced(group, "<addrtype>2</addrtype>", "<addrtype>9</addrtype>"),
         ""},
        {"XmlAddGroup", test::Replaced(group, "<asstring>10.77.0.1", "<asstring>nonsense"), ""},
        {"XmlAddMapping",
         test::Replaced(map, "<mappingtype>1</mappingtype>", "<mappingtype>2</mappingtype>"), ""},
        {"XmlAddMapping",
         test::Replaced(map, "<localport>0</localport>", "<localport>70000</localport>"), ""},
        {"XmlAddBridge",
         test::Replaced(bri, "<srcadapterid>1</srcadapterid>", "<srcadapterid>one</srcadapterid>"),
         ""},
        {"XmlAddBridge",
         test::Replaced(bri, "<srcadapterid>1</srcadapterid>", "<srcadapterid>2</srcadapterid>"),
         "A bridge joins two different adapters"},
        {"XmlAddWebFile", test::Replaced(web, "<bytes>AQ==</bytes>", "<bytes>not base64 !</bytes>"),
         ""},
        {"XmlAddWebFile", test::Replaced(web, "<bytes>AQ==</bytes>", "<bytes/>"),
         "A web file must not be empty"},
        {"XmlDelGroup", "<id>abc</id>", ""},
        // Malformed items.
        {"XmlAddSchedule", test::Replaced(sched, day, "<mon>0000</mon>"), ""},
        {"XmlAddSchedule", test::Replaced(sched, day, ""), ""},
        {"XmlAddGroup", test::Replaced(group, "<name>x</name>", "<name/>"),
         "The name must not be empty"},
        // Control characters in a URL.
        {"XmlAddMapping", test::Replaced(map, "http://a/", "http://a/&#13;&#10;Set-Cookie: x=1"),
         "The redirect URL must not contain control characters"},
        {"XmlEditMapping",
         test::Replaced(test::Replaced(map, "<id>0</id>", "<id>" + mapping_id + "</id>"),
                        "http://a/", "http://a/&#9;"),
         "The redirect URL must not contain control characters"},
        // Overlong names.
        {"XmlAddGroup", test::Replaced(group, "<name>x</name>", "<name>" + long_name + "</name>"),
         too_long},
        {"XmlAddWebFile", test::Replaced(web, "<name>f</name>", "<name>" + long_name + "</name>"),
         too_long},
        {"XmlEditBridge",
         test::Replaced(test::Replaced(bri, "<id>0</id>", "<id>" + bridge_id + "</id>"),
                        "<name>B</name>", "<name>" + long_name + "</name>"),
         too_long},
        // Unknown IDs.
        {"XmlEditGroup", test::Replaced(group, "<id>0</id>", "<id>999</id>"), not_found},
        {"XmlEditSchedule", test::Replaced(sched, "<id>0</id>", "<id>999</id>"), not_found},
        {"XmlEditMapping", test::Replaced(map, "<id>0</id>", "<id>999</id>"), not_found},
        {"XmlEditWebFile", test::Replaced(web, "<id>0</id>", "<id>999</id>"), not_found},
        {"XmlEditBridge", test::Replaced(bri, "<id>0</id>", "<id>999</id>"), not_found},
        {"XmlDelGroup", "<id>999</id>", not_found},
        {"XmlDelSchedule", "<id>999</id>", not_found},
        {"XmlDelMapping", "<id>999</id>", not_found},
        {"XmlDelWebFile", "<id>999</id>", not_found},
        {"XmlDelBridge", "<id>999</id>", not_found},
        // An edit whose item reads badly part-way keeps the object as it was.
        {"XmlEditSchedule",
         test::Replaced(test::Replaced(sched, "<id>0</id>", "<id>" + schedule_id + "</id>"),
                        "<sun>", "<sun>1"),
         ""},
        {"XmlEditGroup",
         test::Replaced(test::Replaced(group, "<id>0</id>", "<id>" + group_id + "</id>"),
                        "<name>x</name>", "<name>G2</name><cleanup>maybe</cleanup>"),
         ""},
    };
    const std::string before = Snapshot();
    // Every case must fail. An empty expected message accepts any non-empty one. The arguments are
    // cut to 120 characters in the output because some carry the 100 KiB name.
    for (const TCase& c : cases) {
        const TReply r = Run(c.command, c.args);
        EXPECT_FALSE(r.success) << c.command << " " << c.args.substr(0, 120);
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message) << c.command << " " << c.args.substr(0, 120);
        } else {
            EXPECT_FALSE(r.message.empty()) << c.command;
        }
    }
    // The snapshot must be unchanged after all cases, including the edits at the end that read
    // badly part-way.
    EXPECT_EQ(Snapshot(), before);

    // Limited sessions may read every list and change none.
    {
        // The set of limited-session rights is changed while holding the settings lock.
        TCoreSettings& s = core_->Settings();
        TLockGuard guard(s.SettingsLock());
        s.SetLimitedEnabledSet(TLimitedEnabledSet(0x1FFF));
    }
    for (const char* command :
         {"XmlGetGroups", "XmlGetSchedules", "XmlGetMappings", "XmlGetWebFiles", "XmlGetBridges"}) {
        // The third argument runs the command as a limited session.
        EXPECT_TRUE(Run(command, "", true).success) << command;
    }
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"XmlAddGroup", ItemXml(*Group("x"))},
             {"XmlDelGroup", "<id>" + group_id + "</id>"},
             {"XmlAddSchedule", sched},
             {"XmlDelSchedule", "<id>" + schedule_id + "</id>"},
             {"XmlEditMapping", test::Replaced(map, "<id>0</id>", "<id>" + mapping_id + "</id>")},
             {"XmlAddWebFile", web},
             {"XmlDelBridge", "<id>" + bridge_id + "</id>"},
         }) {
        // Every changing command is refused with the same message, whether it adds, edits or
        // deletes.
        const TReply r = Run(command, args, true);
        EXPECT_FALSE(r.success) << command;
        EXPECT_EQ(r.message, "Forbidden command in limited session") << command;
    }
    // The refused commands must not have changed any list.
    EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// Scheduled rules are switched at once by the commands that change rules or
// schedules, not only by the next pass of the timer.
TEST_F(ConfigCommandsTest, RuleAndScheduleCommandsApplySchedules) {
    TCommonScheduleItem schedule;
    schedule.SetName("office");
    // All days are cleared first. Monday then gets hours 9 through 17. At the fixture's 20:00,
    // index 20 is '0', so the rule should be off.
    for (int day = 1; day <= 7; ++day) schedule.SetDayText(day, std::string(24, '0'));
    schedule.SetDayText(1, "000000000111111111000000");
    Ok("XmlAddSchedule", ItemXml(schedule));
    schedule.SetID(LastID<TCommonScheduleItem>("XmlGetSchedules"));
    TCommonRuleItem rule;
    rule.SetName("office hours");
    // The rule is sent enabled. The test expects it to read back disabled, so the schedule is
    // applied as soon as the rule is added.
    rule.SetEnabled(true);
    rule.SetScheduled(true);
    rule.SetScheduleID(schedule.ID());
    const uint32_t rule_id = AddRule(rule);
    // Returns true only if exactly one rule is listed, it has rule_id, and it is enabled.
    const auto enabled = [&] {
        const auto rules = Get<TCommonRuleItem>("XmlGetRules");
        EXPECT_EQ(rules->Count(), 1);
        return rules->Count() == 1 && rules->Items(0)->ID() == rule_id &&
               rules->Items(0)->Enabled();
    };
    EXPECT_FALSE(enabled());  // Monday evening

    // Monday becomes all ones, so hour 20 is on and the edit enables the rule at once.
    schedule.SetDayText(1, std::string(24, '1'));
    Ok("XmlEditSchedule", ItemXml(schedule));
    EXPECT_TRUE(enabled());

    // The test expects the scheduled rule to stay enabled after this command that disables rules.
    // The schedule decides its state again straight away.
    Ok("XmlEnableDisableRules", "<enabled>0</enabled>");
    EXPECT_TRUE(enabled());

    // One whole unit of TDateTime moves the clock to Tuesday, whose hours are all zero.
    clock_ += 1;  // Tuesday
    rule.SetID(rule_id);
    rule.SetName("office hours, renamed");
    // The edit still sends Enabled true, yet the test expects the rule off, because the schedule
    // is applied to the edited rule.
    Ok("XmlEditRule", ItemXml(rule));
    EXPECT_FALSE(enabled());
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// The daily cleanup empties only groups marked for it of the addresses no
// stream uses, and the list shows the stored result at once.
TEST_F(ConfigCommandsTest, GroupCleanupTakesOnlyMarkedGroups) {
    // The marked group holds the gateway address and a domain name. The unmarked group holds only
    // the gateway address.
    auto marked = Group("marked");
    marked->SetCleanup(true);
    marked->Items().Add(Entry(TRuleAddrType::atDomainName, "example.com"));
    Ok("XmlAddGroup", ItemXml(*marked));
    Ok("XmlAddGroup", ItemXml(*Group("kept")));
    // The test expects 1 from the first cleanup and 0 from a second one right after, when nothing
    // is left to remove.
    EXPECT_EQ(core_->CleanupGroups(), 1);
    const auto groups = Get<TCommonGroupItem>("XmlGetGroups");
    ASSERT_EQ(groups->Count(), 2);
    // The marked group, listed first, keeps only its domain-name entry. The unmarked group keeps
    // its address.
    ASSERT_EQ(groups->Items(0)->Items().Count(), 1);
    EXPECT_EQ(groups->Items(0)->Items().Items(0)->AddrType(), TRuleAddrType::atDomainName);
    EXPECT_EQ(groups->Items(1)->Items().Count(), 1);
    EXPECT_EQ(core_->CleanupGroups(), 0);
}

}  // namespace
}  // namespace qb
