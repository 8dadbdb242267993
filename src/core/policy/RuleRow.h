#pragma once

// A rule's row in RULE: its columns, and the rule's fields bound to them or
// read from them. The list (core/policy/Rule.h) runs the statements; these
// functions only bind and read, with the database lock held by the caller.

#include <string>
#include <vector>

#include "core/store/SQLiteDB.h"

namespace qb {

class TCoreRuleItem;

// The columns of RULE besides ID and NAME, in the order they are written.
const std::vector<std::string>& RuleRowFields();

// Binds every column of RuleRowFields of the prepared insert or update; POS
// takes `position`, the rule's place in the list.
void BindRuleRow(TSQLiteDB& db, const TCoreRuleItem& rule, int position);

// Reads every column of RuleRowFields from the current row into the rule. An
// enumeration column holding no member of its type raises EConvertError.
void ReadRuleRow(TSQLiteDB& db, TCoreRuleItem& rule);

}  // namespace qb
