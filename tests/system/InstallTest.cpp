// sinstall / suninstall / INSTALL / UNINSTALL against a stand-in systemctl
// that records its calls and keeps the service state in a file.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a scratch folder with a units folder and an executable shell script handed to
// qbcore as its systemctl: the script appends its arguments as one line to "calls", writes active
// or inactive to "state" on start or stop, and answers is-active through grep's exit status on
// that file.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Path();
        fs::create_directories(dir_ / "units");
        systemctl_ = dir_ / "systemctl";
        std::ofstream(systemctl_) << "#!/bin/sh\n"
                                     "echo \"$*\" >> '"
                                  << (dir_ / "calls").string()
                                  << "'\n"
                                     "state='"
                                  << (dir_ / "state").string()
                                  << "'\n"
                                     "case \"$1\" in\n"
                                     "  start) echo active > \"$state\" ;;\n"
                                     "  stop) echo inactive > \"$state\" ;;\n"
                                     "  is-active) grep -q '^active' \"$state\" 2>/dev/null ;;\n"
                                     "esac\n";
        // Owner read, write and execute, so qbcore can run the script through --systemctl.
        fs::permissions(systemctl_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs qbcore with the arguments and the test's unit folder, systemctl
    // and configuration file; its exit code (bounded wait).
    int Run(std::vector<std::string> args) {
        args.insert(args.begin(), QB_CORE_BINARY);
        for (const char* a : {"--unit-dir", "--systemctl", "--config"}) args.emplace_back(a);
        // Inserts before end() minus two and minus one put each value right after its option; for
        // {"sinstall"} the result is BIN sinstall --unit-dir units --systemctl script --config
        // etc/qbcore.conf.
        args.insert(args.end() - 2, (dir_ / "units").string());
        args.insert(args.end() - 1, systemctl_.string());
        args.push_back((dir_ / "etc" / "qbcore.conf").string());
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            // execv does no PATH search, so QB_CORE_BINARY must be a path; 127 reports that the
            // exec itself failed.
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Polls with WNOHANG every 20 ms; after 60 s the child is killed and reaped, and -1 is
        // returned, the same value as for a child ended by a signal.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string Read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path Unit() { return dir_ / "units" / "qbservice.service"; }

    qb::test::TScratchDir scratch_{"install"};
    fs::path dir_;
    fs::path systemctl_;
};

TEST_F(InstallTest, SilentInstallWritesUnitAndStartsServiceOnce) {
    ASSERT_EQ(Run({"sinstall"}), 0);
    ASSERT_TRUE(fs::exists(Unit()));
    std::string unit = Read(Unit());
    EXPECT_NE(unit.find(std::string("ExecStart=") + QB_CORE_BINARY + " run"), std::string::npos);
    EXPECT_NE(unit.find("Restart=on-failure"), std::string::npos);
    EXPECT_NE(unit.find("StartLimitIntervalSec=0"), std::string::npos);
    // The unit is valid and confines the service (an exposure of 5.0 or less
    // by systemd's own measure), where systemd-analyze is at hand.
    if (std::system("command -v systemd-analyze >/dev/null") == 0) {
        const std::string analyze = "systemd-analyze security --offline=yes --threshold=50 " +
                                    Unit().string() + " >/dev/null 2>&1";
        EXPECT_EQ(std::system(analyze.c_str()), 0) << "the unit exposes more than 5.0";
    }
    EXPECT_TRUE(fs::exists(dir_ / "etc" / "qbcore.conf"));
    std::string calls = Read(dir_ / "calls");
    EXPECT_NE(calls.find("daemon-reload"), std::string::npos);
    EXPECT_NE(calls.find("enable qbservice.service"), std::string::npos);
    EXPECT_NE(calls.find("start --no-block qbservice.service"), std::string::npos);
    // The state file reads active only after the script saw a start call, so the service was
    // started through systemctl.
    EXPECT_EQ(Read(dir_ / "state"), "active\n");

    // Installed already: neither reinstalled nor started.
    fs::remove(dir_ / "calls");
    ASSERT_EQ(Run({"-SINSTALL"}), 0);
    EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

TEST_F(InstallTest, SilentUninstallStopsRunningServiceBeforeRemovingIt) {
    // The unit is installed with the other spelling of the install command; the state is then
    // forced to active so that is-active reports a running service to the uninstall.
    ASSERT_EQ(Run({"/INSTALL", "/SILENT"}), 0);
    std::ofstream(dir_ / "state") << "active\n";
    fs::remove(dir_ / "calls");
    ASSERT_EQ(Run({"suninstall"}), 0);
    EXPECT_FALSE(fs::exists(Unit()));
    std::string calls = Read(dir_ / "calls");
    // Positions in the calls log give the order of the calls: the stop must come before the
    // disable.
    size_t stop = calls.find("stop --no-block qbservice.service");
    size_t disable = calls.find("disable qbservice.service");
    ASSERT_NE(stop, std::string::npos) << calls;
    ASSERT_NE(disable, std::string::npos) << calls;
    EXPECT_LT(stop, disable);
    EXPECT_EQ(Read(dir_ / "state"), "inactive\n");

    // Nothing installed: nothing done.
    fs::remove(dir_ / "calls");
    // With the unit already removed, the second uninstall must succeed without running systemctl
    // at all.
    ASSERT_EQ(Run({"suninstall"}), 0);
    EXPECT_FALSE(fs::exists(dir_ / "calls"));
}

}  // namespace
