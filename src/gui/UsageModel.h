#pragma once

// The tree model of the usage lists (rule usage pages, usage report): rows of
// typed cells (text, byte count, date, percentage, stream), formatted with the
// settings whenever a view or an export asks, so a change of the display
// format shows at once. Children may be fetched when a row is expanded and
// dropped when it collapses.

#include <QAbstractItemModel>
#include <QColor>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/DateTime.h"
#include "common/Settings.h"

namespace qb {

struct TUsageCell {
    enum class TKind : uint8_t {
        ckText,
        ckSize,
        ckDate,
        ckDateTime,
        ckPercent,
        ckStream,
        ckVolume
    };
    TKind kind = TKind::ckText;
    std::string text;    // ckText, ckStream (its text form), ckVolume (formatted)
    uint64_t value = 0;  // bytes, percent; ckStream: sort rank, 0 = not found
    TDateTime date = 0;

    static TUsageCell Text(std::string text) { return {TKind::ckText, std::move(text), 0, 0}; }
    static TUsageCell Size(uint64_t bytes) { return {TKind::ckSize, {}, bytes, 0}; }
    static TUsageCell Date(TDateTime day) { return {TKind::ckDate, {}, 0, day}; }
    static TUsageCell DateTime(TDateTime at) { return {TKind::ckDateTime, {}, 0, at}; }
    static TUsageCell Percent(uint64_t percent) { return {TKind::ckPercent, {}, percent, 0}; }
    static TUsageCell Stream(std::string text, uint64_t rank) {
        return {TKind::ckStream, std::move(text), rank, 0};
    }
};

struct TUsageRow {
    std::vector<TUsageCell> cells;
    uint32_t id = 0;  // the item's ID (stream, rule), or its index
    int level = 0;    // depth in the tree
    bool expandable = false;
    bool dimmed = false;  // drawn in silver
    TDateTime key = 0;    // a day row's day
    TUsageRow* parent = nullptr;
    std::vector<std::unique_ptr<TUsageRow>> children;
};

class TUsageTreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    TUsageTreeModel(const TCommonSettings& settings, QObject* parent = nullptr);

    void SetHeadings(std::vector<QString> headings);
    // Replaces every row.
    void SetRows(std::vector<std::unique_ptr<TUsageRow>> rows);
    // Replaces a row's children (nullptr parent: the top level).
    void SetChildren(const QModelIndex& parent, std::vector<std::unique_ptr<TUsageRow>> rows);
    void DropChildren(const QModelIndex& parent);
    TUsageRow* Row(const QModelIndex& index) const;
    QModelIndex IndexOf(const TUsageRow* row, int column = 0) const;
    const std::vector<std::unique_ptr<TUsageRow>>& Rows() const { return rows_; }

    // Fills a row's children when the view expands it.
    using TExpandHandler = std::function<void(const QModelIndex&)>;
    void SetExpandHandler(TExpandHandler handler) { on_expand_ = std::move(handler); }
    void Expanded(const QModelIndex& index);
    void Collapsed(const QModelIndex& index);

    // Cell text with the settings' current formats.
    QString CellText(const TUsageCell& cell) const;
    static int Compare(const TUsageCell& a, const TUsageCell& b);
    int SortColumn() const { return sort_column_; }
    Qt::SortOrder SortOrder() const { return sort_order_; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Every level, each by the column; a row's children also when fetched.
    void sort(int column, Qt::SortOrder order) override;

private:
    const std::vector<std::unique_ptr<TUsageRow>>& ChildrenOf(const QModelIndex& parent) const;
    void SortRows(std::vector<std::unique_ptr<TUsageRow>>& rows) const;

    const TCommonSettings& settings_;
    std::vector<QString> headings_;
    std::vector<std::unique_ptr<TUsageRow>> rows_;
    TExpandHandler on_expand_;
    int sort_column_ = -1;
    Qt::SortOrder sort_order_ = Qt::DescendingOrder;
};

}  // namespace qb
