/*
 * Tests TCoreSettings against the CONFIG table of a scratch database. It covers the defaults a
 * fresh database gives, values that must survive Save and a new Load as exact text, and rows that
 * are missing, of the wrong kind or out of range, which must give defaults. It also covers older
 * numeric and legacy page rows and the counted filter rows. Each object gets its database with
 * SetDatabase and its hooks with SetHooks before Load or Save; Load without a database throws
 * EHardException. The hooks carry logging, the LAN filter, mail hand-over and detection-set inputs
 * to the outside.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "common/Error.h"
#include "common/TextUtil.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

class CoreSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Str();
        db_ = std::make_unique<TCoreDB>((fs::path(dir_) / "data").string());
    }

    // The database is released before its directory is removed, so its file is closed first. The
    // error_code form keeps a failed removal from throwing.
    void TearDown() override {
        db_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A settings object on the test database that records its log entries.
    std::unique_ptr<TCoreSettings> MakeSettings(TCoreSettingsHooks hooks = {}) {
        auto settings = std::make_unique<TCoreSettings>();
        settings->SetDatabase(db_.get());
        if (!hooks.log_info) hooks.log_info = [this](const std::string& s) { log_.push_back(s); };
        if (!hooks.log_warning) {
            hooks.log_warning = [this](const std::string& s) { log_.push_back(s); };
        }
        if (!hooks.log_error) hooks.log_error = [this](const std::string& s) { log_.push_back(s); };
        settings->SetHooks(std::move(hooks));
        return settings;
    }

    // A new object each time, so every value it holds comes from the database, not from an earlier
    // object.
    std::unique_ptr<TCoreSettings> Reloaded() {
        auto settings = MakeSettings();
        settings->Load();
        return settings;
    }

    void Exec(const std::string& sql) {
        TSQLiteLockGuard guard(*db_);
        db_->ExecSQL(sql);
    }

    // Returns the first column of the first row as an integer, or -1 when the query yields no row.
    int64_t Count(const std::string& sql) {
        TSQLiteLockGuard guard(*db_);
        db_->OpenQuery(sql);
        int64_t n = db_->Next() ? db_->GetFieldAsInt64(0) : -1;
        db_->FreeQuery();
        return n;
    }

    std::optional<std::string> Row(std::string_view key) { return db_->ReadConfigValue(key); }

    qb::test::TScratchDir scratch_{"settings"};
    std::string dir_;
    std::unique_ptr<TCoreDB> db_;
    std::vector<std::string> log_;
};

TEST_F(CoreSettingsTest, FreshDatabaseGivesDefaults) {
    auto s = Reloaded();
    EXPECT_EQ(s->MaxQueueSize(), 500);
    EXPECT_TRUE(s->DontQueueACK());
    EXPECT_EQ(s->WebInfoPortNo(), 80);
    EXPECT_FALSE(s->EnableWebInfo());
    EXPECT_EQ(s->DBKeepRecords(), TDBKeepRecords::krSixMonths);
    EXPECT_EQ(s->RecvLabel(), "Received");
    EXPECT_EQ(s->SendLabel(), "Sent");
    EXPECT_EQ(s->WeekBeginsOn(), 1);
    EXPECT_EQ(s->MonthBeginsOn(), 1);
    EXPECT_EQ(s->RateDisplay(), TRateDisplay::rdBytesPerSec);
    EXPECT_EQ(s->RateFormat(), TValueFormat::vfAuto);
    EXPECT_EQ(s->UserPassword(), "");
    EXPECT_TRUE(s->LimitedEnabledSet().IsEmpty());
    EXPECT_EQ(s->MaxStreamsPerRule(), 4'096);
    EXPECT_EQ(s->MaxStreams(), 8'192);
    EXPECT_FALSE(s->FilterUsed());
    std::vector<std::string> ranges;
    for (const auto& item : s->FilterList()) ranges.push_back(item->AsString());
    EXPECT_EQ(ranges, (std::vector<std::string>{
                          "10.0.0.0-10.255.255.255", "172.16.0.0-172.31.255.255",
                          "192.168.0.0-192.168.255.255", "169.254.0.0-169.254.255.255",
                          "fe80::-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                          "fc00::-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
    EXPECT_EQ(s->WebPageHeader(), TCoreSettings::DefaultWebPageHeader());
    // The default footer is CRLF followed by DefaultWebPageFooter().
    EXPECT_EQ(s->WebPageFooter(), "\r\n" + TCoreSettings::DefaultWebPageFooter());
    EXPECT_EQ(s->WebPageUsage(), TCoreSettings::DefaultWebPageUsage());
    EXPECT_NE(s->WebPageUsage().find("Usage summary for {{name}}"), std::string::npos);
    // A fresh object already carries what a fresh database gives.
    TCoreSettings fresh;
    EXPECT_EQ(fresh.WebPageFooter(), s->WebPageFooter());
    EXPECT_EQ(fresh.FilterList(), s->FilterList());
}

// The values sit at range edges (65535, 2147483647, day 31), and several texts look like numbers
// ("007", "0001", "1e3", "+1", " -0 "). A reload can only return them unchanged if they are stored
// as text.
TEST_F(CoreSettingsTest, EveryValueSurvivesSaveAndLoad) {
    auto s = MakeSettings();
    s->SetRateFormat(TValueFormat::vfMega);
    s->SetSizeFormat(TValueFormat::vfTera);
    s->SetRateDisplay(TRateDisplay::rdBitsPerSec);
    s->SetUserPassword("007");
    s->SetWeekBeginsOn(3);
    s->SetMonthBeginsOn(31);
    s->SetMaxQueueSize(100'000);
    s->SetDontQueueACK(false);
    s->SetFloodThreshold(1'500);
    s->SetFloodPadding(1'499);
    s->SetDPIOffString("5,3,300");
    s->SetEnableWebInfo(true);
    s->SetWebInfoPortNo(65535);
    s->SetDBKeepRecords(TDBKeepRecords::krOneDay);
    s->Email().SetEnabled(true);
    s->Email().SetServName("mail.example.org:587");
    s->Email().SetFromAddr("gw@example.org");
    s->Email().SetFromName("Gateway");
    s->Email().SetAuthType(TEmailSettings::TAuthType::atSASL);
    s->Email().SetAuthUser("0001");
    s->Email().SetAuthPass("1e3");
    s->Email().SetConnType(TEmailSettings::TConnType::ctTLS);
    s->SetRecvLabel("12.50");
    s->SetSendLabel(" -0 ");
    s->SetFilterUsed(true);
    s->FilterList().Clear();
    s->FilterList().AddUnique("10.1.0.0-10.1.255.255");
    s->FilterList().AddUnique("2001:db8::-2001:db8::ffff");
    s->SetWebPageHeader("<h1>Head</h1>\r\n");
    s->SetWebPageFooter("0.50");
    s->SetWebPageUsage("{{#rule}}{{name}}{{/rule}}");
    s->SetLimitedPassword("+1");
    s->SetLimitedEnabledSet({TLimitedEnabled::leRuleAdd, TLimitedEnabled::leViewEventLog});
    s->SetMaxStreamsPerRule(5);
    s->SetMaxStreams(2147483647);
    s->SetQueueFairness(true);
    s->SetQueueTarget(10000);
    s->Save();

    auto r = Reloaded();
    EXPECT_EQ(r->RateFormat(), TValueFormat::vfMega);
    EXPECT_EQ(r->SizeFormat(), TValueFormat::vfTera);
    EXPECT_EQ(r->RateDisplay(), TRateDisplay::rdBitsPerSec);
    EXPECT_EQ(r->UserPassword(), "007");
    EXPECT_EQ(r->WeekBeginsOn(), 3);
    EXPECT_EQ(r->MonthBeginsOn(), 31);
    EXPECT_EQ(r->MaxQueueSize(), 100'000);
    EXPECT_FALSE(r->DontQueueACK());
    EXPECT_EQ(r->FloodThreshold(), 1'500);
    EXPECT_EQ(r->FloodPadding(), 1'499);
    EXPECT_EQ(r->DPIOffString(), "3,5,44");
    EXPECT_TRUE(r->EnableWebInfo());
    EXPECT_EQ(r->WebInfoPortNo(), 65535);
    EXPECT_EQ(r->DBKeepRecords(), TDBKeepRecords::krOneDay);
    EXPECT_EQ(r->Email(), s->Email());
    EXPECT_EQ(r->RecvLabel(), "12.50");
    EXPECT_EQ(r->SendLabel(), " -0 ");
    EXPECT_TRUE(r->FilterUsed());
    EXPECT_EQ(r->FilterList(), s->FilterList());
    EXPECT_EQ(r->WebPageHeader(), "<h1>Head</h1>\r\n");
    EXPECT_EQ(r->WebPageFooter(), "0.50");
    EXPECT_EQ(r->WebPageUsage(), "{{#rule}}{{name}}{{/rule}}");
    EXPECT_EQ(r->LimitedPassword(), "+1");
    // The two flags set give the bit mask 0x1001, which is stored as the decimal text 4097 (4096 +
    // 1).
    EXPECT_EQ(r->LimitedEnabledSet().Bits(), 0x1001);
    EXPECT_EQ(r->MaxStreamsPerRule(), 5);
    EXPECT_EQ(r->MaxStreams(), 2147483647);
    EXPECT_TRUE(r->QueueFairness());
    EXPECT_EQ(r->QueueTarget(), 10000);

    // The rows hold the exact texts, not numbers the column made of them.
    EXPECT_EQ(Row("user.password"), "007");
    EXPECT_EQ(Row("label.recv"), "12.50");
    EXPECT_EQ(Row("queue.dontqueueack"), "0");
    EXPECT_EQ(Row("limited.enabled"), "4097");
    EXPECT_EQ(Row("streams.maxperrule"), "5");
    EXPECT_EQ(Row("filter.count"), "2");
    // Filter rows are numbered from 0, so item.1 is the second range.
    EXPECT_EQ(Row("filter.item.1"), "2001:db8::-2001:db8::ffff");
}

// A saved empty text is a row holding "", and it reads back empty; only a missing row gives the
// default.
TEST_F(CoreSettingsTest, EmptyTextsReadBackEmptyNotAsTheirDefaults) {
    auto s = MakeSettings();
    s->SetRecvLabel("");
    s->SetSendLabel("");
    s->SetWebPageHeader("");
    s->SetWebPageFooter("");
    s->SetWebPageUsage("");
    s->Save();
    auto r = Reloaded();
    EXPECT_EQ(r->RecvLabel(), "");
    EXPECT_EQ(r->SendLabel(), "");
    EXPECT_EQ(r->WebPageHeader(), "");
    EXPECT_EQ(r->WebPageFooter(), "");
    EXPECT_EQ(r->WebPageUsage(), "");
    // Without the rows the defaults come back.
    Exec("DELETE FROM CONFIG WHERE PARAM_NAME IN ('label.recv', 'webpage.usage')");
    auto d = Reloaded();
    EXPECT_EQ(d->RecvLabel(), "Received");
    EXPECT_EQ(d->WebPageUsage(), TCoreSettings::DefaultWebPageUsage());
}

TEST_F(CoreSettingsTest, MissingOrUnusableRowsGiveDefaults) {
    struct Case {
        const char* key;
        const char* stored_sql;  // SQL literal, or nullptr for "no row"
    };
    // Wrong kinds and out-of-range values must not take effect.
    const Case cases[] = {
        {"queue.maxsize", "'many'"},    {"queue.dontqueueack", "'yes'"},
        {"dates.week.begins", "8"},     {"dates.month.begins", "0"},
        {"webinfo.port", "70000"},      {"db.keeprecords", "7"},
        {"rate.format", "-1"},          {"email.auth.type", "3"},
        {"label.recv", "NULL"},         {"limited.enabled", "65536"},
        {"dpi.inactive", "'1,x'"},      {"streams.maxperrule", "0"},
        {"streams.maxtotal", "'many'"}, {"queue.fairness", "2"},
        {"queue.target", "0"},          {"flood.threshold", "1501"},
        {"flood.padding", "-1"},
    };
    for (const auto& c : cases) {
        // Raw SQL lets each literal reach the column with its own type, whether number, text or
        // NULL.
        Exec(std::string("INSERT INTO CONFIG VALUES ('") + c.key + "', " + c.stored_sql + ")");
    }
    auto s = Reloaded();
    EXPECT_EQ(s->MaxQueueSize(), 500);
    EXPECT_TRUE(s->DontQueueACK());
    EXPECT_EQ(s->FloodThreshold(), 0);
    EXPECT_EQ(s->FloodPadding(), 0);
    EXPECT_EQ(s->WeekBeginsOn(), 1);
    EXPECT_EQ(s->MonthBeginsOn(), 1);
    EXPECT_EQ(s->WebInfoPortNo(), 80);
    EXPECT_EQ(s->DBKeepRecords(), TDBKeepRecords::krSixMonths);
    EXPECT_EQ(s->RateFormat(), TValueFormat::vfAuto);
    EXPECT_EQ(s->Email().AuthType(), TEmailSettings::TAuthType::atNone);
    EXPECT_EQ(s->RecvLabel(), "Received");
    EXPECT_TRUE(s->LimitedEnabledSet().IsEmpty());
    EXPECT_EQ(s->DPIOffString(), "");
    EXPECT_EQ(s->MaxStreamsPerRule(), 4'096);
    EXPECT_EQ(s->MaxStreams(), 8'192);
    EXPECT_FALSE(s->QueueFairness());
    EXPECT_EQ(s->QueueTarget(), 5);
}

// Integer rows and the padded text ' 12 ' are accepted, and a numeric password reads back as the
// text "1234".
TEST_F(CoreSettingsTest, NumbersStoredByOlderReleasesReadBack) {
    // Rows written as SQL numbers, as the column's affinity made them before.
    Exec(
        "INSERT INTO CONFIG VALUES ('queue.maxsize', 750), ('webinfo.enabled', 1), "
        "('dates.week.begins', 7), ('user.password', 1234), ('flood.padding', ' 12 ')");
    auto s = Reloaded();
    EXPECT_EQ(s->MaxQueueSize(), 750);
    EXPECT_TRUE(s->EnableWebInfo());
    EXPECT_EQ(s->WeekBeginsOn(), 7);
    EXPECT_EQ(s->UserPassword(), "1234");
    EXPECT_EQ(s->FloodPadding(), 12);
}

// A legacy header goes after the default header, and a legacy footer goes before the default
// footer with CRLF between them.
TEST_F(CoreSettingsTest, LegacyPageKeysAreWrappedIntoTheFrame) {
    Exec(
        "INSERT INTO CONFIG VALUES ('webinfo.header', '<p>Our network</p>'), "
        "('webinfo.footer', '<p>Call 123</p>')");
    auto s = Reloaded();
    EXPECT_EQ(s->WebPageHeader(), TCoreSettings::DefaultWebPageHeader() + "<p>Our network</p>");
    EXPECT_EQ(s->WebPageFooter(), "<p>Call 123</p>\r\n" + TCoreSettings::DefaultWebPageFooter());
    EXPECT_EQ(s->WebPageUsage(), TCoreSettings::DefaultWebPageUsage());

    // Once saved, the whole texts are what counts; the old rows no longer matter.
    s->Save();
    Exec("UPDATE CONFIG SET PARAM_VALUE = 'changed' WHERE PARAM_NAME LIKE 'webinfo.%er'");
    auto r = Reloaded();
    EXPECT_EQ(r->WebPageHeader(), s->WebPageHeader());
    EXPECT_EQ(r->WebPageFooter(), s->WebPageFooter());
}

// The second save writes a count of 2 and items 0 and 1. Items 2 and 3 from the first save stay in
// the table, but the count keeps them from being read.
TEST_F(CoreSettingsTest, FilterItemsBeyondTheCountStayButAreNotRead) {
    auto s = MakeSettings();
    s->FilterList().Clear();
    for (const char* r :
         {"10.0.0.1-10.0.0.2", "10.0.0.3-10.0.0.4", "10.0.0.5-10.0.0.6", "10.0.0.7-10.0.0.8"}) {
        s->FilterList().AddUnique(r);
    }
    s->Save();
    s->FilterList().Clear();
    s->FilterList().AddUnique("192.168.1.0-192.168.1.255");
    s->FilterList().AddUnique("10.0.0.1-10.0.0.2");
    s->Save();

    EXPECT_EQ(Row("filter.item.2"), "10.0.0.5-10.0.0.6");
    EXPECT_EQ(Row("filter.item.3"), "10.0.0.7-10.0.0.8");
    auto r = Reloaded();
    ASSERT_EQ(r->FilterList().Count(), 2);
    EXPECT_EQ(r->FilterList().Item(0).AsString(), "192.168.1.0-192.168.1.255");
    EXPECT_EQ(r->FilterList().Item(1).AsString(), "10.0.0.1-10.0.0.2");
}

// Item 1 equals item 0 once its spaces are trimmed and is dropped silently. Only the unparsable
// item is logged, which leaves two ranges.
TEST_F(CoreSettingsTest, DuplicateAndBrokenFilterRowsAreSkipped) {
    Exec(
        "INSERT INTO CONFIG VALUES ('filter.count', '4'), "
        "('filter.item.0', '10.0.0.0-10.0.0.9'), ('filter.item.1', ' 10.0.0.0 - 10.0.0.9 '), "
        "('filter.item.2', 'nonsense'), ('filter.item.3', '172.16.0.1-172.16.0.2')");
    auto s = Reloaded();
    ASSERT_EQ(s->FilterList().Count(), 2);
    EXPECT_EQ(s->FilterList().Item(1).AsString(), "172.16.0.1-172.16.0.2");
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "Ignored an invalid LAN filter range in the settings (nonsense)");
}

// With the filter in use, Apply passes the list, here the six default ranges; without it, Apply
// calls reset. The mail settings are handed over after the filter on each call. A hook that throws
// EHardException is logged, not passed on.
TEST_F(CoreSettingsTest, ApplyInstallsOrRemovesTheLanFilterAndHandsOverMail) {
    std::vector<std::string> calls;
    bool fail = false;
    TCoreSettingsHooks hooks;
    hooks.set_lan_filter = [&](const TFilterList& list) {
        calls.push_back("set " + std::to_string(list.Count()));
        if (fail) throw EHardException("driver");
    };
    hooks.reset_lan_filter = [&] {
        calls.push_back("reset");
        if (fail) throw EHardException("driver");
    };
    hooks.set_mail_settings = [&](const TEmailSettings& mail) {
        calls.push_back("mail " + mail.ServName());
    };
    auto s = MakeSettings(hooks);
    s->Email().SetServName("smtp.example.org");
    s->SetFilterUsed(true);
    s->Apply();
    s->SetFilterUsed(false);
    s->Apply();
    EXPECT_EQ(calls, (std::vector<std::string>{"set 6", "mail smtp.example.org", "reset",
                                               "mail smtp.example.org"}));
    EXPECT_TRUE(log_.empty());

    fail = true;
    s->Apply();
    s->SetFilterUsed(true);
    s->Apply();
    EXPECT_EQ(log_, (std::vector<std::string>{"Unable to remove LAN filter",
                                              "Unable to setup LAN filter"}));
}

// The active set is the protocols of the groups in the enabled rules' mask, minus the switched-off
// list. With mask 3, groups 1 and 2 give {7, 44, 200}; removing 44 leaves "7,200".
// UpdateDetectionSet returns true only when the set changes.
TEST_F(CoreSettingsTest, DetectionSetIsGroupsMinusSwitchedOff) {
    uint32_t mask = 0;
    TCoreSettingsHooks hooks;
    hooks.enabled_rules_dpi_mask = [&] { return mask; };
    hooks.group_protocols = [](uint32_t m) {
        TDPIProtocolSet set;
        if (m & 1) set.set(7).set(44);
        if (m & 2) set.set(200);
        return set;
    };
    auto s = MakeSettings(hooks);
    s->SetDPIOffString("44");
    EXPECT_FALSE(s->UpdateDetectionSet());  // still empty
    mask = 3;
    EXPECT_TRUE(s->UpdateDetectionSet());
    EXPECT_EQ(DPISetToString(s->ActiveDetectionSet()), "7,200");
    EXPECT_FALSE(s->UpdateDetectionSet());
    mask = 0;
    EXPECT_TRUE(s->UpdateDetectionSet());
    EXPECT_TRUE(s->ActiveDetectionSet().none());
}

TEST_F(CoreSettingsTest, RunTimeValuesComeFromTheDatabase) {
    auto s = MakeSettings();
    // Neither setter affects the getters, which report the open database file's path and current
    // size.
    s->SetRunTimeDBPath("/elsewhere");  // ignored by the core
    s->SetRunTimeDBSize(1);
    EXPECT_EQ(s->RunTimeDBPath(), db_->FileName());
    EXPECT_EQ(s->RunTimeDBSize(), fs::file_size(db_->FileName()));
    EXPECT_EQ(s->VersionString(), GetFileVersionText());
}

// A settings object without SetDatabase cannot load.
TEST(CoreSettingsNoDatabase, LoadNeedsADatabase) {
    TCoreSettings s;
    EXPECT_THROW(s.Load(), EHardException);
}

}  // namespace
}  // namespace qb
