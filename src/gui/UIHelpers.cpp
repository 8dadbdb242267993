/*
 * Exports a tree view's rows to an HTML or CSV report. SaveTree picks the number form and file,
 * either from the installed hook or from the Output and file dialogs, opens the file and passes
 * the view to ExportTree. ExportTree writes the heading row and then walks the model, descending
 * only into expanded nodes. During an export the settings' simple-data switch is set by a scope
 * object that restores it afterwards.
 */
#include "gui/UIHelpers.h"

#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QRadioButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <charconv>
#include <fstream>

#include "lib/Error.h"
#include "lib/ReportingCSV.h"
#include "lib/ReportingHTML.h"

namespace qb {

namespace {

// When set, SaveTree shows neither dialog: the hook returns the file name and may change raw.
TSaveTreeHook g_save_hook;

// The model's settings switch, put back to its previous value however the
// export ends.
class TSimpleDataScope {
public:
    // Restoring in the destructor puts the switch back even when the writer throws; copying is
    // disabled so only one restore runs.
    TSimpleDataScope(TCommonSettings& settings, bool on)
        : settings_(settings), previous_(settings.SimpleData()) {
        settings_.SetSimpleData(on);
    }
    ~TSimpleDataScope() { settings_.SetSimpleData(previous_); }
    TSimpleDataScope(const TSimpleDataScope&) = delete;
    TSimpleDataScope& operator=(const TSimpleDataScope&) = delete;

private:
    TCommonSettings& settings_;
    bool previous_;
};

// A cell is written as a number only when its whole text parses as int64_t: "12" and "-5" are
// numbers, "12 KB", "+5" and "" stay text.
void AddCell(IReportWriter& writer, const QString& text) {
    const std::string s = text.toStdString();
    int64_t number = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) {
        writer.AddValue(number);
    } else {
        writer.AddValue(s);
    }
}

// Collapsed nodes are written without their children. An expanded node with children opens a group
// named after its first column, and the walk recurses into it.
void ExportRows(const QTreeView& view, const QModelIndex& parent, IReportWriter& writer) {
    const QAbstractItemModel& model = *view.model();
    const int columns = model.columnCount(parent);
    for (int r = 0; r < model.rowCount(parent); ++r) {
        writer.NewRow();
        for (int c = 0; c < columns; ++c)
            AddCell(writer, model.index(r, c, parent).data().toString());
        writer.EndRow();
        const QModelIndex node = model.index(r, 0, parent);
        if (view.isExpanded(node) && model.rowCount(node) > 0) {
            writer.NewGroup(node.data().toString().toStdString());
            ExportRows(view, node, writer);
            writer.EndGroup();
        }
    }
}

// The Output dialog; true for OK, raw set from the choice.
bool AskOutput(QWidget* parent, bool& raw) {
    QDialog dialog(parent);
    dialog.setWindowTitle(QObject::tr("Output"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* group = new QGroupBox(QObject::tr("Save numeric values as"), &dialog);
    auto* group_layout = new QVBoxLayout(group);
    auto* raw_button = new QRadioButton(QObject::tr("Raw values"), group);
    auto* displayed = new QRadioButton(QObject::tr("As displayed"), group);
    raw_button->setChecked(true);
    group_layout->addWidget(raw_button);
    group_layout->addWidget(displayed);
    layout->addWidget(group);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // The size is scaled from 96 dpi: 250 by 180 at 96 dpi, 500 by 360 at 192 dpi.
    dialog.resize(dialog.logicalDpiX() * 250 / 96, dialog.logicalDpiY() * 180 / 96);
    if (dialog.exec() != QDialog::Accepted) return false;
    // raw is changed only when the dialog returns OK.
    raw = raw_button->isChecked();
    return true;
}

}  // namespace

void SetSaveTreeHook(TSaveTreeHook hook) { g_save_hook = std::move(hook); }

void ExportTree(const QTreeView& view, const QString& title, TCommonSettings& settings, bool raw,
                IReportWriter& writer) {
    writer.WriteHeader();
    // Raw export forces simple data on; "as displayed" keeps the current setting.
    TSimpleDataScope simple(settings, raw ? true : settings.SimpleData());
    const QAbstractItemModel& model = *view.model();
    writer.NewGroup(title.toStdString());
    std::vector<std::string> headings;
    for (int c = 0; c < model.columnCount(); ++c) {
        headings.push_back(model.headerData(c, Qt::Horizontal).toString().toStdString());
    }
    writer.AddHeadings(headings);
    // The default QModelIndex is the model's root, so the walk starts at the top rows.
    ExportRows(view, {}, writer);
    writer.EndGroup();
    writer.WriteFooter();
}

bool SaveTree(const QTreeView& view, const QString& title, TCommonSettings& settings,
              QWidget* parent) {
    // Starts true so that a hook which leaves raw alone gets raw values.
    bool raw = true;
    QString file;
    if (g_save_hook) {
        file = g_save_hook(raw);
    } else {
        if (!AskOutput(parent, raw)) return false;
        QFileDialog dialog(parent);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilters(
            {QObject::tr("HTML files (*.htm)"), QObject::tr("CSV files (*.csv)")});
        dialog.setDefaultSuffix(QStringLiteral("htm"));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
        file = dialog.selectedFiles().first();
        // With the CSV filter chosen, ".csv" is added when missing, because the file's extension
        // decides the writer below.
        if (dialog.selectedNameFilter().contains(QStringLiteral("*.csv")) &&
            !file.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) {
            file += QStringLiteral(".csv");
        }
    }
    // A hook that returns no name counts as a cancel.
    if (file.isEmpty()) return false;
    std::ofstream out(file.toStdString(), std::ios::binary | std::ios::trunc);
    if (!out) throw QbError("Cannot create file \"" + file.toStdString() + "\"");
    // The extension, matched without regard to case, picks the format; any other name is written
    // as HTML.
    if (file.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) {
        TCSVReportWriter writer(
            out, TCSVReportWriter::DelimiterFor(settings.DisplayLocale().decimal_separator), !raw);
        ExportTree(view, title, settings, raw, writer);
    } else {
        THTMLReportWriter writer(out, "Quenbrook");
        ExportTree(view, title, settings, raw, writer);
    }
    return true;
}

}  // namespace qb
