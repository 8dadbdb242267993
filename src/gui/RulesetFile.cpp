/*
 * Moves the whole rule set between a local file and the core. Import reads the file, compresses
 * it, Base64-encodes it and sends it with XmlDBRestore. Export fetches XmlDBBackup, decodes and
 * decompresses it, and writes the bytes to the file.
 */
#include "gui/RulesetFile.h"

#include <QFile>
#include <QObject>
#include <string>

#include "common/Compress.h"
#include "common/TextUtil.h"
#include "gui/Ctrl.h"
#include "gui/WaitDialog.h"

namespace qb {

void ImportRuleset(TCtrl& ctrl, const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ESoftException("Cannot read " + path.toStdString() + ": " +
                             file.errorString().toStdString());
    }
    const QByteArray content = file.readAll();
    // The wait dialog lives until the function returns, so it stays up through the request and the
    // password update.
    TWaitDialog wait;
    wait.SetText(QObject::tr("Compressing data..."));
    const std::string packed =
        CompressStream(std::string_view(content.constData(), static_cast<size_t>(content.size())));
    wait.SetText(QObject::tr("Encoding data..."));
    const std::string text = EncodeBase64(packed);
    wait.SetText(QObject::tr("Sending data..."));
    TCMDReader& reply = ctrl.Execute(TXMLCommand::XmlDBRestore, {{"item", text}});
    // The restore reply's "pass" value becomes the client's password.
    ctrl.Client().SetPassword(reply.ReadString("pass"));
}

void ExportRuleset(TCtrl& ctrl, const QString& path) {
    std::string database;
    {
        // Scoped so the wait dialog closes before the file is written; a write error is then
        // raised with no dialog showing.
        TWaitDialog wait;
        wait.SetText(QObject::tr("Receiving data..."));
        const std::string text = ctrl.Execute(TXMLCommand::XmlDBBackup).ReadString("item");
        wait.SetText(QObject::tr("Decoding data..."));
        const TBytes packed = DecodeBase64(text);
        wait.SetText(QObject::tr("Uncompressing data..."));
        // Decompression is capped at the HTTP client's maximum reply size.
        database = DecompressStream(
            std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()),
            TGUIHttpClient::kMaxReplySize);
    }
    QFile file(path);
    // Truncate replaces any old content. A short write counts as a failure like a failed open, and
    // either one raises ESoftException with Qt's error text.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(database.data(), static_cast<qint64>(database.size())) !=
            static_cast<qint64>(database.size())) {
        throw ESoftException("Cannot write " + path.toStdString() + ": " +
                             file.errorString().toStdString());
    }
}

}  // namespace qb
