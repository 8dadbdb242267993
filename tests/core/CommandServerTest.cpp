/*
 * Exercises the core's command server by running XML commands through the base fixture's Run on a
 * core built on the memory driver, with one adapter whose handle the tests keep for injecting
 * frames. Rules are added, edited, moved and deleted and then read back. Refused requests must
 * leave the configuration unchanged, which Snapshot compares before and after. Limited sessions
 * get a rights table and masked secrets. Backups and restores must reject damaged, foreign or
 * unloadable databases, and restores must keep working while frames flow. Last come the HTTP
 * transport, the login checks and the cap on request nodes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "common/Compress.h"
#include "common/Remoting.h"
#include "common/Rule.h"
#include "core/CommandTestUtil.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Rule.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"
#include "ctl/Client.h"

namespace qb {
namespace {

using test::ItemXml;
using test::TReply;

// Builds an enabled rule from a name and a rate in its text form. The tests pass plain numbers,
// "a:b" pairs, "Blocked" and "Unlimited" this way.
TCommonRuleItem MakeRule(const std::string& name, const std::string& rate = "1000") {
    TCommonRuleItem rule;
    rule.SetName(name);
    rule.SetEnabled(true);
    rule.RateValue().SetAsString(rate);
    return rule;
}

using TRuleList = TRemotableList<TCommonRuleItem>;

// Uses the base fixture's Run, server_, core_, dir_ and StartCore. This subclass only swaps in a
// driver the tests can reach.
class CommandServerTest : public test::TCommandCoreTest {
protected:
    CommandServerTest() : TCommandCoreTest("command_server") {}

    // The driver stays reachable for tests that put frames on the wire.
    void Configure(TCoreMain::TOptions& o) override {
        // The core calls the factory and takes ownership of the driver, so memory_ and lan_ are
        // valid only while the core object lives. The factory runs again when StartCore builds a
        // new core, which updates both fields.
        o.driver_factory = [this] {
            auto driver = std::make_unique<TMemoryDriver>();
            memory_ = driver.get();
            lan_ = memory_->AddAdapter("lan0", THWAddr());
            return driver;
        };
    }

    // `limited` is forwarded to Run so the reply is built for a limited session. A failed reply is
    // recorded as a non-fatal failure, but its text is still parsed, so callers then see whatever
    // list the error text loads.
    std::unique_ptr<TRuleList> Rules(bool limited = false) {
        TReply reply = Run("XmlGetRules", "", limited);
        EXPECT_TRUE(reply.success) << reply.message;
        auto list = std::make_unique<TRuleList>();
        TXMLReader reader(reply.text);
        reader.Load();
        list->LoadFromXML(reader, "items");
        return list;
    }

    // Names come in list order, which the tests treat as the rules' position order.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        const auto rules = Rules();
        for (const auto& rule : *rules) names.push_back(rule->Name());
        return names;
    }

    // Linear search, so with duplicate names the first wins. A missing name records a failure and
    // returns 0 so the test can carry on.
    uint32_t IdOf(const std::string& name) {
        const auto rules = Rules();
        for (const auto& rule : *rules) {
            if (rule->Name() == name) return rule->ID();
        }
        ADD_FAILURE() << "no rule " << name;
        return 0;
    }

    // ASSERT inside a helper only returns from the helper, so a failed add lets the calling test
    // continue with the rule missing.
    void Add(const TCommonRuleItem& rule) {
        TReply r = Run("XmlAddRule", ItemXml(rule));
        ASSERT_TRUE(r.success) << r.message;
    }

    // The configuration as the console reads it (without the database's
    // size, which is not configuration).
    std::string Snapshot() {
        // The erase runs from the opening tag up to the closing tag, so
        // "<runtimedbsize>4096</runtimedbsize>" becomes "</runtimedbsize>". The size value drops
        // out and the tag's position still counts. If either tag is missing, the text is kept
        // whole.
        std::string text = Run("XmlGetRules").text + Run("XmlGetSettings").text;
        const size_t from = text.find("<runtimedbsize>");
        const size_t to = text.find("</runtimedbsize>");
        if (from != std::string::npos && to != std::string::npos) text.erase(from, to - from);
        return text;
    }

    // The three secrets are distinct strings so a test can search a reply for each one. Everything
    // is set under the settings lock and saved before Run sees it.
    void SetLimited(TLimitedEnabledSet rights) {
        TCoreSettings& s = core_->Settings();
        TLockGuard guard(s.SettingsLock());
        s.SetUserPassword("admin-pw");
        s.SetLimitedPassword("part");
        s.Email().SetAuthPass("smtp-pw");
        s.SetLimitedEnabledSet(rights);
        s.Save();
    }

    TMemoryDriver* memory_ = nullptr;  // owned by the core
    TAdapterHandle lan_ = 0;
};

TEST_F(CommandServerTest, RulesRoundTrip) {
    TCommonRuleItem a = MakeRule("A", "1000:2000");
    a.SrcAddr().SetAddrType(TRuleAddrType::atSingleIPv4);
    a.SrcAddr().SetAsString("10.77.1.2");
    a.DstPort().SetPortType(TRulePortType::ptSpecific);
    a.DstPort().SetAsString("80,443");
    a.SetProtocol(TRuleProtocol::rpIPv4TCP);
    a.SetTracking(TRuleTracking::rtSrcIPAddr);
    a.SetUserEmail("user@example.org");
    a.SetUserPassword("007");
    Add(a);
    Add(MakeRule("B"));
    Add(MakeRule("C", "Blocked"));
    // An add naming an ID takes that rule's place.
    TCommonRuleItem d = MakeRule("D");
    // D carries B's ID, so A,B,C becomes A,D,B,C. B keeps its name and is still found by IdOf
    // below.
    d.SetID(IdOf("B"));
    Add(d);
    EXPECT_EQ(Names(), (std::vector<std::string>{"A", "D", "B", "C"}));

    auto rules = Rules();
    const TCommonRuleItem& read = *rules->Items(0);
    EXPECT_TRUE(read.Enabled());
    EXPECT_EQ(read.RateValue().AsString(), "1000:2000");
    EXPECT_EQ(read.SrcAddr().AsString(), "10.77.1.2");
    EXPECT_EQ(read.DstPort().AsString(), "80,443");
    EXPECT_EQ(read.Protocol(), TRuleProtocol::rpIPv4TCP);
    EXPECT_EQ(read.Tracking(), TRuleTracking::rtSrcIPAddr);
    EXPECT_EQ(read.UserEmail(), "user@example.org");
    EXPECT_EQ(read.UserPassword(), "007");
    // Index 3 is C after the insertion, so the "Blocked" rate survives the round trip.
    EXPECT_EQ(rules->Items(3)->RateValue().AsString(), "Blocked");

    // Copy of the second rule, D, edited and sent with its ID so the edit goes to that rule. The
    // rename to D2 is what Names shows later.
    TCommonRuleItem edited = *rules->Items(1);
    edited.SetName("D2");
    edited.RateValue().SetAsString("5000");
    ASSERT_TRUE(Run("XmlEditRule", ItemXml(edited)).success);
    EXPECT_EQ(Rules()->Items(1)->RateValue().AsString(), "5000");

    // Moving C (sid) to A's place (tid) turns A,D2,B,C into C,A,D2,B.
    const std::string move =
        "<sid>" + std::to_string(IdOf("C")) + "</sid><tid>" + std::to_string(IdOf("A")) + "</tid>";
    ASSERT_TRUE(Run("XmlMoveRule", move).success);
    EXPECT_EQ(Names(), (std::vector<std::string>{"C", "A", "D2", "B"}));
    {
        // The stored order is the list order, 0..N-1.
        TCoreDB& db = core_->DB();
        TSQLiteLockGuard lock(db);
        // With four rows, the first name is C and the last is B. Positions running from 0 to 3
        // across four rows mean they are dense after the move.
        db.FetchTable("SELECT NAME FROM RULE ORDER BY POS");
        ASSERT_EQ(db.ResultRowCount(), 4);
        EXPECT_EQ(db.GetResultSet(1), "C");
        EXPECT_EQ(db.GetResultSet(4), "B");
        db.FetchTable("SELECT MIN(POS), MAX(POS) FROM RULE");
        EXPECT_EQ(db.GetResultSet(2), "0");
        EXPECT_EQ(db.GetResultSet(3), "3");
    }

    // One command flips every rule, which the loop checks rule by rule.
    ASSERT_TRUE(Run("XmlEnableDisableRules", "<enabled>0</enabled>").success);
    const auto disabled = Rules();
    for (const auto& rule : *disabled) EXPECT_FALSE(rule->Enabled());

    ASSERT_TRUE(Run("XmlDelRule", "<id>" + std::to_string(IdOf("A")) + "</id>").success);
    EXPECT_EQ(Names(), (std::vector<std::string>{"C", "D2", "B"}));
    // Only the reply's success is checked for the reset and the stream query.
    ASSERT_TRUE(Run("XmlResetRule", "<id>0</id>").success);
    ASSERT_TRUE(Run("XmlGetStreams", "<id>" + std::to_string(IdOf("B")) + "</id>").success);
    ASSERT_TRUE(Run("XmlDelAllRules").success);
    EXPECT_TRUE(Names().empty());
}

// Every refused request gets an error reply and leaves the configuration as
// it was.
TEST_F(CommandServerTest, BadInputGetsAnErrorReplyAndChangesNothing) {
    Add(MakeRule("keep"));
    const std::string id = std::to_string(IdOf("keep"));
    // A name of 102400 characters, far above the 1024 limit the expected message states.
    TCommonRuleItem long_name = MakeRule(std::string(100 * 1024, 'n'));
    const std::string good = ItemXml(MakeRule("x"));
    // Replaces the first occurrence of `from` in the good rule XML. If `from` is absent, find
    // gives npos and std::string::replace throws std::out_of_range, so every `from` used must
    // appear in `good`.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // Points the bad item at the existing rule. 22 is the length of "<tracking>0</tracking>" (10 +
    // 1 + 11), so only that element is swapped for a value that does not parse.
    std::string bad_edit = with("<id>0</id>", "<id>" + id + "</id>");
    bad_edit.replace(bad_edit.find("<tracking>0</tracking>"), 22, "<tracking>x</tracking>");
    struct TCase {
        std::string command;
        std::string args;
        std::string message;  // empty: any
    };
    // The lowercase "xmlgetrules" case shows command names are matched with case. The &#13;&#10;
    // entities become CR and LF once parsed, which the control-character check rejects.
    const std::vector<TCase> cases = {
        {"XmlAddRule", "", "Node \"item\" is not found"},
        {"XmlAddRule", with("<enabled>1</enabled>", "<enabled>maybe</enabled>"),
         "\"maybe\" is not a valid ISO boolean."},
        {"XmlAddRule", with("<direction>0</direction>", "<direction>9</direction>"), ""},
        {"XmlAddRule", with("<ratevalue><asstring>1000", "<ratevalue><asstring>-7"),
         "Value(s) must be greater than zero"},
        {"XmlAddRule", ItemXml(long_name), "The name is too long (at most 1024 characters)"},
        {"XmlAddRule", with("<useremail/>", "<useremail>a@b.org&#13;&#10;Bcc: x@y.org</useremail>"),
         "The user e-mail address must not contain control characters"},
        {"XmlAddRule", with("<id>0</id>", "<id>999</id>"), "Object for this action was not found"},
        {"XmlEditRule", with("<id>0</id>", "<id>999</id>"), "Object for this action was not found"},
        // An edit whose item reads badly part-way keeps the rule as it was.
        {"XmlEditRule", bad_edit, ""},
        {"XmlDelRule", "<id>999</id>", "Object for this action was not found"},
        {"XmlDelRule", "<id>abc</id>", ""},
        {"XmlMoveRule", "<sid>" + id + "</sid><tid>999</tid>",
         "Object for this action was not found"},
        {"XmlGetStreams", "<id>999</id>", "Object for this action was not found"},
        {"XmlSetSettings", "<item><weekbeginson>9</weekbeginson></item>", ""},
        {"XmlDBRestore", "<item>not base64 !</item>", ""},
        {"XmlDBRestore", "<item>" + EncodeBase64(CompressStream("not a database")) + "</item>", ""},
        {"xmlgetrules", "", "Unimplemented command"},
        {"XmlInvalidCommand", "", "Unimplemented command"},
    };
    // Taken after "keep" exists, so any case that changed, added or removed a rule or setting
    // would alter the later snapshot.
    const std::string before = Snapshot();
    for (const TCase& c : cases) {
        TReply r = Run(c.command, c.args);
        // Arguments are cut to 80 characters so the 100 KiB name does not flood the failure
        // output.
        EXPECT_FALSE(r.success) << c.command << " " << c.args.substr(0, 80);
        // An empty expected message means any non-empty text passes.
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message) << c.command;
        } else {
            EXPECT_FALSE(r.message.empty()) << c.command;
        }
    }
    EXPECT_EQ(Snapshot(), before);

    // A document that cannot be read at all is the HTTP layer's error.
    EXPECT_ANY_THROW(server_->Execute("<root><item></root>", false));
    // Like the unbalanced document above, an empty text and a root with different casing throw
    // instead of getting an error reply.
    EXPECT_ANY_THROW(server_->Execute("", false));
    EXPECT_ANY_THROW(server_->Execute("<Root/>", false));
}

// Checks the static rights table without a core. Read commands need no right. Each change needs
// its own right: leRuleAdd does not allow edit, leRuleEdit does not allow delete-all. Quota
// boosting does not allow adding a quota. The commands outside rules and quotas stay refused even
// with the full set.
TEST(CommandServerRights, LimitedSessionTable) {
    using C = TXMLCommand;
    using L = TLimitedEnabled;
    struct TCase {
        C command;
        TLimitedEnabledSet rights;
        bool allowed;
    };
    const TLimitedEnabledSet none;
    const TLimitedEnabledSet all(0x1FFF);
    const std::vector<TCase> cases = {
        {C::XmlGetRules, none, true},
        {C::XmlGetSettings, none, true},
        {C::XmlGetLog, none, true},
        {C::XmlGetRealTimeUsage, none, true},
        {C::XmlAddRule, none, false},
        {C::XmlAddRule, {L::leRuleAdd}, true},
        {C::XmlEditRule, {L::leRuleAdd}, false},
        {C::XmlEditRule, {L::leRuleEdit}, true},
        {C::XmlEnableDisableRules, {L::leRuleEdit}, true},
        {C::XmlDelRule, {L::leRuleRemove}, true},
        {C::XmlDelAllRules, {L::leRuleEdit}, false},
        {C::XmlMoveRule, {L::leRuleMove}, true},
        {C::XmlResetRule, {L::leRuleReset}, true},
        {C::XmlResetStream, none, false},
        {C::XmlAddQuota, {L::leQuotaBoost}, false},
        {C::XmlAddQuotaBoost, {L::leQuotaBoost}, true},
        {C::XmlDelQuotaBoost, {L::leQuotaBoost}, true},
        {C::XmlEditQuota, {L::leQuotaEdit}, true},
        {C::XmlDelQuota, {L::leQuotaRemove}, true},
        {C::XmlSetSettings, all, false},
        {C::XmlEraseLog, all, false},
        {C::XmlDBRestore, all, false},
        {C::XmlDBBackup, all, false},
        {C::XmlEmailTest, all, false},
        {C::XmlAddGroup, all, false},
        {C::XmlDelBridge, all, false},
        {C::XmlEditSchedule, all, false},
        {C::XmlAddMapping, all, false},
        {C::XmlDelNotification, all, false},
        {C::XmlAddWebFile, all, false},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(LimitedAllows(c.command, c.rights), c.allowed) << XMLCommandName(c.command);
    }
}

// Only password checking is exercised, against settings objects that are never saved.
TEST(CommandServerLogin, PasswordsAndLoopback) {
    struct TCase {
        std::string admin_pw, limited_pw, user, password;
        bool loopback;
        bool accepted, limited;
    };
    const std::vector<TCase> cases = {
        {"pw", "", "admin", "pw", false, true, false},
        {"pw", "", "admin", "PW", false, false, false},
        {"pw", "", "Admin", "pw", false, false, false},
        {"pw", "", "admin", "", true, false, false},  // an empty limited password is no login
        {"pw", "lp", "admin", "lp", false, true, true},
        {"", "", "admin", "", true, true, false},    // a fresh install, from the machine itself
        {"", "", "admin", "", false, false, false},  // ... but not from elsewhere
        {"", "lp", "admin", "lp", false, true, true},
    };
    for (const TCase& c : cases) {
        TCommonSettings s;
        s.SetUserPassword(c.admin_pw);
        s.SetLimitedPassword(c.limited_pw);
        bool limited = false;
        EXPECT_EQ(TCoreHttpCommandServer::CheckLogin(s, c.user, c.password, c.loopback, limited),
                  c.accepted)
            << c.admin_pw << "/" << c.limited_pw << " " << c.user << ":" << c.password;
        // `limited` is checked only for accepted logins, where it has a defined meaning.
        if (c.accepted) {
            EXPECT_EQ(limited, c.limited);
        }
    }
}

TEST_F(CommandServerTest, LimitedSessionsSeeNoSecrets) {
    // Only leRuleEdit is granted, which is why the edit below passes and the add further down is
    // refused.
    SetLimited({TLimitedEnabled::leRuleEdit});
    TCommonRuleItem rule = MakeRule("user");
    rule.SetUserPassword("rule-pw");
    Add(rule);

    TReply limited = Run("XmlGetSettings", "", true);
    ASSERT_TRUE(limited.success);
    EXPECT_EQ(limited.text.find("admin-pw"), std::string::npos);
    EXPECT_EQ(limited.text.find("smtp-pw"), std::string::npos);
    // The limited password is searched as a whole element value, so "part" inside other words does
    // not match.
    EXPECT_EQ(limited.text.find(">part<"), std::string::npos);
    // The password field of the limited reply holds this fixed text in place of the password.
    EXPECT_NE(limited.text.find("<userpassword>Object for this action was not found"),
              std::string::npos);
    // A full session still reads the stored password.
    EXPECT_NE(Run("XmlGetSettings").text.find("<userpassword>admin-pw"), std::string::npos);
    EXPECT_EQ(core_->Settings().UserPassword(), "admin-pw");  // the live object is untouched

    auto seen = Rules(true);
    // The limited read shows the mask instead of the rule's password.
    EXPECT_EQ(seen->Items(0)->UserPassword(), kMaskedSecret);
    // The mask sent back keeps the password; the edit still applies.
    TCommonRuleItem edit = *seen->Items(0);
    edit.RateValue().SetAsString("3000");
    ASSERT_TRUE(Run("XmlEditRule", ItemXml(edit), true).success);
    EXPECT_EQ(Rules()->Items(0)->UserPassword(), "rule-pw");
    EXPECT_EQ(Rules()->Items(0)->RateValue().AsString(), "3000");

    // None of these is allowed with leRuleEdit alone. Each is refused with the limited-session
    // sentence before its arguments matter.
    for (const char* command : {"XmlAddRule", "XmlDBBackup", "XmlEmailTest", "XmlSetSettings"}) {
        TReply r = Run(command, ItemXml(MakeRule("no")), true);
        EXPECT_FALSE(r.success) << command;
        EXPECT_EQ(r.message, "Forbidden command in limited session") << command;
    }
    // The refused XmlAddRule left only the rule added before.
    EXPECT_EQ(Names(), std::vector<std::string>{"user"});
}

TEST_F(CommandServerTest, BackupThenRestoreGivesBackTheConfiguration) {
    Add(MakeRule("one"));
    Add(MakeRule("two", "Blocked"));
    {
        TCoreSettings& s = core_->Settings();
        TLockGuard guard(s.SettingsLock());
        s.SetUserPassword("first");
        s.SetMaxQueueSize(321);
        s.Save();
    }
    const std::string before = Snapshot();
    // The backup reply carries the database as base64 of a compressed stream in "item", the same
    // encoding the restore test below decodes.
    TReply backup = Run("XmlDBBackup");
    ASSERT_TRUE(backup.success) << backup.message;
    TXMLReader reader(backup.text);
    reader.Load();
    const std::string item = reader.ReadString("item");
    ASSERT_FALSE(item.empty());

    // The live state is changed after the backup so a successful restore can be told apart from no
    // restore.
    ASSERT_TRUE(Run("XmlDelAllRules").success);
    {
        TCoreSettings& s = core_->Settings();
        TLockGuard guard(s.SettingsLock());
        s.SetUserPassword("second");
        s.SetMaxQueueSize(555);
        s.Save();
    }
    const std::string changed = Snapshot();

    // Damaged and foreign uploads are refused and the live database stays.
    const std::string packed = CompressStream(std::string(10000, 'x'));
    for (const std::string& bad : {EncodeBase64(packed.substr(0, packed.size() / 2)),
                                   EncodeBase64(packed), item.substr(0, item.size() / 2)}) {
        TReply r = Run("XmlDBRestore", "<item>" + bad + "</item>");
        EXPECT_FALSE(r.success);
        EXPECT_EQ(Snapshot(), changed);
    }
    {
        // A valid SQLite file with a table of its own.
        test::TScratchDir other("foreign_db");
        {
            TCoreDB foreign(other.Str());
            TSQLiteLockGuard lock(foreign);
            foreign.ExecSQL("CREATE TABLE INTRUDER (X TEXT)");
        }
        // The foreign database file is read as raw bytes and uploaded with the same encoding a
        // backup uses.
        std::ifstream in(TCoreDB::FilePath(other.Str()), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        TReply r = Run("XmlDBRestore", "<item>" + EncodeBase64(CompressStream(bytes)) + "</item>");
        EXPECT_FALSE(r.success);
        // The refusal names the unexpected table.
        EXPECT_NE(r.message.find("INTRUDER"), std::string::npos) << r.message;
        EXPECT_EQ(Snapshot(), changed);
    }

    TReply restored = Run("XmlDBRestore", "<item>" + item + "</item>");
    ASSERT_TRUE(restored.success) << restored.message;
    TXMLReader pass(restored.text);
    pass.Load();
    // The restore reply returns the restored administrator password under "pass": "first", not the
    // "second" set after the backup.
    EXPECT_EQ(pass.ReadString("pass"), "first");
    EXPECT_EQ(Snapshot(), before);
    // The setting is read from the live object, showing the core reloaded from the restored file.
    EXPECT_EQ(core_->Settings().MaxQueueSize(), 321);

    // No temporary file or folder is left next to the database.
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "data")) {
        EXPECT_EQ(entry.path().filename().string().rfind("tmp", 0), std::string::npos)
            << entry.path();
    }
}

// Uploads that pass the file checks but that the core could not run on: a row
// no loader accepts, an index redefined so that every usage flush fails. Each
// is refused before it replaces anything, and the core starts again on the
// live file.
TEST_F(CommandServerTest, RestoreTheCoreCouldNotRunOnLeavesTheLiveFileAsItWas) {
    Add(MakeRule("one"));
    TReply backup = Run("XmlDBBackup");
    ASSERT_TRUE(backup.success) << backup.message;
    TXMLReader reader(backup.text);
    reader.Load();
    // Decoding and decompressing the backup gives plain database bytes, which each case writes out
    // and tampers with.
    const TBytes packed = DecodeBase64(reader.ReadString("item"));
    const std::string good = DecompressStream(
        std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()), 1 << 30);
    const std::filesystem::path live_file = TCoreDB::FilePath((dir_ / "data").string());
    auto read_file = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };

    struct TCase {
        const char* what;
        const char* sql;
        const char* message;
    };
    const TCase cases[] = {
        {"a value no rule has", "UPDATE RULE SET DIRECTION = 99",
         "99 is not a valid value of column DIRECTION"},
        {"an index made unique",
         "DROP INDEX IDX_DAY_USAGE_DAY; CREATE UNIQUE INDEX IDX_DAY_USAGE_DAY ON DAY_USAGE(DAY)",
         "IDX_DAY_USAGE_DAY"},
        {"a table with a changed column",
         "CREATE TABLE W2 (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, BYTES BLOB); "
         "DROP TABLE WEBFILE; ALTER TABLE W2 RENAME TO WEBFILE",
         "WEBFILE"},
    };
    const std::string before = Snapshot();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own scratch folder, so tampering from one case never reaches the
        // next.
        test::TScratchDir other("tampered_db");
        {
            // The good bytes are written first and closed before TCoreDB opens the file to apply
            // the case's SQL.
            std::ofstream out(TCoreDB::FilePath(other.Str()), std::ios::binary);
            out << good;
        }
        {
            TCoreDB tampered(other.Str());
            TSQLiteLockGuard lock(tampered);
            tampered.ExecSQL(c.sql);
        }
        const std::string upload = read_file(TCoreDB::FilePath(other.Str()));
        // Read fresh for each case so the check is byte-for-byte against the file as it stood just
        // before that upload.
        const std::string live_before = read_file(live_file);
        TReply r = Run("XmlDBRestore", "<item>" + EncodeBase64(CompressStream(upload)) + "</item>");
        EXPECT_FALSE(r.success);
        // Each case's message only has to appear somewhere in the reply, such as the name of the
        // changed index or table.
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        EXPECT_EQ(read_file(live_file), live_before);
        EXPECT_EQ(Snapshot(), before);
    }
    // Starting a new core on the live file must give the same configuration, showing the refused
    // uploads left it loadable.
    StartCore();
    EXPECT_EQ(Snapshot(), before);
}

// The read-mostly commands: adapters, the event log with its filter and
// erase, the neighbour lookup, live usage totals.
TEST_F(CommandServerTest, AdaptersLogLookupAndLiveUsage) {
    TReply adapters = Run("XmlGetAdapters");
    ASSERT_TRUE(adapters.success);
    // The adapter the driver factory added is listed by name.
    EXPECT_NE(adapters.text.find("<name>lan0</name>"), std::string::npos) << adapters.text;

    core_->Logger().Warning("A warning for the filter");
    TReply warnings = Run("XmlGetLog", "<items>2</items>");  // bit 1: warnings only
    ASSERT_TRUE(warnings.success);
    EXPECT_NE(warnings.text.find("A warning for the filter"), std::string::npos);
    // Startup log lines are not warnings, so the filter keeps them out.
    EXPECT_EQ(warnings.text.find("started"), std::string::npos);
    EXPECT_NE(Run("XmlGetLog", "<items>0</items>").text.find("started"), std::string::npos);
    ASSERT_TRUE(Run("XmlEraseLog").success);
    // After the erase no log entries remain, so no <msg> element appears.
    EXPECT_EQ(Run("XmlGetLog", "<items>0</items>").text.find("<msg>"), std::string::npos);

    // An address nobody answers for: the zero address, and success.
    TReply lookup = Run("XmlHWLookup", "<item>10.77.254.254</item>");
    ASSERT_TRUE(lookup.success) << lookup.message;
    EXPECT_NE(lookup.text.find("<item>000000000000</item>"), std::string::npos) << lookup.text;
    EXPECT_FALSE(Run("XmlHWLookup", "<item>not an address</item>").success);

    TReply live = Run("XmlGetRealTimeUsage", "<items>3</items>");
    ASSERT_TRUE(live.success);
    // Three items are asked for before any traffic, so the list is empty and both totals are zero.
    EXPECT_NE(live.text.find("<items/><in>0</in><out>0</out>"), std::string::npos) << live.text;
}

// Frames keep coming through the rule lock while backups and restores run:
// the restore's locks (settings, rules, then the database alone) must never
// deadlock with the capture threads, and every command finishes.
TEST_F(CommandServerTest, RestoreWhileFramesFlow) {
    TCommonRuleItem rule = MakeRule("all", "Unlimited");
    rule.SetTracking(TRuleTracking::rtSrcIPAddr);
    Add(rule);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> injected{0};
    std::thread traffic([&] {
        // UDP 10.77.1.x -> 10.77.2.2, a new source every few frames.
        for (uint32_t i = 0; !stop && i < 5000000; ++i) {
            std::vector<uint8_t> f = {0x02, 0,    0,    0,    0,
                                      0x02, 0x02, 0,    0,    0,
                                      0,    0x01, 0x08, 0x00, 0x45,
                                      0,    0,    30,   0,    1,
                                      0,    0,    64,   17,   0,
                                      0,    10,   77,   1,    static_cast<uint8_t>(i / 8 % 200 + 1),
                                      10,   77,   2,    2,    0x30,
                                      0x39, 0,    53,   0,    10,
                                      0,    0,    1,    0xEE};
            // Only injections the driver reports as non-zero count toward `injected`.
            if (memory_->Inject(lan_, kFrameReceived, f) != 0) ++injected;
            // Every 256 frames the driver's output queues are emptied and the thread pauses 200
            // µs, so outputs do not pile up for the whole run.
            if (i % 256 == 0) {
                memory_->TakeSentToStack();
                memory_->TakeSentToNetwork();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    // The frames reach the rule: it has streams before the first restore.
    int streams = 0;
    // Polls up to 500 times 10 ms, about 5 s, taking the rule lock for each count.
    for (int i = 0; i < 500 && streams == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        TLockableGuard guard(core_->Rules());
        streams = core_->Rules().Items(0)->Streams().Count();
    }
    EXPECT_GT(streams, 0);
    const std::string backup = [&] {
        TReply r = Run("XmlDBBackup");
        EXPECT_TRUE(r.success) << r.message;
        TXMLReader reader(r.text);
        reader.Load();
        return reader.ReadString("item");
    }();
    for (int round = 0; round < 3; ++round) {
        // The restore runs on its own thread so the wait below can give up after 60 s per round.
        auto done = std::async(std::launch::async,
                               [&] { return Run("XmlDBRestore", "<item>" + backup + "</item>"); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << "the restore did not finish";
        TReply r = done.get();
        EXPECT_TRUE(r.success) << r.message;
        // Live usage must still answer after each restore while frames keep arriving.
        EXPECT_TRUE(Run("XmlGetRealTimeUsage", "<items>5</items>").success);
    }
    stop = true;
    traffic.join();
    EXPECT_GT(injected.load(), 0u);
    // The backup was taken with only "all", so three restores must leave exactly that rule.
    EXPECT_EQ(Names(), std::vector<std::string>{"all"});
}

// Over HTTP: an empty administrator password works from loopback, an
// unreadable document is a server error, and a gzip round trip works.
TEST_F(CommandServerTest, OverHttpOnLoopback) {
    TCtlConnection c;
    // The test talks to the real listener on the port the server bound.
    c.port = server_->BoundPort();
    c.timeout_s = 10;
    EXPECT_NO_THROW(RunCommand(c, "XmlGetRules", ""));
    c.gzip_request = true;
    const std::string reply =
        RunCommand(c, "XmlAddRule", "<root>" + ItemXml(MakeRule("via http")) + "</root>");
    // The add is sent gzip-compressed and must still succeed.
    EXPECT_NE(reply.find("<value>1</value>"), std::string::npos);
    EXPECT_EQ(Names(), std::vector<std::string>{"via http"});

    THttpReply broken = PostCommand(c, "<root><oops></root>");
    // An unbalanced document maps to HTTP 500, the same cases Execute throws on.
    EXPECT_EQ(broken.status, 500);
    c.password = "nope";
    // A wrong password must raise ECtlError with crLoginFailed. Reaching the next line means it
    // got in.
    try {
        RunCommand(c, "XmlGetRules", "");
        ADD_FAILURE() << "a wrong password got in";
    } catch (const ECtlError& e) {
        EXPECT_EQ(e.Result(), TCtlResult::crLoginFailed);
    }
}

// A short text of many elements costs the parser many times its size: such a
// document is refused before it is parsed, with a sentence, and the server
// goes on serving.
TEST_F(CommandServerTest, DocumentsOfTooManyNodesAreRefusedBeforeParsing) {
    TCtlConnection c;
    c.port = server_->BoundPort();
    c.timeout_s = 30;
    c.gzip_request = true;
    std::string bomb = "<root><command>XmlGetRules</command>";
    // Reserves room for the whole document so building it does not reallocate repeatedly.
    bomb.reserve(kMaxRequestNodes * 2 + 100);
    // For a limit N this adds N/2 + 1 empty elements, beside root and command. The reply checks
    // show that this many is refused.
    for (size_t i = 0; i < kMaxRequestNodes / 2 + 1; ++i) bomb += "<a/>";
    bomb += "</root>";
    const THttpReply refused = PostCommand(c, bomb);
    // The refusal comes back as 413 with a sentence naming too many elements.
    EXPECT_EQ(refused.status, 413);
    EXPECT_NE(refused.body.find("too many elements"), std::string::npos) << refused.body;
    // The refused document is counted once, as an unreadable request under XmlInvalidCommand,
    // because its command was never read.
    EXPECT_EQ(server_->RequestCount(TXMLCommand::XmlInvalidCommand, TCommandOutcome::coUnreadable),
              1u);
    // What the refused document had reserved is free again.
    for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(RunCommand(c, "XmlGetRules", ""));
}

}  // namespace
}  // namespace qb
