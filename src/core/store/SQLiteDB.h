#pragma once

// One SQLite connection with a single prepared statement, typed binding and
// reading, transactions, the user version, online backup and checked restore;
// and TSQLiteDBEx, the same behind a re-entrant lock every access must hold.
//
// Values in the database: text UTF-8, Boolean 0/1, date "yyyy-mm-dd",
// date-time "yyyy-mm-dd hh:nn:ss" (local, no zone), integers, reals, blobs.
//
// Every connection the wrapper opens runs in serialized threading mode with
// defensive mode on and trusted schema off, and carries the collations
// "USER" / "USERNOCASE" and the functions "uupper" / "ulower" (locale-aware,
// see SQLiteDB.cpp). Database files and backups the wrapper creates get mode
// 0600.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/DateTime.h"
#include "common/Error.h"
#include "common/ThreadAnnotations.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qb {

// The one exception class of the database layer. The message is the text of
// the result code, ": " and the library's own message.
class ESQLiteException : public QbError {
public:
    using QbError::QbError;
};

// Text of a SQLite primary result code ("Unknown DB error (%d)" for codes
// without a text).
std::string SQLiteErrorText(int code);

// A trigger an older release of the program made, as it made it.
struct TSQLiteKnownTrigger {
    std::string name;
    // The CREATE TRIGGER statement; compared without regard to letter case
    // and layout (line breaks, indentation, IF NOT EXISTS).
    std::string sql;
};

// What a file must satisfy before RestoreBackup installs it.
struct TSQLiteRestoreCheck {
    // Highest user_version the program understands; a newer file is refused.
    int max_version = 0;
    // Names (any letter case) of every table and index the file may hold.
    // The library's own objects (sqlite_sequence, sqlite_stat1/4,
    // sqlite_autoindex_*) are always allowed. Views are always refused.
    std::vector<std::string> known_objects;
    // The only triggers a file may hold, each by name and text, and only
    // while its user_version is below triggers_below_version.
    std::vector<TSQLiteKnownTrigger> known_triggers;
    int triggers_below_version = 0;
    // When not empty: for every user_version 0..max_version (the index), the
    // CREATE statement of each table and index a file of that version holds,
    // keyed by the upper-case name. A file's table or index must match its
    // version's statement (compared as triggers are); a file whose version
    // has no entry is refused.
    std::vector<std::map<std::string, std::string>> definitions;
};

class TSQLiteDB {
public:
    // Construction does not open anything: a derived class calls Open(),
    // because InitializeDatabase is virtual and cannot run from the base
    // constructor.
    TSQLiteDB();
    // Finalizes the statement and closes the connection; close errors are
    // swallowed here (use Close() to see them).
    virtual ~TSQLiteDB();

    TSQLiteDB(const TSQLiteDB&) = delete;
    TSQLiteDB& operator=(const TSQLiteDB&) = delete;

    // Opens (creating it with mode 0600 if absent, unless read_only) the file,
    // configures the connection, registers the collations and functions and
    // calls InitializeDatabase. An open connection is closed first.
    // TSQLiteDBEx runs all of it under its lock.
    virtual void Open(const std::string& file_name, bool read_only = false);
    // Finalizes the statement and closes the connection; a close error raises.
    // Call only when no other thread uses the object.
    void Close();
    bool IsOpen() const { return db_ != nullptr; }

    // Called at the start of every operation that touches the connection or
    // the statement. The base does nothing.
    virtual void CheckAccess();

    const std::string& FileName() const { return file_name_; }
    bool InTransaction() const { return in_transaction_; }

    // Empty texts and empty blobs bind as NULL.
    bool NullEmptyStrings() const { return null_empty_strings_; }
    void SetNullEmptyStrings(bool value) { null_empty_strings_ = value; }
    // Dates and date-times of 0 bind as NULL (otherwise as 1899-12-30).
    bool NullZeroDateTime() const { return null_zero_date_time_; }
    void SetNullZeroDateTime(bool value) { null_zero_date_time_ = value; }

    int64_t LastInsertRowId();
    // The library's change count of the last INSERT, UPDATE or DELETE.
    int RowsAffected();
    // The database's user_version.
    int Version();
    void SetVersion(int value);
    void SetBusyTimeout(int timeout_ms);
    void Vacuum();

    // Runs one or more statements without result. Never format values into
    // the text: use OpenQuery and the Bind functions.
    void ExecSQL(const std::string& sql);

    // Runs a query into the result table: the header row first, then the rows,
    // row by row. GetResultSet(0) is the first column name; NULL reads empty.
    void FetchTable(const std::string& sql);
    std::string GetResultSet(size_t index) const;
    size_t ResultSetCount() const { return result_set_.size(); }
    int ResultColumnCount() const { return result_columns_; }
    int ResultRowCount() const { return result_rows_; }

    // --- the one prepared statement ---
    // Prepares the first statement of sql (the rest is ignored), finalizing the
    // previous one, and fills Columns().
    void OpenQuery(const std::string& sql);
    bool IsQueryOpen() const { return stmt_ != nullptr; }
    // Steps once and resets, so the statement can be bound and run again.
    void Exec();
    // Steps; true while a row is available.
    bool Next();
    void Reset();
    // Finalizes the statement and clears Columns().
    void FreeQuery();
    // Column names of the statement, in order.
    const std::vector<std::string>& Columns() const { return columns_; }
    // 0-based column index of a name (any letter case), or -1.
    int FieldIndex(std::string_view name) const;

    // Binding: 1-based index, or the parameter name without its ':' prefix.
    void BindBoolean(int index, bool value);
    void BindBoolean(std::string_view name, bool value);
    void BindInteger(int index, int32_t value);
    void BindInteger(std::string_view name, int32_t value);
    void BindInt64(int index, int64_t value);
    void BindInt64(std::string_view name, int64_t value);
    void BindDouble(int index, double value);
    void BindDouble(std::string_view name, double value);
    void BindText(int index, std::string_view value);
    void BindText(std::string_view name, std::string_view value);
    void BindDate(int index, TDateTime value);
    void BindDate(std::string_view name, TDateTime value);
    void BindDateTime(int index, TDateTime value);
    void BindDateTime(std::string_view name, TDateTime value);
    void BindBlob(int index, const void* data, size_t size);
    void BindBlob(std::string_view name, const void* data, size_t size);
    void BindBlob(int index, const std::vector<uint8_t>& value);
    void BindBlob(std::string_view name, const std::vector<uint8_t>& value);
    void BindNull(int index);
    void BindNull(std::string_view name);
    // 1-based index of ":" + name, or 0 when the statement has no such name.
    int ParamIndex(std::string_view name);

    // Reading the current row: 0-based index or column name (any letter case).
    // An index or name that is not a column reads as NULL.
    int32_t GetFieldAsInteger(int index);
    int32_t GetFieldAsInteger(std::string_view name);
    int64_t GetFieldAsInt64(int index);
    int64_t GetFieldAsInt64(std::string_view name);
    double GetFieldAsDouble(int index);
    double GetFieldAsDouble(std::string_view name);
    std::string GetFieldAsString(int index);
    std::string GetFieldAsString(std::string_view name);
    bool GetFieldAsBoolean(int index);
    bool GetFieldAsBoolean(std::string_view name);
    bool GetFieldIsNull(int index);
    bool GetFieldIsNull(std::string_view name);
    // A copy; empty when NULL or zero length.
    std::vector<uint8_t> GetFieldAsBlob(int index);
    std::vector<uint8_t> GetFieldAsBlob(std::string_view name);
    // "yyyy-mm-dd hh:nn:ss" or "yyyy-mm-dd"; NULL, other lengths and invalid
    // values read as 0. GetFieldAsDate drops the time.
    TDateTime GetFieldAsDateTime(int index);
    TDateTime GetFieldAsDateTime(std::string_view name);
    TDateTime GetFieldAsDate(int index);
    TDateTime GetFieldAsDate(std::string_view name);

    // --- transactions: "BEGIN", "COMMIT", "ROLLBACK" ---
    void BeginTrans();
    void CommitTrans();
    void RollbackTrans();

    // Copies the committed state of the database into file_name (created or
    // overwritten, mode 0600) through a second, read-only connection, and
    // vacuums the copy if asked. Does not call CheckAccess and needs no lock;
    // the live connection stays usable. Do not call it while this thread holds
    // an uncommitted write transaction (the copy would wait for it).
    void CreateBackup(const std::string& file_name, bool vacuum);

    // Checks file_name on a read-only connection (integrity check, user
    // version, known objects only), copies it into a scratch database (next
    // to the live file, or in memory for an in-memory database) and runs
    // InitializeDatabase there; only then is the upgraded copy put over the
    // live database in one transaction. A refused or failed restore leaves
    // the live database as it was. Must not run inside a transaction;
    // finalizes the open statement.
    void RestoreBackup(const std::string& file_name, const TSQLiteRestoreCheck& check);

protected:
    // Called by Open right after the file is opened and by RestoreBackup after
    // the new content is installed: creates and upgrades the schema.
    virtual void InitializeDatabase() = 0;

    // The raw connection, for derived classes with needs beyond this API.
    sqlite3* Handle() const { return db_; }
    // Close() without raising, for destructors.
    void CloseNoThrow() noexcept;

private:
    struct TStmtFinalizer {
        void operator()(sqlite3_stmt* stmt) const;
    };
    using TStmtPtr = std::unique_ptr<sqlite3_stmt, TStmtFinalizer>;

    void Check(int rc);
    sqlite3_stmt* RequireStmt();
    int ColumnIndex(int index) const;
    void BindTextRaw(int index, const char* data, size_t size);

    std::vector<std::string> result_set_;
    int result_columns_ = 0;
    int result_rows_ = 0;
    TStmtPtr stmt_;
    std::vector<std::string> columns_;
    sqlite3* db_ = nullptr;
    bool in_transaction_ = false;
    std::string file_name_;
    bool null_empty_strings_ = false;
    bool null_zero_date_time_ = false;
    int busy_timeout_ms_ = 0;
};

// Rolls back in its destructor unless Commit() ran. With TSQLiteDBEx, declare
// it after the lock guard so it ends while the lock is still held.
class TSQLiteTransaction {
public:
    explicit TSQLiteTransaction(TSQLiteDB& db) : db_(db) { db_.BeginTrans(); }
    ~TSQLiteTransaction();
    void Commit();

    TSQLiteTransaction(const TSQLiteTransaction&) = delete;
    TSQLiteTransaction& operator=(const TSQLiteTransaction&) = delete;

private:
    TSQLiteDB& db_;
    bool done_ = false;
};

// TSQLiteDB behind a re-entrant lock. Every access must hold it: CheckAccess
// raises "Database access requires locking" when the calling thread does not
// hold the lock, and "Database locking is not balanced" for ever after an
// Unlock by a thread that held none (a programming error that must surface).
// The database lock is the innermost lock of the core.
class CAPABILITY("mutex") TSQLiteDBEx : public TSQLiteDB {
public:
    TSQLiteDBEx();
    ~TSQLiteDBEx() override;

    void Lock() ACQUIRE();
    void Unlock() RELEASE();
    // Nesting depth of the lock held by the calling thread (0 when none),
    // minus the unbalanced Unlock calls.
    int32_t LockCount() const;

    void Open(const std::string& file_name, bool read_only = false) override;
    void CheckAccess() override;

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int32_t depth_ = 0;  // only the owner touches it
    std::atomic<int32_t> unbalanced_{0};
};

class SCOPED_CAPABILITY TSQLiteLockGuard {
public:
    explicit TSQLiteLockGuard(TSQLiteDBEx& db) ACQUIRE(db) : db_(db) { db_.Lock(); }
    ~TSQLiteLockGuard() RELEASE() { db_.Unlock(); }

    TSQLiteLockGuard(const TSQLiteLockGuard&) = delete;
    TSQLiteLockGuard& operator=(const TSQLiteLockGuard&) = delete;

private:
    TSQLiteDBEx& db_;
};

}  // namespace qb
