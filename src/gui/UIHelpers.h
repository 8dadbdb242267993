#pragma once

// "Save" of the console's trees: the Output dialog (raw values or as
// displayed), the file dialog, and the export of a tree's rows, expanded
// children as nested groups, through an HTML or CSV report writer.

#include <QString>
#include <functional>

#include "common/Settings.h"
#include "lib/ReportingBase.h"

class QTreeView;
class QWidget;

namespace qb {

// Writes the view's model: headings of every column, then each top-level row
// and, below an expanded row, its children as a group captioned with the
// row's first cell. raw: the settings print plain numbers meanwhile
// (SimpleData, put back to what it was); otherwise text cells that look like
// formulas are guarded by the CSV writer.
void ExportTree(const QTreeView& view, const QString& title, TCommonSettings& settings, bool raw,
                IReportWriter& writer);

// The whole "Save": Output dialog, file dialog, then the file. Returns false
// when the user cancelled.
bool SaveTree(const QTreeView& view, const QString& title, TCommonSettings& settings,
              QWidget* parent);

// Tests answer the two dialogs: raw or as displayed, and the file name
// (empty: cancel). The file's extension picks the writer.
using TSaveTreeHook = std::function<QString(bool& raw)>;
void SetSaveTreeHook(TSaveTreeHook hook);

}  // namespace qb
