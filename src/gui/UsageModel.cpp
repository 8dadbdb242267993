/*
 * Keeps a tree of TUsageRow objects and serves it to Qt views through QAbstractItemModel. Each
 * index carries a raw pointer to its row in internalPointer, while ownership stays with unique_ptr
 * vectors: rows_ for the top level and each row's children below it. A row's parent pointer lets
 * parent() and IndexOf find an index again by scanning that row's siblings. The column and order
 * chosen through sort are kept, so later SetRows and SetChildren lists arrive already sorted.
 * Expanded fills children through the expand handler on demand, and Collapsed frees them again.
 */
#include "gui/UsageModel.h"

#include <QGuiApplication>
#include <QPalette>
#include <algorithm>

namespace qb {

TUsageTreeModel::TUsageTreeModel(const TCommonSettings& settings, QObject* parent)
    : QAbstractItemModel(parent), settings_(settings) {}

void TUsageTreeModel::SetHeadings(std::vector<QString> headings) {
    // A full reset makes views drop every index and re-read the column count.
    beginResetModel();
    headings_ = std::move(headings);
    endResetModel();
}

void TUsageTreeModel::SetRows(std::vector<std::unique_ptr<TUsageRow>> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    // Top-level rows must have no parent, because IndexOf then searches rows_ for them.
    for (auto& row : rows_) row->parent = nullptr;
    if (sort_column_ >= 0) SortRows(rows_);
    endResetModel();
}

void TUsageTreeModel::SetChildren(const QModelIndex& parent,
                                  std::vector<std::unique_ptr<TUsageRow>> rows) {
    TUsageRow* owner = Row(parent);
    // An invalid index stands for the top level, so the whole row set is replaced.
    if (owner == nullptr) return SetRows(std::move(rows));
    // The old children are removed, with their own remove notification, before the new ones go in,
    // so a reload never mixes the two lists.
    DropChildren(parent);
    // An empty list leaves the row childless; hasChildren still reports children while the row is
    // expandable.
    if (rows.empty()) return;
    for (auto& row : rows) {
        row->parent = owner;
        row->level = owner->level + 1;
    }
    if (sort_column_ >= 0) SortRows(rows);
    // Rows are sorted before the insert notification, so views see them in their final order.
    beginInsertRows(parent, 0, static_cast<int>(rows.size()) - 1);
    owner->children = std::move(rows);
    endInsertRows();
}

void TUsageTreeModel::DropChildren(const QModelIndex& parent) {
    TUsageRow* owner = Row(parent);
    // With no children there is nothing to announce, so no signals are emitted.
    if (owner == nullptr || owner->children.empty()) return;
    beginRemoveRows(parent, 0, static_cast<int>(owner->children.size()) - 1);
    owner->children.clear();
    endRemoveRows();
}

TUsageRow* TUsageTreeModel::Row(const QModelIndex& index) const {
    // The invalid index stands for the root and yields nullptr.
    return index.isValid() ? static_cast<TUsageRow*>(index.internalPointer()) : nullptr;
}

QModelIndex TUsageTreeModel::IndexOf(const TUsageRow* row, int column) const {
    if (row == nullptr) return {};
    // Searches the row's siblings linearly, so cost grows with the sibling count. A row not found
    // in the tree gives an invalid index.
    const auto& siblings = row->parent != nullptr ? row->parent->children : rows_;
    for (size_t i = 0; i < siblings.size(); ++i) {
        if (siblings[i].get() == row)
            return createIndex(static_cast<int>(i), column, siblings[i].get());
    }
    return {};
}

void TUsageTreeModel::Expanded(const QModelIndex& index) {
    TUsageRow* row = Row(index);
    // Rows not marked expandable are ignored, as is the call when no handler is set.
    if (row != nullptr && row->expandable && on_expand_) on_expand_(index);
}

// Collapsing frees the children, so the next expand fetches them afresh.
void TUsageTreeModel::Collapsed(const QModelIndex& index) { DropChildren(index); }

QString TUsageTreeModel::CellText(const TUsageCell& cell) const {
    // Values are formatted on every call, so a change of the settings' formats shows at the next
    // repaint or export.
    switch (cell.kind) {
        case TUsageCell::TKind::ckText:
        case TUsageCell::TKind::ckStream:
        case TUsageCell::TKind::ckVolume:
            return QString::fromStdString(cell.text);
        case TUsageCell::TKind::ckSize:
            return QString::fromStdString(settings_.FormatSize(cell.value));
        case TUsageCell::TKind::ckDate:
            return QString::fromStdString(settings_.FormatDate(cell.date));
        case TUsageCell::TKind::ckDateTime:
            return QString::fromStdString(settings_.FormatDateTime(cell.date));
        case TUsageCell::TKind::ckPercent:
            // Percentages print as a plain number, without a percent sign.
            return QString::number(cell.value);
    }
    return {};
}

// The kind of a decides how both cells are compared; stream cells compare by their rank, not by
// their text.
int TUsageTreeModel::Compare(const TUsageCell& a, const TUsageCell& b) {
    // Gives a three-way result of -1, 0 or 1.
    auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (a.kind) {
        case TUsageCell::TKind::ckSize:
        case TUsageCell::TKind::ckPercent:
        case TUsageCell::TKind::ckStream:
            return three(a.value, b.value);
        case TUsageCell::TKind::ckDate:
        case TUsageCell::TKind::ckDateTime:
            return three(a.date, b.date);
        case TUsageCell::TKind::ckText:
        case TUsageCell::TKind::ckVolume:
            break;
    }
    // Names by ordinal comparison of at most 255 characters.
    return three(std::string_view(a.text).substr(0, 255), std::string_view(b.text).substr(0, 255));
}

void TUsageTreeModel::SortRows(std::vector<std::unique_ptr<TUsageRow>>& rows) const {
    const auto column = static_cast<size_t>(sort_column_);
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& x, const auto& y) {
        // A row lacking the column compares equal, so the stable sort keeps it where it stands
        // relative to the others.
        if (column >= x->cells.size() || column >= y->cells.size()) return false;
        const int c = Compare(x->cells[column], y->cells[column]);
        // Descending order flips the test: values 3, 1, 2 become 1, 2, 3 ascending and 3, 2, 1
        // descending.
        return sort_order_ == Qt::AscendingOrder ? c < 0 : c > 0;
    });
    for (auto& row : rows) {
        // Children already loaded are sorted too; children fetched later are sorted in
        // SetChildren.
        if (!row->children.empty()) SortRows(row->children);
    }
}

void TUsageTreeModel::sort(int column, Qt::SortOrder order) {
    // Out-of-range columns, including -1, leave the order unchanged.
    if (column < 0 || column >= columnCount()) return;
    emit layoutAboutToBeChanged();
    // Persistent indexes are remembered by their row pointers, which stay valid while the
    // unique_ptr vectors are reordered. After the sort, each pointer is found again and its index
    // moved to the row's new position in the same column.
    const QModelIndexList before = persistentIndexList();
    std::vector<TUsageRow*> rows;
    for (const QModelIndex& i : before) rows.push_back(Row(i));
    sort_column_ = column;
    sort_order_ = order;
    SortRows(rows_);
    QModelIndexList after;
    for (size_t i = 0; i < rows.size(); ++i)
        after.push_back(IndexOf(rows[i], before[static_cast<int>(i)].column()));
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

const std::vector<std::unique_ptr<TUsageRow>>& TUsageTreeModel::ChildrenOf(
    const QModelIndex& parent) const {
    const TUsageRow* row = Row(parent);
    return row != nullptr ? row->children : rows_;
}

QModelIndex TUsageTreeModel::index(int row, int column, const QModelIndex& parent) const {
    const auto& rows = ChildrenOf(parent);
    // Out-of-range requests give an invalid index instead of reading past the vector.
    if (row < 0 || column < 0 || static_cast<size_t>(row) >= rows.size() ||
        column >= columnCount()) {
        return {};
    }
    return createIndex(row, column, rows[static_cast<size_t>(row)].get());
}

QModelIndex TUsageTreeModel::parent(const QModelIndex& child) const {
    const TUsageRow* row = Row(child);
    // A top-level row has a null parent, for which IndexOf returns the invalid root index.
    return row != nullptr ? IndexOf(row->parent) : QModelIndex();
}

int TUsageTreeModel::rowCount(const QModelIndex& parent) const {
    // Only column 0 has children, as tree views expect.
    if (parent.isValid() && parent.column() != 0) return 0;
    return static_cast<int>(ChildrenOf(parent).size());
}

int TUsageTreeModel::columnCount(const QModelIndex& /*parent*/) const {
    return static_cast<int>(headings_.size());
}

bool TUsageTreeModel::hasChildren(const QModelIndex& parent) const {
    const TUsageRow* row = Row(parent);
    if (row == nullptr) return !rows_.empty();
    // An expandable row reports children before any are fetched, so the view shows its expander.
    return parent.column() == 0 && (row->expandable || !row->children.empty());
}

QVariant TUsageTreeModel::data(const QModelIndex& index, int role) const {
    const TUsageRow* row = Row(index);
    if (row == nullptr) return {};
    const auto column = static_cast<size_t>(index.column());
    if (column >= row->cells.size()) return {};
    const TUsageCell& cell = row->cells[column];
    switch (role) {
        case Qt::DisplayRole:
            return CellText(cell);
        case Qt::TextAlignmentRole:
            // Byte counts, percentages and volumes are right-aligned.
            if (cell.kind == TUsageCell::TKind::ckSize ||
                cell.kind == TUsageCell::TKind::ckPercent ||
                cell.kind == TUsageCell::TKind::ckVolume) {
                return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
            }
            return {};
        case Qt::ForegroundRole:
            // The colour is fixed, whatever the palette.
            if (row->dimmed) return QColor(192, 192, 192);
            return {};
        default:
            return {};
    }
}

QVariant TUsageTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    // The heading text is returned as stored.
    if (role == Qt::DisplayRole) return headings_[static_cast<size_t>(section)];
    // A click on a new column sorts it descending first.
    if (role == Qt::InitialSortOrderRole) return Qt::DescendingOrder;
    return {};
}

}  // namespace qb
