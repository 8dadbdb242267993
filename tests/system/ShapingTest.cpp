// Rules written into the database while the real qbcore runs in the
// namespace lab: root only. A rate limit shapes TCP both ways to its rate (at
// 1 MB/s and at 10 MB/s), a blocked rule stops the traffic (all but the
// command port's) while the core keeps running, and deleting the rule gives
// the full speed back; an Unlimited rule passes at full speed and still books
// its bytes; a rule tracked by source address gives every client host a limit
// of its own; a shaped upload whose sender merges packets is booked byte for
// byte as the wire frames the server receives. The lab gets its own prefix
// (with the PID), uses only 10.77.x addresses and is removed in TearDown; only
// processes this test started are stopped, by their PID.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "core/platform/NfqueueDriver.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace labtest;

// The lab's client address on cli's eth0, and the second one the tracking
// test adds beside it.
constexpr const char* kClient = "10.77.1.2";
constexpr const char* kSecondClient = "10.77.1.3";

// The core's command port. Frames to or from it are never shaped, whatever
// host they belong to, so a stand-in server in srv on this port shows the
// exemption on real traffic.
constexpr int kCommandPort = kLabCommandPort;

class ShapingTest : public TCoreLabTest {
protected:
    // Bookings and frame counts here are of frames the core reads itself.
    explicit ShapingTest(TLabOptions options = {.config = "HandBack=0\n"})
        : TCoreLabTest(std::move(options)) {}

    // One bounded iperf3 TCP run from cli, without the first `omit` seconds
    // (the burst of a full bucket, the slow start).
    TIperfResult Iperf(bool reverse, int seconds, int omit = 0, int port = 5201,
                       const std::string& bind = "") {
        TIperfRun run;
        run.reverse = reverse;
        run.seconds = seconds;
        run.omit = omit;
        run.port = port;
        run.bind = bind;
        return TCoreLabTest::Iperf(run);
    }

    // Goodputs of two runs at the same time, from 10.77.1.2 to port 5201 and
    // from 10.77.1.3 to port 5202: the first runs in the background (its
    // report goes to a log file), the second in the foreground, then the
    // first is waited for (bounded).
    std::pair<double, double> GoodputOfTwoClients(bool reverse, int seconds, int omit) {
        const fs::path log = dir_ / (reverse ? "iperf_down.json" : "iperf_up.json");
        TIperfRun run;
        run.reverse = reverse;
        run.seconds = seconds;
        run.omit = omit;
        run.bind = kClient;
        pid_t client = SpawnIperf(run, log);
        if (client <= 0) return {-1, -1};
        const double second = Iperf(reverse, seconds, omit, 5202, kSecondClient).rate;
        const std::optional<int> code = WaitExit(client, std::chrono::seconds(seconds + omit + 20));
        if (!code.has_value()) StopChild(client);
        const std::string report = ReadFile(log);
        EXPECT_EQ(code, std::optional<int>(0)) << report;
        return {code == 0 ? ParseIperfReport(report, reverse).rate : -1, second};
    }

    // An enabled rule for every frame on the adapter (0: every adapter) with
    // the rate in and out, in bytes per second (0: Unlimited, -1: Blocked),
    // keeping its streams by `tracking`, added through the command server as
    // the console adds it. Returns the rule's ID, 0 on failure.
    // With a port, only the frames to or from that port.
    int64_t InsertRule(int64_t adapter_id, int32_t rate,
                       TRuleTracking tracking = TRuleTracking::rtNone, int port = 0) {
        TCommonRuleItem rule = LabRule("lab", adapter_id, rate);
        rule.SetTracking(tracking);
        if (port != 0) {
            rule.DstPort().SetPortType(TRulePortType::ptSpecific);
            rule.DstPort().SetAsString(std::to_string(port));
        }
        return AddRule(rule);
    }

    // Frames the core dropped on the adapter, from the counts it logs when
    // it stops (-1 when it logged none).
    int64_t DroppedFrames(const std::string& adapter) {
        int64_t dropped = -1;
        const std::string prefix = "Frame counts of " + adapter + ": ";
        for (const std::string& e : Events()) {
            if (e.rfind(prefix, 0) != 0) continue;
            const size_t at = e.find("dropped ");
            unsigned long long received = 0;
            unsigned long long sent = 0;
            if (at != std::string::npos &&
                std::sscanf(e.c_str() + at, "dropped %llu received and %llu sent", &received,
                            &sent) == 2) {
                dropped = static_cast<int64_t>(received + sent);
            }
        }
        return dropped;
    }
};

TEST_F(ShapingTest, RulesInTheDatabaseShapeBlockAndReleaseTraffic) {
    StartCore();
    StartIperfServer();
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);

    // 1,000,000 B/s on the wire; TCP carries 1448 payload bytes per 1514. A
    // bucket holds a second of its rate, so an idle direction starts with a
    // burst: the first two seconds are left out.
    ASSERT_NE(InsertRule(cli_side, 1000000), 0);
    std::this_thread::sleep_for(2s);
    const double up = Goodput(false, 5, 2);
    const double down = Goodput(true, 5, 2);
    std::cout << "goodput at 1,000,000 B/s: up " << up << " B/s, down " << down << " B/s\n";
    EXPECT_GE(up, 0.93e6);
    EXPECT_LE(up, 0.98e6);
    EXPECT_GE(down, 0.93e6);
    EXPECT_LE(down, 0.98e6);

    StartIperfServer(kCommandPort);
    ASSERT_TRUE(Exec("UPDATE RULE SET RATE_IN = -1, RATE_OUT = -1"));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(Ping(3));
    const double command_port = Iperf(false, 2, 0, kCommandPort).rate;
    std::cout << "goodput over the command port under the Blocked rule: " << command_port
              << " B/s\n";
    EXPECT_GT(command_port, 5e6);
    EXPECT_TRUE(CoreRunning());

    ASSERT_TRUE(Exec("DELETE FROM RULE"));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(Ping(2));
    const double free_up = Goodput(false, 3);
    std::cout << "goodput without the rule: up " << free_up << " B/s\n";
    EXPECT_GT(free_up, 5e6);
    EXPECT_TRUE(CoreRunning());
}

TEST_F(ShapingTest, UnlimitedRulePassesAtFullSpeedAndTenMegabytesShape) {
    StartCore();
    StartIperfServer();
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);

    // Without a rule the core forwards every frame unshaped: the yardstick
    // for the Unlimited rule, measured the same way.
    const double free_up = Goodput(false, 4, 1);
    const int64_t rule = InsertRule(cli_side, 0);
    ASSERT_NE(rule, 0);
    std::this_thread::sleep_for(2s);
    const TIperfResult unlimited = Iperf(false, 4, 1);
    std::cout << "goodput without a rule: up " << free_up << " B/s; with an Unlimited rule: up "
              << unlimited.rate << " B/s\n";
    EXPECT_GT(free_up, 10e6);
    EXPECT_GE(unlimited.rate, free_up / 2);
    EXPECT_GT(unlimited.rate, 20e6);

    // The rule's one stream has its row, and its bytes are booked: the rate
    // change below reloads the rules, which books the counters first. The
    // core counts whole frames, so at least the payload iperf3 measured.
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(ADDR_VALUE) FROM STREAM WHERE RULE_ID = " +
                     std::to_string(rule)),
              "0.0.0.0");
    ASSERT_TRUE(Exec("UPDATE RULE SET RATE_IN = 10000000, RATE_OUT = 10000000 WHERE ID = " +
                     std::to_string(rule)));
    const std::string booked_sql =
        "SELECT COALESCE(SUM(RECV_BYTES + SEND_BYTES), 0) FROM HOUR_USAGE JOIN STREAM ON "
        "STREAM.ID = HOUR_USAGE.STREAM_ID WHERE STREAM.RULE_ID = " +
        std::to_string(rule);
    EXPECT_TRUE(Eventually(
        [&] { return std::strtod(Scalar(booked_sql).c_str(), nullptr) >= unlimited.bytes; }, 10s))
        << "booked " << Scalar(booked_sql) << " bytes, iperf3 moved " << unlimited.bytes;
    std::cout << "booked for the Unlimited rule: " << Scalar(booked_sql)
              << " bytes; payload measured: " << unlimited.bytes << " bytes\n";

    // 10,000,000 B/s on the wire is 9,564,069 B/s of TCP payload (1448 of
    // 1514 bytes per frame); the first two seconds (the full bucket's burst)
    // are left out.
    std::this_thread::sleep_for(2s);
    const double up = Goodput(false, 5, 2);
    const double down = Goodput(true, 5, 2);
    std::cout << "goodput at 10,000,000 B/s: up " << up << " B/s, down " << down << " B/s\n";
    EXPECT_GE(up, 9.3e6);
    EXPECT_LE(up, 9.8e6);
    EXPECT_GE(down, 9.3e6);
    EXPECT_LE(down, 9.8e6);
    EXPECT_TRUE(CoreRunning());
}

TEST_F(ShapingTest, SourceTrackedRuleLimitsEveryClientOnItsOwn) {
    ASSERT_EQ(InNs("cli", {kIp, "addr", "add", std::string(kSecondClient) + "/24", "dev", "eth0"})
                  .exit_code,
              0);
    StartCore();
    StartIperfServer(5201);
    StartIperfServer(5202);
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);

    // One stream per client address, in both directions (the source of what
    // the adapter receives, the destination of what it sends): two clients at
    // once get the rule's rate each, about twice the rate together.
    const int64_t rule = InsertRule(cli_side, 1000000, TRuleTracking::rtSrcIPAddr);
    ASSERT_NE(rule, 0);
    std::this_thread::sleep_for(2s);
    const auto [up_first, up_second] = GoodputOfTwoClients(false, 5, 2);
    const auto [down_first, down_second] = GoodputOfTwoClients(true, 5, 2);
    std::cout << "goodput at 1,000,000 B/s per source: up " << up_first << " + " << up_second
              << " B/s, down " << down_first << " + " << down_second << " B/s\n";
    for (const double goodput : {up_first, up_second, down_first, down_second}) {
        EXPECT_GE(goodput, 0.93e6);
        EXPECT_LE(goodput, 0.98e6);
    }
    EXPECT_EQ(Scalar("SELECT GROUP_CONCAT(ADDR_VALUE) FROM (SELECT ADDR_VALUE FROM STREAM "
                     "WHERE RULE_ID = " +
                     std::to_string(rule) + " ORDER BY ADDR_VALUE)"),
              std::string(kClient) + "," + kSecondClient);
    EXPECT_TRUE(CoreRunning());
}

// Rules changed in the database while a shaped transfer runs reload the
// rules. The rule the changes leave alone keeps its stream and queue: the core
// drops none of its frames. iperf3's window (64 KB, some 45 frames) stays
// below the queue limit of 500 frames, so no full queue drops one either.
// An edited rule has its new rate two seconds after the change.
TEST_F(ShapingTest, RuleChangesDuringATransferDropNoFrameOfAnUnchangedRule) {
    StartCore();
    StartIperfServer(5201);
    StartIperfServer(5202);
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);
    const int64_t edited = InsertRule(cli_side, 1000000, TRuleTracking::rtNone, 5202);
    ASSERT_NE(edited, 0);
    ASSERT_NE(InsertRule(cli_side, 1000000), 0);
    std::this_thread::sleep_for(2s);

    const auto windowed = [&](int seconds, int omit, int port) {
        TIperfRun run;
        run.seconds = seconds;
        run.omit = omit;
        run.port = port;
        run.extra = {"-w", "64K"};
        return run;
    };
    const fs::path log = dir_ / "iperf_during_changes.json";
    pid_t client = SpawnIperf(windowed(8, 0, 5201), log);
    ASSERT_GT(client, 0);
    std::this_thread::sleep_for(3s);
    // A new rule (as the console's database connection would add it) and an
    // edit of another rule: two reloads under the running transfer.
    EXPECT_TRUE(
        Exec("CREATE TEMP TABLE ADDED AS SELECT * FROM RULE WHERE ID = " + std::to_string(edited) +
             "; UPDATE ADDED SET ID = NULL, NAME = 'added', POS = 0, DST_PORT = '5301'; "
             "INSERT INTO RULE SELECT * FROM ADDED"));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(Exec("UPDATE RULE SET RATE_IN = 2000000, RATE_OUT = 2000000 WHERE ID = " +
                     std::to_string(edited)));
    const std::optional<int> code = WaitExit(client, 30s);
    if (!code.has_value()) StopChild(client);
    const std::string report = ReadFile(log);
    ASSERT_EQ(code, std::optional<int>(0)) << report;
    // The whole run, burst and all: a reload that gave rule A a full bucket
    // again would show here.
    const double during = ParseIperfReport(report, false).total_rate;
    std::cout << "goodput at 1,000,000 B/s over two reloads: " << during << " B/s\n";
    EXPECT_GE(during, 0.9e6);
    EXPECT_LE(during, 0.98e6);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM RULE"), "3");

    ASSERT_TRUE(Exec("UPDATE RULE SET RATE_IN = 500000, RATE_OUT = 500000 WHERE ID = " +
                     std::to_string(edited)));
    std::this_thread::sleep_for(2s);
    const double edited_rate = TCoreLabTest::Iperf(windowed(4, 1, 5202)).rate;
    std::cout << "goodput through the rule edited to 500,000 B/s: " << edited_rate << " B/s\n";
    EXPECT_GE(edited_rate, 0.45e6);
    EXPECT_LE(edited_rate, 0.52e6);

    StopCore();
    for (const char* adapter : {"to-cli", "to-srv"}) {
        SCOPED_TRACE(adapter);
        EXPECT_EQ(DroppedFrames(adapter), 0);
    }
}

// The sender's TCP hands the router merged packets (the lab keeps the
// kernel's offloads); the queue splits them, and the rule books each segment
// as the frame it is on the wire, IP length plus the Ethernet header, as
// srv's eth0 counts it. Fixed neighbour entries keep ARP off that link, so
// every byte srv receives is a frame the core passed.
TEST_F(ShapingTest, MergedPacketsOfAShapedFlowAreBookedAsTheirWireFrames) {
    const auto read = [&](const char* ns, const std::string& file) {
        const TCommandResult r = InNs(ns, {"/bin/cat", "/sys/class/net/" + file});
        EXPECT_EQ(r.exit_code, 0) << file << ": " << r.output;
        return r.output.substr(0, r.output.find('\n'));
    };
    const auto count = [&](const char* ns, const std::string& file) {
        return std::strtoll(read(ns, file).c_str(), nullptr, 10);
    };
    ASSERT_EQ(InNs("rtr", {kIp, "neigh", "replace", kServer, "lladdr", read("srv", "eth0/address"),
                           "dev", "to-srv", "nud", "permanent"})
                  .exit_code,
              0);
    ASSERT_EQ(InNs("srv", {kIp, "neigh", "replace", "10.77.2.1", "lladdr",
                           read("rtr", "to-srv/address"), "dev", "eth0", "nud", "permanent"})
                  .exit_code,
              0);
    StartCore();
    StartIperfServer();
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);
    const int64_t rule = InsertRule(cli_side, 10000000);
    ASSERT_NE(rule, 0);
    std::this_thread::sleep_for(1s);

    const int64_t rx_bytes = count("srv", "eth0/statistics/rx_bytes");
    const int64_t rx_frames = count("srv", "eth0/statistics/rx_packets");
    const int64_t tx_packets = count("cli", "eth0/statistics/tx_packets");
    // 30 MiB: a second of the rate leaves the full bucket at once, the rest
    // is queued and released at the rate. iperf3's server closes the
    // connection unread once the sender is done, so what was still on its
    // way crosses uncounted by iperf3: the window keeps that tail small.
    TIperfRun bounded;
    bounded.seconds = 0;
    bounded.extra = {"-n", "30M", "-w", "64K"};
    const TCommandResult run = RunIperf(bounded, 60s);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::this_thread::sleep_for(1s);  // the connections' last frames
    const int64_t wire = count("srv", "eth0/statistics/rx_bytes") - rx_bytes;
    const int64_t frames = count("srv", "eth0/statistics/rx_packets") - rx_frames;
    const int64_t sent_packets = count("cli", "eth0/statistics/tx_packets") - tx_packets;
    StopCore();
    const int64_t booked = std::strtoll(
        Scalar("SELECT COALESCE(SUM(RECV_BYTES), 0) FROM HOUR_USAGE JOIN STREAM ON STREAM.ID = "
               "HOUR_USAGE.STREAM_ID WHERE STREAM.RULE_ID = " +
               std::to_string(rule))
            .c_str(),
        nullptr, 10);

    // The payload iperf3 received as wire frames: full segments of the MSS,
    // each with the IP and TCP headers and options (MTU - MSS) and the
    // Ethernet header, and every resent segment once more.
    const nlohmann::json report = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << run.output;
    const int64_t payload = report["end"]["sum_received"]["bytes"].get<int64_t>();
    const int64_t resent = report["end"]["sum_sent"].value("retransmits", int64_t{0});
    const int64_t mss = report["start"].value("tcp_mss_default", int64_t{0});
    const int64_t mtu = count("cli", "eth0/mtu");
    ASSERT_GT(mss, 500);
    ASSERT_LT(mss, mtu);
    const int64_t segments = (payload + mss - 1) / mss;
    const double expected =
        static_cast<double>(payload + segments * (mtu - mss + 14) + resent * (mtu + 14));
    std::cout << "booked " << booked << " bytes; srv received " << wire << " bytes in " << frames
              << " frames that cli sent as " << sent_packets << " packets; iperf3: " << payload
              << " bytes of payload, MSS " << mss << ", " << resent << " resent, "
              << static_cast<int64_t>(expected) << " bytes on the wire\n";
    // The sender merged: fewer packets left cli than frames reached srv.
    EXPECT_LT(sent_packets * 4, frames * 3);
    EXPECT_EQ(booked, wire);
    EXPECT_NEAR(static_cast<double>(booked), expected, expected * 0.005);
}

// Two queues per adapter, each read by its own thread: one rule's stream
// gets frames from both, and holds its rate as with one.
class ShapingTwoQueuesTest : public ShapingTest {
protected:
    ShapingTwoQueuesTest()
        : ShapingTest(TLabOptions{.config = "HandBack=0\nQueuesPerAdapter=2\n"}) {}

    // Packets each kernel queue has taken so far, by queue number.
    std::map<int, uint64_t> QueuedPackets() {
        const TCommandResult table =
            InNs(CoreNs(), {"/bin/cat", "/proc/net/netfilter/nfnetlink_queue"});
        std::map<int, uint64_t> packets;
        std::istringstream lines(table.output);
        int queue = 0;
        unsigned long long skip = 0;
        unsigned long long sequence = 0;
        std::string line;
        while (std::getline(lines, line)) {
            if (std::sscanf(line.c_str(), "%d %llu %llu %llu %llu %llu %llu %llu", &queue, &skip,
                            &skip, &skip, &skip, &skip, &skip, &sequence) == 8) {
                packets[queue] = sequence;
            }
        }
        return packets;
    }
};

TEST_F(ShapingTwoQueuesTest, OneRuleOverBothQueuesHoldsItsRate) {
    // Eight client addresses: the kernel spreads host pairs over the queues.
    for (int i = 3; i <= 9; ++i) {
        ASSERT_EQ(
            InNs("cli", {kIp, "addr", "add", "10.77.1." + std::to_string(i) + "/24", "dev", "eth0"})
                .exit_code,
            0);
    }
    StartCore();
    const std::string rules = MangleRules();
    unsigned first = 0;
    unsigned last = 0;
    const size_t at = rules.find("-A QB-PRE -i to-cli -j NFQUEUE --queue-balance ");
    ASSERT_NE(at, std::string::npos) << rules;
    ASSERT_EQ(std::sscanf(rules.c_str() + at,
                          "-A QB-PRE -i to-cli -j NFQUEUE --queue-balance %u:%u", &first, &last),
              2);
    ASSERT_EQ(last, first + 1);
    for (int i = 2; i <= 9; ++i) {
        const TCommandResult ping = InNs("cli", {kPing, "-c", "3", "-i", "0.2", "-W", "2", "-I",
                                                 "10.77.1." + std::to_string(i), kServer});
        EXPECT_EQ(ping.exit_code, 0) << ping.output;
    }
    std::map<int, uint64_t> packets = QueuedPackets();
    EXPECT_GT(packets[static_cast<int>(first)], 0u);
    EXPECT_GT(packets[static_cast<int>(last)], 0u);

    StartIperfServer(5201);
    StartIperfServer(5202);
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);
    // One stream for both clients (the rule tracks nothing): two transfers
    // share its 2,000,000 B/s, whichever queue each one's packets take.
    ASSERT_NE(InsertRule(cli_side, 2000000), 0);
    std::this_thread::sleep_for(2s);
    const auto [up_first, up_second] = GoodputOfTwoClients(false, 6, 2);
    const auto [down_first, down_second] = GoodputOfTwoClients(true, 6, 2);
    std::cout << "goodput at 2,000,000 B/s over two queues: up " << up_first << " + " << up_second
              << " B/s, down " << down_first << " + " << down_second << " B/s\n";
    EXPECT_GE(up_first + up_second, 1.86e6);
    EXPECT_LE(up_first + up_second, 1.96e6);
    EXPECT_GE(down_first + down_second, 1.86e6);
    EXPECT_LE(down_first + down_second, 1.96e6);
    EXPECT_TRUE(CoreRunning());
}

}  // namespace
}  // namespace qb
