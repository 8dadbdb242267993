#pragma once

// The commands of the configuration lists that have no machinery of their
// own in the command server: address groups, schedules, mappings, web files
// and bridges (get, add, edit, delete each).

#include "common/Streaming.h"

namespace qb {

class TCoreMain;

// Runs the command when it is one of these lists' and returns true; returns
// false for any other command. The reader stands on the request's root and
// the writer on the reply's. A refused or failed command raises (the list and
// the database are then as they were).
bool RunConfigListCommand(TCoreMain& core, TXMLCommand command, TXMLReader& reader,
                          TXMLWriter& writer);

}  // namespace qb
