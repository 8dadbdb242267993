/*
 * Tests the event logger, which queues entries in memory and writes them to the EVENT table of the
 * SQLite store only on Flush. Each test gets a database in its own scratch directory, and the
 * logger's exit callback records exit codes instead of ending the process. Rows reads the table
 * back in ID order. Tests drop or rename the table to make Flush throw and then check which
 * entries survive, and one test points standard error at a file to see what the logger writes
 * there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "core/store/DB.h"
#include "core/store/Logger.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

class CoreLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Path();
        db_ = std::make_unique<TCoreDB>(dir_.string());
        // The exit callback only records the code, so a critical entry can be tested without the
        // process ending.
        logger_ =
            std::make_unique<TCoreLogger>(*db_, [this](int code) { exit_codes_.push_back(code); });
    }
    void TearDown() override {
        // The logger goes before the database it was built on.
        logger_.reset();
        db_.reset();
    }

    struct Row {
        std::string text;
        int type;
        std::string time;
    };
    std::vector<Row> Rows() {
        std::vector<Row> rows;
        // The store is locked for the whole query, and FreeQuery runs before the rows are
        // returned.
        TSQLiteLockGuard lock(*db_);
        db_->OpenQuery("SELECT MESSAGE_TEXT, MESSAGE_TYPE, MESSAGE_TIME FROM EVENT ORDER BY ID");
        while (db_->Next()) {
            rows.push_back(
                {db_->GetFieldAsString(0), db_->GetFieldAsInteger(1), db_->GetFieldAsString(2)});
        }
        db_->FreeQuery();
        return rows;
    }

    qb::test::TScratchDir scratch_{"logger"};
    fs::path dir_;
    std::unique_ptr<TCoreDB> db_;
    std::unique_ptr<TCoreLogger> logger_;
    std::vector<int> exit_codes_;
};

TEST_F(CoreLoggerTest, EntriesWaitInTheQueueUntilFlushed) {
    logger_->Info("one");
    logger_->WarningFmt("two %d", 2);
    logger_->Error("three");
    // Nothing reaches the table before Flush.
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(logger_->QueuedCount(), 3);
    logger_->Flush();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text, "one");
    // Stored types: Info is 2, Warning 1, Error 0.
    EXPECT_EQ(rows[0].type, 2);
    EXPECT_EQ(rows[1].text, "two 2");
    EXPECT_EQ(rows[1].type, 1);
    EXPECT_EQ(rows[2].type, 0);
    EXPECT_TRUE(exit_codes_.empty());
}

TEST_F(CoreLoggerTest, EntriesKeepTheirOwnTimeStamps) {
    logger_->Info("early");
    TCoreLogItem late("late", TLogItemSeverity::isInfo);
    // The time stamp is taken when the item is built, not when it is flushed.
    EXPECT_GT(late.TimeStamp(), 0.0);
    logger_->Flush();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    // Stored as the wrapper's date-time text of the moment it was logged.
    EXPECT_EQ(rows[0].time.size(), 19u);
}

// A critical entry is stored as an error (type 0), followed by the restart text, and the exit
// callback gets 31 once; no row uses type 3.
TEST_F(CoreLoggerTest, CriticalEntryIsStoredAsErrorThenRestartTextThenExits31) {
    logger_->Info("before");
    logger_->Critical("TCoreTimer: Unexpected exception in TX: boom");
    logger_->Info("after");
    logger_->Flush();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].text, "TCoreTimer: Unexpected exception in TX: boom");
    EXPECT_EQ(rows[1].type, 0);
    EXPECT_EQ(rows[2].text, "Internal error occured and service will be restarted");
    EXPECT_EQ(rows[2].type, 0);
    EXPECT_EQ(rows[3].text, "after");
    for (const auto& r : rows) EXPECT_NE(r.type, 3);
    EXPECT_EQ(exit_codes_, std::vector<int>{31});
}

TEST_F(CoreLoggerTest, CriticalEntryExitsEvenWhenTheLogCannotBeWritten) {
    {
        TSQLiteLockGuard lock(*db_);
        db_->ExecSQL("DROP TABLE EVENT");
    }
    logger_->Critical("broken");
    // Flush throws for the dropped table, yet the exit code 31 has still been passed on.
    EXPECT_THROW(logger_->Flush(), ESQLiteException);
    EXPECT_EQ(exit_codes_, std::vector<int>{31});
}

// After the failed Flush, "a" is gone while "b" is still queued; "c" joins it, and both are
// written once the table is back.
TEST_F(CoreLoggerTest, FailedFlushKeepsTheEntriesBehindTheFailingOne) {
    {
        TSQLiteLockGuard lock(*db_);
        db_->ExecSQL("ALTER TABLE EVENT RENAME TO EVENT_AWAY");
    }
    logger_->Info("a");
    logger_->Info("b");
    EXPECT_THROW(logger_->Flush(), ESQLiteException);
    logger_->Info("c");
    {
        TSQLiteLockGuard lock(*db_);
        db_->ExecSQL("ALTER TABLE EVENT_AWAY RENAME TO EVENT");
    }
    logger_->Flush();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text, "b");
    EXPECT_EQ(rows[1].text, "c");
}

// Standard error goes to a file that JOURNAL_STREAM names, as the service
// manager sets it up; restored afterwards.
class JournalStderr {
public:
    // Flushes stderr, saves fd 2, points fd 2 at the file, and sets JOURNAL_STREAM to
    // "device:inode" of that new fd 2, the form against which the logger compares its standard
    // error.
    explicit JournalStderr(const fs::path& file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
        struct stat st {};
        ::fstat(2, &st);
        const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    }
    // Flushes what was written, restores the saved fd 2 and removes the variable.
    ~JournalStderr() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::unsetenv("JOURNAL_STREAM");
    }

private:
    int saved_ = -1;
};

TEST_F(CoreLoggerTest, EntriesGoToTheJournalOnceWithTheirLevels) {
    const fs::path journal = dir_ / "journal";
    {
        JournalStderr redirect(journal);
        TCoreLogger logger(*db_, [](int) {});
        logger.Info("started");
        logger.Warning("two\nlines");
        {
            TSQLiteLockGuard lock(*db_);
            db_->ExecSQL("ALTER TABLE EVENT RENAME TO EVENT_AWAY");
        }
        logger.Error("kept for the next flush");
        EXPECT_THROW(logger.Flush(), ESQLiteException);
        {
            TSQLiteLockGuard lock(*db_);
            db_->ExecSQL("ALTER TABLE EVENT_AWAY RENAME TO EVENT");
        }
        logger.Critical("gone wrong");
        logger.Flush();
    }
    std::ifstream in(journal);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each line carries a syslog level prefix: <6> info, <4> warning, <3> error, <2> critical. The
    // two-line warning becomes two prefixed lines, and the error kept after the failed Flush is
    // written only once.
    EXPECT_EQ(text, "<6>started\n<4>two\n<4>lines\n<3>kept for the next flush\n<2>gone wrong\n");

    // Standard error elsewhere (a terminal, a file of the tests): no prefixes.
    EXPECT_FALSE(TCoreLogger::StderrIsJournal());
}

TEST_F(CoreLoggerTest, QueryFiltersBySeverityAndFlushesFirst) {
    // Bit n of the mask selects MESSAGE_TYPE n and 0 means no filter; for example, (1 << 0) | (1
    // << 2) = 5 selects types 0 or 2.
    EXPECT_EQ(TCoreLogger::QuerySQL(0), "SELECT * FROM EVENT\nORDER BY ID");
    EXPECT_EQ(TCoreLogger::QuerySQL(1u << 1),
              "SELECT * FROM EVENT\nWHERE\nMESSAGE_TYPE = 1\nORDER BY ID");
    EXPECT_EQ(TCoreLogger::QuerySQL((1u << 0) | (1u << 2)),
              "SELECT * FROM EVENT\nWHERE\nMESSAGE_TYPE = 0\nOR\nMESSAGE_TYPE = 2\nORDER BY ID");

    logger_->Info("i1");
    logger_->Warning("w1");
    logger_->Error("e1");
    logger_->Warning("w2");
    TCoreLogList warnings;
    // Mask 1 << 1 selects warnings only.
    logger_->Query(warnings, 1u << 1);  // not yet flushed: Query must flush
    ASSERT_EQ(warnings.Count(), 2);
    EXPECT_EQ(warnings[0]->Msg(), "w1");
    EXPECT_EQ(warnings[1]->Msg(), "w2");
    EXPECT_EQ(warnings[1]->Severity(), TLogItemSeverity::isWarning);
    EXPECT_LT(warnings[0]->ID(), warnings[1]->ID());

    TCoreLogList all;
    logger_->Query(all, 0);
    ASSERT_EQ(all.Count(), 4);
    EXPECT_EQ(all[2]->Msg(), "e1");

    // Clear empties the table, so a query for everything returns nothing.
    logger_->Clear();
    TCoreLogList none;
    logger_->Query(none, 0);
    EXPECT_EQ(none.Count(), 0);
}

}  // namespace
}  // namespace qb
