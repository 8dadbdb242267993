#pragma once

// The command server's handler of the test mail.

#include "common/Streaming.h"

namespace qb {

class TCoreMain;

// Runs XmlEmailTest and returns true; false for any other command. The
// test mail goes out on the calling thread with the settings of the request
// (not the stored ones); its error propagates to the dispatcher, which
// replies with the message.
bool RunMailCommand(TCoreMain& core, TXMLCommand command, TCMDReader& reader, TCMDWriter& writer);

}  // namespace qb
