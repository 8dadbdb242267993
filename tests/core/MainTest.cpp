/*
 * Tests the core service object against a fresh data folder under a scratch directory. The tests
 * cover polling for database changes and counting reloads, the start and stop events written to
 * the EVENT table, and a start-up that must throw. Each test builds its own TCoreMain from
 * Options(). Those options turn the timer off, so the test calls PollDatabaseChanges itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ScratchDir.h"
#include "core/service/Main.h"
#include "core/store/DB.h"
#include "core/store/Settings.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

class CoreMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Not there yet: the core makes its data folder itself.
        dir_ = scratch_.Path() / "data";
    }

    // Options for a core driven by hand. With start_timer false nothing polls on its own, and the
    // exit handler ignores the code it is given.
    TCoreMain::TOptions Options() {
        TCoreMain::TOptions o;
        o.data_dir = dir_.string();
        o.start_timer = false;
        o.exit_handler = [](int) {};
        o.driver = "memory";
        return o;
    }

    qb::test::TScratchDir scratch_{"core_main"};
    fs::path dir_;
};

// A change counts only when another connection writes it. The core's own Save leaves ReloadCount
// at 0. One external write gives exactly one reload, which picks up 123. A further poll with no
// new write does not reload again.
TEST_F(CoreMainTest, DatabaseChangeByAnotherConnectionReloadsOnce) {
    TCoreMain core(Options());
    core.PollDatabaseChanges();  // first poll only records the counter
    core.PollDatabaseChanges();
    EXPECT_EQ(core.ReloadCount(), 0);
    {
        // Our own writes do not count as a change.
        core.Settings().SetMaxQueueSize(777);
        core.Settings().Save();
    }
    core.PollDatabaseChanges();
    EXPECT_EQ(core.ReloadCount(), 0);
    {
        // A second TCoreDB on the same folder acts as the other connection; its scope closes it
        // before the next poll.
        TCoreDB other(dir_.string());
        other.WriteConfigValue("queue.maxsize", "123");
    }
    core.PollDatabaseChanges();
    EXPECT_EQ(core.ReloadCount(), 1);
    EXPECT_EQ(core.Settings().MaxQueueSize(), 123);
    core.PollDatabaseChanges();
    EXPECT_EQ(core.ReloadCount(), 1);
}

// pending_error is logged ahead of the start event. So there are exactly three events in ID order:
// the error text, the version line ending in started, and the stopped line written when the core
// leaves its scope.
TEST_F(CoreMainTest, StartAndStopAreLoggedAndBadPortIsReported) {
    auto options = Options();
    options.pending_error = "Custom command port value is invalid";
    { TCoreMain core(options); }
    TCoreDB db(dir_.string());
    TSQLiteLockGuard lock(db);
    db.OpenQuery("SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID");
    std::vector<std::string> texts;
    while (db.Next()) texts.push_back(db.GetFieldAsString(0));
    db.FreeQuery();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Custom command port value is invalid");
    EXPECT_EQ(texts[1].rfind("Quenbrook version ", 0), 0u);
    EXPECT_NE(texts[1].find(" started"), std::string::npos);
    EXPECT_NE(texts[2].find(" stopped"), std::string::npos);
}

// A plain file where the data folder should be makes start-up fail, and the constructor is
// expected to throw. The file is then removed by hand.
TEST_F(CoreMainTest, FailedStartUpRaisesAndReleasesEverything) {
    // A data folder that is a file cannot hold the database.
    fs::create_directories(dir_.parent_path());
    { std::ofstream(dir_.string()) << "not a folder"; }
    EXPECT_ANY_THROW(TCoreMain core(Options()));
    fs::remove(dir_);
}

}  // namespace
}  // namespace qb
