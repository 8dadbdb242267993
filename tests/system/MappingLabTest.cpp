// Mappings with real TCP through the core in the namespace lab (root only),
// configured through qbctl: a local-port mapping on rtr sends cli's
// connections to 10.77.2.2:80 to a server on rtr's port 3128 while cli talks
// to 10.77.2.2:80 throughout; a redirect mapping answers cli's HTTP request
// with 302 and the URL; deleting the mapped rule while its frames wait in its
// queue does not end the core. The lab gets its own prefix (with the PID),
// uses only 10.77.x addresses and is removed in TearDown; only processes this
// test started are stopped, by their PID.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Mappings.h"
#include "common/Rule.h"
#include "common/Streaming.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;

constexpr const char* kCurl = "/usr/bin/curl";

class MappingLabTest : public TCoreLabTest {
protected:
    // Adds the mapping and returns its ID (the last one listed).
    uint32_t AddMapping(TMappingType type, uint16_t local_port, const std::string& url) {
        TCommonMappingItem mapping;
        mapping.SetName("mapping " + std::to_string(local_port));
        mapping.SetMappingType(type);
        mapping.SetLocalPort(local_port);
        mapping.SetRedirectURL(url);
        return static_cast<uint32_t>(Add("XmlAddMapping", mapping, "XmlGetMappings"));
    }

    // A rule for cli's frames to `port`, mapped to the mapping on that port;
    // returns its ID.
    uint32_t AddMappedRule(uint32_t mapping_id, const std::string& port,
                           const std::string& rate = "Unlimited") {
        TCommonRuleItem rule = LabRule("mapped " + port, 0, 0);
        rule.SetDirection(TRuleDirection::rdIn);
        rule.SrcAddr().SetAddrType(TRuleAddrType::atSingleIPv4);
        rule.SrcAddr().SetAsString("10.77.1.2");
        rule.DstPort().SetPortType(TRulePortType::ptSpecific);
        rule.DstPort().SetAsString(port);
        rule.SetMapped(true);
        rule.SetMappingID(mapping_id);
        rule.MappingPort().SetPortType(TRulePortType::ptSpecific);
        rule.MappingPort().SetAsString(port);
        rule.RateValue().SetAsString(rate);
        return static_cast<uint32_t>(AddRule(rule));
    }

    // An iperf3 server on rtr's port 3128 (all addresses), listening once
    // /proc shows it.
    void StartLocalServer() {
        const pid_t pid = Spawn({kIp, "netns", "exec", Ns("rtr"), kIperf, "-s", "-p", "3128"});
        ASSERT_GT(pid, 0);
        AddChild(pid);
        ASSERT_TRUE(Eventually(
            [&] {
                const std::string tcp = InNs("rtr", {"/bin/cat", "/proc/net/tcp6"}).output +
                                        InNs("rtr", {"/bin/cat", "/proc/net/tcp"}).output;
                return tcp.find(":0C38 00000000") != std::string::npos;
            },
            10s));
    }

    // iperf3 from cli to 10.77.2.2:80 for `seconds`; its JSON report.
    pid_t StartClient(int seconds, const std::string& log) {
        TIperfRun run;
        run.seconds = seconds;
        run.port = 80;
        run.receiver_intervals = false;
        return SpawnIperf(run, log);
    }
};

TEST_F(MappingLabTest, LocalPortMappingSendsCliToRtrAsIfItWereTheServer) {
    StartCore();
    StartLocalServer();
    // Nothing listens on srv: only the mapping can answer cli.
    AddMappedRule(AddMapping(TMappingType::mtLocalPort, 3128, ""), "80");

    const std::string log = (dir_ / "iperf.json").string();
    const pid_t client = StartClient(3, log);
    const std::optional<int> code = WaitExit(client, 30s);
    ASSERT_TRUE(code.has_value()) << "iperf3 did not end";
    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    ASSERT_EQ(*code, 0) << text.str();
    const nlohmann::json result = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << text.str();
    // The client's connection is to 10.77.2.2:80 from end to end: every
    // answer came from there, or its TCP would have refused it.
    const nlohmann::json& connected = result["start"]["connected"][0];
    EXPECT_EQ(connected["remote_host"], kServer);
    EXPECT_EQ(connected["remote_port"], 80);
    const double bytes = result["end"]["sum_received"]["bytes"].get<double>();
    std::cout << "carried through the mapping in 3 s: " << bytes << " bytes\n";
    EXPECT_GT(bytes, 1e6);
    EXPECT_TRUE(CoreRunning());
}

TEST_F(MappingLabTest, RuleDeletedWhileItsMappedFramesWaitLeavesTheCoreRunning) {
    StartCore();
    StartLocalServer();
    const uint32_t rule_id =
        AddMappedRule(AddMapping(TMappingType::mtLocalPort, 3128, ""), "80", "200000:200000");

    const pid_t client = StartClient(8, (dir_ / "iperf.json").string());
    // The rule holds the transfer back: its queue is full of mapped frames
    // when it goes.
    std::this_thread::sleep_for(3s);
    const TCommandResult deleted = Ctl({"-s", "id=" + std::to_string(rule_id), "XmlDelRule"});
    EXPECT_EQ(deleted.exit_code, 0) << deleted.output;
    // Unmapped now, the connection's frames go to srv, where nothing listens:
    // the transfer ends one way or another.
    EXPECT_TRUE(WaitExit(client, 40s).has_value()) << "iperf3 did not end";
    EXPECT_TRUE(CoreRunning());
    const TCommandResult rules = Ctl({"--json", "XmlGetRules"});
    EXPECT_EQ(rules.exit_code, 0) << rules.output;
}

TEST_F(MappingLabTest, RedirectMappingAnswersCliWith302AndTheURL) {
    if (access(kCurl, X_OK) != 0) GTEST_SKIP() << kCurl << " is not available";
    StartCore();
    AddMappedRule(AddMapping(TMappingType::mtRedirectURL, 0, "http://portal.lab.example/notice"),
                  "80");
    const TCommandResult answer =
        InNs("cli", {kCurl, "-s", "-i", "--max-time", "10", "http://10.77.2.2/any/page"}, 20s);
    EXPECT_EQ(answer.exit_code, 0) << answer.output;
    EXPECT_EQ(answer.output.rfind("HTTP/1.1 302", 0), 0u) << answer.output;
    EXPECT_NE(answer.output.find("Location: http://portal.lab.example/notice\r\n"),
              std::string::npos)
        << answer.output;
    EXPECT_TRUE(CoreRunning());
}

}  // namespace
}  // namespace qb
