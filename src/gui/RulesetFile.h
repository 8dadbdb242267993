#pragma once

// Import and export of the whole rule set: the core's database file, sent
// compressed and Base64-encoded (XmlDBRestore) or received the same way
// (XmlDBBackup). Both show the wait dialog with each step's text.

#include <QString>

namespace qb {

class TCtrl;

// Sends the file as the core's new database and takes the new session
// password from the reply. Raises ESoftException when the file cannot be read.
void ImportRuleset(TCtrl& ctrl, const QString& path);
// Writes the core's database into the file. Raises ESoftException when the
// file cannot be written.
void ExportRuleset(TCtrl& ctrl, const QString& path);

}  // namespace qb
