// Runs the real qbcore program as a child process on a scratch data folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "system/DBUtil.h"
#include "system/PortUtil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts qbcore with fork and exec on a scratch folder, then watches it through its exit status
// and the events in its database file.
class CoreProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Path();
        // Each test gets a fresh folder and a config naming a free command port, written before
        // Start reads it.
        fs::create_directories(dir_);
        // The core now listens on its command port; the default one may be
        // taken by another core on this machine.
        std::ofstream(dir_ / "qbcore.conf") << "CommandPort=" << qb::systest::FreePort() << "\n";
    }
    void TearDown() override {
        // Only a child that has not been reaped is killed; WaitExit sets pid_ to -1 once it has
        // collected the exit status.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void Start() {
        // The paths are built before fork so that the child only passes existing buffers to execl.
        std::string data = (dir_ / "data").string();
        std::string conf = (dir_ / "qbcore.conf").string();
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            execl(QB_CORE_BINARY, "qbcore", "run", "--data-dir", data.c_str(), "--config",
                  conf.c_str(), "--driver=memory", static_cast<char*>(nullptr));
            // Reached only if execl fails; _exit leaves the test process's state alone, and 127
            // marks the failed exec.
            _exit(127);
        }
    }

    // Waits for the child to end, at most `limit`; its exit code, or nullopt.
    std::optional<int> WaitExit(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes waitpid return at once, so the loop polls every 50 ms until the
            // deadline; a child ended by a signal is reported as 128 plus the signal number.
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    std::string DBFile() const { return (dir_ / "data" / "Quenbrook.DB").string(); }
    std::vector<std::string> Events() { return qb::systest::EventTexts(DBFile()); }

    // Polls the event texts every 100 ms and matches any event containing part as a substring.
    bool WaitForEvent(const std::string& part, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : Events()) {
                if (e.find(part) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    void Exec(const char* sql) {
        std::string error;
        ASSERT_TRUE(qb::systest::ExecSQL(DBFile(), sql, error)) << error;
    }

    qb::test::TScratchDir scratch_{"core_process"};
    fs::path dir_;
    pid_t pid_ = -1;
};

TEST_F(CoreProcessTest, StartsAndStopsCleanlyOnEveryTerminationSignal) {
    // Every signal reuses the same data folder, so start events are counted before each start and
    // compared with that count rather than with zero.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        const auto started = [&] {
            const auto events = Events();
            return std::count_if(events.begin(), events.end(), [](const std::string& e) {
                return e.find(" started") != std::string::npos;
            });
        };
        // On the first pass there is no database yet, so the count starts at 0.
        const auto starts = fs::exists(DBFile()) ? started() : 0;
        Start();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (started() == starts && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_GT(started(), starts);
        // Only the owner may read, write and enter the data folder; every group and other
        // permission bit must be clear.
        EXPECT_EQ(fs::status(dir_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);
        const size_t before = Events().size();
        ASSERT_EQ(kill(pid_, sig), 0);
        EXPECT_EQ(WaitExit(20s), 0);
        auto events = Events();
        ASSERT_GT(events.size(), before);
        // The final event must begin with the version prefix and say " stopped", which shows the
        // core logged its own shutdown after the signal.
        EXPECT_EQ(events.back().rfind("Quenbrook version ", 0), 0u) << events.back();
        EXPECT_NE(events.back().find(" stopped"), std::string::npos) << events.back();
    }
}

TEST_F(CoreProcessTest, CriticalErrorEndsWithCode31AndIsLogged) {
    Start();
    ASSERT_TRUE(WaitForEvent("started", 20s));
    // Another connection breaks the database underneath; the reload that the
    // change triggers fails inside a periodic job, which is critical.
    Exec("DROP TABLE CONFIG");
    EXPECT_EQ(WaitExit(20s), 31);
    auto events = Events();
    ASSERT_GE(events.size(), 2u);
    bool restart_text = false;
    for (const auto& e : events) {
        // The text must match exactly, spelling included, so a change to the message fails this
        // check.
        if (e == "Internal error occured and service will be restarted") restart_text = true;
    }
    EXPECT_TRUE(restart_text);
}

}  // namespace
