// Connections that no rule takes, handed back to the kernel (HandBack=1 in
// the configuration), with the real qbcore in the namespace lab: root only. A
// transfer no rule takes bypasses the core (its connection carries the core's
// mark); a rule added during it takes it back and shapes it within two
// seconds; killing the core leaves it running; the next start clears the
// marks the killed core left, and a normal stop leaves no chain, rule or mark.
// A transfer under an Unlimited rule is handed back too, and the rule books
// what it carried from the kernel's connection counters.
// Only the lab's 10.77.x addresses are used; only processes this test started
// are stopped, by their PID.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Rule.h"
#include "common/Streaming.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace labtest;
using TClock = std::chrono::steady_clock;

// The driver's hand-back bits of the connection mark.
constexpr uint32_t kHandBackMask = 0xFFFF0000;

// One second of an iperf3 run: where it starts (seconds from the run's start)
// and the bytes per second the client measured.
struct TInterval {
    double start = 0;
    double rate = 0;
};

class HandBackLabTest : public TCoreLabTest {
protected:
    explicit HandBackLabTest(std::string config = "HandBack=1\n")
        : TCoreLabTest(TLabOptions{.config = std::move(config)}) {}

    // Connections in rtr's table whose mark holds hand-back bits.
    int MarkedConnections() {
        const TCommandResult table = InNs("rtr", {"/bin/cat", "/proc/net/nf_conntrack"});
        EXPECT_EQ(table.exit_code, 0) << table.output;
        std::istringstream lines(table.output);
        std::string line;
        int n = 0;
        while (std::getline(lines, line)) {
            const size_t at = line.find(" mark=");
            if (at == std::string::npos) continue;
            const auto mark = std::strtoull(line.c_str() + at + 6, nullptr, 10);
            if ((mark & kHandBackMask) != 0) ++n;
        }
        return n;
    }

    // The kernel's switch for connection counters in rtr.
    std::string Accounting() {
        const TCommandResult read =
            InNs("rtr", {"/bin/cat", "/proc/sys/net/netfilter/nf_conntrack_acct"});
        EXPECT_EQ(read.exit_code, 0) << read.output;
        return read.output.substr(0, read.output.find('\n'));
    }

    // A TCP transfer from cli (srv -> cli with `reverse`) in the background,
    // its JSON report into `report`. The caller waits for it.
    pid_t StartTransfer(int seconds, bool reverse, const fs::path& report) {
        TIperfRun run;
        run.reverse = reverse;
        run.seconds = seconds;
        run.receiver_intervals = false;
        run.extra = {"-i", "1"};
        return SpawnIperf(run, report);
    }

    static std::vector<TInterval> Intervals(const fs::path& report) {
        const std::string text = ReadFile(report);
        std::vector<TInterval> intervals;
        const auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.contains("intervals")) {
            ADD_FAILURE() << "no iperf3 report: " << text;
            return intervals;
        }
        for (const auto& interval : json["intervals"]) {
            intervals.push_back({interval["sum"]["start"].get<double>(),
                                 interval["sum"]["bits_per_second"].get<double>() / 8});
        }
        return intervals;
    }

    static double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }
};

TEST_F(HandBackLabTest, RuleAddedDuringAHandedBackTransferShapesItWithinTwoSeconds) {
    StartCore();
    StartIperfServer();
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);

    const fs::path report = dir_ / "transfer.json";
    const auto started = TClock::now();
    const pid_t client = StartTransfer(10, true, report);
    std::this_thread::sleep_for(3s);
    EXPECT_GT(MarkedConnections(), 0) << "the transfer was not handed back";
    const TCommandResult added =
        Ctl({"-a", "-", "XmlAddRule"}, ItemRequest(LabRule("lab", cli_side, 1000000)));
    ASSERT_EQ(added.exit_code, 0) << added.output;
    // The iperf3 run starts after the spawn: the rule came in at most this
    // far into it.
    const double rule_at = Seconds(TClock::now() - started);
    EXPECT_EQ(WaitExit(client, 40s), std::optional<int>(0));

    const std::vector<TInterval> intervals = Intervals(report);
    ASSERT_GE(intervals.size(), 9u);
    EXPECT_GT(intervals[1].rate, 10e6) << "not at full speed before the rule";
    // A TCP flow cut from full speed to the rate loses much at once and
    // recovers in bursts, so the seconds from two after the rule on are
    // judged together.
    double shaped_bytes = 0;
    int shaped = 0;
    for (const TInterval& interval : intervals) {
        if (interval.start < rule_at + 2.0) continue;
        ++shaped;
        shaped_bytes += interval.rate;
        std::cout << "second " << interval.start << " (rule at " << rule_at
                  << "): " << interval.rate << " B/s\n";
    }
    ASSERT_GE(shaped, 3);
    // 1,000,000 B/s on the wire is about 956,000 B/s of payload.
    EXPECT_LT(shaped_bytes / shaped, 1.6e6);
    EXPECT_LT(shaped_bytes / shaped, intervals[1].rate / 20);
    EXPECT_TRUE(CoreRunning());
}

TEST_F(HandBackLabTest, UnlimitedRuleBooksWhatItsHandedBackTransferCarried) {
    StartCore();
    StartIperfServer();
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);
    ASSERT_NE(AddRule(LabRule("lab", cli_side, 0)), 0);
    const std::string rule = Scalar("SELECT ID FROM RULE");
    ASSERT_FALSE(rule.empty());

    const fs::path report = dir_ / "transfer.json";
    const pid_t client = StartTransfer(6, false, report);
    std::this_thread::sleep_for(3s);
    EXPECT_GT(MarkedConnections(), 0) << "the transfer was not handed back";
    // The core switched the kernel's connection counters on for it ...
    EXPECT_EQ(Accounting(), "1");
    EXPECT_EQ(WaitExit(client, 40s), std::optional<int>(0));
    // A stop books what the handed-back connections carried up to then ...
    StopCore();
    // ... and puts the switch back as it found it.
    EXPECT_EQ(Accounting(), "0");

    std::ifstream in(report);
    const auto json = nlohmann::json::parse(in, nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    const double payload = json["end"]["sum_sent"]["bytes"].get<double>();
    const double mss = json["start"].value("tcp_mss_default", 1448);
    ASSERT_GT(payload, 100e6) << "not at full speed";
    // Every segment on the wire: its payload, 20 bytes of IP, 32 of TCP with
    // time stamps and 14 of Ethernet.
    const double wire = payload / mss * (mss + 66);
    auto booked_bytes = [&](const std::string& column) {
        return std::strtod(Scalar("SELECT COALESCE(SUM(" + column +
                                  "), 0) FROM HOUR_USAGE JOIN STREAM ON STREAM.ID = "
                                  "HOUR_USAGE.STREAM_ID WHERE STREAM.RULE_ID = " +
                                  rule)
                               .c_str(),
                           nullptr);
    };
    const double booked = booked_bytes("RECV_BYTES");
    // The other way only acknowledgements went (sent at the same adapter).
    const double acknowledged = booked_bytes("SEND_BYTES");
    std::cout << "iperf3 payload " << payload << " bytes, " << wire << " on the wire; booked "
              << booked << " (" << booked / wire << "), acknowledgements " << acknowledged << "\n";
    EXPECT_NEAR(booked / wire, 1.0, 0.01);
    EXPECT_GT(acknowledged, 0);
    EXPECT_LT(acknowledged, booked / 10);
    EXPECT_EQ(MarkedConnections(), 0);
    EXPECT_EQ(CoreRulesLeft(), "");
}

TEST_F(HandBackLabTest, KilledCoreLeavesTheTransferRunningAndAStopLeavesNoRuleOrMark) {
    StartCore();
    StartIperfServer();
    const fs::path report = dir_ / "transfer.json";
    const auto started = TClock::now();
    const pid_t client = StartTransfer(8, false, report);
    std::this_thread::sleep_for(2s);
    EXPECT_GT(MarkedConnections(), 0) << "the transfer was not handed back";
    KillCore();
    const double killed_at = Seconds(TClock::now() - started);
    EXPECT_EQ(WaitExit(client, 40s), std::optional<int>(0));
    for (const TInterval& interval : Intervals(report)) {
        if (interval.start < killed_at + 1.0) continue;
        EXPECT_GT(interval.rate, 10e6) << "at second " << interval.start;
    }

    // The next start takes the connections of the killed core back; a
    // transfer under it is handed back again, and a stop leaves nothing.
    EXPECT_GT(MarkedConnections(), 0);
    StartCore();
    EXPECT_EQ(MarkedConnections(), 0);
    const pid_t again = StartTransfer(2, false, dir_ / "again.json");
    EXPECT_EQ(WaitExit(again, 30s), std::optional<int>(0));
    EXPECT_GT(MarkedConnections(), 0);
    StopCore();
    EXPECT_EQ(MarkedConnections(), 0);
    EXPECT_EQ(CoreRulesLeft(), "");
    EXPECT_EQ(CountEvents("Error"), 0);
}

// The core as installed: no hand-back line in its configuration.
class HandBackDefaultLabTest : public HandBackLabTest {
protected:
    HandBackDefaultLabTest() : HandBackLabTest("") {}

    void WriteConfig(const std::string& lines) {
        std::ofstream(dir_ / "qbcore.conf") << "CommandPort=" << kLabCommandPort << "\n" << lines;
    }
};

TEST_F(HandBackDefaultLabTest, OnByDefaultOffBesideOtherMarksAndAKillLeavesCountersAsFound) {
    ASSERT_EQ(Accounting(), "0");
    StartCore();
    StartIperfServer();
    const pid_t first = StartTransfer(2, false, dir_ / "first.json");
    EXPECT_EQ(WaitExit(first, 30s), std::optional<int>(0));
    EXPECT_GT(MarkedConnections(), 0) << "hand-back is not on by default";
    EXPECT_EQ(Accounting(), "1");

    // Killed, the core cannot put the switch back; its next start does, and
    // finds another program marking packets in its bits: hand-back stays
    // off with one warning that names the rule, also after a change of the
    // rules, and the switch stays as found.
    KillCore();
    EXPECT_EQ(Accounting(), "1");
    const TCommandResult marked =
        InNs("rtr", {kIptables, "-w", "5", "-t", "mangle", "-I", "PREROUTING", "-i", "to-cli", "-j",
                     "MARK", "--set-xmark", "0x10000/0x10000"});
    ASSERT_EQ(marked.exit_code, 0) << marked.output;
    StartCore();
    EXPECT_EQ(Accounting(), "0");
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(AddRule(LabRule("other", cli_side, 0)), 0);
    const pid_t second = StartTransfer(2, false, dir_ / "second.json");
    EXPECT_EQ(WaitExit(second, 30s), std::optional<int>(0));
    EXPECT_EQ(MarkedConnections(), 0);
    EXPECT_EQ(Accounting(), "0");
    EXPECT_EQ(CountEvents("other rules use its connection-mark bits 0xffff0000"), 1);
    EXPECT_EQ(CountEvents("-A PREROUTING -i to-cli -j MARK --set-xmark 0x10000/0x10000"), 1);

    // Bits of its own (HandBackMarkMask) put it back to work beside them.
    StopCore();
    WriteConfig("HandBackMarkMask=0xFF000000\n");
    StartCore();
    const pid_t third = StartTransfer(2, false, dir_ / "third.json");
    EXPECT_EQ(WaitExit(third, 30s), std::optional<int>(0));
    EXPECT_GT(MarkedConnections(), 0);
    StopCore();
    EXPECT_EQ(Accounting(), "0");
    EXPECT_EQ(CountEvents("Error"), 0);
}

}  // namespace
}  // namespace qb
