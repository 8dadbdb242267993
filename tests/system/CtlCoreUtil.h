#pragma once

// A running qbcore (memory driver, a free loopback port) that a test drives
// through the qbctl program, as a script or an administrator would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "ScratchDir.h"
#include "system/PortUtil.h"

namespace qb::systest {

struct TCtlRun {
    int code = -1;
    std::string out;
};

// Runs a shell command line: its exit code and standard output.
inline TCtlRun RunShell(const std::string& command) {
    TCtlRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class TCtlCoreTest : public ::testing::Test {
protected:
    explicit TCtlCoreTest(const std::string& scratch_tag) : dir_(scratch_tag) {}

    void SetUp() override {
        using namespace std::chrono_literals;
        port_ = FreePort();
        std::ofstream(dir_ / "qbcore.conf") << "CommandPort=" << port_ << "\n" << extra_config_;
        const std::string data = (dir_ / "data").string();
        const std::string conf = (dir_ / "qbcore.conf").string();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            execl(QB_CORE_BINARY, "qbcore", "run", "--data-dir", data.c_str(), "--config",
                  conf.c_str(), "--driver=memory", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once it answers.
        for (int i = 0; i < 200; ++i) {
            if (Ctl("XmlGetRules").code == 0) return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "the core does not answer on port " << port_;
    }

    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    // qbctl on the core's port with the arguments (shell words, so "< file"
    // works too); its error output is dropped.
    TCtlRun Ctl(const std::string& args) {
        return RunShell(std::string(QB_CTL_BINARY) + " -p " + std::to_string(port_) + " " +
                        ctl_options_ + args + " 2>/dev/null");
    }

    // A document written to a fresh file of the scratch folder: its path.
    std::string ArgsFile(const std::string& document) {
        const std::string path = (dir_ / ("args" + std::to_string(++files_) + ".xml")).string();
        std::ofstream(path) << document;
        return path;
    }

    qb::test::TScratchDir dir_;
    // Set by a derived constructor: more lines of qbcore.conf, and options
    // every Ctl passes (each with a blank after it).
    std::string extra_config_;
    std::string ctl_options_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int files_ = 0;
};

}  // namespace qb::systest
