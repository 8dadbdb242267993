/*
 * Builds the statement texts for the managed-list template. Each builder checks table and column
 * names as plain identifiers before pasting them into SQL, leaving values to bound parameters.
 * RowIDToItemID narrows row IDs, CopyPublishedProperties extends Assign to lists and string lists,
 * and TQueryGuard frees the prepared statement when its scope ends.
 */
#include "core/store/ManagedList.h"

#include <cctype>
#include <limits>

namespace qb::managed_list {

namespace {

bool IsIdentifier(std::string_view name) {
    if (name.empty()) return false;
    const auto first = static_cast<unsigned char>(name[0]);
    // The unsigned char cast keeps bytes above 127 valid for isalpha. "_Rule2" passes, while
    // "2Rule" and "A-B" fail.
    if (std::isalpha(first) == 0 && first != '_') return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) == 0 && u != '_') return false;
    }
    return true;
}

// Strips spaces only; a tab stays and then fails the identifier check.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Compares byte by byte with toupper, so "desc" equals "DESC".
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void ThrowBadIdentifier(std::string_view name) {
    throw EListError(
        Format("\"%s\" is not a valid table or column name", std::string(name).c_str()));
}

// Lines joined with line breaks, the last "," of the item lines removed.
void AppendItems(std::string& sql, const std::vector<std::string>& items) {
    // For example, {"ID", "NAME"} appends "ID,\nNAME\n".
    for (size_t i = 0; i < items.size(); ++i) {
        sql += items[i];
        if (i + 1 < items.size()) sql += ',';
        sql += '\n';
    }
}

void CopyListsAndStringLists(TRemotable& source, TRemotable& target) {
    // Walks the target's property table and reads the source through the same entries, recursing
    // into nested objects so their lists are copied too.
    for (const TPropertyInfo& entry : target.Properties().Entries()) {
        switch (entry.kind) {
            case TPropertyKind::pkStringList:
                entry.set(target, entry.get(source));
                break;
            case TPropertyKind::pkObject:
                CopyListsAndStringLists(entry.object(source), entry.object(target));
                break;
            case TPropertyKind::pkList: {
                // Through the wire form: the one copy every list supports.
                std::string text;
                TXMLWriter writer(text);
                entry.list(source).SaveToXML(writer, "items");
                writer.Flush();
                TXMLReader reader(text);
                reader.Load();
                entry.list(target).LoadFromXML(reader, "items");
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

void CheckIdentifier(const std::string& name) {
    if (!IsIdentifier(name)) ThrowBadIdentifier(name);
}

void CheckOrderClause(const std::string& order) {
    std::string_view rest = order;
    // For example, "POSITION DESC, ID" gives the terms "POSITION" (direction DESC) and "ID". An
    // empty order or ",ID" fails on an empty term, and "A B C" fails on the direction "B C".
    do {
        const size_t comma = rest.find(',');
        std::string_view term = Trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const size_t space = term.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view direction = Trim(term.substr(space + 1));
            if (!EqualsNoCase(direction, "ASC") && !EqualsNoCase(direction, "DESC")) {
                // The error quotes the whole order clause, not the bad term.
                ThrowBadIdentifier(order);
            }
            term = term.substr(0, space);
        }
        if (!IsIdentifier(term)) ThrowBadIdentifier(order);
    } while (!rest.empty());
    // "ID," ends the loop after "ID" with nothing left to check, so the trailing comma is caught
    // here.
    if (!order.empty() && order.back() == ',') ThrowBadIdentifier(order);
}

std::string InsertSQL(const std::string& table, const std::vector<std::string>& fields,
                      bool with_id) {
    CheckIdentifier(table);
    std::vector<std::string> columns;
    std::vector<std::string> params;
    if (with_id) {
        columns.emplace_back("ID");
        params.emplace_back(":ID");
    }
    columns.emplace_back("NAME");
    params.emplace_back(":NAME");
    for (const std::string& field : fields) {
        CheckIdentifier(field);
        columns.push_back(field);
        params.push_back(":" + field);
    }
    // Parameter names equal column names. For example, table RULES with field PRIO and no ID gives
    // "INSERT INTO\nRULES\n(\nNAME,\nPRIO\n) VALUES (\n:NAME,\n:PRIO\n)".
    std::string sql = "INSERT INTO\n" + table + "\n(\n";
    AppendItems(sql, columns);
    sql += ") VALUES (\n";
    AppendItems(sql, params);
    sql += ")";
    return sql;
}

std::string UpdateSQL(const std::string& table, const std::vector<std::string>& fields) {
    CheckIdentifier(table);
    // ID is never assigned; it only selects the row.
    std::vector<std::string> assignments{"NAME = :NAME"};
    for (const std::string& field : fields) {
        CheckIdentifier(field);
        assignments.push_back(field + " = :" + field);
    }
    std::string sql = "UPDATE\n" + table + "\nSET\n";
    AppendItems(sql, assignments);
    sql += "WHERE ID = :ID";
    return sql;
}

std::string SelectSQL(const std::string& table, const std::string& order) {
    CheckIdentifier(table);
    CheckOrderClause(order);
    return "SELECT * FROM " + table + " ORDER BY " + order;
}

std::string DeleteByIDSQL(const std::string& table) {
    CheckIdentifier(table);
    return "DELETE FROM " + table + " WHERE ID = :ID";
}

std::string DeleteAllSQL(const std::string& table) {
    CheckIdentifier(table);
    return "DELETE FROM " + table;
}

uint32_t RowIDToItemID(int64_t row_id) {
    // Row IDs are 64-bit, so 0, negatives and anything above 4294967295 are refused rather than
    // truncated.
    if (row_id < 1 || row_id > std::numeric_limits<uint32_t>::max()) {
        throw ESQLiteException(
            Format("Row ID %lld does not fit an object ID", static_cast<long long>(row_id)));
    }
    return static_cast<uint32_t>(row_id);
}

void CopyPublishedProperties(const TRemotable& source, TRemotable& target) {
    // Copying an object onto itself is a no-op.
    if (&source == &target) return;
    target.Assign(source);  // checks the classes; scalars and nested objects
    CopyListsAndStringLists(const_cast<TRemotable&>(source), target);  // source is only read
}

TQueryGuard::~TQueryGuard() {
    try {
        // Errors are swallowed so that a guard destroyed during unwinding cannot terminate the
        // process.
        db_.FreeQuery();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the lock is held, so this cannot fail
    }
}

}  // namespace qb::managed_list
