#pragma once

// The checks an uploaded database passes before it may replace the live one:
// integrity, a version the program knows, and only the tables, indexes and
// triggers that version defines, each in the form it defines.

#include "core/store/SQLiteDB.h"

struct sqlite3;

namespace qb {

// Raises ESQLiteException with a sentence for the administrator when the
// database open on `db` fails a check.
void CheckRestoreSource(sqlite3* db, const TSQLiteRestoreCheck& check);

}  // namespace qb
