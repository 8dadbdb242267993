/*
 * Shows the controller's rule list as top-level rows, with each rule's streams as child rows, and
 * stores the parent in each index's internal ID (0 for a rule, the parent's view row + 1 for a
 * stream). Sorting never reorders the list itself: ComputeOrder builds rule_order_ and
 * stream_order_, which map view rows to list positions, and RuleListIndex and StreamListIndex read
 * them; empty vectors mean list order. Reloads and removals go through BeginReload/EndReload and
 * BeginRemoveRule/BeginRemoveStream/EndRemove, so these maps stay in step with the list. The
 * delegate paints throughput graphs and quota gauges over the normal cell. The view lets only rule
 * rows be dragged and hands the move to drop_handler_ after the drag has ended.
 */
#include "gui/RuleTree.h"

#include <QApplication>
#include <QDrag>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QIcon>
#include <QMimeData>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QTimer>
#include <algorithm>
#include <numeric>

#include "gui/ComponentGauge.h"
#include "gui/ComponentThroughput.h"

namespace qb {

namespace {

// Internal ID of an index: 0 for rule rows, the parent's row + 1 for streams.
constexpr quintptr kRuleNode = 0;

// Settings hold 0xRRGGBB, so the alpha byte is forced to opaque: 0x336699 becomes 0xFF336699.
// Without the OR the alpha would be 0.
QColor FromRGB(uint32_t rgb) { return QColor::fromRgb(static_cast<QRgb>(rgb | 0xFF000000u)); }

// Scales with size: the margin m is size/16 (1 px at 16, 3 px at 48) and the arrow half-length h
// is 28% of size.
QPixmap RuleIconPixmap(TRuleDirection direction, bool enabled, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fill = enabled ? QColor(46, 139, 87) : QColor(160, 160, 160);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    const qreal m = size / 16.0;
    p.drawEllipse(QRectF(m, m, size - 2 * m, size - 2 * m));
    p.setPen(QPen(Qt::white, 1.6 * m, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const qreal c = size / 2.0;
    const qreal h = size * 0.28;
    // Draws a shaft from y1 to y2 and two head strokes from y2 that lean back along the shaft by
    // d. A down arrow ends at the larger y.
    auto arrow = [&](qreal x, bool down) {
        const qreal y1 = down ? c - h : c + h;
        const qreal y2 = down ? c + h : c - h;
        const qreal d = down ? -h * 0.55 : h * 0.55;
        p.drawLine(QPointF(x, y1), QPointF(x, y2));
        p.drawLine(QPointF(x, y2), QPointF(x - h * 0.5, y2 + d));
        p.drawLine(QPointF(x, y2), QPointF(x + h * 0.5, y2 + d));
    };
    switch (direction) {
        case TRuleDirection::rdIn:
            arrow(c, true);
            break;
        case TRuleDirection::rdOut:
            arrow(c, false);
            break;
        // Any direction other than in or out gets two arrows 15% of size either side of centre:
        // down on the left, up on the right.
        default:
            arrow(c - size * 0.15, true);
            arrow(c + size * 0.15, false);
            break;
    }
    return pixmap;
}

// The six icons are built on first use, direction-major (rdAny, rdIn, rdOut), enabled before
// disabled. The lookup uses the direction's underlying value as its position, so a value of 1 that
// is disabled picks entry 1*2+1 = 3.
const QIcon& RuleIcon(TRuleDirection direction, bool enabled) {
    static const std::vector<QIcon> icons = [] {
        std::vector<QIcon> out;
        for (TRuleDirection d :
             {TRuleDirection::rdAny, TRuleDirection::rdIn, TRuleDirection::rdOut}) {
            for (bool e : {true, false}) {
                QIcon icon;
                // Four pixmap sizes per icon let Qt choose the nearest one for the view's icon
                // size.
                for (int size : {16, 24, 32, 48}) icon.addPixmap(RuleIconPixmap(d, e, size));
                out.push_back(icon);
            }
        }
        return out;
    }();
    return icons[static_cast<size_t>(direction) * 2 + (enabled ? 0 : 1)];
}

}  // namespace

TRuleTreeModel::TRuleTreeModel(TCtrl& ctrl, QObject* parent)
    : QAbstractItemModel(parent), ctrl_(ctrl) {
    // Captions are copied once from kRuleColumns; SetHeaderCaption can replace single ones later.
    for (const TRuleColumnInfo& c : kRuleColumns) {
        captions_ << QString::fromUtf8(c.caption.data(), static_cast<int>(c.caption.size()));
    }
}

// Turns a view row into the rule's position in the controller list. With no sort active they are
// equal.
int TRuleTreeModel::RuleListIndex(int row) const {
    return rule_order_.empty() ? row : rule_order_[static_cast<size_t>(row)];
}

// Takes a list position, not a view row, because stream_order_ is indexed by list position.
int TRuleTreeModel::StreamListIndex(int rule_list_index, int row) const {
    if (stream_order_.empty()) return row;
    return stream_order_[static_cast<size_t>(rule_list_index)][static_cast<size_t>(row)];
}

// A stream index stores its parent's view row + 1, so its parent can be rebuilt without a pointer.
// For example, the third stream under view row 4 is createIndex(2, column, 5).
QModelIndex TRuleTreeModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column >= kColumnCount) return {};
    if (!parent.isValid()) {
        if (row >= ctrl_.Rules().Count()) return {};
        return createIndex(row, column, kRuleNode);
    }
    // Only rule rows have children; a stream parent yields nothing.
    if (parent.internalId() != kRuleNode) return {};
    if (row >= rowCount(parent)) return {};
    return createIndex(row, column, static_cast<quintptr>(parent.row()) + 1);
}

// The rule row is the stored ID minus one. The parent is always given in column 0.
QModelIndex TRuleTreeModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == kRuleNode) return {};
    return createIndex(static_cast<int>(child.internalId() - 1), 0, kRuleNode);
}

int TRuleTreeModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return ctrl_.Rules().Count();
    // Only column 0 of a rule reports children. A rule without stream nodes shows none, even if
    // its stream list is not empty.
    if (parent.internalId() != kRuleNode || parent.column() != 0) return 0;
    const TGUIRuleItem* rule = AsRule(parent);
    return rule != nullptr && rule->HasStreamNodes() ? rule->Streams().Count() : 0;
}

int TRuleTreeModel::columnCount(const QModelIndex& /*parent*/) const { return kColumnCount; }

bool TRuleTreeModel::IsRule(const QModelIndex& index) const {
    return index.isValid() && index.internalId() == kRuleNode;
}

bool TRuleTreeModel::IsStream(const QModelIndex& index) const {
    return index.isValid() && index.internalId() != kRuleNode;
}

TGUIRuleItem* TRuleTreeModel::AsRule(const QModelIndex& index) const {
    // The row check turns an index left over after the list shrank into null instead of an
    // out-of-range lookup.
    if (!IsRule(index) || index.row() >= ctrl_.Rules().Count()) return nullptr;
    return ctrl_.Rules().Items(RuleListIndex(index.row()));
}

TGUIRuleItem* TRuleTreeModel::RuleOf(const QModelIndex& index) const {
    if (IsRule(index)) return AsRule(index);
    return IsStream(index) ? AsRule(index.parent()) : nullptr;
}

// Goes from the stored parent row to the list rule, then maps the child row through that rule's
// stream order. A row past the current stream count gives null.
TGUIRuleStreamItem* TRuleTreeModel::AsStream(const QModelIndex& index) const {
    if (!IsStream(index)) return nullptr;
    const int rule_row = static_cast<int>(index.internalId() - 1);
    if (rule_row >= ctrl_.Rules().Count()) return nullptr;
    const int list_index = RuleListIndex(rule_row);
    const TGUIRuleItem* rule = ctrl_.Rules().Items(list_index);
    if (index.row() >= rule->Streams().Count()) return nullptr;
    return rule->Streams().Items(StreamListIndex(list_index, index.row()));
}

// Reverse of RuleListIndex: a linear search of rule_order_ for the view row that holds this list
// position. Gives an invalid index when it is absent.
QModelIndex TRuleTreeModel::RuleIndex(int list_index, int column) const {
    if (rule_order_.empty()) return index(list_index, column);
    const auto it = std::find(rule_order_.begin(), rule_order_.end(), list_index);
    return it == rule_order_.end() ? QModelIndex()
                                   : index(static_cast<int>(it - rule_order_.begin()), column);
}

QModelIndex TRuleTreeModel::IndexOfRuleID(uint32_t id) const {
    const TGUIRuleItem* rule = ctrl_.Rules().FindByID(id);
    return rule == nullptr ? QModelIndex() : RuleIndex(ctrl_.Rules().IndexOf(rule));
}

// For each rule with stream nodes that owns the ID, scans the parent's view rows for the one that
// maps to that stream. The result is therefore the sorted row, not the list position.
QModelIndex TRuleTreeModel::IndexOfStreamID(uint32_t id) const {
    const TGUIRuleList& rules = ctrl_.Rules();
    for (int i = 0; i < rules.Count(); ++i) {
        const TGUIRuleItem* rule = rules.Items(i);
        if (!rule->HasStreamNodes()) continue;
        const TGUIRuleStreamItem* stream = rule->Streams().FindByID(id);
        if (stream == nullptr) continue;
        const QModelIndex parent = RuleIndex(i);
        for (int row = 0; row < rowCount(parent); ++row) {
            const QModelIndex child = index(row, 0, parent);
            if (AsStream(child) == stream) return child;
        }
    }
    return {};
}

QVariant TRuleTreeModel::data(const QModelIndex& index, int role) const {
    const TGUIRuleItem* rule = RuleOf(index);
    if (rule == nullptr) return {};
    const TGUIRuleStreamItem* stream = IsStream(index) ? AsStream(index) : nullptr;
    // A stream row whose item is gone gives no data rather than falling back to the rule's.
    if (IsStream(index) && stream == nullptr) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole: {
            // These cells stay blank because the delegate paints a graph or gauge there.
            if (index.column() == kColThroughput) return {};
            if (index.column() == kColQuotaUsage && rule->RateType() == TRuleRateType::rtQuota) {
                return {};
            }
            const std::string text = stream != nullptr ? StreamCellText(ctrl_, *rule, *stream,
                                                                        index.row(), index.column())
                                                       : RuleCellText(ctrl_, *rule, index.column());
            return QString::fromStdString(text);
        }
        case Qt::DecorationRole:
            if (stream == nullptr && index.column() == kColName) {
                return RuleIcon(rule->Direction(), rule->Enabled());
            }
            return {};
        // Zero in a colour setting means unset. Disabled rules use inactive_color or the palette's
        // disabled text colour; enabled one-way rules use one_way_color. Stream rows take their
        // rule's colour.
        case Qt::ForegroundRole: {
            const TGUISettings& s = ctrl_.Settings();
            if (!rule->Enabled()) {
                if (s.inactive_color != 0) return FromRGB(s.inactive_color);
                return QApplication::palette().color(QPalette::Disabled, QPalette::Text);
            }
            if (rule->Direction() != TRuleDirection::rdAny && s.one_way_color != 0) {
                return FromRGB(s.one_way_color);
            }
            return {};
        }
        default:
            return {};
    }
}

QVariant TRuleTreeModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    if (section < 0 || section >= captions_.size()) return {};
    return captions_[section];
}

void TRuleTreeModel::SetHeaderCaption(int column, const QString& caption) {
    // The column must be within captions_, that is 0 to kColumnCount - 1.
    captions_[column] = caption;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

Qt::ItemFlags TRuleTreeModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    // Only rules can be dragged or dropped on. ItemNeverHasChildren lets the view skip the expand
    // arrow for streams and for streamless rules.
    if (IsRule(index)) f |= Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    if (IsStream(index) || !AsRule(index)->HasStreamNodes()) f |= Qt::ItemNeverHasChildren;
    return f;
}

QStringList TRuleTreeModel::mimeTypes() const { return {kMimeType}; }

// Carries just the first rule's ID as decimal text, skipping stream indexes. The returned object
// is given to the caller; QDrag::setMimeData takes ownership of it.
QMimeData* TRuleTreeModel::mimeData(const QModelIndexList& indexes) const {
    auto* data = new QMimeData;
    for (const QModelIndex& i : indexes) {
        if (const TGUIRuleItem* rule = AsRule(i)) {
            data->setData(kMimeType, QByteArray::number(rule->ID()));
            break;
        }
    }
    return data;
}

// Numeric columns (kColReceived through kColQuotaUsage) order rules by their streams' totals.
// Other columns order them by case-insensitive cell text. Stable sorting with swapped arguments
// for descending keeps equal rules in list order in both directions.
void TRuleTreeModel::ComputeOrder(int column, Qt::SortOrder order) {
    const TGUIRuleList& rules = ctrl_.Rules();
    auto text_less = [](const std::string& a, const std::string& b) {
        return QString::compare(QString::fromStdString(a), QString::fromStdString(b),
                                Qt::CaseInsensitive) < 0;
    };
    // Any numeric column not named here falls through to the average quota usage.
    auto rule_key = [&](const TGUIRuleItem& r) -> uint64_t {
        const TGUIRuleStreamList& s = r.Streams();
        switch (column) {
            case kColReceived:
                return s.SumRecvBytes();
            case kColSent:
                return s.SumSendBytes();
            case kColTotal:
                return s.SumBytes();
            case kColThroughput:
                return s.SumThroughput();
            default:
                return s.AvgQuotaUsage();
        }
    };
    const bool numeric = column >= kColReceived && column <= kColQuotaUsage;
    std::vector<int> order_rules(static_cast<size_t>(rules.Count()));
    std::iota(order_rules.begin(), order_rules.end(), 0);
    std::vector<std::string> texts;
    // Rule texts are built once per sort, indexed by list position, instead of inside every
    // comparison.
    if (!numeric) {
        for (const auto& r : rules) texts.push_back(RuleCellText(ctrl_, *r, column));
    }
    auto rule_less = [&](int a, int b) {
        if (numeric) return rule_key(*rules.Items(a)) < rule_key(*rules.Items(b));
        return text_less(texts[static_cast<size_t>(a)], texts[static_cast<size_t>(b)]);
    };
    std::stable_sort(order_rules.begin(), order_rules.end(), [&](int a, int b) {
        return order == Qt::AscendingOrder ? rule_less(a, b) : rule_less(b, a);
    });
    std::vector<std::vector<int>> order_streams(static_cast<size_t>(rules.Count()));
    for (int ri = 0; ri < rules.Count(); ++ri) {
        const TGUIRuleItem& rule = *rules.Items(ri);
        std::vector<int>& o = order_streams[static_cast<size_t>(ri)];
        o.resize(static_cast<size_t>(rule.Streams().Count()));
        std::iota(o.begin(), o.end(), 0);
        const TRuleTracking t = rule.Tracking();
        // When the column shows the address the rule tracks streams by, streams are ordered by
        // their own Compare instead of by cell text.
        const bool tracked_column =
            (column == kColSource &&
             (t == TRuleTracking::rtSrcIPAddr || t == TRuleTracking::rtSrcHWAddr)) ||
            (column == kColDestination &&
             (t == TRuleTracking::rtDstIPAddr || t == TRuleTracking::rtDstHWAddr));
        auto stream_less = [&](int a, int b) {
            const TGUIRuleStreamItem& x = *rule.Streams().Items(a);
            const TGUIRuleStreamItem& y = *rule.Streams().Items(b);
            if (tracked_column) return x.Compare(y) < 0;
            switch (column) {
                case kColReceived:
                    return x.RecvBytes() < y.RecvBytes();
                case kColSent:
                    return x.SendBytes() < y.SendBytes();
                case kColTotal:
                    return x.TotalBytes() < y.TotalBytes();
                case kColThroughput:
                    return x.Throughput() < y.Throughput();
                case kColQuotaUsage:
                    return x.QuotaUsage() < y.QuotaUsage();
                default:
                    // The list positions a and b are passed as the row argument of StreamCellText.
                    return text_less(StreamCellText(ctrl_, rule, x, a, column),
                                     StreamCellText(ctrl_, rule, y, b, column));
            }
        };
        std::stable_sort(o.begin(), o.end(), [&](int a, int b) {
            return order == Qt::AscendingOrder ? stream_less(a, b) : stream_less(b, a);
        });
    }
    // Both orders are replaced together, so row mapping never mixes an old rule order with new
    // stream orders.
    rule_order_ = std::move(order_rules);
    stream_order_ = std::move(order_streams);
}

// A negative column clears the sort and does nothing when already unsorted. Persistent indexes
// (selection, current) are remembered as rule and stream pointers before the reorder and found
// again afterwards, so they follow their items.
void TRuleTreeModel::sort(int column, Qt::SortOrder order) {
    if (column >= kColumnCount || (column < 0 && !Sorted())) return;
    emit layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    std::vector<std::pair<TGUIRuleItem*, TGUIRuleStreamItem*>> items;
    for (const QModelIndex& i : before) items.emplace_back(RuleOf(i), AsStream(i));

    if (column < 0) {
        ClearSort();
    } else {
        sort_column_ = column;
        sort_order_ = order;
        ComputeOrder(column, order);
    }

    const TGUIRuleList& rules = ctrl_.Rules();

    QModelIndexList after;
    for (int i = 0; i < before.size(); ++i) {
        const auto& [rule, stream] = items[static_cast<size_t>(i)];
        QModelIndex moved;
        if (rule != nullptr) {
            // Keeps the column and maps the rule's list position back to its new view row.
            moved = RuleIndex(rules.IndexOf(rule), before[i].column());
            if (stream != nullptr && moved.isValid()) {
                // Streams are children of the rule's column-0 index, whatever column was
                // persistent.
                const QModelIndex parent = moved.sibling(moved.row(), 0);
                for (int row = 0; row < rowCount(parent); ++row) {
                    if (AsStream(index(row, 0, parent)) == stream) {
                        moved = index(row, before[i].column(), parent);
                        break;
                    }
                }
            }
        }
        // An item that is no longer found maps to an invalid index, which drops it from the
        // persistent list.
        after << moved;
    }
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

void TRuleTreeModel::ClearSort() {
    sort_column_ = -1;
    rule_order_.clear();
    stream_order_.clear();
}

// The sort is cleared inside the reset because the stored list positions would not fit the
// reloaded list.
void TRuleTreeModel::BeginReload() {
    beginResetModel();
    ClearSort();
}

void TRuleTreeModel::EndReload() { endResetModel(); }

// Qt's destination row counts before the move, so moving down passes to + 1: moving 2 to 5 passes
// 6, while moving 5 to 2 passes 2.
void TRuleTreeModel::MoveRule(int from, int to) {
    if (from == to) return;
    // Moves only happen in list order (never while sorted).
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    ctrl_.Rules().Move(from, to);
    endMoveRows();
}

// Call before the rule leaves the list, and EndRemove after. Drops the view row and shifts higher
// list positions down by one. For example, order [2,0,3,1] with list position 0 removed becomes
// [2,3,1], then [1,2,0].
void TRuleTreeModel::BeginRemoveRule(int list_index) {
    const QModelIndex row = RuleIndex(list_index);
    beginRemoveRows({}, row.row(), row.row());
    if (!rule_order_.empty()) {
        rule_order_.erase(rule_order_.begin() + row.row());
        for (int& i : rule_order_) {
            if (i > list_index) --i;
        }
        stream_order_.erase(stream_order_.begin() + list_index);
    }
}

// Same bookkeeping for one stream: the removed list position is dropped from its rule's order, and
// higher positions shift down.
void TRuleTreeModel::BeginRemoveStream(const QModelIndex& stream) {
    beginRemoveRows(stream.parent(), stream.row(), stream.row());
    if (!stream_order_.empty()) {
        const int list_index = RuleListIndex(stream.parent().row());
        std::vector<int>& o = stream_order_[static_cast<size_t>(list_index)];
        const int removed = o[static_cast<size_t>(stream.row())];
        o.erase(o.begin() + stream.row());
        for (int& i : o) {
            if (i > removed) --i;
        }
    }
}

void TRuleTreeModel::EndRemove() { endRemoveRows(); }

// The changed range covers top-level rows only; no stream rows are named in it.
void TRuleTreeModel::RepaintAll() {
    const int rows = rowCount();
    if (rows > 0) emit dataChanged(index(0, 0), index(rows - 1, kColumnCount - 1));
}

// --- delegate -----------------------------------------------------------------------

void TRuleTreeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    // The standard paint first draws the background, selection and any text, then the graph is
    // drawn into the cell inset by one pixel.
    QStyledItemDelegate::paint(painter, option, index);
    const TGUIRuleItem* rule = model_.RuleOf(index);
    if (rule == nullptr) return;
    const TGUIRuleStreamItem* stream = model_.AsStream(index);
    const QRect cell = option.rect.adjusted(1, 1, -1, -1);
    if (index.column() == kColThroughput) {
        TThroughputGraph::TSamples recv{}, send{};
        if (stream != nullptr) {
            // A stream's samples are copied element by element into the graph's array; a rule row
            // uses the sums over all its streams.
            for (size_t i = 0; i < recv.size(); ++i) {
                recv[i] = static_cast<uint64_t>(stream->RecvSamples().Samples()[i]);
                send[i] = static_cast<uint64_t>(stream->SendSamples().Samples()[i]);
            }
        } else {
            recv = rule->Streams().SumRecvSamples();
            send = rule->Streams().SumSendSamples();
        }
        TThroughputGraph graph(recv, send);
        graph.SetColors(FromRGB(ctrl_.Settings().recv_color), FromRGB(ctrl_.Settings().send_color));
        graph.Draw(*painter, cell, option.palette.color(QPalette::Button));
    } else if (index.column() == kColQuotaUsage && rule->RateType() == TRuleRateType::rtQuota) {
        // Shows the stream's quota usage, or the average over the rule's streams on a rule row,
        // with a % suffix.
        TGaugeGraph gauge;
        gauge.SetValue(stream != nullptr ? stream->QuotaUsage() : rule->Streams().AvgQuotaUsage());
        gauge.SetSuffix(QStringLiteral("%"));
        gauge.SetBackground(option.palette.color(QPalette::Base));
        gauge.SetBorderColor(option.palette.color(QPalette::Button));
        gauge.SetTextColor(option.palette.color(QPalette::Text));
        gauge.Draw(*painter, cell);
    }
}

// --- view ---------------------------------------------------------------------------

TRuleTreeView::TRuleTreeView(QWidget* parent) : QTreeView(parent) {
    // Move-only drag and drop, with the drop indicator used by dropEvent to choose before or
    // after.
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDefaultDropAction(Qt::MoveAction);
}

TRuleTreeModel* TRuleTreeView::RuleModel() const { return qobject_cast<TRuleTreeModel*>(model()); }

// Ignores the selection and drags only the current row's rule (column 0), and only when can_drag_
// is unset or returns true. drag_source_ is persistent, so it tracks the row while exec blocks,
// and it is cleared when exec returns.
void TRuleTreeView::startDrag(Qt::DropActions /*actions*/) {
    TRuleTreeModel* m = RuleModel();
    const QModelIndex current = currentIndex().sibling(currentIndex().row(), 0);
    if (m == nullptr || !m->IsRule(current) || (can_drag_ && !can_drag_())) return;
    drag_source_ = current;
    auto* drag = new QDrag(this);
    drag->setMimeData(m->mimeData({current}));
    drag->exec(Qt::MoveAction);
    drag_source_ = QPersistentModelIndex();
}

// Valid only during a drag started here, over a rule row other than the source; so drags from
// elsewhere never find a target.
QModelIndex TRuleTreeView::DropTarget(const QPoint& pos) const {
    TRuleTreeModel* m = RuleModel();
    QModelIndex target = indexAt(pos);
    if (m == nullptr || !drag_source_.isValid() || !m->IsRule(target)) return {};
    target = target.sibling(target.row(), 0);
    if (target == QModelIndex(drag_source_)) return {};
    return target;
}

void TRuleTreeView::dragMoveEvent(QDragMoveEvent* event) {
    // The base handler runs first for auto-scroll and the indicator, then its acceptance is
    // overridden.
    QTreeView::dragMoveEvent(event);
    if (!DropTarget(event->position().toPoint()).isValid() ||
        dropIndicatorPosition() == QAbstractItemView::OnViewport) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::MoveAction);
    event->accept();
}

void TRuleTreeView::dropEvent(QDropEvent* event) {
    TRuleTreeModel* m = RuleModel();
    const QModelIndex target = DropTarget(event->position().toPoint());
    const DropIndicatorPosition position = dropIndicatorPosition();
    if (m == nullptr || !target.isValid() || position == QAbstractItemView::OnViewport) {
        event->ignore();
        return;
    }
    // A drop onto a row goes before it when dragging upward and after it when dragging downward:
    // source row 5 onto row 2 gives before = true. BelowItem gives false.
    const bool from_above = drag_source_.row() < target.row();
    bool before = position == QAbstractItemView::AboveItem;
    if (position == QAbstractItemView::OnItem) before = !from_above;
    // IDs are captured instead of indexes because the handler runs later, when rows may have
    // moved.
    const uint32_t source_id = m->AsRule(drag_source_)->ID();
    const uint32_t target_id = m->AsRule(target)->ID();
    // The drag's own event loop is still running: move once it has ended.
    event->setDropAction(Qt::IgnoreAction);
    event->accept();
    stopAutoScroll();
    setState(NoState);
    viewport()->update();
    if (drop_handler_) {
        // With this as the context object, the queued handler is dropped if the view is destroyed
        // before it runs.
        QTimer::singleShot(0, this, [this, source_id, target_id, before] {
            drop_handler_(source_id, target_id, before);
        });
    }
}

}  // namespace qb
