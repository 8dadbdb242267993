// The user web pages over HTTP on loopback, against a whole core on the
// memory driver: logins, the JSON document, web files, escaping, quota pages
// and tracked rules.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "common/Error.h"
#include "common/Quotas.h"
#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/WebFiles.h"
#include "core/RuleTestFrame.h"
#include "core/platform/MemoryDriver.h"
#include "core/policy/Quotas.h"
#include "core/policy/Rule.h"
#include "core/service/CommandServer.h"
#include "core/service/Main.h"
#include "core/service/WebInfo.h"
#include "core/store/Settings.h"

namespace qb {
namespace {

// Keys in the order the page server wrote them.
using json = nlohmann::ordered_json;

// One answer. status stays 0 and content_type stays empty when libcurl fails before a response, as
// with a closed port.
struct TPage {
    long status = 0;
    std::string content_type;
    std::string body;
};

// libcurl write callback appending to the std::string given as CURLOPT_WRITEDATA; returning the
// full size lets the transfer go on.
size_t Collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// GET of path_and_query on the loopback port; Basic authorization when
// user_pass is not empty ("user:pass").
TPage Get(uint16_t port, const std::string& path_and_query, const std::string& user_pass = "") {
    TPage page;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path_and_query;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page.body);
    // With no credentials the server sees no login at all, which the tests expect to answer 401.
    if (!user_pass.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERPWD, user_pass.c_str());
    }
    // Status and type are read only after a completed transfer.
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &page.status);
        const char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr) page.content_type = type;
    }
    curl_easy_cleanup(curl);
    return page;
}

// An object as the console sends it, under "item".
std::string ItemXml(const TRemotable& object) {
    std::string stream;
    TXMLWriter writer(stream);
    writer.OpenElement("item");
    object.SaveToXML(writer);
    writer.ToRoot();
    std::string text = writer.ToString();
    // <root> is 6 characters and </root> is 7, so 13 are left out in all.
    return text.substr(6, text.size() - 6 - 7);  // without <root> and </root>
}

// Unlimited: frames pass and count at once (the token timer does not run).
TCommonRuleItem MakeRule(const std::string& name, const std::string& password,
                         TRuleTracking tracking = TRuleTracking::rtNone) {
    // An enabled rule with no rate set; the name and password are the login of its page.
    TCommonRuleItem rule;
    rule.SetName(name);
    rule.SetEnabled(true);
    rule.SetUserPassword(password);
    rule.SetTracking(tracking);
    return rule;
}

class WebInfoTest : public ::testing::Test {
protected:
    // Each test runs a whole core on the memory driver with its own data directory. The factory
    // keeps a raw pointer to the driver the core takes over, and the handle of one adapter, so
    // Traffic can inject frames. Both stay valid while core_ lives.
    void SetUp() override {
        TCoreMain::TOptions o;
        o.data_dir = (dir_.Path() / "data").string();
        o.start_timer = false;
        o.exit_handler = [](int) {};
        o.serve_commands = true;
        o.command_port = 0;
        o.driver_factory = [this] {
            auto driver = std::make_unique<TMemoryDriver>();
            memory_ = driver.get();
            lan_ = memory_->AddAdapter("lan0", THWAddr());
            return driver;
        };
        core_ = std::make_unique<TCoreMain>(o);
        // The page server starts with the settings, on a port the kernel picks.
        SetWebInfo(true);
        port_ = core_->WebInfo().BoundPort();
        ASSERT_NE(port_, 0);
    }

    // Changes the switch and the port under the settings lock. Save makes them take effect, since
    // the port is read right after.
    void SetWebInfo(bool on) {
        TCoreSettings& s = core_->Settings();
        TLockGuard guard(s.SettingsLock());
        s.SetEnableWebInfo(on);
        s.SetWebInfoPortNo(0);
        s.Save();
    }

    // Sends a command as the console would, with its command name and a status element. It goes
    // straight to the command server without a network, and the test asserts that the reply
    // reports success.
    void Ok(const std::string& command, const std::string& args) {
        const std::string request = "<root>" + args + "<command>" + command +
                                    "</command><status><value>0</value><message/></status></root>";
        const std::string reply = core_->CommandServer()->Execute(request, false);
        TCMDReader reader(reply);
        reader.Load();
        ASSERT_TRUE(reader.Success()) << command << ": " << reader.Message();
    }

    // The new rule is taken to be the last in the list; its ID is read under the list's lock.
    uint32_t AddRule(const TCommonRuleItem& rule) {
        Ok("XmlAddRule", ItemXml(rule));
        TLockableGuard guard(core_->Rules());
        return core_->Rules().Items(core_->Rules().Count() - 1)->ID();
    }

    // A zero initial rate lets frames pass and be counted at once.
    uint32_t AddQuota(TQuotaPeriod period) {
        TCoreQuotaItem quota;
        quota.SetName(period == TQuotaPeriod::qpPerHour ? "hourly" : "daily");
        quota.InitialRate().SetValues(0, 0);  // frames count at once
        quota.ReducedRate().SetValues(1000, 1000);
        quota.Threshold().SetValues(20, 20);
        quota.SetPeriod(period);
        Ok("XmlAddQuota", ItemXml(quota));
        TLockableGuard guard(core_->Quotas());
        return core_->Quotas().Items(core_->Quotas().Count() - 1)->ID();
    }

    // Received UDP frames from src (with that hardware address), one at a
    // time, until the rule list holds `streams` streams over all rules.
    void Traffic(const std::string& src, const std::string& src_mac, int streams) {
        TTestFrame frame;
        frame.src = src;
        frame.src_mac = src_mac;
        frame.dst = "10.77.2.2";
        frame.proto = kIPProtoUDP;
        // Up to 20 frames, each followed by up to 25 waits of 10 ms: about 5 s at most. After each
        // wait, frames the core passed on are taken from the driver, and streams are counted under
        // the rule list's lock.
        for (int attempt = 0; attempt < 20; ++attempt) {
            memory_->Inject(lan_, kFrameReceived, frame.Build());
            for (int wait = 0; wait < 25; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                memory_->TakeSentToStack();
                int count = 0;
                {
                    TLockableGuard guard(core_->Rules());
                    for (const auto& rule : core_->Rules()) count += rule->Streams().Count();
                }
                if (count >= streams) return;
            }
        }
        // FAIL only returns from this helper; the test goes on, and its own checks then fail.
        FAIL() << "the frames from " << src << " made no stream";
    }

    // Checks for status 200 and the JSON content type; parse throws if the body is not JSON.
    json Json(const std::string& user_pass) {
        const TPage page = Get(port_, "/?output=json", user_pass);
        EXPECT_EQ(page.status, 200) << page.body;
        EXPECT_EQ(page.content_type, "application/json; charset=utf-8");
        return json::parse(page.body);
    }

    qb::test::TScratchDir dir_{"webinfo"};
    std::unique_ptr<TCoreMain> core_;
    TMemoryDriver* memory_ = nullptr;
    TAdapterHandle lan_{};
    uint16_t port_ = 0;
};

// Login is a rule's exact name with its exact password, from Basic authorization or from the user
// and pass parameters. No login gives 401 and a wrong one gives 403. A rule without a password can
// never log in.
TEST_F(WebInfoTest, LoginWithTheRuleNameAndItsPasswordOnly) {
    AddRule(MakeRule("alice", "s3cret"));
    AddRule(MakeRule("open", ""));  // no password: no page
    struct TCase {
        const char* path;
        const char* basic;
        long status;
    } cases[] = {
        {"/", "", 401},
        {"/?user=alice&pass=s3cret", "", 200},
        {"/", "alice:s3cret", 200},
        {"/?user=alice&pass=wrong", "", 403},
        {"/", "alice:s3cre", 403},
        {"/", "Alice:s3cret", 403},
        {"/?user=alice", "", 403},
        {"/?user=open&pass=", "", 403},
        {"/", "open:", 403},
        {"/", "open:x", 403},
        // Basic authorization wins over the parameters.
        {"/?user=alice&pass=s3cret", "alice:wrong", 403},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Get(port_, c.path, c.basic).status, c.status) << c.path << " " << c.basic;
    }
    // The default page, with the rule's name in it.
    const TPage page = Get(port_, "/", "alice:s3cret");
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<caption>Usage summary for alice</caption>"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find("</html>"), std::string::npos);

    // Switched off in the settings, the port closes.
    SetWebInfo(false);
    EXPECT_FALSE(core_->WebInfo().Active());
    EXPECT_EQ(Get(port_, "/", "alice:s3cret").status, 0);
}

TEST_F(WebInfoTest, JsonOfAnUntrackedRuleAndOfTwoRulesOfOneLogin) {
    TCommonRuleItem alice = MakeRule("alice", "pw");
    alice.RateValue().SetValues(0, 2000);
    AddRule(alice);
    // Traffic may send more than one frame, so the bytes are read from the streams rather than
    // assumed to be one frame's 42.
    Traffic("10.0.0.5", "02000000000A", 1);
    json doc = Json("alice:pw");
    ASSERT_EQ(doc["rule"].size(), 1u) << doc.dump();
    const json& rule = doc["rule"][0];
    EXPECT_EQ(rule["name"], "alice");
    uint64_t counted = 0;
    {
        TLockableGuard guard(core_->Rules());
        for (const auto* stream : core_->Rules().Items(0)->Streams().Values()) {
            counted += stream->RecvBytes();
        }
    }
    EXPECT_GE(counted, 42u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : rule.items()) keys.push_back(key);
    // ordered_json keeps the server's key order, so this checks the order as well as the names.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "rate", "recv", "send", "total", "perday"}));
    {
        TCoreSettings& s = core_->Settings();
        TLockGuard guard(s.SettingsLock());
        // The expected strings come from the settings' own formatting, read under their lock.
        EXPECT_EQ(rule["rate"], s.FormatRate(0, 2000));
        EXPECT_EQ(rule["recv"], s.FormatSize(counted));  // frames of 42 bytes
        EXPECT_EQ(rule["total"], s.FormatSize(counted));
    }
    // The counted bytes show as today's row before they are booked.
    ASSERT_EQ(rule["perday"].size(), 1u) << doc.dump();
    EXPECT_EQ(rule["perday"][0]["date"], "Today");

    // A second rule of the same name and password shows too; "output" is
    // read in any letter case.
    AddRule(MakeRule("alice", "pw"));
    const TPage page = Get(port_, "/?output=JSON", "alice:pw");
    EXPECT_EQ(json::parse(page.body)["rule"].size(), 2u) << page.body;
}

// Any of < > ' " & in a rule name is written as an entity in HTML, while the JSON carries the name
// unchanged.
TEST_F(WebInfoTest, ValuesAreEscapedInPagesAndInJson) {
    const std::string name = "<script>alert('x')</script>\"&";
    AddRule(MakeRule(name, "pw"));
    const TPage page = Get(port_, "/", name + ":pw");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("<script>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&quot;&amp;"),
              std::string::npos)
        << page.body;
    EXPECT_EQ(Json(name + ":pw")["rule"][0]["name"], name);

    // Unescaped tags of the template give the escaped text all the same.
    {
        TCoreSettings& s = core_->Settings();
        TLockGuard guard(s.SettingsLock());
        s.SetWebPageHeader("");
        s.SetWebPageFooter("");
        // Triple braces and {{&name}} are the unescaped forms in Mustache-style templates, yet
        // both come out escaped. With an empty header and footer, the body is just this template
        // followed by CRLF.
        s.SetWebPageUsage("{{#rule}}[{{{name}}}|{{&name}}]{{/rule}}");
        s.Save();
    }
    const std::string escaped = "&lt;script&gt;alert(&apos;x&apos;)&lt;/script&gt;&quot;&amp;";
    EXPECT_EQ(Get(port_, "/", name + ":pw").body, "[" + escaped + "|" + escaped + "]\r\n");
}

// A web file is found by its name in any letter case and sent with a type from its extension. It
// needs a valid login like any page, and no other path reaches it.
TEST_F(WebInfoTest, WebFilesByNameInAnyLetterCase) {
    AddRule(MakeRule("alice", "pw"));
    TCommonWebFileItem file;
    file.SetName("Logo.PNG");
    file.SetBytes({0x89, 'P', 'N', 'G', 0, 1, 2});
    Ok("XmlAddWebFile", ItemXml(file));
    for (const char* path : {"/Logo.PNG", "/logo.png", "/LOGO.png"}) {
        const TPage page = Get(port_, path, "alice:pw");
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.content_type, "image/png") << path;
        // The length 7 keeps the NUL byte inside the expected string.
        EXPECT_EQ(page.body, std::string("\x89PNG\0\1\2", 7)) << path;
    }
    EXPECT_EQ(Get(port_, "/logo.png").status, 401);
    EXPECT_EQ(Get(port_, "/logo.png", "alice:nope").status, 403);
    // A shortened name, a subdirectory and paths outside the file list all give 404.
    for (const char* path : {"/logo.pn", "/x/logo.png", "/../etc/passwd", "/etc/passwd"}) {
        EXPECT_EQ(Get(port_, path, "alice:pw").status, 404) << path;
    }
}

// One daily and one hourly quota, each on its own rule. Both pages show the quota, but only the
// daily one shows days.
TEST_F(WebInfoTest, QuotaPagesHideTheDaysOfAnHourlyQuota) {
    struct TCase {
        TQuotaPeriod period;
        bool per_day;
    } cases[] = {{TQuotaPeriod::qpPerDay, true}, {TQuotaPeriod::qpPerHour, false}};
    for (const TCase& c : cases) {
        const uint32_t quota_id = AddQuota(c.period);
        const std::string name = c.per_day ? "day-user" : "hour-user";
        TCommonRuleItem rule = MakeRule(name, "pw");
        rule.SetRateType(TRuleRateType::rtQuota);
        rule.SetQuotaID(quota_id);
        AddRule(rule);
    }
    // The first rule, the daily one, takes the frame.
    Traffic("10.0.0.5", "02000000000A", 1);
    core_->StoreNewStreams();  // the timer's job, every second
    for (const TCase& c : cases) {
        const std::string name = c.per_day ? "day-user" : "hour-user";
        json doc = Json(name + ":pw");
        ASSERT_EQ(doc["rule"].size(), 1u) << doc.dump();
        const json& rule = doc["rule"][0];
        ASSERT_TRUE(rule.contains("quota")) << doc.dump();
        EXPECT_EQ(rule["quota"]["name"], c.per_day ? "daily" : "hourly");
        EXPECT_EQ(rule["quota"]["used"], "0%");
        EXPECT_FALSE(rule["quota"]["type"].get<std::string>().empty());
        EXPECT_FALSE(rule["quota"]["expire"].get<std::string>().empty());
        EXPECT_EQ(rule.contains("perday"), c.per_day) << doc.dump();
        // The frame's bytes count in the daily quota's period (not yet booked).
        EXPECT_EQ(rule["recv"], c.per_day ? "42 bytes" : "0 bytes");
        const TPage page = Get(port_, "/", name + ":pw");
        EXPECT_EQ(page.body.find("<td>Today</td>") != std::string::npos, c.per_day) << page.body;
        // The quota's type from the JSON also appears as a table cell of the HTML page.
        EXPECT_NE(page.body.find("<td>" + rule["quota"]["type"].get<std::string>() + "</td>"),
                  std::string::npos);
    }
}

// A tracked rule makes one stream per source, named after the rule and that source. A login sees
// only the stream matching where its request came from.
TEST_F(WebInfoTest, TrackedRulesShowTheCallerOnlyItsOwnStream) {
    // HTTP comes from 127.0.0.1; the hardware address of 127.0.0.1 is what
    // the resolver says.
    core_->WebInfo().SetHWResolver([](const TIPAddr& ip) -> std::optional<THWAddr> {
        THWAddr hw;
        if (ip.AsString() == "127.0.0.1" && hw.Parse("02000000000A")) return hw;
        return std::nullopt;
    });
    const uint32_t by_ip = AddRule(MakeRule("ip", "pw", TRuleTracking::rtSrcIPAddr));
    // Stream counts over all rules: 1 after the first source, 2 after the second.
    Traffic("127.0.0.1", "02000000000A", 1);
    Traffic("10.0.0.9", "02000000000B", 2);
    json doc = Json("ip:pw");
    ASSERT_EQ(doc["rule"].size(), 1u) << doc.dump();
    EXPECT_EQ(doc["rule"][0]["name"], "ip [127.0.0.1]");

    // The IP rule is deleted, so the next frames go to the hardware-address rule.
    Ok("XmlDelRule", "<id>" + std::to_string(by_ip) + "</id>");
    AddRule(MakeRule("hw", "pw", TRuleTracking::rtSrcHWAddr));
    Traffic("10.0.0.9", "02000000000B", 1);
    // Only the other machine has a stream yet: an empty page.
    EXPECT_EQ(Json("hw:pw")["rule"].size(), 0u);
    Traffic("10.0.0.7", "02000000000A", 2);
    doc = Json("hw:pw");
    ASSERT_EQ(doc["rule"].size(), 1u) << doc.dump();
    EXPECT_EQ(doc["rule"][0]["name"], "hw [02000000000A]");
}

// Records each call in order. A failing Start throws before active is set, so active stays false.
class FakeWebInfo : public TWebInfoControl {
public:
    bool Active() const override { return active; }
    uint16_t Port() const override { return port; }
    void SetPort(uint16_t p) override {
        calls.push_back("port " + std::to_string(p));
        port = p;
    }
    void Start() override {
        calls.push_back("start");
        if (fail_start) throw EHardException("Address already in use");
        active = true;
    }
    void Stop() override {
        calls.push_back("stop");
        active = false;
    }

    bool active = false;
    uint16_t port = 0;
    bool fail_start = false;
    std::vector<std::string> calls;
};

// The service follows every Apply of the settings (after Load and Save too)
// with the page server; it restarts the server only when the switch or the
// port changed, and logs a server that cannot start.
TEST(WebInfoSettingsTest, ApplyRestartsTheWebServerOnlyOnChange) {
    FakeWebInfo web;
    std::vector<std::string> log;
    TCoreSettingsHooks hooks;
    hooks.applied = [&](const TCommonSettings& settings) {
        FollowWebInfoSettings(web, settings, [&](const std::string& text) { log.push_back(text); });
    };
    auto s = std::make_unique<TCoreSettings>();
    s->SetHooks(std::move(hooks));
    s->SetEnableWebInfo(true);
    s->SetWebInfoPortNo(8080);
    s->Apply();
    // Enabled on port 8080 from a stopped server: stop, set the port, then start.
    EXPECT_EQ(web.calls, (std::vector<std::string>{"stop", "port 8080", "start"}));

    web.calls.clear();
    s->Apply();
    // Nothing changed, so there is no call.
    EXPECT_TRUE(web.calls.empty());

    s->SetWebInfoPortNo(8081);
    s->Apply();
    EXPECT_EQ(web.calls, (std::vector<std::string>{"stop", "port 8081", "start"}));

    web.calls.clear();
    s->SetEnableWebInfo(false);
    s->Apply();
    // Switched off: stopped and given the port, but not started.
    EXPECT_EQ(web.calls, (std::vector<std::string>{"stop", "port 8081"}));
    EXPECT_FALSE(web.active);

    s->SetEnableWebInfo(true);
    web.fail_start = true;
    // The start error is caught, Apply returns normally and the message goes to the log.
    EXPECT_NO_THROW(s->Apply());
    EXPECT_EQ(log.back(), "Web-info error: Address already in use");
}

}  // namespace
}  // namespace qb
