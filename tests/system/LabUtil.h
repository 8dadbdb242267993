#pragma once

// The fixture of the system tests that run the real qbcore in the namespace
// lab, and its helpers: the lab script, programs inside a namespace, spawning
// and reaping by PID, bounded polling, qbctl in the core's namespace, and
// iperf3 with the receiver's median rate. Every lab gets a prefix with the
// test process's PID; only 10.77.x addresses exist inside it.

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
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "common/Quotas.h"
#include "common/Remoting.h"
#include "common/Rule.h"
#include "common/Settings.h"
#include "common/Streaming.h"
#include "core/platform/Program.h"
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

// The core's command port inside its namespace (nothing else listens there).
inline constexpr int kLabCommandPort = 8701;

// What the receiving side of one iperf3 run measured, from its -J report:
// goodput in bytes per second and payload bytes (-1 and 0 when the report
// holds no result), without the omitted seconds.
//
// `rate` is the median of the receiver's one-second intervals: the client's
// own with -R, else the server's (--get-server-output; the lab's servers run
// with -J). A receiver that the busy machine does not schedule for a moment
// reads what the kernel buffered meanwhile in a later interval: the total
// over the run then counts bytes that crossed the core during the omitted
// seconds, while the median shows the steady rate. A rate held above the
// limit for more than half the run still shows. The sender's intervals would
// not do: they count what fills its growing socket buffer. With fewer than
// three intervals `rate` is the total rate.
struct TIperfResult {
    double rate = -1;
    double bytes = 0;
    double total_rate = -1;  // sum_received over the whole measured window
};

inline std::vector<double> IperfIntervalRates(const nlohmann::json& report) {
    std::vector<double> rates;
    for (const nlohmann::json& interval : report.value("intervals", nlohmann::json::array())) {
        const nlohmann::json& sum = interval.value("sum", nlohmann::json::object());
        if (sum.value("omitted", false) || sum.value("seconds", 0.0) < 0.5) continue;
        rates.push_back(sum.value("bits_per_second", 0.0) / 8);
    }
    return rates;
}

inline TIperfResult ParseIperfReport(const std::string& text, bool reverse) {
    TIperfResult result;
    const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
    if (report.is_discarded() || !report.contains("end")) return result;
    const nlohmann::json& received = report["end"].value("sum_received", nlohmann::json::object());
    if (!received.contains("bytes") || !received.contains("bits_per_second")) return result;
    result.bytes = received["bytes"].get<double>();
    result.rate = received["bits_per_second"].get<double>() / 8;
    result.total_rate = result.rate;

    std::vector<double> rates;
    if (reverse) {
        rates = IperfIntervalRates(report);
    } else if (report.contains("server_output_json")) {
        rates = IperfIntervalRates(report["server_output_json"]);
    }
    if (rates.size() >= 3) {
        std::sort(rates.begin(), rates.end());
        const size_t mid = rates.size() / 2;
        result.rate = rates.size() % 2 == 1 ? rates[mid] : (rates[mid - 1] + rates[mid]) / 2;
    }
    return result;
}

inline std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One bounded iperf3 TCP run from cli to the lab's server, with a JSON report.
struct TIperfRun {
    bool reverse = false;  // -R: the server sends
    int seconds = 3;       // -t (0: none, for runs bounded by -n in `extra`)
    int omit = 0;          // -O: the first seconds (a full bucket's burst, slow start)
    int port = 5201;
    std::string bind;  // -B: the client's source address ("": the default)
    // --get-server-output on uploads, for the receiver's intervals.
    bool receiver_intervals = true;
    std::vector<std::string> extra;  // more options (-w 64K, -u -b 20M, -i 1, ...)
};

// A quota to send through qbctl: the common item with settings of its own.
class TLabQuota : public TCommonQuotaItem {
public:
    const TCommonSettings& GetSettings() const override { return settings_; }

private:
    TCommonSettings settings_;
};

// How the lab is built and the core configured.
struct TLabOptions {
    // false: the lab without packet merging (see lab.sh), so kernel packet
    // counters count the wire frames the core sees.
    bool offloads = true;
    // The bridge lab (cli 10.77.3.1 -- br -- srv 10.77.3.2, the core in br)
    // instead of the router lab (cli -- rtr -- srv, the core in rtr).
    bool bridge = false;
    // kLabCommandPort for qbctl, or 0: no command port.
    int command_port = kLabCommandPort;
    // More lines of qbcore.conf.
    std::string config;
};

// A test with its own lab and the real qbcore in the router's (or bridge's)
// namespace. Each test gets a scratch folder (data folder, configuration, the
// core's output) and a fresh lab, both removed in TearDown, also when the test
// fails; every child it started (the core and whatever the test hands to
// AddChild) is stopped by its PID first. Skips itself without root or the
// lab's programs. Rules and other items go in through qbctl, as the console
// adds them; iperf3 runs from cli to the lab's server.
class TCoreLabTest : public ::testing::Test {
protected:
    explicit TCoreLabTest(TLabOptions options = {}) : options_(std::move(options)) {}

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
        std::ofstream(dir_ / "qbcore.conf") << "CommandPort=" << options_.command_port << "\n"
                                            << options_.config;
        Lab("down");
        TCommandResult up = Lab(options_.bridge ? "bridge-up" : "up", options_.offloads);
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

    // The namespace the core runs in, and the address of the lab's server.
    const char* CoreNs() const { return options_.bridge ? "br" : "rtr"; }
    const char* Server() const { return options_.bridge ? "10.77.3.2" : kServer; }

    std::string DBFile() const { return (dir_ / "data" / "Quenbrook.DB").string(); }
    std::vector<std::string> Events() const { return systest::EventTexts(DBFile()); }

    int CountEvents(const std::string& part) const {
        int n = 0;
        for (const std::string& e : Events()) {
            if (e.find(part) != std::string::npos) ++n;
        }
        return n;
    }

    // The first column of the first row of a query on the core's database.
    std::string Scalar(const std::string& sql) const { return systest::QueryScalar(DBFile(), sql); }

    // A statement on a connection of our own, as the console would write;
    // `row_id` receives the ID of the row it inserted.
    bool Exec(const std::string& sql, int64_t* row_id = nullptr) {
        std::string error;
        const bool ok = systest::ExecSQL(DBFile(), sql, error, row_id);
        if (!ok) ADD_FAILURE() << sql << ": " << error;
        return ok;
    }

    // The ID the core stored for the adapter named `name` (0: none).
    int64_t AdapterID(const std::string& name) const {
        return std::atoll(Scalar("SELECT ID FROM ADAPTER WHERE NAME = '" + name + "'").c_str());
    }

    std::string MangleRules() const {
        return InNs(CoreNs(), {kIptables, "-w", "5", "-t", "mangle", "-S"}).output;
    }

    // Everything of the core in the rule sets of its namespace: its chains,
    // queue rules and connection marks.
    std::string CoreRulesLeft() const {
        std::string left;
        std::vector<const char*> programs = {kIptablesSave};
        if (access(kIp6tablesSave, X_OK) == 0) programs.push_back(kIp6tablesSave);
        for (const char* program : programs) {
            std::istringstream lines(InNs(CoreNs(), {program}).output);
            std::string line;
            while (std::getline(lines, line)) {
                if (line.find("QB-") != std::string::npos ||
                    line.find("NFQUEUE") != std::string::npos ||
                    line.find("CONNMARK") != std::string::npos) {
                    left += line + "\n";
                }
            }
        }
        return left;
    }

    // Starts qbcore in its namespace and waits until it has started (one more
    // "started" entry in its event log) and, in the router lab, queues both
    // adapters.
    void StartCore() {
        ASSERT_LT(core_pid_, 0);
        const int started = CountEvents(" started");
        core_pid_ = Spawn({kIp, "netns", "exec", Ns(CoreNs()), QB_CORE_BINARY, "run", "--data-dir",
                           (dir_ / "data").string(), "--config", (dir_ / "qbcore.conf").string()},
                          (dir_ / "core.log").string());
        ASSERT_GT(core_pid_, 0);
        ASSERT_TRUE(Eventually([&] { return CountEvents(" started") > started; }))
            << "qbcore did not start";
        if (options_.bridge) return;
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

    // qbctl in the core's namespace, talking to its command port.
    TCommandResult Ctl(std::vector<std::string> args, std::string_view input = {}) {
        std::vector<std::string> argv = {kIp,
                                         "netns",
                                         "exec",
                                         Ns(CoreNs()),
                                         QB_CTL_BINARY,
                                         "-p",
                                         std::to_string(options_.command_port)};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunCommand(argv, input, 60s);
    }

    // The object as the "item" of a command's arguments, after an "id"
    // element when `id` is not empty.
    static std::string ItemRequest(const TRemotable& item, const std::string& id = "") {
        std::string request;
        TXMLWriter writer(request);
        if (!id.empty()) writer.WriteString("id", id);
        writer.OpenElement("item");
        item.SaveToXML(writer);
        writer.Flush();
        return request;
    }

    // Sends `command` with the item (see ItemRequest); the ID of the last
    // item that `list_command` lists afterwards (0 when there is none, or no
    // list command). A refused command fails the test.
    int64_t Add(const std::string& command, const TRemotable& item, const std::string& list_command,
                const std::string& id = "") {
        const TCommandResult added = Ctl({"-a", "-", command}, ItemRequest(item, id));
        EXPECT_EQ(added.exit_code, 0) << command << ": " << added.output;
        if (list_command.empty() || added.exit_code != 0) return 0;
        const TCommandResult list = Ctl({"--json", list_command});
        EXPECT_EQ(list.exit_code, 0) << list_command << ": " << list.output;
        if (list.exit_code != 0) return 0;
        const nlohmann::json items = nlohmann::json::parse(list.output)["items"];
        if (items.empty()) return 0;
        const nlohmann::json& id_value = items.back()["id"];
        return id_value.is_string() ? std::atoll(id_value.get<std::string>().c_str())
                                    : id_value.get<int64_t>();
    }

    // Adds the rule after the rules already there: its ID (0 on failure).
    int64_t AddRule(const TCommonRuleItem& rule) { return Add("XmlAddRule", rule, "XmlGetRules"); }

    // An enabled rule named `name` for every frame on the adapter (0: every
    // adapter) with `rate` bytes per second both ways (0: Unlimited, -1:
    // Blocked); tests set more fields before adding it.
    static TCommonRuleItem LabRule(const std::string& name, int64_t adapter_id, int32_t rate) {
        TCommonRuleItem rule;
        rule.SetName(name);
        rule.SetEnabled(true);
        rule.SetAdapterID(static_cast<uint32_t>(adapter_id));
        rule.RateValue().SetValues(rate, rate);
        return rule;
    }

    // `count` pings from cli to the lab's server, 0.2 s apart, each waiting
    // `wait` seconds for its answer, all within `deadline` seconds.
    bool Ping(int count, int wait = 1, int deadline = 5) {
        return InNs("cli",
                    {kPing, "-c", std::to_string(count), "-i", "0.2", "-W", std::to_string(wait),
                     "-w", std::to_string(deadline), Server()},
                    std::chrono::seconds(deadline + 10))
                   .exit_code == 0;
    }

    // An iperf3 server in srv on `port` at the lab's server address,
    // listening once /proc shows the port in state LISTEN.
    void StartIperfServer(int port = 5201) {
        const pid_t pid = Spawn({kIp, "netns", "exec", Ns("srv"), kIperf, "-s", "-J", "-B",
                                 Server(), "-p", std::to_string(port)});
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

    // The iperf3 client's arguments for the run.
    std::vector<std::string> IperfArgs(const TIperfRun& run) const {
        std::vector<std::string> argv = {kIperf, "-c", Server(), "-p", std::to_string(run.port)};
        if (run.seconds > 0) argv.insert(argv.end(), {"-t", std::to_string(run.seconds)});
        argv.insert(argv.end(),
                    {"-O", std::to_string(run.omit), "--connect-timeout", "3000", "-J"});
        if (!run.bind.empty()) argv.insert(argv.end(), {"-B", run.bind});
        if (run.reverse) {
            argv.push_back("-R");
        } else if (run.receiver_intervals) {
            argv.push_back("--get-server-output");
        }
        argv.insert(argv.end(), run.extra.begin(), run.extra.end());
        return argv;
    }

    // The run in the foreground, bounded in time; a failed run fails the test.
    TCommandResult RunIperf(const TIperfRun& run, std::chrono::seconds limit = 0s) {
        if (limit == 0s) limit = std::chrono::seconds(run.seconds + run.omit + 20);
        TCommandResult r = InNs("cli", IperfArgs(run), limit);
        EXPECT_EQ(r.exit_code, 0) << r.output;
        return r;
    }

    // What the receiving side measured (see TIperfResult); nothing when the
    // run failed.
    TIperfResult Iperf(const TIperfRun& run) {
        const TCommandResult r = RunIperf(run);
        if (r.exit_code != 0) return {};
        return ParseIperfReport(r.output, run.reverse);
    }

    // The median goodput in bytes per second of a plain run (-1 on failure).
    double Goodput(bool reverse, int seconds, int omit = 0) {
        TIperfRun run;
        run.reverse = reverse;
        run.seconds = seconds;
        run.omit = omit;
        return Iperf(run).rate;
    }

    // The run in the background, its JSON report into `report`; TearDown
    // stops it if the test does not wait for it.
    pid_t SpawnIperf(const TIperfRun& run, const std::filesystem::path& report) {
        std::vector<std::string> argv = IperfArgs(run);
        argv.insert(argv.begin(), {kIp, "netns", "exec", Ns("cli")});
        const pid_t pid = Spawn(argv, report.string());
        EXPECT_GT(pid, 0);
        if (pid > 0) AddChild(pid);
        return pid;
    }

    qb::test::TScratchDir scratch_{"lab"};
    std::filesystem::path dir_;
    pid_t core_pid_ = -1;

private:
    TLabOptions options_;
    bool lab_up_ = false;
    std::vector<pid_t> children_;
};

}  // namespace qb::labtest
