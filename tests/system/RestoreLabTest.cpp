// A database restore through the command server while real TCP passes the
// core in the namespace lab (root only): every restore completes, the core
// keeps shaping and answering, and the transfer ends normally. The lab gets
// its own prefix (with the PID), uses only 10.77.x addresses and is removed
// in TearDown; only processes this test started are stopped, by their PID.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using namespace labtest;

class RestoreLabTest : public TCoreLabTest {
protected:
    nlohmann::json Rules() {
        const TCommandResult list = Ctl({"--json", "XmlGetRules"});
        EXPECT_EQ(list.exit_code, 0) << list.output;
        return list.exit_code == 0 ? nlohmann::json::parse(list.output)["items"]
                                   : nlohmann::json::array();
    }
};

TEST_F(RestoreLabTest, RestoresWhileTrafficFlowsCompleteAndTheCoreKeepsShaping) {
    StartCore();
    StartIperfServer();

    const TCommandResult added =
        Ctl({"-a", "-", "XmlAddRule"}, ItemRequest(LabRule("lab", 0, 2000000)));
    ASSERT_EQ(added.exit_code, 0) << added.output;
    const TCommandResult backup = Ctl({"XmlDBBackup"});
    ASSERT_EQ(backup.exit_code, 0) << backup.output;

    // 20 s of TCP through the 2,000,000 B/s rule, with the restores in the
    // middle of it.
    const std::string iperf_log = (dir_ / "iperf.json").string();
    TIperfRun run;
    run.seconds = 20;
    run.receiver_intervals = false;
    const pid_t client = SpawnIperf(run, iperf_log);
    ASSERT_GT(client, 0);
    std::this_thread::sleep_for(4s);
    for (int i = 0; i < 3; ++i) {
        const TCommandResult restored = Ctl({"-a", "-", "XmlDBRestore"}, backup.output);
        EXPECT_EQ(restored.exit_code, 0) << "restore " << i << ": " << restored.output;
        std::this_thread::sleep_for(2s);
    }
    const nlohmann::json rules = Rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["name"], "lab");

    const std::optional<int> code = WaitExit(client, 40s);
    ASSERT_TRUE(code.has_value()) << "iperf3 did not end";
    EXPECT_EQ(*code, 0);
    std::stringstream text;
    text << std::ifstream(iperf_log).rdbuf();
    const nlohmann::json result = nlohmann::json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << text.str();
    const double bytes = result["end"]["sum_received"]["bytes"].get<double>();
    std::cout << "payload carried across three restores: " << bytes << " bytes\n";
    // 20 s at 2,000,000 B/s on the wire is about 38 MB of payload; restores
    // reload the rules, so each costs the stream its queue and bucket.
    EXPECT_GT(bytes, 20e6);
    EXPECT_LT(bytes, 45e6);
    EXPECT_TRUE(CoreRunning());
}

}  // namespace
}  // namespace qb
