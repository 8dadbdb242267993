/*
 * Turns a text file into group entries. ParseGroupText splits the text into lines, trims each one
 * and hands it to ParseLine, which tries the address forms in a fixed order and builds a typed
 * entry through Entry, or through Network for the prefix form. The dialog's browse button passes
 * the chosen file to LoadFile, which keeps the parsed entries in file_ for Result and lists them
 * in the preview. Lines that give no entry, or whose entry throws, are only counted, not reported
 * one by one.
 */
#include "gui/GroupsAddImport.h"

#include <arpa/inet.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>
#include <string>

#include "common/Error.h"
#include "gui/BaseDialog.h"
#include "gui/Types.h"
#include "lib/IPUtil.h"

namespace qb {

namespace {

using A = TRuleAddrType;

// Strips spaces, tabs, CR and LF from both ends, so CRLF line ends need no handling of their own.
// All-blank text gives an empty string, which ParseGroupText ignores.
std::string Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// A whole number of digits only; false for signs, spaces or overflow.
bool ParsePrefix(std::string_view text, int& out) {
    // More than three characters cannot be a usable prefix, since 128 is the largest, so such text
    // is refused before parsing. from_chars must also use up every character, so "24x" fails.
    // Network checks the value's range.
    if (text.empty() || text.size() > 3) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The address type is set before the text, so SetAsString reads the text in that type's form. It
// may throw on text it refuses, and ParseGroupText counts such a line as skipped.
std::unique_ptr<TGroupAddrItem> Entry(A type, const std::string& text) {
    auto entry = std::make_unique<TGroupAddrItem>();
    entry->SetAddrType(type);
    entry->SetAsString(text);
    return entry;
}

std::unique_ptr<TGroupAddrItem> Network(const std::string& addr_text, int prefix) {
    if (TIPAddr::IsValidIPv4Text(addr_text)) {
        if (prefix < 0 || prefix > 32) return nullptr;
        // Host order lines the shift-built mask up with the address's leading bits; htonl turns
        // the results back.
        const uint32_t addr = ntohl(TIPAddr::Parse(addr_text).V4Addr());
        // A shift by 32 is undefined: /0 is the whole space.
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        const TIPAddr first(htonl(addr & mask));
        const TIPAddr last(htonl(addr | ~mask));
        return Entry(A::atRangeIPv4, first.AsString() + "," + last.AsString());
    }
    if (TIPAddr::IsValidIPv6Text(addr_text)) {
        if (prefix < 0 || prefix > 128) return nullptr;
        TIn6_addr first = TIPAddr::Parse(addr_text).V6Addr();
        TIn6_addr last = first;
        // Byte i holds prefix bits i*8 to i*8+7, so it keeps between 0 and 8 leading bits. Example
        // /20: bytes 0 and 1 keep all 8 (mask 0xFF), byte 2 keeps 4 (mask 0xF0), and bytes 3 to 15
        // keep none.
        for (int i = 0; i < 16; ++i) {
            const int bits = std::clamp(prefix - i * 8, 0, 8);
            const auto mask = static_cast<uint8_t>(bits == 0 ? 0 : 0xFF << (8 - bits));
            first.bytes[static_cast<size_t>(i)] &= mask;
            last.bytes[static_cast<size_t>(i)] |= static_cast<uint8_t>(~mask);
        }
        return Entry(A::atRangeIPv6, TIPAddr(first).AsString() + "," + TIPAddr(last).AsString());
    }
    return nullptr;
}

// Order matters: a MAC address is tried before the dash and slash forms, and a dash is read before
// a slash. A line with a dash whose halves are not addresses of one family can still be a host
// name.
std::unique_ptr<TGroupAddrItem> ParseLine(const std::string& line) {
    // An IPv6 address may also read as twelve hex digits ("1234:5678:9abc::").
    if (line.find(':') != std::string::npos && line.find_first_of("-/ \t") == std::string::npos &&
        TIPAddr::IsValidIPv6Text(line)) {
        return Entry(A::atSingleIPv6, line);
    }
    THWAddr hw;
    if (hw.Parse(line)) return Entry(A::atSingleHW, line);
    if (const size_t dash = line.find('-'); dash != std::string::npos) {
        const std::string a = Trim(line.substr(0, dash));
        const std::string b = Trim(line.substr(dash + 1));
        if (TIPAddr::IsValidIPv4Text(a) && TIPAddr::IsValidIPv4Text(b)) {
            return Entry(A::atRangeIPv4, a + "," + b);
        }
        if (TIPAddr::IsValidIPv6Text(a) && TIPAddr::IsValidIPv6Text(b)) {
            return Entry(A::atRangeIPv6, a + "," + b);
        }
        if (TValidator::IsHostName(line)) return Entry(A::atDomainName, line);
        return nullptr;
    }
    if (const size_t slash = line.find('/'); slash != std::string::npos) {
        int prefix = 0;
        if (!ParsePrefix(Trim(line.substr(slash + 1)), prefix)) return nullptr;
        return Network(Trim(line.substr(0, slash)), prefix);
    }
    // Lines with neither dash nor slash are tried as a single address of either family, then as a
    // host name. Anything else is skipped.
    if (TIPAddr::IsValidIPv4Text(line)) return Entry(A::atSingleIPv4, line);
    if (TIPAddr::IsValidIPv6Text(line)) return Entry(A::atSingleIPv6, line);
    if (TValidator::IsHostName(line)) return Entry(A::atDomainName, line);
    return nullptr;
}

}  // namespace

// The two geolocation choices are disabled and the text file choice is preset, so the file is the
// only source this dialog reads.
TfmGroupsAddImport::TfmGroupsAddImport(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Import Group Items"));
    auto* layout = new QVBoxLayout(this);
    auto* source = new QGroupBox(tr("Import source"), this);
    auto* grid = new QGridLayout(source);
    auto* v4 = new QRadioButton(tr("IPv4 geolocation database"), source);
    auto* v6 = new QRadioButton(tr("IPv6 geolocation database"), source);
    text_source_ = new QRadioButton(tr("A local text file "), source);
    v4->setEnabled(false);
    v6->setEnabled(false);
    text_source_->setChecked(true);
    grid->addWidget(v4, 0, 0);
    grid->addWidget(v6, 1, 0);
    grid->addWidget(text_source_, 0, 1);
    layout->addWidget(source);
    auto* file_row = new QHBoxLayout;
    file_edit_ = new QLineEdit(this);
    file_edit_->setReadOnly(true);
    auto* browse = new QPushButton(tr("..."), this);
    // With auto-default off, Enter in the dialog goes to OK instead of opening the file chooser.
    browse->setAutoDefault(false);
    file_row->addWidget(file_edit_, 1);
    file_row->addWidget(browse);
    layout->addLayout(file_row);
    preview_ = new QListWidget(this);
    layout->addWidget(preview_, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(this, tr("Import Group Items"), {},
                                                          tr("Text files (*.txt)"));
        // An empty path means the chooser was cancelled, and the earlier result stays. A throw
        // from LoadFile goes to RunGuarded rather than out of the slot.
        if (!path.isEmpty()) RunGuarded([&] { LoadFile(path); });
    });
    resize(480, 400);
}

void TfmGroupsAddImport::LoadFile(const QString& path) {
    // The path is shown before the open, so it stays in the edit even when the open fails and
    // throws.
    file_edit_->setText(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ESoftException(("Cannot open " + path).toStdString());
    }
    const QByteArray bytes = file.readAll();
    // Replaces any earlier result as a whole, and the preview is rebuilt from it.
    file_ = ParseGroupText(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    preview_->clear();
    for (const auto& item : file_.items)
        preview_->addItem(QString::fromStdString(item->ToString()));
    if (file_.skipped > 0) {
        TDialogMessage::ShowWarning(tr("%1 lines were skipped").arg(file_.skipped));
    }
}

// Splits on LF only. The loop runs while start <= size, so a last line without a final newline is
// still read. A trailing newline gives one more empty line, and empty text gives one empty line;
// neither is counted as skipped.
TGroupTextImport ParseGroupText(std::string_view text) {
    TGroupTextImport result;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        try {
            std::unique_ptr<TGroupAddrItem> entry = ParseLine(line);
            if (entry) {
                result.items.push_back(std::move(entry));
                continue;
            }
        } catch (const std::exception&) {
            // A value the entry refuses: the line is skipped like any other.
        }
        ++result.skipped;
    }
    return result;
}

}  // namespace qb
