#pragma once

// Helpers shared by the system tests that run the real qbcore in the
// namespace lab: the lab script, programs inside a namespace, spawning and
// reaping by PID, and bounded polling. Every lab gets a prefix with the test
// process's PID; only 10.77.x addresses exist inside it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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

#include "ScratchDir.h"
#include "core/platform/NfqueueDriver.h"
#include "system/DBUtil.h"

namespace qb::labtest {

using namespace std::chrono_literals;

inline const std::string kLabScript = std::string(QB_SOURCE_DIR) + "/scripts/lab.sh";
inline constexpr const char* kIp = "/usr/sbin/ip";
inline constexpr const char* kPing = "/usr/bin/ping";
inline constexpr const char* kIperf = "/usr/bin/iperf3";
inline constexpr const char* kIptables = "/usr/sbin/iptables";
inline constexpr const char* kIptablesSave = "/usr/sbin/iptables-save";
inline constexpr const char* kIp6tablesSave = "/usr/sbin/ip6tables-save";
inline constexpr const char* kServer = "10.77.2.2";

// QB_LAB_PREFIX (when set, so that people sharing a machine can tell their
// labs apart) or "qblab", then the PID.
inline std::string LabPrefix() {
    const char* base = std::getenv("QB_LAB_PREFIX");
    return std::string(base != nullptr && *base != '\0' ? base : "qblab") +
           std::to_string(getpid());
}
inline std::string Ns(const char* name) { return LabPrefix() + "-" + name; }

// Runs a lab.sh command for this process's lab. `offloads` false builds the
// lab with merging switched off, so that kernel packet counters count the
// wire frames the core sees.
inline TCommandResult Lab(const std::string& command, bool offloads = true) {
    return RunCommand({"/usr/bin/env", "QB_LAB_PREFIX=" + LabPrefix(),
                       std::string("QB_LAB_OFFLOADS=") + (offloads ? "on" : "off"), "/bin/bash",
                       kLabScript, command},
                      {}, 60s);
}

// A program inside a lab namespace, bounded in time.
inline TCommandResult InNs(const char* ns, std::vector<std::string> argv,
                           std::chrono::milliseconds timeout = 20s) {
    argv.insert(argv.begin(), {kIp, "netns", "exec", Ns(ns)});
    return RunCommand(argv, {}, timeout);
}

// Starts a program without waiting; its output goes to `log` (or nowhere).
// The caller stops and reaps it by its PID.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    char env0[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {env0, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the child to end, at most `limit`; its exit code (128 + signal
// when killed), or nullopt when it is still running.
inline std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

// Polls (bounded) until the check holds.
inline bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Kills and reaps a child this test started, if it still runs.
inline void StopChild(pid_t& pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// A test with its own lab and the real qbcore in the router's namespace. Each
// test gets a scratch folder (data folder, configuration, the core's output) and a fresh lab, both
// removed in TearDown, also when the test fails; every child it started (the core and whatever the
// test hands to AddChild) is stopped by its PID first. Skips itself without
// root or the lab's programs.
class TCoreLabTest : public ::testing::Test {
protected:
    // `offloads` false builds the lab without packet merging (see lab.sh);
    // `command_port` goes into the core's configuration (0: none).
    explicit TCoreLabTest(bool offloads = true, int command_port = 0)
        : offloads_(offloads), command_port_(command_port) {}

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root";
        }
        for (const char* program : {kIp, kPing, kIperf, kIptables, kIptablesSave}) {
            if (access(program, X_OK) != 0) {
                GTEST_SKIP() << program << " is not available";
            }
        }
        if (RunCommand({kIp, "netns", "list"}, {}, 10s).exit_code != 0) {
            GTEST_SKIP() << "ip netns is not available";
        }
        dir_ = scratch_.Path();
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "qbcore.conf") << "CommandPort=" << command_port_ << "\n";
        Lab("down");
        TCommandResult up = Lab("up", offloads_);
        ASSERT_EQ(up.exit_code, 0) << up.output;
        lab_up_ = true;
    }

    void TearDown() override {
        StopChild(core_pid_);
        for (pid_t& pid : children_) StopChild(pid);
        children_.clear();
        if (lab_up_) {
            EXPECT_EQ(Lab("down").exit_code, 0);
        }
        if (HasFailure() && std::filesystem::exists(dir_ / "core.log")) {
            std::ifstream log(dir_ / "core.log");
            std::cerr << "qbcore output:\n" << log.rdbuf() << "\n";
        }
    }

    std::string DBFile() const { return (dir_ / "data" / "Quenbrook.DB").string(); }
    std::vector<std::string> Events() const { return systest::EventTexts(DBFile()); }

    int CountEvents(const std::string& part) const {
        int n = 0;
        for (const std::string& e : Events()) {
            if (e.find(part) != std::string::npos) ++n;
        }
        return n;
    }

    std::string MangleRules() const {
        return InNs("rtr", {kIptables, "-w", "5", "-t", "mangle", "-S"}).output;
    }

    // Starts qbcore in the router's namespace and waits until it has started
    // (one more "started" entry in its event log) and queues both adapters.
    void StartCore() {
        ASSERT_LT(core_pid_, 0);
        const int started = CountEvents(" started");
        core_pid_ = Spawn({kIp, "netns", "exec", Ns("rtr"), QB_CORE_BINARY, "run", "--data-dir",
                           (dir_ / "data").string(), "--config", (dir_ / "qbcore.conf").string()},
                          (dir_ / "core.log").string());
        ASSERT_GT(core_pid_, 0);
        ASSERT_TRUE(Eventually([&] { return CountEvents(" started") > started; }))
            << "qbcore did not start";
        ASSERT_TRUE(Eventually([&] {
            const std::string rules = MangleRules();
            return rules.find("-A QB-PRE -i to-cli -j NFQUEUE") != std::string::npos &&
                   rules.find("-A QB-PRE -i to-srv -j NFQUEUE") != std::string::npos &&
                   rules.find("-A QB-POST -o to-cli -j NFQUEUE") != std::string::npos &&
                   rules.find("-A QB-POST -o to-srv -j NFQUEUE") != std::string::npos;
        })) << MangleRules();
    }

    // SIGTERM to the core; a normal stop ends with exit code 0.
    void StopCore() {
        ASSERT_GT(core_pid_, 0);
        ASSERT_EQ(kill(core_pid_, SIGTERM), 0);
        const std::optional<int> code = WaitExit(core_pid_, 30s);
        ASSERT_TRUE(code.has_value()) << "qbcore did not stop";
        core_pid_ = -1;
        EXPECT_EQ(*code, 0);
    }

    void KillCore() {
        ASSERT_GT(core_pid_, 0);
        ASSERT_EQ(kill(core_pid_, SIGKILL), 0);
        EXPECT_EQ(WaitExit(core_pid_, 10s), 128 + SIGKILL);
        core_pid_ = -1;
    }

    bool CoreRunning() { return core_pid_ > 0 && !WaitExit(core_pid_, 0ms).has_value(); }

    // A child TearDown stops if the test has not reaped it.
    void AddChild(pid_t pid) { children_.push_back(pid); }

    // An iperf3 server in srv on `port`, listening once /proc shows the port
    // in state LISTEN.
    void StartIperfServer(int port = 5201) {
        const pid_t pid = Spawn({kIp, "netns", "exec", Ns("srv"), kIperf, "-s", "-J", "-B", kServer,
                                 "-p", std::to_string(port)});
        ASSERT_GT(pid, 0);
        AddChild(pid);
        char listening[32];
        std::snprintf(listening, sizeof(listening), ":%04X 00000000:0000 0A", port);
        ASSERT_TRUE(Eventually(
            [&] {
                const std::string tcp = InNs("srv", {"/bin/cat", "/proc/net/tcp"}).output;
                return tcp.find(listening) != std::string::npos;
            },
            10s));
    }

    qb::test::TScratchDir scratch_{"lab"};
    std::filesystem::path dir_;
    pid_t core_pid_ = -1;

private:
    bool offloads_;
    int command_port_;
    bool lab_up_ = false;
    std::vector<pid_t> children_;
};

}  // namespace qb::labtest
