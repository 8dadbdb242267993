#pragma once

// Reading group entries from a text file of addresses, one a line: a MAC
// address, an IPv4 or IPv6 range ("A - B"), a network ("A/prefix"), a single
// address or a host name (ParseGroupText, no Qt), and the import dialog.

#include <QDialog>
#include <QString>
#include <memory>
#include <string_view>
#include <vector>

#include "common/Groups.h"

class QLineEdit;
class QListWidget;
class QRadioButton;

namespace qb {

struct TGroupTextImport {
    std::vector<std::unique_ptr<TGroupAddrItem>> items;
    // Lines that are none of the above; empty lines are not counted.
    int skipped = 0;
};

TGroupTextImport ParseGroupText(std::string_view text);

// "Import Group Items": for now the local text file source; the two
// geolocation sources are shown but not offered yet.
class TfmGroupsAddImport : public QDialog {
    Q_OBJECT

public:
    explicit TfmGroupsAddImport(QWidget* parent = nullptr);

    // Reads and parses the file, refreshes the preview and warns about
    // skipped lines.
    void LoadFile(const QString& path);
    const std::vector<std::unique_ptr<TGroupAddrItem>>& Result() const { return file_.items; }
    QLineEdit* FileEdit() const { return file_edit_; }
    QListWidget* Preview() const { return preview_; }

private:
    QRadioButton* text_source_;
    QLineEdit* file_edit_;
    QListWidget* preview_;
    TGroupTextImport file_;
};

}  // namespace qb
