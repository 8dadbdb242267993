#pragma once

// The rule tree of the main window: a model over the controller's rule list
// (one row per rule in list order, its streams as children for tracking
// rules), the delegate that paints the throughput and quota columns, and the
// view that lets a single rule be dragged onto another.
//
// The model holds no copies: rows are positions in the rule list, optionally
// through the permutation of a column sort. A reload resets it; the window
// restores expansion and selection by ID.

#include <QAbstractItemModel>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <functional>
#include <vector>

#include "gui/Ctrl.h"
#include "gui/TreeData.h"

namespace qb {

class TRuleTreeModel : public QAbstractItemModel {
    Q_OBJECT

public:
    static constexpr int kGraphRole = Qt::UserRole + 1;  // a row's kind and data for painting
    static constexpr const char* kMimeType = "application/x-quenbrook-rule";

    explicit TRuleTreeModel(TCtrl& ctrl, QObject* parent = nullptr);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order) override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }

    // Around a reload of the rule list.
    void BeginReload();
    void EndReload();
    // The list order again (a reload clears the sort).
    void ClearSort();
    bool Sorted() const { return sort_column_ >= 0; }

    // Node data: a rule row or a stream row.
    bool IsRule(const QModelIndex& index) const;
    bool IsStream(const QModelIndex& index) const;
    TGUIRuleItem* AsRule(const QModelIndex& index) const;
    TGUIRuleStreamItem* AsStream(const QModelIndex& index) const;
    // The rule of a stream row (or of a rule row).
    TGUIRuleItem* RuleOf(const QModelIndex& index) const;
    // The row of a rule (by list position) and of a stream.
    QModelIndex RuleIndex(int list_index, int column = 0) const;
    QModelIndex IndexOfRuleID(uint32_t id) const;
    QModelIndex IndexOfStreamID(uint32_t id) const;

    // The rule at list position from moved to to (model rows follow).
    void MoveRule(int from, int to);
    // Rows go with their items (already taken out of the lists by the caller
    // between the Begin and End calls).
    void BeginRemoveRule(int list_index);
    void BeginRemoveStream(const QModelIndex& stream);
    void EndRemove();

    void SetHeaderCaption(int column, const QString& caption);

    // Tells the view to repaint every row (live counters changed in place).
    void RepaintAll();

private:
    void ComputeOrder(int column, Qt::SortOrder order);
    int RuleListIndex(int row) const;
    int StreamListIndex(int rule_list_index, int row) const;

    TCtrl& ctrl_;
    QStringList captions_;
    int sort_column_ = -1;
    Qt::SortOrder sort_order_ = Qt::AscendingOrder;
    std::vector<int> rule_order_;                 // row -> list index, when sorted
    std::vector<std::vector<int>> stream_order_;  // per list index, when sorted
};

// Paints the throughput graph and the quota gauge.
class TRuleTreeDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    TRuleTreeDelegate(TCtrl& ctrl, TRuleTreeModel& model, QObject* parent = nullptr)
        : QStyledItemDelegate(parent), ctrl_(ctrl), model_(model) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

private:
    TCtrl& ctrl_;
    TRuleTreeModel& model_;
};

class TRuleTreeView : public QTreeView {
    Q_OBJECT

public:
    // The rule source_id goes before (or after) the rule target_id. Called
    // after the drag has ended, from the event loop.
    using TDropHandler = std::function<void(uint32_t source_id, uint32_t target_id, bool before)>;

    explicit TRuleTreeView(QWidget* parent = nullptr);
    void SetDropHandler(TDropHandler handler) { drop_handler_ = std::move(handler); }
    // Whether a drag may start now (one rule selected, not sorted).
    void SetCanDrag(std::function<bool()> can_drag) { can_drag_ = std::move(can_drag); }

protected:
    void startDrag(Qt::DropActions actions) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // The rule row under pos that the dragged rule may be dropped on, or
    // an invalid index.
    QModelIndex DropTarget(const QPoint& pos) const;
    TRuleTreeModel* RuleModel() const;

    TDropHandler drop_handler_;
    std::function<bool()> can_drag_;
    QPersistentModelIndex drag_source_;
};

}  // namespace qb
