#include "core/service/MailCommands.h"

#include "common/Settings.h"
#include "core/service/Mailer.h"
#include "core/service/Main.h"

namespace qb {

bool RunMailCommand(TCoreMain& core, TXMLCommand command, TCMDReader& reader, TCMDWriter&) {
    if (command != TXMLCommand::XmlEmailTest) return false;
    TXMLPositionGuard position(reader);
    reader.SelectElement("item");
    TEmailSettings settings;
    settings.LoadFromXML(reader);
    // The console writes the recipients after the settings object, so they
    // arrive inside its element.
    const std::string recipients = reader.ReadString("id");
    core.Mailer().SendTest(recipients, settings);
    return true;
}

}  // namespace qb
