// Rules written into the database while the real qbcore runs in the
// namespace lab: root only. A rate limit shapes TCP both ways to its rate, a
// blocked rule stops the traffic while the core keeps running, and deleting
// the rule gives the full speed back. The lab gets its own prefix (with the
// PID), uses only 10.77.x addresses and is removed in TearDown; only
// processes this test started are stopped, by their PID.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/NfqueueDriver.h"
#include "system/LabUtil.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace labtest;

class ShapingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        for (const char* program : {kIp, kPing, kIperf, kIptables}) {
            if (access(program, X_OK) != 0) {
                GTEST_SKIP() << program << " is not available";
            }
        }
        if (RunCommand({kIp, "netns", "list"}, {}, 10s).exit_code != 0) {
            GTEST_SKIP() << "ip netns is not available";
        }
        dir_ = fs::temp_directory_path() / ("qb_shaping_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "qbcore.conf") << "CommandPort=0\n";
        Lab("down");
        TCommandResult up = Lab("up");
        ASSERT_EQ(up.exit_code, 0) << up.output;
        lab_up_ = true;
    }

    void TearDown() override {
        for (pid_t* pid : {&core_pid_, &iperf_server_pid_}) {
            if (*pid > 0) {
                kill(*pid, SIGKILL);
                waitpid(*pid, nullptr, 0);
                *pid = -1;
            }
        }
        if (lab_up_) {
            EXPECT_EQ(Lab("down").exit_code, 0);
        }
        if (HasFailure() && fs::exists(dir_ / "core.log")) {
            std::ifstream log(dir_ / "core.log");
            std::cerr << "qbcore output:\n" << log.rdbuf() << "\n";
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Starts qbcore in the router's namespace and waits until it has started
    // and queues both adapters.
    void StartCore() {
        core_pid_ = Spawn({kIp, "netns", "exec", Ns("rtr"), QB_CORE_BINARY, "run", "--data-dir",
                           (dir_ / "data").string(), "--config", (dir_ / "qbcore.conf").string()},
                          (dir_ / "core.log").string());
        ASSERT_GT(core_pid_, 0);
        ASSERT_TRUE(Eventually([&] { return Scalar("SELECT COUNT(*) FROM EVENT WHERE "
                                                   "MESSAGE_TEXT LIKE '% started'") == "1"; }))
            << "qbcore did not start";
        ASSERT_TRUE(Eventually([&] {
            const std::string rules =
                InNs("rtr", {kIptables, "-w", "5", "-t", "mangle", "-S"}).output;
            return rules.find("-A QB-PRE -i to-cli -j NFQUEUE") != std::string::npos &&
                   rules.find("-A QB-PRE -i to-srv -j NFQUEUE") != std::string::npos &&
                   rules.find("-A QB-POST -o to-cli -j NFQUEUE") != std::string::npos &&
                   rules.find("-A QB-POST -o to-srv -j NFQUEUE") != std::string::npos;
        }));
    }

    bool CoreRunning() { return core_pid_ > 0 && !WaitExit(core_pid_, 0ms).has_value(); }

    void StartIperfServer() {
        iperf_server_pid_ =
            Spawn({kIp, "netns", "exec", Ns("srv"), kIperf, "-s", "-B", kServer, "-p", "5201"});
        ASSERT_GT(iperf_server_pid_, 0);
        ASSERT_TRUE(Eventually(
            [&] {
                const std::string tcp = InNs("srv", {"/bin/cat", "/proc/net/tcp"}).output;
                return tcp.find(":1451 00000000:0000 0A") != std::string::npos;
            },
            10s));
    }

    // Goodput in bytes per second that the receiving side of one bounded
    // iperf3 TCP run from cli measured (-1 when the run failed), without the
    // first `omit` seconds (the burst of a full bucket, the slow start).
    double Goodput(bool reverse, int seconds, int omit = 0) {
        std::vector<std::string> argv = {kIperf, "-c", kServer, "-p", "5201",
                                         "-t", std::to_string(seconds), "-O", std::to_string(omit),
                                         "--connect-timeout", "3000", "-J"};
        if (reverse) argv.push_back("-R");
        TCommandResult r = InNs("cli", argv, std::chrono::seconds(seconds + omit + 20));
        EXPECT_EQ(r.exit_code, 0) << r.output;
        const size_t at = r.output.find("\"sum_received\":");
        if (r.exit_code != 0 || at == std::string::npos) return -1;
        const size_t bps = r.output.find("\"bits_per_second\":", at);
        if (bps == std::string::npos) return -1;
        return std::strtod(r.output.c_str() + bps + 18, nullptr) / 8;
    }

    bool Ping(int count) {
        return InNs("cli", {kPing, "-c", std::to_string(count), "-i", "0.2", "-W", "1", "-w",
                            "5", kServer},
                    15s)
                   .exit_code == 0;
    }

    // A statement on a connection of our own, as the console would write.
    bool Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        const std::string file = (dir_ / "data" / "Quenbrook.DB").string();
        bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_busy_timeout(db, 5000);
            char* error = nullptr;
            ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
            if (!ok) ADD_FAILURE() << sql << ": " << (error ? error : "");
            sqlite3_free(error);
        }
        sqlite3_close(db);
        return ok;
    }

    std::string Scalar(const std::string& sql) {
        std::string out;
        sqlite3* db = nullptr;
        const std::string file = (dir_ / "data" / "Quenbrook.DB").string();
        if (!fs::exists(file)) return out;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 2000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW) {
                auto text = sqlite3_column_text(stmt, 0);
                out = text ? reinterpret_cast<const char*>(text) : "";
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }

    // An enabled rule for every frame on the adapter (0: every adapter) with
    // the rate in and out, in bytes per second (-1: Blocked).
    bool InsertRule(int64_t adapter_id, int32_t rate) {
        const std::string r = std::to_string(rate);
        return Exec(
            "INSERT INTO RULE (NAME, POS, ENABLED, COMBINED, DIRECTION, PROTOCOL, RATE_TYPE, "
            "RATE_IN, RATE_OUT, MAPPING_PORT_TYPE, ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, "
            "SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, TIME_PENALTY_THRESHOLD, "
            "TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, "
            "CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, "
            "MATCH_IPHEAD_TYPE) VALUES ('lab', 0, 1, 0, 0, 0, 0, " +
            r + ", " + r + ", 0, " + std::to_string(adapter_id) +
            ", 0, 0, 0, 0, 0, 0, 100, 0, 100, 0, 100, 0, 0)");
    }

    int64_t AdapterID(const std::string& name) {
        return std::atoll(Scalar("SELECT ID FROM ADAPTER WHERE NAME = '" + name + "'").c_str());
    }

    fs::path dir_;
    bool lab_up_ = false;
    pid_t core_pid_ = -1;
    pid_t iperf_server_pid_ = -1;
};

TEST_F(ShapingTest, RulesInTheDatabaseShapeBlockAndReleaseTraffic) {
    StartCore();
    StartIperfServer();
    const int64_t cli_side = AdapterID("to-cli");
    ASSERT_NE(cli_side, 0);

    // 1,000,000 B/s on the wire; TCP carries 1448 payload bytes per 1514. A
    // bucket holds a second of its rate, so an idle direction starts with a
    // burst: the first two seconds are left out.
    ASSERT_TRUE(InsertRule(cli_side, 1000000));
    std::this_thread::sleep_for(2s);
    const double up = Goodput(false, 5, 2);
    const double down = Goodput(true, 5, 2);
    std::cout << "goodput at 1,000,000 B/s: up " << up << " B/s, down " << down << " B/s\n";
    EXPECT_GE(up, 0.93e6);
    EXPECT_LE(up, 0.98e6);
    EXPECT_GE(down, 0.93e6);
    EXPECT_LE(down, 0.98e6);

    ASSERT_TRUE(Exec("UPDATE RULE SET RATE_IN = -1, RATE_OUT = -1"));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(Ping(3));
    EXPECT_TRUE(CoreRunning());

    ASSERT_TRUE(Exec("DELETE FROM RULE"));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(Ping(2));
    const double free_up = Goodput(false, 3);
    std::cout << "goodput without the rule: up " << free_up << " B/s\n";
    EXPECT_GT(free_up, 5e6);
    EXPECT_TRUE(CoreRunning());
}

}  // namespace
}  // namespace qb
