#include "core/store/RestoreCheck.h"

#include <sqlite3.h>
#include <strings.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/Error.h"

namespace qb {

namespace {

void CheckOn(sqlite3* db, int rc) {
    // SQLITE_ROW and SQLITE_DONE count as success, so step results pass; any other code raises
    // with the connection's last message.
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    throw ESQLiteException(SQLiteErrorText(rc) + ": " + sqlite3_errmsg(db));
}

bool IsWordByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above count as word bytes, so every byte of a UTF-8 multibyte character is
    // treated like a letter.
    return std::isalnum(b) != 0 || c == '_' || b >= 0x80;
}

// A statement's text with letter case and layout taken out: upper case, and
// whitespace only as one space between two word characters, so tokens stay
// apart exactly as they were. SQLite keeps a CREATE statement without its
// IF NOT EXISTS, so that goes too.
std::string NormalisedSQL(std::string_view sql) {
    std::string out;
    bool space = false;
    for (char c : sql) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            // A run of whitespace only becomes a pending space, and never before the first
            // character, so leading and trailing whitespace vanish: "a = b" gives "A=B", while "x
            // y" gives "X Y".
            space = !out.empty();
            continue;
        }
        if (space && IsWordByte(c) && IsWordByte(out.back())) out += ' ';
        space = false;
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    constexpr std::string_view kIfNotExists = "CREATE TRIGGER IF NOT EXISTS ";
    // "CREATE TRIGGER " is 15 characters, so this erases the 14 characters "IF NOT EXISTS " that
    // follow, and both spellings end up as "CREATE TRIGGER T ...".
    if (out.rfind(kIfNotExists, 0) == 0) out.erase(15, kIfNotExists.size() - 15);
    return out;
}

bool IsKnownObject(const std::string& type, const std::string& name, const std::string& sql,
                   int version, const TSQLiteRestoreCheck& check) {
    if (type == "table" &&
        (name == "sqlite_sequence" || name == "sqlite_stat1" || name == "sqlite_stat4")) {
        return true;
    }
    if (type == "index" && name.rfind("sqlite_autoindex_", 0) == 0) return true;
    if (type == "trigger") {
        // From triggers_below_version on, no trigger is accepted. Below it, a trigger counts only
        // when its name matches a listed one, ignoring ASCII case, and its normalised text equals
        // the listed text.
        if (version >= check.triggers_below_version) return false;
        for (const TSQLiteKnownTrigger& k : check.known_triggers) {
            if (strcasecmp(k.name.c_str(), name.c_str()) == 0) {
                return NormalisedSQL(k.sql) == NormalisedSQL(sql);
            }
        }
        return false;
    }
    // Views and every other type are refused; tables and indexes are known when listed, compared
    // without regard to ASCII case.
    if (type != "table" && type != "index") return false;
    for (const std::string& k : check.known_objects) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

// The statement with every double-quoted plain identifier unquoted: a table
// renamed into place is stored as CREATE TABLE "NAME", one created under its
// name as CREATE TABLE NAME.
std::string UnquotedIdentifiers(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    for (size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '"') {
            size_t end = i + 1;
            while (end < sql.size() && IsWordByte(sql[end])) ++end;
            // Plain means at least one word byte, a closing quote right after it, and no leading
            // digit, so "\"1A\"" or "\"A B\"" are copied unchanged.
            const bool plain = end > i + 1 && end < sql.size() && sql[end] == '"' &&
                               std::isdigit(static_cast<unsigned char>(sql[i + 1])) == 0;
            if (plain) {
                out.append(sql.substr(i + 1, end - i - 1));
                // Landing on the closing quote lets the loop's ++i step past it.
                i = end;
                continue;
            }
        }
        out += sql[i];
    }
    return out;
}

// A known table or index must be defined as the file's version defines it: a
// redefined index (made UNIQUE, say) or a table with other constraints would
// break every later write to it.
bool MatchesDefinition(const std::string& name, const std::string& sql, int version,
                       const TSQLiteRestoreCheck& check) {
    // With no definitions supplied the form is not checked at all; with some, a version outside
    // the list fails.
    if (check.definitions.empty()) return true;
    if (version < 0 || static_cast<size_t>(version) >= check.definitions.size()) return false;
    std::string key = name;
    // The key is upper-cased (ASCII only), so only upper-case map entries can ever match.
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto& known = check.definitions[static_cast<size_t>(version)];
    const auto it = known.find(key);
    return it != known.end() && NormalisedSQL(UnquotedIdentifiers(it->second)) ==
                                    NormalisedSQL(UnquotedIdentifiers(sql));
}

}  // namespace

void CheckRestoreSource(sqlite3* db, const TSQLiteRestoreCheck& check) {
    auto query = [db](const char* sql, auto&& on_row) {
        sqlite3_stmt* raw = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
        // The guard finalizes the statement on every exit, including when CheckOn or on_row
        // throws.
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        CheckOn(db, rc);
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) on_row(stmt.get());
        CheckOn(db, rc);
    };
    auto column_text = [](sqlite3_stmt* stmt, int i) {
        const unsigned char* t = sqlite3_column_text(stmt, i);
        return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };

    std::vector<std::string> problems;
    try {
        query("PRAGMA integrity_check",
              [&](sqlite3_stmt* stmt) { problems.push_back(column_text(stmt, 0)); });
    } catch (const ESQLiteException& e) {
        // A check that cannot even run, such as on a file that is not a database, is reported
        // apart from a check that ran and found damage.
        throw ESQLiteException(std::string("The backup file is not a valid database: ") + e.what());
    }
    // A sound file yields exactly one row reading "ok"; otherwise the first reported problem is
    // shown.
    if (problems.size() != 1 || problems[0] != "ok") {
        throw ESQLiteException("The backup file is damaged: " +
                               (problems.empty() ? std::string("no result") : problems[0]));
    }

    int version = 0;
    query("PRAGMA user_version",
          [&](sqlite3_stmt* stmt) { version = sqlite3_column_int(stmt, 0); });
    if (version > check.max_version) {
        throw ESQLiteException(
            Format("The backup file has database version %d, newer than the supported version %d",
                   version, check.max_version));
    }

    query("SELECT type, name, sql FROM sqlite_schema", [&](sqlite3_stmt* stmt) {
        std::string type = column_text(stmt, 0);
        std::string name = column_text(stmt, 1);
        const std::string sql = column_text(stmt, 2);
        if (!IsKnownObject(type, name, sql, version, check)) {
            throw ESQLiteException("The backup file holds an unknown " + type + " \"" + name +
                                   "\"");
        }
        // Names starting with sqlite_ belong to SQLite and have no definition to compare; triggers
        // were already compared in full by IsKnownObject.
        const bool own = (type == "table" || type == "index") && name.rfind("sqlite_", 0) != 0;
        if (own && !MatchesDefinition(name, sql, version, check)) {
            throw ESQLiteException(Format(
                "The backup file holds the %s \"%s\" in a form that database version %d does "
                "not have",
                type.c_str(), name.c_str(), version));
        }
    });
}

}  // namespace qb
