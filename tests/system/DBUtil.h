#pragma once

// The core's database as the system tests see it from outside: statements on
// a connection of their own, as the console would open one, while the core
// runs.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qb::systest {

// The first column of every row a query gives, as text (NULL as ""); empty
// when the file does not exist yet or the query fails.
inline std::vector<std::string> QueryColumn(const std::string& file, const std::string& sql) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(file)) return out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW) {
                auto text = sqlite3_column_text(stmt, 0);
                out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
            }
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

// The first column of the first row ("" when there is none).
inline std::string QueryScalar(const std::string& file, const std::string& sql) {
    std::vector<std::string> rows = QueryColumn(file, sql);
    return rows.empty() ? std::string() : rows.front();
}

// Runs statements that change the database; false with the reason in `error`.
// `row_id` receives the ID of the last row inserted.
inline bool ExecSQL(const std::string& file, const std::string& sql, std::string& error,
                    int64_t* row_id = nullptr) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 5000);
        char* message = nullptr;
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
        if (!ok) error = message ? message : sqlite3_errmsg(db);
        if (ok && row_id != nullptr) *row_id = sqlite3_last_insert_rowid(db);
        sqlite3_free(message);
    } else {
        error = db ? sqlite3_errmsg(db) : "cannot open " + file;
    }
    sqlite3_close(db);
    return ok;
}

// Message texts of the event log in the order they were written.
inline std::vector<std::string> EventTexts(const std::string& file) {
    return QueryColumn(file, "SELECT MESSAGE_TEXT FROM EVENT ORDER BY ID");
}

}  // namespace qb::systest
