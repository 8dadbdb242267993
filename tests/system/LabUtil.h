#pragma once

// Helpers shared by the system tests that run the real qbcore in the
// namespace lab: the lab script, programs inside a namespace, spawning and
// reaping by PID, and bounded polling. Every lab gets a prefix with the test
// process's PID; only 10.77.x addresses exist inside it.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/NfqueueDriver.h"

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

inline std::string LabPrefix() { return "qblab" + std::to_string(getpid()); }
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

}  // namespace qb::labtest
