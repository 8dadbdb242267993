/*
 * Shows the usage of one rule in a modal dialog with four tabs: its streams with a rate chart,
 * daily usage, quota usage per stream and quota boosts. Each Load method runs an XML command
 * through the controller, parses the reply into a list, and builds TUsageRow vectors that it hands
 * to that page's TUsageTreeModel through SetRows. PageShown picks the loader for a tab; it runs
 * when the tab changes, on Refresh, and after a boost is added or deleted. A one-second timer
 * drives Tick, which reloads only the General page, at the interval chosen in the shared refresh
 * menu. streams_ is filled by LoadStreams in the constructor, and StreamCell reads it to label
 * streams on the General, Usage and Quota pages. LoadQuota calls LoadBoosts first, so the boost
 * total is current when the quota text is built.
 */
#include "gui/RuleUsage.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "common/DateTime.h"
#include "common/TextUtil.h"
#include "gui/BaseDialog.h"
#include "gui/ComponentGauge.h"
#include "gui/Ctrl.h"
#include "gui/QuotaBoostAdd.h"
#include "gui/UIHelpers.h"
#include "gui/UsageModel.h"

namespace qb {

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// The ID is passed as a signed 32-bit argument, keeping its bit pattern, so IDs above 2^31-1
// arrive as negative numbers.
TCommandArgValue IdArg(uint32_t id) { return static_cast<int32_t>(id); }

// Unpacks a 0xRRGGBB value; for example, 0x3366CC gives red 51, green 102 and blue 204. Bits above
// the low 24 are ignored.
QColor RgbColor(uint32_t rgb) {
    return QColor(static_cast<int>((rgb >> 16) & 0xFF), static_cast<int>((rgb >> 8) & 0xFF),
                  static_cast<int>(rgb & 0xFF));
}

// Copies out.size() samples, so the source must hold at least that many. Values of zero or below
// become 0; for example, -5 becomes 0.
TRateSamples ToSamples(const TCommonRealTimeSamples& samples) {
    TRateSamples out{};
    for (size_t i = 0; i < out.size(); ++i) {
        const int64_t v = samples.Samples()[i];
        out[i] = v > 0 ? static_cast<uint64_t>(v) : 0;
    }
    return out;
}

// Sorting starts switched off so rows keep their load order until SortOnClick turns it on. All
// columns stretch equally, and tree=false hides the expand decoration.
QTreeView* NewList(QWidget* parent, TUsageTreeModel* model, bool tree) {
    auto* view = new QTreeView(parent);
    view->setModel(model);
    view->setRootIsDecorated(tree);
    view->setUniformRowHeights(true);
    view->setAllColumnsShowFocus(true);
    view->setSortingEnabled(false);
    view->header()->setSectionsClickable(true);
    view->header()->setSortIndicatorShown(false);
    view->header()->setStretchLastSection(false);
    view->header()->setSectionResizeMode(QHeaderView::Stretch);
    return view;
}

// Once sorting is enabled, the view calls the model's sort for the current header indicator, and
// again on every header click.
void SortOnClick(QTreeView* view, TUsageTreeModel* model) {
    view->setSortingEnabled(true);
    (void)model;
}

// The meaning of id depends on the page: a stream ID on the stream, day-child and quota pages, and
// a position in the loaded list on the day and boost pages.
std::unique_ptr<TUsageRow> NewRow(std::vector<TUsageCell> cells, uint32_t id) {
    auto row = std::make_unique<TUsageRow>();
    row->cells = std::move(cells);
    row->id = id;
    return row;
}

}  // namespace

// --- refresh choice ---------------------------------------------------------------

QActionGroup* TUsageRefresh::Group() {
    // The group is built once per process and parented to qApp, so every usage window shares one
    // refresh choice, and that choice outlives the window. "Off" starts checked.
    static QActionGroup* group = [] {
        auto* g = new QActionGroup(qApp);
        g->setExclusive(true);
        const std::pair<const char*, int> choices[] = {
            {"Off", 0}, {"1 sec", 1}, {"5 secs", 5}, {"10 secs", 10}};
        // Each action stores its interval in seconds as data; "Off" stores 0.
        for (const auto& [caption, seconds] : choices) {
            QAction* a = g->addAction(QObject::tr(caption));
            a->setCheckable(true);
            a->setData(seconds);
            a->setChecked(seconds == 0);
        }
        return g;
    }();
    return group;
}

// Returns 0 for "Off" and also when no action is checked.
int TUsageRefresh::Seconds() {
    QAction* checked = Group()->checkedAction();
    return checked != nullptr ? checked->data().toInt() : 0;
}

// A value that matches no action leaves the current choice as it is. Because the group is
// exclusive, checking one action unchecks the others.
void TUsageRefresh::SetSeconds(int seconds) {
    for (QAction* a : Group()->actions()) {
        if (a->data().toInt() == seconds) a->setChecked(true);
    }
}

// The menu reuses the group's own actions, so a choice made in any window's menu changes Seconds
// for all of them.
QMenu* TUsageRefresh::NewMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->addActions(Group()->actions());
    return menu;
}

// --- gauge cells ---------------------------------------------------------------------

void TGaugeDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const {
    // Draws the normal item background and selection with the text cleared, and then paints the
    // gauge over it.
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.text.clear();
    QStyle* style = opt.widget != nullptr ? opt.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    TGaugeGraph gauge;
    gauge.SetRange(0, 100);
    // The cell holds a whole percent, shown on a 0 to 100 scale.
    gauge.SetValue(index.data().toLongLong());
    gauge.SetSuffix(QStringLiteral("%"));
    gauge.SetBackground(option.palette.color(QPalette::Base));
    gauge.SetBorderColor(option.palette.color(QPalette::Mid));
    gauge.SetTextColor(option.palette.color(QPalette::Text));
    // The rectangle is inset by one pixel on each side so the gauge border stays inside the cell.
    gauge.Draw(*painter, option.rect.adjusted(1, 1, -1, -1));
}

// --- the window ----------------------------------------------------------------------

TfmRuleUsage::TfmRuleUsage(TCtrl& ctrl, uint32_t rule_id, QWidget* parent)
    : QDialog(parent), ctrl_(ctrl), rule_id_(rule_id), timer_(new QTimer(this)) {
    // Throws before any widget is built when the rule ID is unknown.
    const TGUIRuleItem* rule = ctrl_.Rules().FindByID(rule_id);
    if (rule == nullptr) throw ESoftException(std::string(kObjectNotFound));
    // Only quota-rated rules get a quota ID. A quota_id_ of 0 blanks the Quota page and disables
    // both boost actions.
    if (rule->RateType() == TRuleRateType::rtQuota) quota_id_ = rule->QuotaID();
    // Day rows can be expanded into per-stream rows only for rules that track streams.
    tracking_ = rule->Tracking() != TRuleTracking::rtNone;
    setWindowTitle(tr("Rule Usage for %1").arg(Q(rule->Name())));
    setObjectName(QStringLiteral("RuleUsage"));

    auto* layout = new QVBoxLayout(this);
    // Tabs are added in the order of the pg constants that PageShown switches on.
    pages_ = new QTabWidget(this);
    pages_->addTab(BuildGeneral(), tr("General"));
    pages_->addTab(BuildUsage(), tr("Usage"));
    pages_->addTab(BuildQuota(), tr("Quota"));
    pages_->addTab(BuildBoost(), tr("Quota Boost"));
    layout->addWidget(pages_);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("&OK"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    // Every tab switch reloads that tab's data from the controller.
    connect(pages_, &QTabWidget::currentChanged, this, [this](int page) { PageShown(page); });

    const QFontMetrics fm(font());
    // Sizes the window in font units: 52 widths of 'M' by 34 line heights.
    resize(fm.horizontalAdvance(QLatin1Char('M')) * 52, fm.height() * 34);

    // The timer fires every second; Tick counts the seconds and decides whether a reload is due.
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
    timer_->start(1000);
    // Streams load before anything else, so the first sort has rows and StreamCell has a list to
    // rank against.
    LoadStreams();
    stream_model_->sort(0, Qt::AscendingOrder);
    // Setting the indicator on column 0 keeps the view's own sorting on the same column that was
    // just sorted.
    stream_view_->header()->setSortIndicator(0, Qt::AscendingOrder);
    UpdateActions();
}

TfmRuleUsage::~TfmRuleUsage() = default;

void TfmRuleUsage::Guard(const std::function<void()>& fn) { RunGuarded(fn); }

// Save exports save_view. Refresh reloads the current page, and its drop-down menu sets the shared
// auto-refresh interval.
QToolBar* TfmRuleUsage::NewToolBar(QWidget* parent, QTreeView* save_view, bool refresh) {
    auto* bar = new QToolBar(parent);
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    if (save_view != nullptr) {
        QAction* save = bar->addAction(tr("Save"));
        save->setToolTip(tr("Save to a file"));
        connect(save, &QAction::triggered, this, [this, save_view] {
            // Errors from SaveTree go through Guard instead of leaving the slot.
            Guard([&] { SaveTree(*save_view, windowTitle(), ctrl_.Settings(), this); });
        });
    }
    if (refresh) {
        QAction* action = bar->addAction(tr("Refresh"));
        action->setToolTip(tr("Refresh view"));
        connect(action, &QAction::triggered, this,
                [this] { Guard([&] { PageShown(pages_->currentIndex()); }); });
        // The menu can only be attached to the QToolButton that the toolbar creates for the
        // action.
        if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(action))) {
            button->setMenu(TUsageRefresh::NewMenu(button));
            button->setPopupMode(QToolButton::MenuButtonPopup);
        }
    }
    return bar;
}

QWidget* TfmRuleUsage::BuildGeneral() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    const TGUISettings& s = ctrl_.Settings();
    stream_model_ = new TUsageTreeModel(ctrl_.Settings(), this);
    stream_model_->SetHeadings({tr("Stream"), tr("Since"), Q(s.RecvLabel()), Q(s.SendLabel())});
    stream_view_ = NewList(page, stream_model_, false);
    stream_view_->setObjectName(QStringLiteral("StreamList"));
    stream_view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    SortOnClick(stream_view_, stream_model_);
    QToolBar* bar = NewToolBar(page, stream_view_, true);
    reset_ = bar->addAction(tr("Reset Usage"));
    reset_->setToolTip(tr("Reset stream usage data"));
    connect(reset_, &QAction::triggered, this, [this] { Guard([&] { ResetUsage(); }); });
    // The action is hidden, not just disabled, when settings do not allow rule resets.
    reset_->setVisible(s.IsAllowed(TLimitedEnabled::leRuleReset));
    // The chart shows a single selected stream's series, so it is redrawn whenever the selection
    // changes.
    connect(stream_view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        DrawChart();
        UpdateActions();
    });
    chart_ = new TRateChart(page);
    chart_->setObjectName(QStringLiteral("RuleChart"));
    auto* split = new QSplitter(Qt::Vertical, page);
    split->addWidget(stream_view_);
    split->addWidget(chart_);
    // Equal stretch factors split the page evenly between the list and the chart.
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 1);
    layout->addWidget(bar);
    layout->addWidget(split, 1);
    return page;
}

QWidget* TfmRuleUsage::BuildUsage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    const TGUISettings& s = ctrl_.Settings();
    day_model_ = new TUsageTreeModel(ctrl_.Settings(), this);
    day_model_->SetHeadings({tr("Date"), Q(s.RecvLabel()), Q(s.SendLabel()), tr("Total")});
    day_view_ = NewList(page, day_model_, tracking_);
    day_view_->setObjectName(QStringLiteral("DayList"));
    SortOnClick(day_view_, day_model_);
    // A day's per-stream rows are fetched only when that day is expanded.
    day_model_->SetExpandHandler([this](const QModelIndex& index) { ExpandDay(index); });
    // The model is told about expand and collapse so it can track open rows and call the expand
    // handler.
    connect(day_view_, &QTreeView::expanded, day_model_, &TUsageTreeModel::Expanded);
    connect(day_view_, &QTreeView::collapsed, day_model_, &TUsageTreeModel::Collapsed);
    layout->addWidget(NewToolBar(page, day_view_, true));
    layout->addWidget(day_view_, 1);
    return page;
}

QWidget* TfmRuleUsage::BuildQuota() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* info = new QGroupBox(tr("Quota info"), page);
    auto* form = new QFormLayout(info);
    quota_type_ = new QLabel(QStringLiteral("---"), info);
    quota_expires_ = new QLabel(QStringLiteral("---"), info);
    for (QLabel* label : {quota_type_, quota_expires_}) label->setTextFormat(Qt::PlainText);
    form->addRow(tr("Type"), quota_type_);
    form->addRow(tr("Expires"), quota_expires_);
    quota_model_ = new TUsageTreeModel(ctrl_.Settings(), this);
    quota_model_->SetHeadings({tr("Stream"), tr("Used")});
    quota_view_ = NewList(page, quota_model_, false);
    quota_view_->setObjectName(QStringLiteral("QuotaList"));
    // Column 1 holds a whole percent, which the gauge delegate draws.
    quota_view_->setItemDelegateForColumn(1, new TGaugeDelegate(quota_view_));
    SortOnClick(quota_view_, quota_model_);
    layout->addWidget(info);
    layout->addWidget(quota_view_, 1);
    return page;
}

QWidget* TfmRuleUsage::BuildBoost() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    boost_model_ = new TUsageTreeModel(ctrl_.Settings(), this);
    boost_model_->SetHeadings({tr("Amount"), tr("Added"), tr("Comments")});
    boost_view_ = NewList(page, boost_model_, false);
    boost_view_->setObjectName(QStringLiteral("BoostList"));
    // The boost page has no Save or Refresh button; it reloads on tab switch and after each add or
    // delete.
    auto* bar = NewToolBar(page, nullptr, false);
    add_boost_ = bar->addAction(tr("Add Boost"));
    add_boost_->setToolTip(tr("Add allowance to the quota"));
    delete_boost_ = bar->addAction(tr("Delete Boost"));
    delete_boost_->setToolTip(tr("Delete added allowance from the quota"));
    connect(add_boost_, &QAction::triggered, this, [this] { Guard([&] { AddBoost(); }); });
    connect(delete_boost_, &QAction::triggered, this, [this] { Guard([&] { DeleteBoost(); }); });
    connect(boost_view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { UpdateActions(); });
    layout->addWidget(bar);
    layout->addWidget(boost_view_, 1);
    return page;
}

void TfmRuleUsage::PageShown(int page) {
    // Guard catches loader failures, so UpdateActions below still runs after an error.
    Guard([&] {
        switch (page) {
            case pgGeneral:
                LoadStreams();
                break;
            case pgUsage:
                LoadDays();
                break;
            case pgQuota:
                LoadQuota();
                break;
            case pgBoost:
                LoadBoosts();
                break;
            default:
                break;
        }
    });
    UpdateActions();
}

void TfmRuleUsage::UpdateActions() {
    const TGUISettings& s = ctrl_.Settings();
    // This is a constant, so the enabling below depends only on selection, permissions and quota.
    const bool connected = true;  // the window lives inside a session
    reset_->setEnabled(connected && stream_view_->selectionModel()->hasSelection() &&
                       s.IsAllowed(TLimitedEnabled::leRuleReset));
    const bool boosts = s.IsAllowed(TLimitedEnabled::leQuotaBoost);
    // Adding needs a quota and the boost permission; deleting also needs a selected boost.
    add_boost_->setEnabled(connected && quota_id_ != 0 && boosts);
    delete_boost_->setEnabled(connected && boosts && quota_id_ != 0 &&
                              boost_view_->selectionModel()->hasSelection());
}

// Returns the stream's text and its sort rank, which is 1 plus the number of streams that compare
// lower. For example, a stream above two others gets rank 3, and an unknown ID gets "---" with
// rank 0. Each call scans every stream, so filling n rows costs n² comparisons.
std::pair<std::string, uint64_t> TfmRuleUsage::StreamCell(uint32_t stream_id) const {
    const TGUIRuleStreamItem* stream = streams_.FindByID(stream_id);
    if (stream == nullptr) return {"---", 0};
    // The rank in Compare order; rank 0 (missing) sorts first.
    uint64_t rank = 1;
    for (const auto& other : streams_) {
        if (other.get() != stream && other->Compare(*stream) < 0) ++rank;
    }
    return {stream->ToString(), rank};
}

// --- General -------------------------------------------------------------------------

void TfmRuleUsage::LoadStreams() {
    // The reply is parsed into a temporary list first. If the command or the parse throws,
    // streams_ keeps its old items, because it is cleared only afterwards.
    TGUIRuleStreamList loaded;
    loaded.LoadFromXML(ctrl_.Execute(TXMLCommand::XmlGetStreams, {{"id", IdArg(rule_id_)}}),
                       "items");
    streams_.Clear();
    while (loaded.Count() > 0) streams_.Add(loaded.Extract(0));
    FillStreams();
}

void TfmRuleUsage::FillStreams() {
    // The selection is remembered by stream ID, because SetRows rebuilds the rows and invalidates
    // old indexes.
    std::vector<uint32_t> selected;
    for (const QModelIndex& i : stream_view_->selectionModel()->selectedRows()) {
        selected.push_back(stream_model_->Row(i)->id);
    }
    std::vector<std::unique_ptr<TUsageRow>> rows;
    for (const auto& stream : streams_) {
        auto [text, rank] = StreamCell(stream->ID());
        rows.push_back(
            NewRow({TUsageCell::Stream(text, rank), TUsageCell::Date(stream->SinceDate()),
                    TUsageCell::Size(stream->RecvBytes()), TUsageCell::Size(stream->SendBytes())},
                   stream->ID()));
    }
    stream_model_->SetRows(std::move(rows));
    QItemSelection selection;
    for (const auto& row : stream_model_->Rows()) {
        // Selected streams that are missing from the new list are dropped from the selection.
        if (std::find(selected.begin(), selected.end(), row->id) == selected.end()) continue;
        const QModelIndex first = stream_model_->IndexOf(row.get(), 0);
        // Selects each row across all of its columns, matching the view's full-row selection.
        selection.select(first, first.siblingAtColumn(stream_model_->columnCount() - 1));
    }
    stream_view_->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    DrawChart();
    UpdateActions();
}

void TfmRuleUsage::DrawChart() {
    const TGUISettings& s = ctrl_.Settings();
    const QColor recv = RgbColor(s.recv_color), send = RgbColor(s.send_color);
    // The rule series are the sums over all loaded streams.
    const TRateSamples rule_recv = streams_.SumRecvSamples();
    const TRateSamples rule_send = streams_.SumSendSamples();
    std::vector<TRateChart::TSeries> series;
    series.push_back({tr("Rule %1").arg(Q(s.RecvLabel())), recv, rule_recv});
    series.push_back({tr("Rule %1").arg(Q(s.SendLabel())), send, rule_send});
    // The stream series are always passed but hidden and empty. They get data only when exactly
    // one stream is selected and the rule has more than one stream; with a single stream they
    // would just repeat the rule series.
    TRateChart::TSeries stream_recv{tr("Stream %1").arg(Q(s.RecvLabel())), recv, {}, true, false};
    TRateChart::TSeries stream_send{tr("Stream %1").arg(Q(s.SendLabel())), send, {}, true, false};
    const QModelIndexList selected = stream_view_->selectionModel()->selectedRows();
    if (selected.size() == 1 && streams_.Count() > 1) {
        if (const TGUIRuleStreamItem* stream =
                streams_.FindByID(stream_model_->Row(selected.first())->id)) {
            stream_recv.samples = ToSamples(stream->RecvSamples());
            stream_send.samples = ToSamples(stream->SendSamples());
            stream_recv.visible = stream_send.visible = true;
        }
    }
    series.push_back(stream_recv);
    series.push_back(stream_send);
    // The axis is scaled from the two rule series only.
    chart_->SetSeries(std::move(series), ScaleRateAxis({rule_recv, rule_send}, s));
}

void TfmRuleUsage::ResetUsage() {
    const QModelIndexList selected = stream_view_->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    if (!TDialogMessage::Confirm(
            tr("Reset usage data for %1?")
                .arg(Q(CountText("stream", static_cast<int64_t>(selected.size())))),
            true)) {
        return;
    }
    // When every row is selected, one rule-wide reset replaces the per-stream resets and empties
    // the local list.
    if (selected.size() == stream_model_->rowCount()) {
        ctrl_.Execute(TXMLCommand::XmlResetRule, {{"id", IdArg(rule_id_)}});
        streams_.Clear();
    } else {
        std::vector<uint32_t> ids;
        for (const QModelIndex& i : selected) ids.push_back(stream_model_->Row(i)->id);
        // Streams are reset one command at a time. If a command throws, the streams already reset
        // have also been removed locally, and the rest stay as they were.
        for (uint32_t id : ids) {
            ctrl_.Execute(TXMLCommand::XmlResetStream, {{"id", IdArg(id)}});
            if (TGUIRuleStreamItem* stream = streams_.FindByID(id)) streams_.Remove(stream);
        }
    }
    // The selection is cleared first, so FillStreams restores none of it.
    stream_view_->selectionModel()->clear();
    FillStreams();
}

void TfmRuleUsage::Tick() {
    // in_tick_ stops a nested timer event from reloading again while LoadStreams is still running.
    if (in_tick_) return;
    ++ticks_;
    // ticks_ counts timer seconds since the window opened. With a 5-second interval, reloads
    // happen on ticks 5, 10 and so on. Switching to 10 at tick 7 gives the next reload at tick 10.
    const int every = TUsageRefresh::Seconds();
    if (every <= 0 || ticks_ % static_cast<uint64_t>(every) != 0) return;
    // Ticks still count while another page or a message box is showing; only the reload is
    // skipped.
    if (pages_->currentIndex() != pgGeneral || TDialogMessage::MessageShowing()) return;
    in_tick_ = true;
    // The timer is restarted after the reload, so the next second counts from when the reload
    // finished.
    timer_->stop();
    Guard([&] { LoadStreams(); });
    timer_->start(1000);
    in_tick_ = false;
}

// --- Usage ---------------------------------------------------------------------------

void TfmRuleUsage::LoadDays() {
    // Asks for the rule's usage grouped by day, with no limit, up to today.
    TRemotableList<TCommonUsageGroupedItem> days;
    days.LoadFromXML(ctrl_.Execute(TXMLCommand::XmlGetUsageGrouped,
                                   {{"id", IdArg(rule_id_)}, {"limit", false}, {"@day", Today()}}),
                     "items");
    std::vector<std::unique_ptr<TUsageRow>> rows;
    uint32_t index = 0;
    for (const auto& day : days) {
        auto row = NewRow({TUsageCell::Date(day->Day()), TUsageCell::Size(day->RecvBytes()),
                           TUsageCell::Size(day->SendBytes()),
                           TUsageCell::Size(day->RecvBytes() + day->SendBytes())},
                          index++);
        row->key = day->Day();
        row->expandable = tracking_;
        rows.push_back(std::move(row));
    }
    day_model_->SetRows(std::move(rows));
    // The descending date indicator is set only on the first load, so a sort the user picked
    // survives later reloads.
    if (!days_sorted_) {
        days_sorted_ = true;
        day_view_->header()->setSortIndicator(0, Qt::DescendingOrder);
    }
}

void TfmRuleUsage::ExpandDay(const QModelIndex& index) {
    Guard([&] {
        // Fetches the expanded day's usage per stream, with the limit flag set.
        TUsageRow* day = day_model_->Row(index);
        TRemotableList<TCommonUsageUngroupedItem> items;
        items.LoadFromXML(
            ctrl_.Execute(TXMLCommand::XmlGetUsageUngrouped,
                          {{"id", IdArg(rule_id_)}, {"limit", true}, {"@day", day->key}}),
            "items");
        std::vector<std::unique_ptr<TUsageRow>> rows;
        uint64_t recv = 0, send = 0;
        for (const auto& item : items) {
            auto [text, rank] = StreamCell(item->StreamID());
            rows.push_back(
                NewRow({TUsageCell::Stream(text, rank), TUsageCell::Size(item->RecvBytes()),
                        TUsageCell::Size(item->SendBytes()),
                        TUsageCell::Size(item->RecvBytes() + item->SendBytes())},
                       item->StreamID()));
            recv += item->RecvBytes();
            send += item->SendBytes();
        }
        // When a day has child rows, its totals are replaced by their sums. An empty reply keeps
        // the grouped totals.
        if (!rows.empty()) {
            day->cells[1].value = recv;
            day->cells[2].value = send;
            day->cells[3].value = recv + send;
            emit day_model_->dataChanged(index.siblingAtColumn(0), index.siblingAtColumn(3));
        }
        // New children replace any earlier ones, so expanding a day again fetches it again.
        day_model_->SetChildren(index.siblingAtColumn(0), std::move(rows));
    });
}

// --- Quota ---------------------------------------------------------------------------

std::string TfmRuleUsage::BoostKey() const { return TQuotaBoostKey{rule_id_, quota_id_}.Text(); }

void TfmRuleUsage::LoadQuota() {
    // Without a quota, the page is blanked and nothing is requested.
    if (quota_id_ == 0) {
        quota_type_->setText(QStringLiteral("---"));
        quota_expires_->setText(QStringLiteral("---"));
        quota_model_->SetRows({});
        return;
    }
    // Boosts load first so boost_total_ is current for the boosted quota text.
    LoadBoosts();
    if (const TCommonQuotaItem* quota = ctrl_.Quotas().FindByID(quota_id_)) {
        quota_type_->setText(Q(BoostedText(*quota, boost_total_)));
        quota_expires_->setText(Q(ResetText(*quota)));
    } else {
        quota_type_->setText(QStringLiteral("---"));
        quota_expires_->setText(QStringLiteral("---"));
    }
    TCommonQuotaStreamUsageList usage;
    usage.LoadFromXML(ctrl_.Execute(TXMLCommand::XmlGetQuotaUsage, {{"id", IdArg(rule_id_)}}),
                      "items");
    std::vector<std::unique_ptr<TUsageRow>> rows;
    for (const auto& item : usage) {
        auto [text, rank] = StreamCell(item->ID());
        // UsedValue is scaled by 100 and rounded; for example, 0.456 gives 46. Results of zero or
        // below show as 0.
        const double percent = std::round(item->UsedValue() * 100);
        rows.push_back(
            NewRow({TUsageCell::Stream(text, rank),
                    TUsageCell::Percent(percent > 0 ? static_cast<uint64_t>(percent) : 0)},
                   item->ID()));
    }
    quota_model_->SetRows(std::move(rows));
    // Sorts by the Used column, highest first, only on the first load.
    if (!quota_sorted_) {
        quota_sorted_ = true;
        quota_view_->header()->setSortIndicator(1, Qt::DescendingOrder);
    }
}

void TfmRuleUsage::LoadBoosts() {
    boosts_.Clear();
    // The total is reset so a rule without a quota shows no boost amount.
    boost_total_ = TVolumeThreshold();
    if (quota_id_ != 0) {
        boosts_.LoadFromXML(ctrl_.Execute(TXMLCommand::XmlGetQuotaBoosts, {{"id", BoostKey()}}),
                            "items");
        boost_total_ = boosts_.Total();
    }
    std::vector<std::unique_ptr<TUsageRow>> rows;
    uint32_t index = 0;
    for (const auto& boost : boosts_) {
        TUsageCell amount = TUsageCell::Text(ctrl_.Settings().FormatThreshold(boost->Threshold()));
        // The cell keeps its formatted text but is marked as a volume.
        amount.kind = TUsageCell::TKind::ckVolume;
        auto row = NewRow(
            {amount, TUsageCell::DateTime(boost->Effective()), TUsageCell::Text(boost->Comment())},
            index++);
        // Inactive boosts are shown dimmed, not hidden.
        row->dimmed = !boost->Active();
        rows.push_back(std::move(row));
    }
    boost_model_->SetRows(std::move(rows));
    UpdateActions();
}

void TfmRuleUsage::AddBoost() {
    if (quota_id_ == 0) return;
    TfmQuotaBoostAdd dialog(this);
    // Nothing is sent if the dialog is cancelled.
    if (!RunQuotaBoostDialog(dialog)) return;
    TQuotaBoostItem boost;
    boost.Threshold() = dialog.Threshold();
    boost.SetComment(dialog.Comment());
    // A new boost takes effect from the current time.
    boost.SetEffective(Now());
    ctrl_.Execute(TXMLCommand::XmlAddQuotaBoost, {{"id", BoostKey()}, {"item", &boost}});
    // Reloads the current page: the Quota page reloads quota and boosts, and the Boost page
    // reloads boosts.
    PageShown(pages_->currentIndex());
}

void TfmRuleUsage::DeleteBoost() {
    const QModelIndexList selected = boost_view_->selectionModel()->selectedRows();
    if (selected.isEmpty() || quota_id_ == 0) return;
    const TUsageRow* row = boost_model_->Row(selected.first());
    // The row's id is a position in boosts_, so it is checked against the list size before use.
    if (row == nullptr || row->id >= static_cast<uint32_t>(boosts_.Count())) return;
    const TQuotaBoostItem& boost = *boosts_.Items(static_cast<int>(row->id));
    // The confirmation names the boost by its formatted amount.
    if (!TDialogMessage::Confirm(tr("OK to delete '%1'?").arg(Q(row->cells[0].text)), true)) return;
    ctrl_.Execute(TXMLCommand::XmlDelQuotaBoost, {{"id", BoostKey()}, {"item", &boost}});
    PageShown(pages_->currentIndex());
}

// Runs the dialog modally and destroys it on return. If the rule is not found, the constructor's
// exception reaches the caller.
void ShowRuleUsage(TCtrl& ctrl, uint32_t rule_id, QWidget* parent) {
    TfmRuleUsage window(ctrl, rule_id, parent);
    window.exec();
}

}  // namespace qb
