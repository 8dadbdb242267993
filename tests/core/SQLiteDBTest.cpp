/*
 * Exercises the TSQLiteDB wrapper and its locked variant TSQLiteDBEx against real database files
 * in a scratch directory. TTestDB and TTestDBEx count how often InitializeDatabase runs, which
 * Open and RestoreBackup both trigger, and create one table with a column per value kind. The
 * fixture opens live.db before each test and closes it after. The tests cover named and positional
 * binding, the NULL options, date text parsing, error texts, FetchTable's cell layout,
 * transactions, file modes, read-only and schema-tampering refusals, custom case functions and
 * collations, backup and validated restore, and the per-thread lock rules of the locked variant.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "core/store/SQLiteDB.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

// The unique index on S lets a second Insert of the same text fail with a constraint error.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS T (ID INTEGER PRIMARY KEY, B INTEGER, I INTEGER, L INTEGER, "
    "F REAL, S TEXT, D TEXT, DT TEXT, BL BLOB);"
    "CREATE UNIQUE INDEX IF NOT EXISTS IX_T_S ON T (S);";

// These are passed to RestoreBackup as the objects a backup may hold. Any other table, trigger or
// view in the file is refused, as the foreign_* cases show.
const std::vector<std::string> kKnownObjects = {"T", "ix_t_s"};  // letter case must not matter

// Creates the test schema; counts how often it ran.
class TTestDB : public TSQLiteDB {
public:
    int init_calls = 0;
    // Turned off for a read-only connection, which could not run the CREATE statements.
    bool create_schema = true;

protected:
    void InitializeDatabase() override {
        ++init_calls;
        // The IF NOT EXISTS clauses make a repeat run on an existing file harmless.
        if (create_schema) ExecSQL(kSchema);
    }
};

class TTestDBEx : public TSQLiteDBEx {
public:
    int init_calls = 0;

protected:
    void InitializeDatabase() override {
        ++init_calls;
        ExecSQL(kSchema);  // Open holds the lock
    }
};

class SQLiteDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = scratch_.Str();
        // A fresh scratch directory per test means live.db starts empty at user version 0.
        db_.Open(Path("live.db"));
    }
    void TearDown() override { db_.Close(); }

    std::string Path(const char* name) const { return (dir_ / name).string(); }

    void Insert(const std::string& s) {
        // The parameter is written ":S" but bound by the name "S". If Exec throws, FreeQuery is
        // skipped and the statement stays open, and the error test relies on that to rebind it.
        db_.OpenQuery("INSERT INTO T (S) VALUES (:S)");
        db_.BindText("S", s);
        db_.Exec();
        db_.FreeQuery();
    }

    int64_t Count(TSQLiteDB& db) {
        db.FetchTable("SELECT COUNT(*) FROM T");
        // The cells come header first, so with one column, index 0 is "COUNT(*)" and index 1 is
        // the count.
        return std::stoll(db.GetResultSet(1));
    }

    // Runs a one-value query and returns the value as text ("<null>" for NULL).
    std::string Value(const std::string& sql) {
        db_.OpenQuery(sql);
        EXPECT_TRUE(db_.Next()) << sql;
        // Checking for NULL first keeps a stored NULL apart from an empty string.
        std::string v = db_.GetFieldIsNull(0) ? "<null>" : db_.GetFieldAsString(0);
        db_.FreeQuery();
        return v;
    }

    // Turns an ESQLiteException into its message so that tests can compare texts. Other exceptions
    // pass through, and "<no error>" means fn returned normally.
    static std::string ErrorOf(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const ESQLiteException& e) {
            return e.what();
        }
        return "<no error>";
    }

    qb::test::TScratchDir scratch_{"sqlite"};
    fs::path dir_;
    TTestDB db_;
};

TEST_F(SQLiteDBTest, EveryValueKindRoundTripsWithItsStoredForm) {
    const TDateTime date = EncodeDate(2024, 3, 7);
    const TDateTime date_time = date + EncodeTime(18, 5, 9);
    const std::vector<uint8_t> blob = {0, 1, 0xFF, 0};
    // Bound text is stored as data, so the quotes and the SQL in it are never run.
    const std::string text = "Grüße \xE2\x82\xAC 'quoted'; DROP TABLE T";

    db_.OpenQuery(
        "INSERT INTO T (B, I, L, F, S, D, DT, BL) VALUES (:b, :i, :l, :f, :s, :d, :dt, :bl)");
    db_.BindBoolean("b", true);
    // Written as a subtraction because the literal 2147483648 does not fit in an int.
    db_.BindInteger("i", -2147483647 - 1);
    db_.BindInt64("l", 0x7FFFFFFFFFFFFFF0LL);
    db_.BindDouble("f", 1.5e-300);
    db_.BindText("s", text);
    db_.BindDate("d", date);
    db_.BindDateTime("dt", date_time);
    db_.BindBlob("bl", blob);
    db_.Exec();
    EXPECT_EQ(db_.RowsAffected(), 1);
    // Read before FreeQuery while the insert is still the connection's last statement.
    const int64_t id = db_.LastInsertRowId();
    db_.FreeQuery();

    // The database holds the agreed text forms of dates and 0/1 for Booleans.
    EXPECT_EQ(Value("SELECT D || '|' || DT || '|' || B FROM T"),
              "2024-03-07|2024-03-07 18:05:09|1");

    db_.OpenQuery("SELECT * FROM T WHERE ID = ?");
    // Positional parameters count from 1, while result columns count from 0.
    db_.BindInt64(1, id);
    ASSERT_TRUE(db_.Next());
    EXPECT_EQ(db_.Columns().size(), 9u);
    EXPECT_TRUE(db_.GetFieldAsBoolean("b"));  // names ignore letter case
    EXPECT_EQ(db_.GetFieldAsInteger(2), -2147483647 - 1);
    EXPECT_EQ(db_.GetFieldAsInt64("L"), 0x7FFFFFFFFFFFFFF0LL);
    EXPECT_EQ(db_.GetFieldAsDouble("F"), 1.5e-300);
    EXPECT_EQ(db_.GetFieldAsString("S"), text);
    EXPECT_EQ(db_.GetFieldAsDate("D"), date);
    EXPECT_EQ(db_.GetFieldAsDateTime("DT"), date_time);
    // Reading a date-time column as a date drops the time of day.
    EXPECT_EQ(db_.GetFieldAsDate("DT"), date);
    EXPECT_EQ(db_.GetFieldAsBlob("BL"), blob);
    // A name or index that is not a column reads as NULL.
    EXPECT_TRUE(db_.GetFieldIsNull("NOPE"));
    EXPECT_EQ(db_.GetFieldAsString("NOPE"), "");
    EXPECT_TRUE(db_.GetFieldIsNull(42));
    EXPECT_FALSE(db_.Next());
}

TEST_F(SQLiteDBTest, ExecResetsSoTheStatementRunsAgain) {
    db_.OpenQuery("INSERT INTO T (S) VALUES (?)");
    for (const char* s : {"a", "b", "c"}) {
        db_.BindText(1, s);
        // No reset between runs: Exec leaves the statement ready for the next binding.
        db_.Exec();
    }
    db_.FreeQuery();
    EXPECT_EQ(Count(db_), 3);
}

struct TNullCase {
    const char* what;
    bool null_empty_strings;
    bool null_zero_date_time;
    // Bound into the BL column, declared BLOB, so SQLite keeps the value as bound without
    // conversion.
    std::function<void(TSQLiteDB&)> bind;  // binds parameter 1
    // A zero TDateTime is 1899-12-30 midnight, as the "option off" rows show.
    const char* stored;                    // "<null>" or the stored text
};

TEST_F(SQLiteDBTest, NullOptionsDecideWhatEmptyAndZeroValuesStore) {
    const std::vector<TNullCase> cases = {
        {"empty text, option on", true, false, [](TSQLiteDB& db) { db.BindText(1, ""); }, "<null>"},
        {"empty text, option off", false, false, [](TSQLiteDB& db) { db.BindText(1, ""); }, ""},
        {"empty blob, option on", true, false,
         [](TSQLiteDB& db) { db.BindBlob(1, std::vector<uint8_t>{}); }, "<null>"},
        {"empty blob, option off", false, false,
         [](TSQLiteDB& db) { db.BindBlob(1, std::vector<uint8_t>{}); }, ""},
        {"zero date, option on", false, true, [](TSQLiteDB& db) { db.BindDate(1, 0); }, "<null>"},
        {"zero date, option off", false, false, [](TSQLiteDB& db) { db.BindDate(1, 0); },
         "1899-12-30"},
        {"zero date-time, option on", false, true, [](TSQLiteDB& db) { db.BindDateTime(1, 0); },
         "<null>"},
        {"zero date-time, option off", false, false, [](TSQLiteDB& db) { db.BindDateTime(1, 0); },
         "1899-12-30 00:00:00"},
        {"empty-string option leaves dates alone", true, false,
         [](TSQLiteDB& db) { db.BindDate(1, 0); }, "1899-12-30"},
        {"non-empty text, option on", true, true, [](TSQLiteDB& db) { db.BindText(1, "x"); }, "x"},
    };
    for (const auto& c : cases) {
        // Clearing the table each time lets the one-row Value query see only this case's row.
        db_.ExecSQL("DELETE FROM T");
        db_.SetNullEmptyStrings(c.null_empty_strings);
        db_.SetNullZeroDateTime(c.null_zero_date_time);
        db_.OpenQuery("INSERT INTO T (BL) VALUES (?)");
        c.bind(db_);
        db_.Exec();
        // CAST keeps NULL as NULL and turns an empty blob into empty text, so both options read
        // back through one query.
        EXPECT_EQ(Value("SELECT CAST(BL AS TEXT) FROM T"), c.stored) << c.what;
    }
    // NULL reads back as empty text, empty blob and no date.
    db_.OpenQuery("SELECT NULL AS X");
    ASSERT_TRUE(db_.Next());
    EXPECT_EQ(db_.GetFieldAsString("X"), "");
    EXPECT_TRUE(db_.GetFieldAsBlob("X").empty());
    // A NULL reads as false for Boolean, 0 for a date and empty for text and blob.
    EXPECT_EQ(db_.GetFieldAsDateTime("X"), 0);
    EXPECT_FALSE(db_.GetFieldAsBoolean("X"));
}

TEST_F(SQLiteDBTest, DateTextsReadByLengthAndInvalidOnesReadAsZero) {
    const TDateTime day = EncodeDate(2024, 3, 7);
    // Text of 19 characters reads as date and time, and text of 10 characters as a date. Any other
    // length, or a calendar-impossible value, reads as 0. For example, "2024-03-07 18:05" has 16
    // characters.
    const struct {
        const char* stored;
        TDateTime date_time;
    } cases[] = {
        {"2024-03-07 18:05:09", day + EncodeTime(18, 5, 9)},
        {"2024-03-07", day},
        {"2024-02-30 10:00:00", 0},  // impossible date
        {"2024-02-29 24:00:00", 0},  // impossible time
        {"2024-03-07 18:05", 0},     // neither length
        {"2024-3-7", 0},
        {"abcd-ef-gh", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        // Binding straight into a SELECT tests the text parsing without touching the table.
        db_.OpenQuery("SELECT ? AS V");
        db_.BindText(1, c.stored);
        ASSERT_TRUE(db_.Next());
        EXPECT_EQ(db_.GetFieldAsDateTime("V"), c.date_time) << c.stored;
        // Reading by index 0 and by name "V" reach the same column.
        EXPECT_EQ(db_.GetFieldAsDate(0), DateOf(c.date_time)) << c.stored;
    }
}

TEST_F(SQLiteDBTest, ErrorsCarryTheCodeTextAndTheLibraryMessage) {
    // Each message is the text for the result code, then ": ", then the library's own message.
    EXPECT_EQ(ErrorOf([&] { db_.ExecSQL("SELEC 1"); }),
              "SQL error or missing database: near \"SELEC\": syntax error");
    EXPECT_EQ(ErrorOf([&] { db_.OpenQuery("SELECT * FROM NOPE"); }),
              "SQL error or missing database: no such table: NOPE");
    EXPECT_EQ(ErrorOf([&] { db_.FetchTable("SELECT * FROM NOPE"); }),
              "SQL error or missing database: no such table: NOPE");
    Insert("dup");
    // Fails on the unique index IX_T_S.
    EXPECT_EQ(ErrorOf([&] { Insert("dup"); }),
              "Abort due to constraint violation: UNIQUE constraint failed: T.S");
    // The failed Exec reset the statement: it runs again with a new value.
    db_.BindText("S", "other");
    // The statement is still the one the failed Insert left open, with :S now rebound.
    db_.Exec();
    EXPECT_EQ(Count(db_), 2);

    // Codes without their own text come out as "Unknown DB error (n)".
    EXPECT_EQ(SQLiteErrorText(0), "Successful result");
    EXPECT_EQ(SQLiteErrorText(14), "Unable to open the database file");
    EXPECT_EQ(SQLiteErrorText(23), "Authorization denied");
    EXPECT_EQ(SQLiteErrorText(100), "sqlite_step() has another row ready");
    EXPECT_EQ(SQLiteErrorText(101), "sqlite_step() has finished executing");
    EXPECT_EQ(SQLiteErrorText(24), "Unknown DB error (24)");
}

TEST_F(SQLiteDBTest, FetchTableGivesHeaderThenRowsWithNullAsEmpty) {
    Insert("x");
    db_.ExecSQL("INSERT INTO T (S, I) VALUES (NULL, 5)");
    // Two columns over one header row and two data rows give six cells. Both NULLs, the second
    // row's S and the first row's I, come out empty.
    db_.FetchTable("SELECT S, I FROM T ORDER BY ID");
    EXPECT_EQ(db_.ResultColumnCount(), 2);
    EXPECT_EQ(db_.ResultRowCount(), 2);
    std::vector<std::string> cells;
    for (size_t i = 0; i < db_.ResultSetCount(); ++i) cells.push_back(db_.GetResultSet(i));
    EXPECT_EQ(cells, (std::vector<std::string>{"S", "I", "x", "", "", "5"}));
    // Index 6 is one past the last cell and throws rather than reading as empty.
    EXPECT_THROW(db_.GetResultSet(6), EListError);
}

TEST_F(SQLiteDBTest, TransactionGuardRollsBackUnlessCommitted) {
    try {
        TSQLiteTransaction trans(db_);
        Insert("lost");
        EXPECT_TRUE(db_.InTransaction());
        // Unwinding destroys the guard before the catch, and the destructor rolls back.
        throw std::runtime_error("failure inside the transaction");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(db_.InTransaction());
    EXPECT_EQ(Count(db_), 0);

    {
        TSQLiteTransaction trans(db_);
        Insert("kept");
        // After Commit, the guard's destructor leaves the data alone and ends no second
        // transaction.
        trans.Commit();
    }
    EXPECT_FALSE(db_.InTransaction());
    EXPECT_EQ(Count(db_), 1);
}

TEST_F(SQLiteDBTest, UserVersionPersists) {
    // A new file has user version 0, and SetVersion survives a close and reopen.
    EXPECT_EQ(db_.Version(), 0);
    db_.SetVersion(10);
    db_.Close();
    db_.Open(Path("live.db"));
    EXPECT_EQ(db_.Version(), 10);
}

TEST_F(SQLiteDBTest, FilesAreCreatedPrivate) {
    // A umask of 022 would normally leave new files at 0644, so the 0600 checked below must come
    // from the wrapper.
    const mode_t old_mask = ::umask(022);
    TTestDB other;
    other.Open(Path("fresh.db"));
    Insert("x");
    db_.CreateBackup(Path("backup.db"), false);
    {  // an existing backup target is tightened as well
        std::ofstream(Path("old.db")) << "";
        // The file starts readable by others, and the check below expects it at 0600 after the
        // backup writes it.
        fs::permissions(Path("old.db"), fs::perms(0644));
        db_.CreateBackup(Path("old.db"), true);
    }
    ::umask(old_mask);
    for (const char* name : {"live.db", "fresh.db", "backup.db", "old.db"}) {
        struct stat st {};
        ASSERT_EQ(::stat(Path(name).c_str(), &st), 0) << name;
        // Masking with 0777 keeps only the permission bits.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(SQLiteDBTest, ConnectionsAreDefensive) {
    // Schema tampering is refused even with writable_schema.
    EXPECT_NE(ErrorOf([&] {
                  db_.ExecSQL("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'x'");
              }),
              "<no error>");
    // Read-only connections refuse writes.
    TTestDB reader;
    reader.create_schema = false;
    // The second argument opens the file read-only.
    reader.Open(Path("live.db"), true);
    EXPECT_EQ(ErrorOf([&] {
                  reader.ExecSQL("INSERT INTO T (S) VALUES ('x')");
              }).rfind("Attempt to write a readonly database", 0),
              0u);
}

TEST_F(SQLiteDBTest, CollationsAndCaseFunctionsFollowTheLocale) {
    // uupper and ulower are functions registered on the connection that change case beyond ASCII,
    // and a NULL argument gives NULL.
    EXPECT_EQ(Value("SELECT uupper('\xC3\xA9t\xC3\xA9 abc')"), "\xC3\x89T\xC3\x89 ABC");  // été
    EXPECT_EQ(Value("SELECT ulower('\xC3\x84RGER')"), "\xC3\xA4rger");                    // ÄRGER
    EXPECT_EQ(Value("SELECT uupper(NULL)"), "<null>");
    // USERNOCASE compares without letter case, also for non-ASCII letters, while USER keeps case.
    EXPECT_EQ(Value("SELECT 'abc' = 'ABC' COLLATE USERNOCASE"), "1");
    EXPECT_EQ(Value("SELECT '\xC3\xA9' = '\xC3\x89' COLLATE USERNOCASE"), "1");  // é, É
    EXPECT_EQ(Value("SELECT 'abc' = 'ABC' COLLATE USER"), "0");

    for (const char* s : {"b", "C", "a"}) Insert(s);
    db_.FetchTable(
        "SELECT group_concat(S, ',') FROM (SELECT S FROM T ORDER BY S COLLATE USERNOCASE)");
    // Index 1 skips the single header cell. A binary order would put "C" before "a" and "b".
    EXPECT_EQ(db_.GetResultSet(1), "a,b,C");

    // Usable in the schema although the schema is not trusted.
    db_.ExecSQL(
        "CREATE INDEX IX_T_UPPER ON T (uupper(S)); CREATE INDEX IX_T_C ON T (S COLLATE USER)");
    Insert("d");
    EXPECT_EQ(Value("SELECT S FROM T WHERE uupper(S) = 'D'"), "d");
}

TEST_F(SQLiteDBTest, BackupHoldsOnlyCommittedData) {
    Insert("committed");
    // The pending row is uncommitted, so the backup copies only the committed one.
    db_.BeginTrans();
    Insert("pending");
    db_.CreateBackup(Path("backup.db"), true);
    db_.CommitTrans();  // the live connection stayed usable

    TTestDB copy;
    copy.Open(Path("backup.db"));
    EXPECT_EQ(Count(copy), 1);
    EXPECT_EQ(Count(db_), 2);
}

TEST_F(SQLiteDBTest, BackupToUnusableTargetsFails) {
    EXPECT_EQ(ErrorOf([&] {
                  // The directory does not exist, so the target cannot be opened.
                  db_.CreateBackup(Path("missing/backup.db"), false);
              }).rfind("Unable to open the database file", 0),
              0u);
    Insert("x");
    // Backing up onto the live file itself throws and leaves its row in place.
    EXPECT_THROW(db_.CreateBackup(Path("live.db"), true), ESQLiteException);
    EXPECT_EQ(Count(db_), 1);
}

TEST_F(SQLiteDBTest, RestoreInstallsAGoodBackupAndReinitializes) {
    Insert("before");
    db_.SetVersion(3);
    db_.CreateBackup(Path("backup.db"), false);
    Insert("after");
    db_.SetVersion(4);
    const int init_calls = db_.init_calls;

    // The first option is the highest user version accepted: 11 is refused with 10 and accepted
    // with 11 below. The second lists the allowed objects.
    db_.RestoreBackup(Path("backup.db"), {10, kKnownObjects, {}, 0, {}});
    // Once on the scratch copy, once on the live connection afterwards.
    EXPECT_EQ(db_.init_calls, init_calls + 2);
    EXPECT_EQ(Count(db_), 1);
    // The user version comes back from the backup too, 3 rather than 4.
    EXPECT_EQ(db_.Version(), 3);
    EXPECT_EQ(Value("SELECT S FROM T"), "before");
    Insert("writable");  // the live connection keeps working

    // Another connection sees the restored content too.
    TTestDB other;
    other.Open(Path("live.db"));
    // Counts the restored row plus the one inserted afterwards through the live connection.
    EXPECT_EQ(Count(other), 2);
}

TEST_F(SQLiteDBTest, RestoreRefusesBadFilesAndKeepsTheLiveData) {
    Insert("live");
    db_.SetVersion(5);

    // A good file to derive bad ones from.
    db_.CreateBackup(Path("good.db"), false);
    // Enough rows to make the file span several pages, so damage in the middle still leaves a
    // header that opens.
    for (int i = 0; i < 200; ++i) Insert("row " + std::to_string(i));
    db_.CreateBackup(Path("big.db"), false);
    // Brings the live data back to its single row before the restore attempts.
    db_.ExecSQL("DELETE FROM T WHERE S <> 'live'");

    auto make = [&](const char* name, const char* source, const char* sql) {
        fs::copy_file(Path(source), Path(name));
        TTestDB file;
        file.Open(Path(name));
        // Opening runs InitializeDatabase on the copy, whose IF NOT EXISTS statements leave the
        // good schema as it is.
        file.ExecSQL(sql);
    };
    make("newer.db", "good.db", "PRAGMA user_version = 11");
    make("foreign_table.db", "good.db", "CREATE TABLE EVIL (X)");
    make("foreign_trigger.db", "good.db",
         "CREATE TRIGGER TR_EVIL AFTER INSERT ON T BEGIN DELETE FROM T; END");
    make("foreign_view.db", "good.db", "CREATE VIEW V AS SELECT 1");
    // A file of the same size of plain bytes without a database header.
    std::ofstream(Path("garbage.db")) << std::string(8192, 'x');
    {  // damage the middle of a file that still opens
        fs::copy_file(Path("big.db"), Path("damaged.db"));
        std::fstream f(Path("damaged.db"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);  // the table's and the index's root pages
        // Overwrites 8192 bytes starting at offset 4096.
        f << std::string(2 * 4096, '\x5A');
    }

    const struct {
        const char* file;
        const char* error_start;
    } cases[] = {
        {"newer.db", "The backup file has database version 11"},
        {"foreign_table.db", "The backup file holds an unknown table \"EVIL\""},
        {"foreign_trigger.db", "The backup file holds an unknown trigger \"TR_EVIL\""},
        {"foreign_view.db", "The backup file holds an unknown view \"V\""},
        {"garbage.db", "The backup file is not a valid database"},
        {"damaged.db", "The backup file"},
        {"absent.db", "Unable to open the database file"},
    };
    const int init_calls = db_.init_calls;
    // Each case must fail without touching the live rows, the user version or the init count.
    for (const auto& c : cases) {
        const std::string error = ErrorOf([&] {
            db_.RestoreBackup(Path(c.file), {10, kKnownObjects, {}, 0, {}});
        });
        EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.file << ": " << error;
        EXPECT_EQ(Value("SELECT group_concat(S) FROM T"), "live") << c.file;
        EXPECT_EQ(db_.Version(), 5) << c.file;
    }
    // No refused file got as far as running InitializeDatabase.
    EXPECT_EQ(db_.init_calls, init_calls);
    // A failed restore must not leave a transaction open, or the following Insert would stay
    // uncommitted.
    EXPECT_FALSE(db_.InTransaction());
    Insert("still writable");

    // The same files pass with a newer program that knows the extra objects.
    db_.RestoreBackup(Path("newer.db"), {11, kKnownObjects, {}, 0, {}});
    EXPECT_EQ(db_.Version(), 11);
}

TEST_F(SQLiteDBTest, RestoreInsideATransactionIsRefused) {
    db_.CreateBackup(Path("backup.db"), false);
    TSQLiteTransaction trans(db_);
    // A restore is refused while the connection has an open transaction.
    EXPECT_THROW(db_.RestoreBackup(Path("backup.db"), {10, kKnownObjects, {}, 0, {}}),
                 ESQLiteException);
}

// --- the locked variant ---

class SQLiteDBExTest : public SQLiteDBTest {
protected:
    void SetUp() override {
        SQLiteDBTest::SetUp();
        // The locked variant uses its own file so its lock rules do not mix with the unlocked db_
        // on live.db.
        dbx_.Open(Path("locked.db"));
    }
    void TearDown() override {
        dbx_.Close();
        SQLiteDBTest::TearDown();
    }

    // Re-entry and deliberate misuse, which the static lock analysis cannot
    // express, kept out of its sight.
    void NestedLock() NO_THREAD_SAFETY_ANALYSIS { dbx_.Lock(); }
    void NestedUnlock() NO_THREAD_SAFETY_ANALYSIS { dbx_.Unlock(); }
    void StrayUnlock() NO_THREAD_SAFETY_ANALYSIS { dbx_.Unlock(); }

    TTestDBEx dbx_;
};

TEST_F(SQLiteDBExTest, AccessNeedsTheLockOfTheCallingThread) {
    EXPECT_EQ(dbx_.init_calls, 1);  // Open ran the schema under its own lock
    // Without the lock, every access throws, including reading the version.
    EXPECT_EQ(ErrorOf([&] { dbx_.ExecSQL("DELETE FROM T"); }), "Database access requires locking");
    EXPECT_EQ(ErrorOf([&] { dbx_.Version(); }), "Database access requires locking");
    {
        TSQLiteLockGuard outer(dbx_);
        NestedLock();  // nesting on one thread
        // Locks nest on one thread, so the count rises to 2 here and falls back to 1 after the
        // inner unlock.
        EXPECT_EQ(dbx_.LockCount(), 2);
        dbx_.ExecSQL("INSERT INTO T (S) VALUES ('x')");
        NestedUnlock();
        EXPECT_EQ(dbx_.LockCount(), 1);
        EXPECT_EQ(Count(dbx_), 1);

        // Another thread does not inherit the lock held here.
        std::string other_error;
        std::thread([&] { other_error = ErrorOf([&] { dbx_.ExecSQL("DELETE FROM T"); }); }).join();
        // The count belongs to the thread that locked, so access from a second thread still fails.
        EXPECT_EQ(other_error, "Database access requires locking");
    }
    // The guard's destructor brings the count back to 0, and access fails again.
    EXPECT_EQ(dbx_.LockCount(), 0);
    EXPECT_EQ(ErrorOf([&] { dbx_.OpenQuery("SELECT 1"); }), "Database access requires locking");
}

TEST_F(SQLiteDBExTest, UnlockWithoutLockMakesEveryLaterAccessFail) {
    StrayUnlock();
    // An unlock without a lock drives the count below 0.
    EXPECT_EQ(dbx_.LockCount(), -1);
    TSQLiteLockGuard guard(dbx_);
    // Taking a guard afterwards does not recover: access reports the imbalance instead of
    // succeeding.
    EXPECT_EQ(ErrorOf([&] { dbx_.ExecSQL("SELECT 1"); }), "Database locking is not balanced");
}

TEST_F(SQLiteDBExTest, BackupRunsWithoutTheLockAndRestoreUnderIt) {
    {
        TSQLiteLockGuard guard(dbx_);
        dbx_.ExecSQL("INSERT INTO T (S) VALUES ('kept')");
    }
    // Backup works without the lock, while the restore just below needs it.
    dbx_.CreateBackup(Path("locked_backup.db"), false);
    EXPECT_EQ(ErrorOf([&] {
                  dbx_.RestoreBackup(Path("locked_backup.db"), {10, kKnownObjects, {}, 0, {}});
              }),
              "Database access requires locking");

    TSQLiteLockGuard guard(dbx_);
    dbx_.ExecSQL("DELETE FROM T");
    // The restore reinstates the row deleted just before, taken from the backup.
    dbx_.RestoreBackup(Path("locked_backup.db"), {10, kKnownObjects, {}, 0, {}});
    EXPECT_EQ(Count(dbx_), 1);
    EXPECT_EQ(dbx_.init_calls, 3);  // the open, then the scratch copy and the live connection
}

}  // namespace
}  // namespace qb
