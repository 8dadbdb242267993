// The real qbcore program on real traffic in the namespace lab: root only.
// Each test builds its own lab (prefix with the PID), runs qbcore inside the
// router's namespace with the nfqueue driver, sends ping and iperf3 traffic
// between cli and srv through it, and removes the lab again, also when the
// test fails. Only the lab's 10.77.x addresses are used; only processes this
// test started are stopped, by their PID.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/NfqueueDriver.h"
#include "system/DBUtil.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace labtest;

// Packets that hit each queue rule of our chains: "PRE to-cli" and so on.
std::map<std::string, uint64_t> RuleCounters() {
    std::map<std::string, uint64_t> counters;
    for (const char* chain : {"QB-PRE", "QB-POST"}) {
        TCommandResult r =
            InNs("rtr", {kIptables, "-w", "5", "-t", "mangle", "-L", chain, "-n", "-v", "-x"});
        if (r.exit_code != 0) continue;
        std::istringstream lines(r.output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            uint64_t pkts = 0;
            uint64_t bytes = 0;
            std::string target, prot, opt, in, out;
            if (!(fields >> pkts >> bytes >> target >> prot)) continue;
            if (target != "NFQUEUE") continue;
            // "opt" is "--" on older iptables and missing on newer ones.
            fields >> opt;
            if (opt == "--") {
                fields >> in >> out;
            } else {
                in = opt;
                fields >> out;
            }
            const bool pre = std::string(chain) == "QB-PRE";
            counters[std::string(pre ? "PRE " : "POST ") + (pre ? in : out)] += pkts;
        }
    }
    return counters;
}

// The frame counts qbcore logs for one adapter when it stops.
struct TLoggedCounts {
    uint64_t read_received = 0, read_sent = 0, to_stack = 0, to_network = 0;
    uint64_t dropped_received = 0, dropped_sent = 0;
};

// The frame counts below are compared with the queue rules' packet counters,
// which count a merged packet once: this lab has no merging.
class TrafficTest : public TCoreLabTest {
protected:
    TrafficTest()
        : TCoreLabTest([] {
              TLabOptions options;
              options.offloads = false;
              options.command_port = 0;
              // These tests count the frames the core reads: every one.
              options.config = "HandBack=0\n";
              return options;
          }()) {}

    bool Ping(int count) { return TCoreLabTest::Ping(count, 2, 15); }

    // One bounded iperf3 run from cli; its JSON report.
    std::string Iperf(const std::vector<std::string>& extra) {
        TIperfRun run;
        run.receiver_intervals = false;
        run.extra = extra;
        return RunIperf(run, 30s).output;
    }

    // Interface names in the ADAPTER table.
    std::vector<std::string> AdapterRows() {
        return systest::QueryColumn(DBFile(), "SELECT NAME FROM ADAPTER ORDER BY NAME");
    }

    // The counts the last stop logged for the adapter.
    std::optional<TLoggedCounts> LoggedCounts(const std::string& adapter) {
        std::optional<TLoggedCounts> found;
        const std::string prefix = "Frame counts of " + adapter + ": ";
        for (const std::string& e : Events()) {
            if (e.rfind(prefix, 0) != 0) continue;
            TLoggedCounts c;
            if (std::sscanf(e.c_str() + prefix.size(),
                            "read %" SCNu64 " received and %" SCNu64 " sent, passed %" SCNu64
                            " to the stack and %" SCNu64 " to the network, dropped %" SCNu64
                            " received and %" SCNu64 " sent",
                            &c.read_received, &c.read_sent, &c.to_stack, &c.to_network,
                            &c.dropped_received, &c.dropped_sent) == 6) {
                found = c;
            }
        }
        return found;
    }
};

// The number in a JSON report after the last occurrence of "key": (iperf3's
// end summary comes last).
double LastJsonNumber(const std::string& json, const std::string& key) {
    const size_t at = json.rfind("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

TEST_F(TrafficTest, TrafficCrossesTheCoreUnchangedAndEveryFrameIsCounted) {
    StartCore();
    StartIperfServer();

    EXPECT_TRUE(Ping(5));
    const std::string upload = Iperf({});
    const std::string download = Iperf({"-R"});
    const std::string udp = Iperf({"-u", "-b", "20M"});
    // TCP both ways moved data; UDP arrived with little loss.
    EXPECT_GT(LastJsonNumber(upload, "bytes"), 1e6) << upload;
    EXPECT_GT(LastJsonNumber(download, "bytes"), 1e6) << download;
    EXPECT_GT(LastJsonNumber(udp, "bytes"), 1e6) << udp;
    // UDP has no flow control: on a busy machine some datagrams are lost at
    // the receiver whatever carries them; the exact frame counts below are
    // what shows that the core lost none.
    EXPECT_LT(LastJsonNumber(udp, "lost_percent"), 25.0) << udp;

    // Quiet lab: the rule counters stop moving, then the core stops.
    std::map<std::string, uint64_t> crossed = RuleCounters();
    ASSERT_TRUE(Eventually([&] {
        std::this_thread::sleep_for(500ms);
        std::map<std::string, uint64_t> now = RuleCounters();
        const bool still = now == crossed;
        crossed = std::move(now);
        return still;
    }));
    ASSERT_EQ(crossed.size(), 4u);
    StopCore();

    // What the kernel queued on each adapter, the core read, and it handed
    // every frame back on its own side.
    for (const char* adapter : {"to-cli", "to-srv"}) {
        SCOPED_TRACE(adapter);
        const std::optional<TLoggedCounts> counts = LoggedCounts(adapter);
        ASSERT_TRUE(counts.has_value());
        EXPECT_EQ(counts->read_received, crossed[std::string("PRE ") + adapter]);
        EXPECT_EQ(counts->read_sent, crossed[std::string("POST ") + adapter]);
        EXPECT_EQ(counts->to_stack, counts->read_received);
        EXPECT_EQ(counts->to_network, counts->read_sent);
        EXPECT_EQ(counts->dropped_received + counts->dropped_sent, 0u);
        EXPECT_GT(counts->read_received, 1000u);
        EXPECT_GT(counts->read_sent, 1000u);
    }
    EXPECT_EQ(CoreRulesLeft(), "");
    EXPECT_EQ(CountEvents("Error"), 0);
}

TEST_F(TrafficTest, KilledCoreLeavesTrafficFlowingAndTheNextStartTakesOver) {
    StartCore();
    EXPECT_TRUE(Ping(3));
    KillCore();

    // The rules stay behind, but with nobody on the queues they let
    // everything pass.
    EXPECT_NE(CoreRulesLeft(), "");
    EXPECT_TRUE(Ping(3));

    // The next start replaces what the killed one left (no second hook) and
    // takes the traffic over.
    StartCore();
    const std::string rules = MangleRules();
    auto occurrences = [&](const std::string& text) {
        int n = 0;
        for (size_t at = rules.find(text); at != std::string::npos; at = rules.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(occurrences("-A PREROUTING -j QB-PRE"), 1) << rules;
    EXPECT_EQ(occurrences("-A POSTROUTING -j QB-POST"), 1) << rules;
    EXPECT_EQ(occurrences("-A QB-PRE -i to-cli -j NFQUEUE"), 1) << rules;
    EXPECT_TRUE(Ping(4));
    StopCore();

    const std::optional<TLoggedCounts> counts = LoggedCounts("to-cli");
    ASSERT_TRUE(counts.has_value());
    EXPECT_GE(counts->read_received, 4u) << "the echo requests";
    EXPECT_GE(counts->read_sent, 4u) << "the echo replies";
    EXPECT_EQ(counts->to_stack, counts->read_received);
    EXPECT_EQ(counts->to_network, counts->read_sent);
    EXPECT_EQ(CoreRulesLeft(), "");
}

TEST_F(TrafficTest, AdapterAddedWhileRunningGetsItsThreadAndRow) {
    StartCore();
    EXPECT_EQ(AdapterRows(), (std::vector<std::string>{"to-cli", "to-srv"}));

    // A new link in the router: the watch restarts the capture threads, the
    // new adapter is queued and gets its row; traffic keeps flowing.
    TCommandResult add =
        InNs("rtr", {kIp, "link", "add", "to-x", "type", "veth", "peer", "name", "to-y"});
    ASSERT_EQ(add.exit_code, 0) << add.output;
    ASSERT_EQ(InNs("rtr", {kIp, "link", "set", "to-x", "up"}).exit_code, 0);
    EXPECT_TRUE(Eventually([&] {
        return AdapterRows() == std::vector<std::string>{"to-cli", "to-srv", "to-x", "to-y"};
    })) << "ADAPTER rows did not follow";
    EXPECT_TRUE(Eventually([&] {
        return MangleRules().find("-A QB-PRE -i to-x -j NFQUEUE") != std::string::npos;
    })) << MangleRules();
    EXPECT_TRUE(Ping(3));

    // And it goes again when the link is deleted.
    ASSERT_EQ(InNs("rtr", {kIp, "link", "del", "to-x"}).exit_code, 0);
    EXPECT_TRUE(Eventually([&] {
        return AdapterRows() == std::vector<std::string>{"to-cli", "to-srv"};
    }));
    EXPECT_TRUE(Ping(2));
    StopCore();
    EXPECT_EQ(CoreRulesLeft(), "");
}

TEST_F(TrafficTest, FramesTooLongForTheQueueAreWarnedAboutOnceAndCounted) {
    // Jumbo frames between cli and the router: longer than any frame the
    // queue copies, so they pass without reaching the core.
    for (const auto& [ns, dev] : {std::pair{"cli", "eth0"}, std::pair{"rtr", "to-cli"}}) {
        ASSERT_EQ(InNs(ns, {kIp, "link", "set", dev, "mtu", "9000"}).exit_code, 0);
    }
    StartCore();
    const char* warning = "Frames longer than the packet queue takes pass unshaped and uncounted";
    EXPECT_EQ(CountEvents(warning), 0);
    TCommandResult ping = InNs("cli", {kPing, "-c3", "-i0.2", "-W2", "-s", "4000", "10.77.1.1"});
    EXPECT_EQ(ping.exit_code, 0) << ping.output;
    EXPECT_TRUE(Eventually([&] { return CountEvents(warning) == 1; })) << "no warning";
    ping = InNs("cli", {kPing, "-c2", "-i0.2", "-W2", "-s", "4000", "10.77.1.1"});
    EXPECT_EQ(ping.exit_code, 0) << ping.output;
    StopCore();
    EXPECT_EQ(CountEvents(warning), 1) << "warned once only";
    // Requests in, replies out: ten packets at least.
    int too_long = -1;
    for (const std::string& e : Events()) {
        unsigned long long all = 0;
        unsigned long long counted = 0;
        if (std::sscanf(e.c_str(),
                        "Frames that passed without reaching the core: %llu, %llu of them", &all,
                        &counted) == 2) {
            too_long = static_cast<int>(counted);
        }
    }
    EXPECT_GE(too_long, 10);
}

}  // namespace
}  // namespace qb
