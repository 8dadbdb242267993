// The user web pages of the real qbcore in the namespace lab (root only): two
// client addresses in cli send real traffic through a rule tracked by source
// address, and each asks the core's page server for the rule's page: each
// sees its own stream and not the other's. With Debian's chromium installed,
// the page is also loaded in headless Chromium and a screenshot taken
// (QB_SCREENSHOT_DIR keeps it; otherwise it goes with the scratch folder).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;
using nlohmann::json;

constexpr int kWebPort = 8780;
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kRouter = "10.77.1.1";

class WebInfoLabTest : public TCoreLabTest {
protected:
    // Replaces the element's value in a settings document.
    static void SetElement(std::string& document, const std::string& element,
                           const std::string& value) {
        const std::string open = "<" + element + ">";
        const std::string close = "</" + element + ">";
        const size_t from = document.find(open);
        const size_t to = document.find(close);
        if (from != std::string::npos && to != std::string::npos) {
            document.replace(from, to + close.size() - from, open + value + close);
        } else {
            const size_t empty = document.find("<" + element + "/>");
            ASSERT_NE(empty, std::string::npos) << element;
            document.replace(empty, element.size() + 3, open + value + close);
        }
    }

    // The JSON page as the client at `source` gets it.
    json PageFrom(const std::string& source) {
        const TCommandResult r = InNs(
            "cli",
            {kCurl, "-s", "--max-time", "10", "--interface", source, "-u", "lab:pw",
             "http://" + std::string(kRouter) + ":" + std::to_string(kWebPort) + "/?output=json"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return json::parse(r.output, nullptr, false);
    }
};

TEST_F(WebInfoLabTest, EachClientSeesOnlyItsOwnStream) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << kCurl << " is not available";
    ASSERT_EQ(InNs("cli", {kIp, "addr", "add", "10.77.1.3/24", "dev", "eth0"}).exit_code, 0);
    StartCore();

    TCommandResult settings = Ctl({"XmlGetSettings"});
    ASSERT_EQ(settings.exit_code, 0) << settings.output;
    std::string document = settings.output;
    SetElement(document, "enablewebinfo", "1");
    SetElement(document, "webinfoportno", std::to_string(kWebPort));
    ASSERT_EQ(Ctl({"-a", "-", "XmlSetSettings"}, document).exit_code, 0);

    TCommonRuleItem rule = LabRule("lab", AdapterID("to-cli"), 1000000);
    ASSERT_NE(rule.AdapterID(), 0u);
    rule.SetTracking(TRuleTracking::rtSrcIPAddr);
    rule.SetUserPassword("pw");
    ASSERT_EQ(Ctl({"-a", "-", "XmlAddRule"}, ItemRequest(rule)).exit_code, 0);

    // Real traffic from both addresses through the rule: 10.77.1.2 sends
    // more than 10.77.1.3.
    const std::vector<std::pair<std::string, int>> clients = {{"10.77.1.2", 20}, {"10.77.1.3", 5}};
    for (const auto& [source, count] : clients) {
        const TCommandResult ping = InNs("cli", {kPing, "-q", "-c", std::to_string(count), "-i",
                                                 "0.05", "-s", "1000", "-I", source, kServer});
        ASSERT_EQ(ping.exit_code, 0) << ping.output;
    }

    for (const auto& [source, count] : clients) {
        const json page = PageFrom(source);
        ASSERT_TRUE(page.is_object()) << source;
        ASSERT_EQ(page["rule"].size(), 1u) << source << ": " << page.dump();
        const json& stream = page["rule"][0];
        EXPECT_EQ(stream["name"], "lab [" + source + "]");
        // At least the pings' bytes (1,042 bytes of IP each way, 14 more on
        // the frame): over 20 kB for 20 of them, under 10 kB for 5.
        const std::string recv = stream["recv"];
        std::cout << source << " sees " << page.dump() << "\n";
        if (count == 20) {
            EXPECT_NE(recv.find("kB"), std::string::npos) << recv;
            EXPECT_GE(std::atof(recv.c_str()), 20.0) << recv;
        } else {
            EXPECT_LT(std::atof(recv.c_str()), 10.0) << recv;
        }
    }
    // A wrong password gets nothing, from either address.
    const TCommandResult refused =
        InNs("cli",
             {kCurl, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-u",
              "lab:nope", "http://" + std::string(kRouter) + ":" + std::to_string(kWebPort) + "/"});
    EXPECT_EQ(refused.output, "403");

    if (access(kChromium, X_OK) != 0) {
        std::cout << "chromium is not installed: no screenshot\n";
        return;
    }
    const char* keep = std::getenv("QB_SCREENSHOT_DIR");
    const std::filesystem::path dir = keep != nullptr ? std::filesystem::path(keep) : dir_;
    std::filesystem::create_directories(dir);
    const std::string shot = (dir / "webinfo-page.png").string();
    std::filesystem::remove(shot);
    const std::string url =
        "http://" + std::string(kRouter) + ":" + std::to_string(kWebPort) + "/?user=lab&pass=pw";
    const std::string profile = (dir_ / "chromium-profile").string();
    const std::vector<std::string> chromium = {kChromium,
                                               "--headless",
                                               "--no-sandbox",
                                               "--disable-gpu",
                                               "--hide-scrollbars",
                                               "--no-first-run",
                                               "--user-data-dir=" + profile,
                                               "--window-size=900,500"};
    std::vector<std::string> screenshot = chromium;
    screenshot.push_back("--screenshot=" + shot);
    screenshot.push_back(url);
    const TCommandResult taken = InNs("cli", screenshot, 60s);
    EXPECT_TRUE(std::filesystem::exists(shot)) << taken.output;
    std::vector<std::string> dump = chromium;
    dump.push_back("--dump-dom");
    dump.push_back(url);
    const TCommandResult dom = InNs("cli", dump, 60s);
    EXPECT_NE(dom.output.find("Usage summary for lab [10.77.1.2]"), std::string::npos)
        << dom.output;
    EXPECT_EQ(dom.output.find("10.77.1.3"), std::string::npos);
    std::cout << "screenshot: " << shot << "\n";
}

}  // namespace
}  // namespace qb
