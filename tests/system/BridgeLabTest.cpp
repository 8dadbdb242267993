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

class BridgeLabTest : public TCoreLabTest {
protected:
    BridgeLabTest()
        : TCoreLabTest([] {
              TLabOptions options;
              options.bridge = true;
              return options;
          }()) {}

    uint32_t AddBridge() {
        TCommonBridgeItem bridge;
        bridge.SetName("segment");
        bridge.SetSrcAdapterID(static_cast<uint32_t>(AdapterID("br-cli")));
        bridge.SetDstAdapterID(static_cast<uint32_t>(AdapterID("br-srv")));
        return static_cast<uint32_t>(Add("XmlAddBridge", bridge, "XmlGetBridges"));
    }

    uint32_t AddPortRule(int64_t adapter_id, int32_t rate) {
        return static_cast<uint32_t>(AddRule(LabRule("bridge", adapter_id, rate)));
    }

    // The promiscuity count of a port of br (-1 when unreadable).
    int Promiscuity(const char* port) {
        const std::string out = InNs("br", {kIp, "-d", "link", "show", port}).output;
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("promiscuity (\\d+)"))) return -1;
        return std::atoi(m[1].str().c_str());
    }

    bool Ping(int count) { return TCoreLabTest::Ping(count, 1, 4); }

    std::string Neighbour() {
        return InNs("cli", {kIp, "neigh", "show", Server(), "dev", "eth1"}).output;
    }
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
    const int64_t cli_port = AdapterID("br-cli");
    const uint32_t rule = AddPortRule(cli_port, 1000000);
    ASSERT_NE(rule, 0u);
    const double up = Goodput(false, 5, 2);
    const double down = Goodput(true, 5, 2);
    std::cout << "goodput at 1,000,000 B/s: up " << up << " B/s, down " << down << " B/s\n";
    EXPECT_GE(up, 0.93e6);
    EXPECT_LE(up, 0.98e6);
    EXPECT_GE(down, 0.93e6);
    EXPECT_LE(down, 0.98e6);

    ASSERT_EQ(Ctl({"-s", "id=" + std::to_string(rule), "XmlDelRule"}).exit_code, 0);
    ASSERT_NE(AddPortRule(cli_port, -1), 0u);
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
