// The real qbcore bridging the two ports of the bridge lab (cli 10.77.3.1 --
// br -- srv 10.77.3.2, nothing forwards in br but the core): root only. A
// bridge added through the command port carries ping, ARP and TCP both ways;
// a 1,000,000 B/s rule on one port holds its rate both ways; a Blocked rule
// stops the traffic; deleting the bridge, or stopping the core, stops the
// crossing and gives the ports back the reception they had. The lab gets its
// own prefix (with the PID), uses only 10.77.x addresses and is removed in
// TearDown; only processes this test started are stopped, by their PID.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/Bridges.h"
#include "common/Rule.h"
#include "common/Streaming.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;

constexpr const char* kClient = "10.77.3.1";
constexpr const char* kPeer = "10.77.3.2";
constexpr int kCommandPort = 8701;

// Goodput in bytes per second the receiving side of an iperf3 -J run
// measured; -1 when the report holds none.
double ReceivedRate(const std::string& json) {
    const size_t at = json.find("\"sum_received\":");
    if (at == std::string::npos) return -1;
    const size_t bps = json.find("\"bits_per_second\":", at);
    if (bps == std::string::npos) return -1;
    return std::strtod(json.c_str() + bps + 18, nullptr) / 8;
}

class BridgeLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        for (const char* program : {kIp, kPing, kIperf, kIptables}) {
            if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not available";
        }
        dir_ = scratch_.Path();
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "qbcore.conf") << "CommandPort=" << kCommandPort << "\n";
        Lab("down");
        const TCommandResult up = Lab("bridge-up");
        ASSERT_EQ(up.exit_code, 0) << up.output;
        lab_up_ = true;
    }

    void TearDown() override {
        StopChild(core_pid_);
        StopChild(iperf_pid_);
        if (lab_up_) {
            EXPECT_EQ(Lab("down").exit_code, 0);
        }
        if (HasFailure() && std::filesystem::exists(dir_ / "core.log")) {
            std::ifstream log(dir_ / "core.log");
            std::cerr << "qbcore output:\n" << log.rdbuf() << "\n";
        }
    }

    void StartCore() {
        const int started = CountEvents(" started");
        core_pid_ = Spawn({kIp, "netns", "exec", Ns("br"), QB_CORE_BINARY, "run", "--data-dir",
                           (dir_ / "data").string(), "--config", (dir_ / "qbcore.conf").string()},
                          (dir_ / "core.log").string());
        ASSERT_GT(core_pid_, 0);
        ASSERT_TRUE(Eventually([&] { return CountEvents(" started") > started; }))
            << "qbcore did not start";
    }

    void StopCore() {
        ASSERT_EQ(kill(core_pid_, SIGTERM), 0);
        const std::optional<int> code = WaitExit(core_pid_, 30s);
        ASSERT_TRUE(code.has_value()) << "qbcore did not stop";
        core_pid_ = -1;
        EXPECT_EQ(*code, 0);
    }

    int CountEvents(const std::string& part) const {
        int n = 0;
        for (const std::string& e :
             systest::EventTexts((dir_ / "data" / "Quenbrook.DB").string())) {
            if (e.find(part) != std::string::npos) ++n;
        }
        return n;
    }

    TCommandResult Ctl(std::vector<std::string> args, std::string_view input = {}) {
        std::vector<std::string> argv = {
            kIp, "netns", "exec", Ns("br"), QB_CTL_BINARY, "-p", std::to_string(kCommandPort)};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, input, 20s);
    }

    // The ID of the adapter named `name`, as the core stored it.
    uint32_t AdapterID(const std::string& name) {
        return static_cast<uint32_t>(
            std::atoll(systest::QueryScalar((dir_ / "data" / "Quenbrook.DB").string(),
                                            "SELECT ID FROM ADAPTER WHERE NAME = '" + name + "'")
                           .c_str()));
    }

    // Adds the item through the command; the ID of the last item the get
    // command lists afterwards (0 on failure).
    uint32_t Add(const TRemotable& item, const char* add, const char* get) {
        std::string request;
        {
            TXMLWriter writer(request);
            writer.OpenElement("item");
            item.SaveToXML(writer);
            writer.Flush();
        }
        const TCommandResult added = Ctl({"-a", "-", add}, request);
        EXPECT_EQ(added.exit_code, 0) << add << ": " << added.output;
        const TCommandResult list = Ctl({"--json", get});
        if (added.exit_code != 0 || list.exit_code != 0) return 0;
        const auto items = nlohmann::json::parse(list.output)["items"];
        if (items.empty()) return 0;
        return static_cast<uint32_t>(std::atoll(items.back()["id"].get<std::string>().c_str()));
    }

    uint32_t AddBridge() {
        TCommonBridgeItem bridge;
        bridge.SetName("segment");
        bridge.SetSrcAdapterID(AdapterID("br-cli"));
        bridge.SetDstAdapterID(AdapterID("br-srv"));
        return Add(bridge, "XmlAddBridge", "XmlGetBridges");
    }

    uint32_t AddRule(uint32_t adapter_id, int32_t rate) {
        TCommonRuleItem rule;
        rule.SetName("bridge");
        rule.SetEnabled(true);
        rule.SetAdapterID(adapter_id);
        rule.RateValue().SetValues(rate, rate);
        return Add(rule, "XmlAddRule", "XmlGetRules");
    }

    // The promiscuity count of a port of br (-1 when unreadable).
    int Promiscuity(const char* port) {
        const std::string out = InNs("br", {kIp, "-d", "link", "show", port}).output;
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("promiscuity (\\d+)"))) return -1;
        return std::atoi(m[1].str().c_str());
    }

    bool Ping(int count) {
        return InNs("cli",
                    {kPing, "-c", std::to_string(count), "-i", "0.2", "-W", "1", "-w", "4", kPeer},
                    10s)
                   .exit_code == 0;
    }

    void StartIperfServer() {
        iperf_pid_ = Spawn({kIp, "netns", "exec", Ns("srv"), kIperf, "-s", "-B", kPeer});
        ASSERT_GT(iperf_pid_, 0);
        ASSERT_TRUE(Eventually(
            [&] {
                return InNs("srv", {"/bin/cat", "/proc/net/tcp"})
                           .output.find(":1451 00000000:0000 0A") != std::string::npos;
            },
            10s));
    }

    // Goodput of a bounded TCP run from cli (reverse: srv sends), without the
    // first `omit` seconds.
    double Goodput(bool reverse, int seconds, int omit) {
        std::vector<std::string> argv = {kIperf,
                                         "-c",
                                         kPeer,
                                         "-t",
                                         std::to_string(seconds),
                                         "-O",
                                         std::to_string(omit),
                                         "--connect-timeout",
                                         "3000",
                                         "-J"};
        if (reverse) argv.push_back("-R");
        const TCommandResult r = InNs("cli", argv, std::chrono::seconds(seconds + omit + 20));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return r.exit_code == 0 ? ReceivedRate(r.output) : -1;
    }

    std::string Neighbour() {
        return InNs("cli", {kIp, "neigh", "show", kPeer, "dev", "eth1"}).output;
    }

    qb::test::TScratchDir scratch_{"bridge_lab"};
    std::filesystem::path dir_;
    pid_t core_pid_ = -1;
    pid_t iperf_pid_ = -1;
    bool lab_up_ = false;
};

TEST_F(BridgeLabTest, BridgeCarriesShapesBlocksAndRestoresThePorts) {
    // br-srv was promiscuous before the core (a capture tool, say): it must
    // stay so after the bridge, br-cli must not.
    ASSERT_EQ(InNs("br", {kIp, "link", "set", "br-srv", "promisc", "on"}).exit_code, 0);
    StartCore();
    EXPECT_FALSE(Ping(2)) << "nothing forwards in br without a bridge";

    const uint32_t bridge = AddBridge();
    ASSERT_NE(bridge, 0u);
    ASSERT_TRUE(
        Eventually([&] { return Promiscuity("br-cli") == 1 && Promiscuity("br-srv") == 2; }, 10s))
        << Promiscuity("br-cli") << " " << Promiscuity("br-srv");

    // ARP crosses: the client learns the peer's own hardware address.
    InNs("cli", {kIp, "neigh", "flush", "dev", "eth1"});
    ASSERT_TRUE(Ping(3));
    const std::string peer_mac = InNs("srv", {"/bin/cat", "/sys/class/net/eth1/address"}).output;
    EXPECT_NE(Neighbour().find(peer_mac.substr(0, 17)), std::string::npos) << Neighbour();

    StartIperfServer();
    const double free_up = Goodput(false, 2, 0);
    const double free_down = Goodput(true, 2, 0);
    std::cout << "goodput across the bridge: up " << free_up << " B/s, down " << free_down
              << " B/s\n";
    EXPECT_GT(free_up, 5e6);
    EXPECT_GT(free_down, 5e6);

    // 1,000,000 B/s on br-cli: what it receives (upload) and what it sends
    // (download, bridged from br-srv). TCP carries 1448 payload bytes per
    // 1514; the first two seconds (the full bucket's burst) are left out.
    const uint32_t cli_port = AdapterID("br-cli");
    const uint32_t rule = AddRule(cli_port, 1000000);
    ASSERT_NE(rule, 0u);
    const double up = Goodput(false, 5, 2);
    const double down = Goodput(true, 5, 2);
    std::cout << "goodput at 1,000,000 B/s: up " << up << " B/s, down " << down << " B/s\n";
    EXPECT_GE(up, 0.93e6);
    EXPECT_LE(up, 0.98e6);
    EXPECT_GE(down, 0.93e6);
    EXPECT_LE(down, 0.98e6);

    ASSERT_EQ(Ctl({"-s", "id=" + std::to_string(rule), "XmlDelRule"}).exit_code, 0);
    ASSERT_NE(AddRule(cli_port, -1), 0u);
    EXPECT_FALSE(Ping(2)) << "a Blocked rule stops the traffic";
    ASSERT_EQ(Ctl({"XmlDelAllRules"}).exit_code, 0);
    EXPECT_TRUE(Ping(2));

    // Without the bridge nothing crosses and the ports receive as before.
    ASSERT_EQ(Ctl({"-s", "id=" + std::to_string(bridge), "XmlDelBridge"}).exit_code, 0);
    EXPECT_TRUE(
        Eventually([&] { return Promiscuity("br-cli") == 0 && Promiscuity("br-srv") == 1; }, 10s))
        << Promiscuity("br-cli") << " " << Promiscuity("br-srv");
    EXPECT_FALSE(Ping(2));

    // Stopping the core restores them as well.
    ASSERT_NE(AddBridge(), 0u);
    ASSERT_TRUE(Eventually([&] { return Promiscuity("br-cli") == 1; }, 10s));
    EXPECT_TRUE(Ping(2));
    StopCore();
    EXPECT_EQ(Promiscuity("br-cli"), 0);
    EXPECT_EQ(Promiscuity("br-srv"), 1);
    EXPECT_FALSE(Ping(2));
}

}  // namespace
}  // namespace qb
