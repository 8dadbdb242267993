#pragma once

// The command server's handlers of quotas, quota boosts, quota usage and
// notifications.

#include "common/Streaming.h"

namespace qb {

class TCoreMain;

// Runs the command when it is one of the quota, boost, quota usage or
// notification commands and returns true; false for any other command.
// Errors propagate to the dispatcher, which replies with their message.
bool RunQuotaCommand(TCoreMain& core, TXMLCommand command, TCMDReader& reader, TCMDWriter& writer);

}  // namespace qb
