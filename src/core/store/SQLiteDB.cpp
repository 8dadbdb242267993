/*
 * Wraps one SQLite connection: TSQLiteDB opens and configures it, keeps one prepared statement
 * with its column names, binds parameters and reads fields by index or name, runs transactions,
 * and makes and restores backups through short-lived secondary connections. Every connection gets
 * defensive settings plus the locale-aware USER and USERNOCASE collations and the uupper and
 * ulower functions, so a schema that names them can be read on any of these connections. Statement
 * work runs OpenQuery, the Bind calls, then Exec or Next with the GetField calls, and ends with
 * FreeQuery or another OpenQuery. TSQLiteDBEx adds a recursive per-thread lock that CheckAccess
 * demands.
 */
#include "core/store/SQLiteDB.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/store/RestoreCheck.h"

namespace qb {

namespace {

// ---------------------------------------------------------------------------
// Locale-aware text for the collations and functions.
//
// The locale is the process environment's (LC_ALL / LC_COLLATE / LC_CTYPE /
// LANG), held in a locale_t of its own so the global C locale (used for
// numbers everywhere) is never changed. When the environment names the plain
// C/POSIX locale, C.UTF-8 is used instead so that letters beyond ASCII still
// have case. Texts are decoded from UTF-8 to UCS-4 wchar_t, compared with
// wcscoll_l and case-mapped with towupper_l / towlower_l. USERNOCASE compares
// the towupper_l forms, which keeps it consistent with "uupper": two texts
// with the same uupper form compare equal. Ties of wcscoll_l are broken by
// code point order so that both collations are total orders (index safety).
// The order depends on the machine's locale: an index built under one locale
// and used under another may need a REINDEX.

locale_t TextLocale() {
    // The function-local static is built once, on first use, and shared by every connection; it is
    // never freed.
    static const locale_t loc = [] {
        constexpr int kMask = LC_COLLATE_MASK | LC_CTYPE_MASK;
        locale_t l = newlocale(kMask, "", static_cast<locale_t>(nullptr));
        if (l != nullptr) {
            const char* codeset = nl_langinfo_l(CODESET, l);
            // "ANSI_X3.4-1968" is the name of ASCII, the codeset the plain C and POSIX locales
            // report; C.UTF-8 replaces it only if that locale can be created.
            if (codeset != nullptr && std::strcmp(codeset, "ANSI_X3.4-1968") == 0) {
                locale_t utf8 = newlocale(kMask, "C.UTF-8", static_cast<locale_t>(nullptr));
                if (utf8 != nullptr) {
                    freelocale(l);
                    l = utf8;
                }
            }
        }
        // When the environment's locale cannot be built, C.UTF-8 and then plain C are tried in
        // turn.
        if (l == nullptr) l = newlocale(kMask, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == nullptr) l = newlocale(kMask, "C", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

// Malformed sequences decode as U+FFFD.
std::wstring DecodeUtf8(const unsigned char* s, size_t n) {
    std::wstring out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        size_t len = 0;
        uint32_t cp = 0;
        uint32_t min = 0;
        // ASCII bytes map straight through; a lead byte sets the sequence length, the payload bits
        // it carries and the smallest code point that length may encode.
        if (c < 0x80) {
            out.push_back(static_cast<wchar_t>(c));
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        } else {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        size_t k = 1;
        // Stops early at the end of the input or at a byte that is not a continuation byte, so k
        // counts the bytes actually consumed.
        for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k) {
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Rejects truncated, overlong, out-of-range and surrogate sequences. C0 80 decodes to 0,
        // which is below the minimum 0x80, so it gives one U+FFFD for two bytes; C3 A9 gives (0x03
        // << 6) | 0x29 = 0xE9. A truncated sequence skips only the bytes it consumed, so the next
        // lead byte is decoded afresh.
        if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(L'\uFFFD');
            i += k;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

std::string EncodeUtf8(const std::wstring& w) {
    std::string out;
    // The reserve is a lower bound; characters above U+007F take two to four bytes.
    out.reserve(w.size());
    for (wchar_t wc : w) {
        auto cp = static_cast<uint32_t>(wc);
        // Values that no UTF-8 sequence may carry are written as U+FFFD, the bytes EF BF BD.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

void MapCase(std::wstring& w, bool upper) {
    locale_t loc = TextLocale();
    for (wchar_t& c : w) {
        // Each wide character is mapped to exactly one wide character, so the text keeps its
        // length.
        c = static_cast<wchar_t>(upper ? towupper_l(static_cast<wint_t>(c), loc)
                                       : towlower_l(static_cast<wint_t>(c), loc));
    }
}

int CompareWide(const std::wstring& a, const std::wstring& b) {
    int r = wcscoll_l(a.c_str(), b.c_str(), TextLocale());
    // The code-point tie-break means only identical texts compare equal; the result is then folded
    // to -1, 0 or 1.
    if (r == 0) r = a.compare(b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CollateUser(void*, int n1, const void* s1, int n2, const void* s2) {
    return CompareWide(DecodeUtf8(static_cast<const unsigned char*>(s1), static_cast<size_t>(n1)),
                       DecodeUtf8(static_cast<const unsigned char*>(s2), static_cast<size_t>(n2)));
}

int CollateUserNoCase(void*, int n1, const void* s1, int n2, const void* s2) {
    std::wstring a = DecodeUtf8(static_cast<const unsigned char*>(s1), static_cast<size_t>(n1));
    std::wstring b = DecodeUtf8(static_cast<const unsigned char*>(s2), static_cast<size_t>(n2));
    // Both sides are compared in upper case, so "a" and "A" tie under wcscoll_l and under the
    // tie-break alike, giving 0 exactly when uupper gives equal texts.
    MapCase(a, true);
    MapCase(b, true);
    return CompareWide(a, b);
}

void CaseFunction(sqlite3_context* ctx, sqlite3_value* arg, bool upper) {
    // SQL NULL stays NULL; numbers and blobs are read as text by sqlite3_value_text.
    if (sqlite3_value_type(arg) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const unsigned char* text = sqlite3_value_text(arg);
    // The byte count is taken after the text conversion, the order SQLite's interface needs for a
    // correct length.
    int n = sqlite3_value_bytes(arg);
    // A non-NULL value that yields no text means SQLite ran out of memory converting it.
    if (text == nullptr) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    std::wstring w = DecodeUtf8(text, static_cast<size_t>(n));
    MapCase(w, upper);
    std::string out = EncodeUtf8(w);
    // SQLITE_TRANSIENT makes SQLite copy the result before out is destroyed.
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void FunctionUpper(sqlite3_context* ctx, int, sqlite3_value** args) {
    CaseFunction(ctx, args[0], true);
}
void FunctionLower(sqlite3_context* ctx, int, sqlite3_value** args) {
    CaseFunction(ctx, args[0], false);
}

// ---------------------------------------------------------------------------

[[noreturn]] void Raise(int rc, const char* message) {
    std::string text = SQLiteErrorText(rc);
    text += ": ";
    text += message != nullptr ? message : "";
    throw ESQLiteException(text);
}

void CheckOn(sqlite3* db, int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    // Without a connection there is no last message, so the generic text for the code is used.
    Raise(rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Runs sql on db; raises with the message sqlite3_exec hands back.
void ExecOn(sqlite3* db, const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        // The message is copied before err is freed, because Raise reads it afterwards.
        std::string message = err != nullptr ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        Raise(rc, message.c_str());
    }
    sqlite3_free(err);
}

void Configure(sqlite3* db) {
    // Defensive mode stops SQL from altering the schema or file directly; with the schema
    // untrusted, the schema and views may call only functions marked innocuous.
    CheckOn(db, sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr));
    CheckOn(db, sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr));
    CheckOn(db,
            sqlite3_create_collation_v2(db, "USER", SQLITE_UTF8, nullptr, CollateUser, nullptr));
    CheckOn(db, sqlite3_create_collation_v2(db, "USERNOCASE", SQLITE_UTF8, nullptr,
                                            CollateUserNoCase, nullptr));
    // SQLITE_INNOCUOUS keeps uupper and ulower usable from the schema under the untrusted setting,
    // and SQLITE_DETERMINISTIC lets them appear in indexes and CHECK constraints.
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    CheckOn(db, sqlite3_create_function_v2(db, "uupper", 1, kFlags, nullptr, FunctionUpper, nullptr,
                                           nullptr, nullptr));
    CheckOn(db, sqlite3_create_function_v2(db, "ulower", 1, kFlags, nullptr, FunctionLower, nullptr,
                                           nullptr, nullptr));
}

bool IsMemoryName(const std::string& file_name) {
    // Neither form names a file this code may create, chmod or delete.
    return file_name.empty() || file_name == ":memory:";
}

// Makes sure the file exists with mode 0600 before the library opens it (the
// library creates files 0644 less the umask; its journals copy the mode of
// the database file). Returns true when this call created the file. An
// existing file keeps its mode unless tighten is set.
bool PreparePrivateFile(const std::string& file_name, bool tighten) {
    if (IsMemoryName(file_name)) return false;
    // O_EXCL makes the existence test and creation one step: the call succeeds only when no file
    // was there.
    int fd = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool created = fd >= 0;
    if (!created) {
        if (errno != EEXIST) {
            std::string message = std::strerror(errno);
            Raise(SQLITE_CANTOPEN, message.c_str());
        }
        // Without tighten an existing file is left alone; with it, the file is reopened so its
        // mode can be reset.
        if (!tighten) return false;
        fd = ::open(file_name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            std::string message = std::strerror(errno);
            Raise(SQLITE_CANTOPEN, message.c_str());
        }
    }
    // The umask may have narrowed the mode further; never widen it beyond 0600.
    ::fchmod(fd, 0600);
    ::close(fd);
    return created;
}

// Opens a configured connection; raises on failure.
sqlite3* OpenConnection(const std::string& file_name, bool read_only) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_FULLMUTEX |
                (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    int rc = sqlite3_open_v2(file_name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, so its message is read first and
        // the handle released after.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        Raise(rc, message.c_str());
    }
    try {
        Configure(db);
    } catch (...) {
        sqlite3_close_v2(db);
        throw;
    }
    return db;
}

// Owns a secondary connection (backup destination, restore source).
struct TConnection {
    sqlite3* db = nullptr;
    // close_v2 does not fail, so the destructor cannot throw during unwinding.
    ~TConnection() {
        if (db != nullptr) sqlite3_close_v2(db);
    }
    void Close() {
        // The handle is cleared first so the destructor cannot close it twice. sqlite3_close
        // reports a failure such as unfinalised statements, and close_v2 then releases the handle
        // anyway.
        sqlite3* d = std::exchange(db, nullptr);
        int rc = sqlite3_close(d);
        if (rc != SQLITE_OK) {
            std::string message = sqlite3_errmsg(d);
            sqlite3_close_v2(d);
            Raise(rc, message.c_str());
        }
    }
};

// Copies all pages of source "main" into dest "main" in one step.
void CopyDatabase(sqlite3* dest, sqlite3* source) {
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source, "main");
    if (backup == nullptr) CheckOn(dest, sqlite3_errcode(dest));
    // -1 copies every page in one call. sqlite3_backup_finish runs whatever the step returned, so
    // the backup object is always released, and a step failure is reported ahead of a finish
    // failure.
    int rc = sqlite3_backup_step(backup, -1);
    int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) Raise(rc, sqlite3_errmsg(dest));
    CheckOn(dest, finish);
}

}  // namespace

std::string SQLiteErrorText(int code) {
    static const char* const kTexts[] = {
        "Successful result",
        "SQL error or missing database",
        "An internal logic error in SQLite",
        "Access permission denied",
        "Callback routine requested an abort",
        "The database file is locked",
        "A table in the database is locked",
        "A malloc() failed",
        "Attempt to write a readonly database",
        "Operation terminated by sqlite_interrupt()",
        "Disk I/O error occurred",
        "The database disk image is malformed",
        "(Internal Only) Table or record not found",
        "Insertion failed because database is full",
        "Unable to open the database file",
        "Database lock protocol error",
        "(Internal Only) Database table is empty",
        "The database schema changed",
        "Too much data for one row of a table",
        "Abort due to constraint violation",
        "Data type mismatch",
        "Library used incorrectly",
        "Used OS features not supported on host",
        "Authorization denied",
    };
    // Codes 0 to 23 index the table directly and 100 and 101 are the step results; anything else,
    // an extended code for instance, is reported by number, as in "Unknown DB error (266)".
    if (code >= 0 && code < static_cast<int>(std::size(kTexts))) return kTexts[code];
    if (code == 100) return "sqlite_step() has another row ready";
    if (code == 101) return "sqlite_step() has finished executing";
    return Format("Unknown DB error (%d)", code);
}

// ---------------------------------------------------------------------------
// TSQLiteDB

void TSQLiteDB::TStmtFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

TSQLiteDB::TSQLiteDB() = default;

TSQLiteDB::~TSQLiteDB() { CloseNoThrow(); }

void TSQLiteDB::Open(const std::string& file_name, bool read_only) {
    // Reopening closes the previous connection first, and raises if that close fails.
    if (db_ != nullptr) Close();
    // SQLITE_OPEN_FULLMUTEX needs a library built with thread safety.
    if (sqlite3_threadsafe() == 0) {
        Raise(SQLITE_MISUSE, "the SQLite library is built without thread safety");
    }
    // Writable opens create a missing file with mode 0600 first; an existing file keeps its mode.
    if (!read_only) PreparePrivateFile(file_name, false);
    db_ = OpenConnection(file_name, read_only);
    file_name_ = file_name;
    in_transaction_ = false;
    // The stored timeout carries over to the new connection; a value of zero or less leaves SQLite
    // failing at once when busy.
    if (busy_timeout_ms_ > 0) sqlite3_busy_timeout(db_, busy_timeout_ms_);
    // query_only refuses every change at the SQL level, on top of the read-only open.
    if (read_only) ExecOn(db_, "PRAGMA query_only = 1");
    // InitializeDatabase runs last, with the connection open and configured.
    InitializeDatabase();
}

void TSQLiteDB::Close() {
    // The statement is finalised first, because sqlite3_close fails while a statement is still
    // alive.
    stmt_.reset();
    columns_.clear();
    result_set_.clear();
    result_columns_ = result_rows_ = 0;
    in_transaction_ = false;
    if (db_ == nullptr) return;
    sqlite3* db = std::exchange(db_, nullptr);
    int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_close_v2(db);  // frees it once the last blocker is gone
        Raise(rc, message.c_str());
    }
}

void TSQLiteDB::CloseNoThrow() noexcept {
    stmt_.reset();
    // Any failure is ignored, because close_v2 defers the release until nothing blocks it.
    if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

// TSQLiteDB checks nothing here; TSQLiteDBEx defines its own CheckAccess that demands its lock.
void TSQLiteDB::CheckAccess() {}

void TSQLiteDB::Check(int rc) { CheckOn(db_, rc); }

int64_t TSQLiteDB::LastInsertRowId() {
    CheckAccess();
    return sqlite3_last_insert_rowid(db_);
}

int TSQLiteDB::RowsAffected() {
    CheckAccess();
    return sqlite3_changes(db_);
}

int TSQLiteDB::Version() {
    CheckAccess();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &raw, nullptr);
    TStmtPtr stmt(raw);
    Check(rc);
    rc = sqlite3_step(stmt.get());
    Check(rc);
    return rc == SQLITE_ROW ? sqlite3_column_int(stmt.get(), 0) : 0;
}

void TSQLiteDB::SetVersion(int value) {
    // A pragma takes no parameters; the value is an integer, never text.
    ExecSQL(Format("PRAGMA user_version = %d", value));
}

void TSQLiteDB::SetBusyTimeout(int timeout_ms) {
    CheckAccess();
    busy_timeout_ms_ = timeout_ms;
    // The value is kept even without a connection, so the next Open applies it.
    if (db_ != nullptr) Check(sqlite3_busy_timeout(db_, timeout_ms));
}

void TSQLiteDB::Vacuum() { ExecSQL("VACUUM"); }

void TSQLiteDB::ExecSQL(const std::string& sql) {
    CheckAccess();
    ExecOn(db_, sql.c_str());
}

void TSQLiteDB::FetchTable(const std::string& sql) {
    CheckAccess();
    result_set_.clear();
    result_columns_ = result_rows_ = 0;
    char** table = nullptr;
    int rows = 0;
    int cols = 0;
    char* err = nullptr;
    // sqlite3_get_table returns the column names as an extra first row, so there are (rows + 1) *
    // cols cells. With 2 rows of 3 columns, 9 cells arrive: the names at 0 to 2, and row r, column
    // c at (r + 1) * 3 + c.
    int rc = sqlite3_get_table(db_, sql.c_str(), &table, &rows, &cols, &err);
    // On failure the result stays empty, having been cleared above.
    if (rc != SQLITE_OK) {
        std::string message = err != nullptr ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        sqlite3_free_table(table);
        Raise(rc, message.c_str());
    }
    sqlite3_free(err);
    size_t cells = static_cast<size_t>(rows + 1) * static_cast<size_t>(cols);
    result_set_.reserve(cells);
    for (size_t i = 0; i < cells; ++i)
        result_set_.emplace_back(table[i] != nullptr ? table[i] : "");
    sqlite3_free_table(table);
    result_columns_ = cols;
    result_rows_ = rows;
}

std::string TSQLiteDB::GetResultSet(size_t index) const {
    if (index >= result_set_.size()) {
        // Indexes count from the column-name row, so valid ones run from 0 to (rows + 1) * cols -
        // 1.
        throw EListError(Format("Result cell %zu is out of range", index));
    }
    return result_set_[index];
}

void TSQLiteDB::OpenQuery(const std::string& sql) {
    CheckAccess();
    FreeQuery();
    sqlite3_stmt* raw = nullptr;
    // Only the first statement in sql is compiled; any text after it is ignored.
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    // stmt_ takes whatever prepare produced before Check can raise, so nothing is left unowned.
    stmt_.reset(raw);
    Check(rc);
    // The column names are cached once here for FieldIndex and ColumnIndex.
    int n = sqlite3_column_count(raw);
    columns_.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(raw, i);
        columns_.emplace_back(name != nullptr ? name : "");
    }
}

sqlite3_stmt* TSQLiteDB::RequireStmt() {
    if (!stmt_) Raise(SQLITE_MISUSE, "no statement is prepared");
    return stmt_.get();
}

void TSQLiteDB::Exec() {
    CheckAccess();
    sqlite3_stmt* stmt = RequireStmt();
    int rc = sqlite3_step(stmt);
    // The message is read before sqlite3_reset, so it describes the failed step; the reset leaves
    // the statement ready to run again.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::string message = sqlite3_errmsg(db_);
        sqlite3_reset(stmt);
        Raise(rc, message.c_str());
    }
    // Resetting right away lets the same statement run again; bindings survive a reset, so only
    // changed parameters need rebinding.
    Check(sqlite3_reset(stmt));
}

bool TSQLiteDB::Next() {
    CheckAccess();
    int rc = sqlite3_step(RequireStmt());
    // Errors raise; otherwise the result is true while a row is ready and false once the statement
    // is done.
    Check(rc);
    return rc == SQLITE_ROW;
}

void TSQLiteDB::Reset() {
    CheckAccess();
    Check(sqlite3_reset(RequireStmt()));
}

void TSQLiteDB::FreeQuery() {
    CheckAccess();
    stmt_.reset();
    columns_.clear();
}

int TSQLiteDB::FieldIndex(std::string_view name) const {
    for (size_t i = 0; i < columns_.size(); ++i) {
        const std::string& c = columns_[i];
        // Matching is exact in length and ignores ASCII case; a name that matches no column gives
        // -1, which every getter reads as NULL.
        if (c.size() == name.size() && strncasecmp(c.data(), name.data(), c.size()) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int TSQLiteDB::ParamIndex(std::string_view name) {
    CheckAccess();
    std::string key = ":";
    key += name;
    // The name is looked up with a colon prefix, so "id" finds :id; an unknown name gives 0, which
    // the bind call then rejects with SQLITE_RANGE.
    return sqlite3_bind_parameter_index(RequireStmt(), key.c_str());
}

// --- binding ---

void TSQLiteDB::BindBoolean(int index, bool value) { BindInt64(index, value ? 1 : 0); }
void TSQLiteDB::BindBoolean(std::string_view name, bool value) {
    BindBoolean(ParamIndex(name), value);
}

void TSQLiteDB::BindInteger(int index, int32_t value) { BindInt64(index, value); }
void TSQLiteDB::BindInteger(std::string_view name, int32_t value) {
    BindInt64(ParamIndex(name), value);
}

void TSQLiteDB::BindInt64(int index, int64_t value) {
    CheckAccess();
    Check(sqlite3_bind_int64(RequireStmt(), index, value));
}
void TSQLiteDB::BindInt64(std::string_view name, int64_t value) {
    BindInt64(ParamIndex(name), value);
}

void TSQLiteDB::BindDouble(int index, double value) {
    CheckAccess();
    Check(sqlite3_bind_double(RequireStmt(), index, value));
}
void TSQLiteDB::BindDouble(std::string_view name, double value) {
    BindDouble(ParamIndex(name), value);
}

void TSQLiteDB::BindTextRaw(int index, const char* data, size_t size) {
    CheckAccess();
    sqlite3_stmt* stmt = RequireStmt();
    // With null_empty_strings_ set, empty text is stored as NULL; otherwise a literal "" is
    // passed, because a null data pointer would make SQLite bind NULL.
    if (size == 0 && null_empty_strings_) {
        Check(sqlite3_bind_null(stmt, index));
    } else {
        // SQLITE_TRANSIENT copies the bytes, so the caller's buffer may go away after binding.
        Check(sqlite3_bind_text64(stmt, index, size == 0 ? "" : data, size, SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
    }
}

void TSQLiteDB::BindText(int index, std::string_view value) {
    BindTextRaw(index, value.data(), value.size());
}
void TSQLiteDB::BindText(std::string_view name, std::string_view value) {
    BindText(ParamIndex(name), value);
}

void TSQLiteDB::BindDate(int index, TDateTime value) {
    // A zero date becomes NULL when null_zero_date_time_ is set; text written here is read back
    // through GetFieldAsDateTime.
    if (value == 0 && null_zero_date_time_) {
        BindNull(index);
        return;
    }
    std::string text = FormatISODate(value);
    BindTextRaw(index, text.data(), text.size());
}
void TSQLiteDB::BindDate(std::string_view name, TDateTime value) {
    BindDate(ParamIndex(name), value);
}

void TSQLiteDB::BindDateTime(int index, TDateTime value) {
    if (value == 0 && null_zero_date_time_) {
        BindNull(index);
        return;
    }
    std::string text = FormatISODateTime(value, ' ');
    BindTextRaw(index, text.data(), text.size());
}
void TSQLiteDB::BindDateTime(std::string_view name, TDateTime value) {
    BindDateTime(ParamIndex(name), value);
}

void TSQLiteDB::BindBlob(int index, const void* data, size_t size) {
    CheckAccess();
    sqlite3_stmt* stmt = RequireStmt();
    if (size == 0 && null_empty_strings_) {
        Check(sqlite3_bind_null(stmt, index));
    } else if (size == 0) {
        Check(sqlite3_bind_zeroblob(stmt, index, 0));
    } else {
        Check(sqlite3_bind_blob64(stmt, index, data, size, SQLITE_TRANSIENT));
    }
}
void TSQLiteDB::BindBlob(std::string_view name, const void* data, size_t size) {
    BindBlob(ParamIndex(name), data, size);
}
void TSQLiteDB::BindBlob(int index, const std::vector<uint8_t>& value) {
    BindBlob(index, value.data(), value.size());
}
void TSQLiteDB::BindBlob(std::string_view name, const std::vector<uint8_t>& value) {
    BindBlob(ParamIndex(name), value.data(), value.size());
}

void TSQLiteDB::BindNull(int index) {
    CheckAccess();
    Check(sqlite3_bind_null(RequireStmt(), index));
}
void TSQLiteDB::BindNull(std::string_view name) { BindNull(ParamIndex(name)); }

// --- reading ---

// The column to read, or -1 when there is none (reads as NULL).
int TSQLiteDB::ColumnIndex(int index) const {
    // Without a statement, or for an index outside the cached columns, every getter acts as for
    // NULL: 0, empty text or an empty blob.
    if (!stmt_ || index < 0 || index >= static_cast<int>(columns_.size())) return -1;
    return index;
}

int32_t TSQLiteDB::GetFieldAsInteger(int index) {
    CheckAccess();
    int i = ColumnIndex(index);
    // sqlite3_column_int keeps only the lower 32 bits of a larger integer.
    return i < 0 ? 0 : sqlite3_column_int(stmt_.get(), i);
}
int32_t TSQLiteDB::GetFieldAsInteger(std::string_view name) {
    return GetFieldAsInteger(FieldIndex(name));
}

int64_t TSQLiteDB::GetFieldAsInt64(int index) {
    CheckAccess();
    int i = ColumnIndex(index);
    return i < 0 ? 0 : sqlite3_column_int64(stmt_.get(), i);
}
int64_t TSQLiteDB::GetFieldAsInt64(std::string_view name) {
    return GetFieldAsInt64(FieldIndex(name));
}

double TSQLiteDB::GetFieldAsDouble(int index) {
    CheckAccess();
    int i = ColumnIndex(index);
    return i < 0 ? 0.0 : sqlite3_column_double(stmt_.get(), i);
}
double TSQLiteDB::GetFieldAsDouble(std::string_view name) {
    return GetFieldAsDouble(FieldIndex(name));
}

std::string TSQLiteDB::GetFieldAsString(int index) {
    CheckAccess();
    int i = ColumnIndex(index);
    if (i < 0) return {};
    const unsigned char* text = sqlite3_column_text(stmt_.get(), i);
    if (text == nullptr) return {};
    // The byte count follows the text conversion and sets the length, so embedded zero bytes are
    // kept.
    int n = sqlite3_column_bytes(stmt_.get(), i);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}
std::string TSQLiteDB::GetFieldAsString(std::string_view name) {
    return GetFieldAsString(FieldIndex(name));
}

bool TSQLiteDB::GetFieldAsBoolean(int index) { return GetFieldAsInt64(index) != 0; }
bool TSQLiteDB::GetFieldAsBoolean(std::string_view name) {
    return GetFieldAsBoolean(FieldIndex(name));
}

bool TSQLiteDB::GetFieldIsNull(int index) {
    CheckAccess();
    int i = ColumnIndex(index);
    return i < 0 || sqlite3_column_type(stmt_.get(), i) == SQLITE_NULL;
}
bool TSQLiteDB::GetFieldIsNull(std::string_view name) { return GetFieldIsNull(FieldIndex(name)); }

std::vector<uint8_t> TSQLiteDB::GetFieldAsBlob(int index) {
    CheckAccess();
    int i = ColumnIndex(index);
    if (i < 0) return {};
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_.get(), i));
    int n = sqlite3_column_bytes(stmt_.get(), i);
    // NULL and zero-length blobs both read as an empty vector.
    if (data == nullptr || n <= 0) return {};
    return std::vector<uint8_t>(data, data + n);
}
std::vector<uint8_t> TSQLiteDB::GetFieldAsBlob(std::string_view name) {
    return GetFieldAsBlob(FieldIndex(name));
}

TDateTime TSQLiteDB::GetFieldAsDateTime(int index) {
    if (GetFieldIsNull(index)) return 0;
    std::string text = GetFieldAsString(index);
    std::optional<TDateTime> value;
    // The form is chosen by length: 19 characters parse as date and time, 10 as a date. Any other
    // length, or a failed parse, reads as 0, the same as NULL.
    if (text.size() == 19) {
        value = ParseISODateTime(text);
    } else if (text.size() == 10) {
        value = ParseISODate(text);
    }
    return value.value_or(0);
}
TDateTime TSQLiteDB::GetFieldAsDateTime(std::string_view name) {
    return GetFieldAsDateTime(FieldIndex(name));
}

TDateTime TSQLiteDB::GetFieldAsDate(int index) { return DateOf(GetFieldAsDateTime(index)); }
TDateTime TSQLiteDB::GetFieldAsDate(std::string_view name) {
    return GetFieldAsDate(FieldIndex(name));
}

// --- transactions ---

void TSQLiteDB::BeginTrans() {
    ExecSQL("BEGIN");
    // The flag is set only once BEGIN has succeeded.
    in_transaction_ = true;
}

void TSQLiteDB::CommitTrans() {
    try {
        ExecSQL("COMMIT");
    } catch (...) {
        // A failed COMMIT may leave the transaction open (busy) or rolled back.
        in_transaction_ = db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
        throw;
    }
    in_transaction_ = false;
}

void TSQLiteDB::RollbackTrans() {
    try {
        ExecSQL("ROLLBACK");
    } catch (...) {
        // As for COMMIT, the flag follows sqlite3_get_autocommit, which is 0 while a transaction
        // is still open.
        in_transaction_ = db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
        throw;
    }
    in_transaction_ = false;
}

// --- backup and restore ---

void TSQLiteDB::CreateBackup(const std::string& file_name, bool vacuum) {
    if (db_ == nullptr) Raise(SQLITE_MISUSE, "the database is not open");
    std::error_code ec;
    // With the error code given, a target that does not exist yet counts as a different file
    // instead of raising.
    if (!IsMemoryName(file_name_) && std::filesystem::equivalent(file_name, file_name_, ec)) {
        Raise(SQLITE_MISUSE, "a backup cannot overwrite the database itself");
    }
    // tighten also narrows an existing target to mode 0600; created decides whether a failed
    // backup deletes the file.
    bool created = PreparePrivateFile(file_name, true);
    try {
        TConnection dest;
        dest.db = OpenConnection(file_name, false);
        // A private in-memory database is visible to this connection only, so it is copied
        // straight from db_.
        if (IsMemoryName(file_name_)) {
            CopyDatabase(dest.db, db_);
        } else {
            // The source is a connection of its own: it sees only committed
            // data, so a transaction another thread has open on the live
            // connection is never copied half done.
            TConnection source;
            source.db = OpenConnection(file_name_, true);
            // Without a configured timeout, the copy waits up to 10000 ms for a busy live file.
            sqlite3_busy_timeout(source.db, busy_timeout_ms_ > 0 ? busy_timeout_ms_ : 10000);
            CopyDatabase(dest.db, source.db);
            source.Close();
        }
        // Only the copy is vacuumed, compacting the backup without touching the live file.
        if (vacuum) ExecOn(dest.db, "VACUUM");
        dest.Close();
    } catch (...) {
        // Only a file this call created is deleted; a target that existed before is not removed.
        if (created) ::unlink(file_name.c_str());
        throw;
    }
}

void TSQLiteDB::RestoreBackup(const std::string& file_name, const TSQLiteRestoreCheck& check) {
    CheckAccess();
    if (db_ == nullptr) Raise(SQLITE_MISUSE, "the database is not open");
    // Both the flag and SQLite's autocommit state are checked, so a transaction begun through
    // ExecSQL("BEGIN") is caught too.
    if (in_transaction_ || sqlite3_get_autocommit(db_) == 0) {
        throw ESQLiteException("A backup cannot be restored inside a transaction");
    }
    // The statement belongs to the live connection and must not be used while db_ points at the
    // scratch copy.
    FreeQuery();
    // The upload is checked, copied into a scratch database next to the live
    // one and upgraded there. Only a copy that upgraded cleanly replaces the
    // live content, in one step; a restore that fails anywhere before leaves
    // the live file as it was.
    const bool in_memory = IsMemoryName(file_name_);
    // A file-backed database restores through a "-restore" file beside it, an in-memory one
    // through a fresh in-memory database.
    const std::string scratch_name = in_memory ? std::string(":memory:") : file_name_ + "-restore";
    struct TScratchFile {
        std::string name;
        bool remove;
        ~TScratchFile() {
            if (!remove) return;
            ::unlink(name.c_str());
            ::unlink((name + "-journal").c_str());
        }
    } scratch_file{scratch_name, !in_memory};
    if (!in_memory) {
        ::unlink(scratch_name.c_str());  // left by a restore that was cut short
        // The scratch file is created anew with mode 0600, since it will hold a copy of the data.
        PreparePrivateFile(scratch_name, true);
    }
    TConnection scratch;
    scratch.db = OpenConnection(scratch_name, false);
    {
        TConnection source;
        source.db = OpenConnection(file_name, true);
        // One read transaction over the checks and the copy, so what is copied
        // is what was checked.
        ExecOn(source.db, "BEGIN");
        // A failed check throws here, and the source connection's destructor closes it, ending the
        // read transaction.
        CheckRestoreSource(source.db, check);
        CopyDatabase(scratch.db, source.db);
        ExecOn(source.db, "COMMIT");
        source.Close();
    }
    // InitializeDatabase works on this object's connection: it is pointed at
    // the scratch copy while the upgrade runs (the caller holds the lock, so
    // nobody else sees the swap).
    std::swap(db_, scratch.db);
    try {
        // Upgrades the scratch copy to the current schema through this object's own methods.
        InitializeDatabase();
        // Statements prepared on the scratch connection are dropped before db_ points back at the
        // live one.
        FreeQuery();
    } catch (...) {
        FreeQuery();
        // A transaction left open by the failed upgrade belongs to the scratch connection, so the
        // live connection is marked as outside one.
        in_transaction_ = false;
        // The live connection comes back; the scratch connection and file are then discarded by
        // their destructors, and the live data is untouched.
        std::swap(db_, scratch.db);
        throw;
    }
    std::swap(db_, scratch.db);
    // The upgraded pages replace the live content in one backup step.
    CopyDatabase(db_, scratch.db);
    scratch.Close();
    // The schema is current now; this sets up the live connection again.
    InitializeDatabase();
}

// ---------------------------------------------------------------------------

TSQLiteTransaction::~TSQLiteTransaction() {
    // Nothing happens after Commit, or when no transaction is open, for example because a failed
    // COMMIT already rolled it back.
    if (done_ || !db_.InTransaction()) return;
    try {
        // Errors are swallowed because a destructor may run during unwinding.
        db_.RollbackTrans();
    } catch (...) {  // NOLINT(bugprone-empty-catch): nothing sensible to do in a destructor
    }
}

void TSQLiteTransaction::Commit() {
    db_.CommitTrans();
    // done_ is set only after a successful commit, so after a failed one the destructor still
    // rolls back a transaction that is open.
    done_ = true;
}

// ---------------------------------------------------------------------------
// TSQLiteDBEx

TSQLiteDBEx::TSQLiteDBEx() = default;

// The connection is closed before the lock goes away.
TSQLiteDBEx::~TSQLiteDBEx() { CloseNoThrow(); }

void TSQLiteDBEx::Lock() NO_THREAD_SAFETY_ANALYSIS {
    const std::thread::id me = std::this_thread::get_id();
    // Relaxed loads suffice for this test: only the calling thread ever stores its own id, so the
    // value equals me only if this thread stored it. A repeat call from the owner just deepens the
    // count.
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return;
    }
    // Other threads block here until the owner's depth falls to zero.
    mutex_.lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

void TSQLiteDBEx::Unlock() NO_THREAD_SAFETY_ANALYSIS {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        // Not held by this thread: unlocking would be undefined. Record it;
        // every later access raises.
        unbalanced_.fetch_add(1);
        return;
    }
    if (--depth_ == 0) {
        // The owner is cleared before the unlock, so no thread takes a stale id for its own.
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
}

int32_t TSQLiteDBEx::LockCount() const {
    int32_t held =
        owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() ? depth_ : 0;
    // Each stray Unlock counts against the result: the owner at depth 2 with one stray unlock gets
    // 1, and any other thread gets 0 minus that count.
    return held - unbalanced_.load();
}

void TSQLiteDBEx::CheckAccess() {
    // After any unmatched Unlock every access raises for good, since the counter is never lowered.
    if (unbalanced_.load() > 0) throw ESQLiteException("Database locking is not balanced");
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        throw ESQLiteException("Database access requires locking");
    }
}

void TSQLiteDBEx::Open(const std::string& file_name, bool read_only) {
    // Opening runs with the lock held by this thread, so access checks made during it pass and no
    // other thread can use the half-opened object.
    TSQLiteLockGuard guard(*this);
    TSQLiteDB::Open(file_name, read_only);
}

}  // namespace qb
