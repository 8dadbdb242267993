/*
 * Draws and edits a week grid of 7 day columns by 24 hour rows, held as one byte per cell, and
 * puts it into the base object editor for schedules. The layout is recomputed from the font and
 * the current widget size on each call, so cell rectangles follow resizes. A left press flips the
 * pressed cell, and moving with the button held paints that new value into each cell entered. The
 * editor copies the grid to and from a TCommonScheduleItem and rejects a grid with no hour on.
 */
#include "gui/SchedulesAdd.h"

#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "gui/BaseDialog.h"

namespace qb {

namespace {

// Indexed by day minus one, so day 1 is Monday.
constexpr const char* kDayNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Zero-padded hour range; for example, 7 gives "07:00 - 07:59".
QString HourLabel(int hour) { return QString::asprintf("%.2d:00 - %.2d:59", hour, hour); }

}  // namespace

TScheduleView::TScheduleView(QWidget* parent)
    : QWidget(parent), on_color_(0xAD, 0xFF, 0x2F), off_color_(palette().color(QPalette::Button)) {
    setObjectName(QStringLiteral("ScheduleView"));
    setMinimumSize(360, 300);
}

void TScheduleView::SetCell(int day, int hour, bool on) {
    cells_[Index(day, hour)] = on ? 1 : 0;
    // Repaints only this cell, grown by a pixel on each side to cover the border lines it shares
    // with its neighbours.
    update(CellRect(day, hour).adjusted(-1, -1, 1, 1));
}

bool TScheduleView::AnyOn() const {
    for (uint8_t c : cells_) {
        if (c != 0) return true;
    }
    return false;
}

void TScheduleView::LoadFrom(const TCommonScheduleItem& schedule) {
    // Days run from 1 to kDays to match Index, which subtracts one.
    for (int d = 1; d <= TCommonScheduleItem::kDays; ++d) {
        for (int h = 0; h < TCommonScheduleItem::kHours; ++h) {
            cells_[Index(d, h)] = schedule.Hour(d, h) ? 1 : 0;
        }
    }
    update();
}

void TScheduleView::SaveTo(TCommonScheduleItem& schedule) const {
    for (int d = 1; d <= TCommonScheduleItem::kDays; ++d) {
        for (int h = 0; h < TCommonScheduleItem::kHours; ++h) {
            schedule.SetHour(d, h, cells_[Index(d, h)] != 0);
        }
    }
}

TScheduleView::TLayout TScheduleView::Layout() const {
    const QFontMetrics fm(font());
    TLayout l;
    l.header = fm.height() + 5;
    int widest = 0;
    // Only even hours get labels, so only their widths are measured.
    for (int h = 0; h < 24; h += 2) widest = std::max(widest, fm.horizontalAdvance(HourLabel(h)));
    l.labels = widest + 5;
    // Cell sizes stay fractional so leftover pixels spread over the grid; the one pixel taken off
    // keeps the last border inside the widget. For example, height 300 with a header of 20 gives
    // 279 / 24 = 11.625 per row.
    l.cell_height = double(height() - l.header - 1) / 24;
    l.cell_width = double(width() - l.labels - 1) / 7;
    return l;
}

QRect TScheduleView::CellRect(int day, int hour) const {
    const TLayout l = Layout();
    // Each origin is rounded from its own index, not summed from rounded widths, so rounding
    // errors do not pile up across the grid.
    return {l.labels + int(std::lround((day - 1) * l.cell_width)),
            l.header + int(std::lround(hour * l.cell_height)), int(std::lround(l.cell_width)),
            int(std::lround(l.cell_height))};
}

bool TScheduleView::CellAt(const QPoint& pos, int& day, int& hour) const {
    const TLayout l = Layout();
    // A widget narrower or shorter than its labels gives zero or negative cell sizes; no cell is
    // hit then, and no division by zero happens.
    if (l.cell_width <= 0 || l.cell_height <= 0) return false;
    const double x = (pos.x() - l.labels) / l.cell_width;
    const double y = (pos.y() - l.header) / l.cell_height;
    // Keeps x in [0, 7) and y in [0, 24). For example, x = 3.4 and y = 9.8 give day 4 (Thursday)
    // and hour 9.
    if (x < 0 || y < 0 || x >= 7 || y >= 24) return false;
    day = int(x) + 1;
    hour = int(y);
    return true;
}

void TScheduleView::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    const TLayout l = Layout();
    p.setPen(palette().color(QPalette::Dark));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    p.setPen(palette().color(QPalette::WindowText));
    for (int d = 1; d <= 7; ++d) {
        const QRect column(l.labels + int(std::lround((d - 1) * l.cell_width)), 0,
                           int(std::lround(l.cell_width)), l.header);
        p.drawText(column, Qt::AlignCenter, QString::fromLatin1(kDayNames[d - 1]));
    }
    // Labels go on every second hour, at the top of that hour's row.
    for (int h = 0; h < 24; h += 2) {
        const QRect row(2, l.header + int(std::lround(h * l.cell_height)), l.labels,
                        int(std::lround(l.cell_height)));
        p.drawText(row, Qt::AlignLeft | Qt::AlignVCenter, HourLabel(h));
    }
    const QColor grid(0x80, 0x80, 0x80);
    for (int d = 1; d <= 7; ++d) {
        for (int h = 0; h < 24; ++h) {
            // Grown by one pixel so that neighbours share their border lines.
            const QRect r = CellRect(d, h).adjusted(-1, -1, 0, 0);
            p.setPen(grid);
            p.setBrush(Cell(d, h) ? on_color_ : off_color_);
            p.drawRect(r.adjusted(0, 0, 1, 1));
        }
    }
}

void TScheduleView::Paint(int day, int hour, bool on) {
    // Unchanged cells are skipped, so a drag repaints only cells that actually change.
    if (Cell(day, hour) == on) return;
    SetCell(day, hour, on);
}

void TScheduleView::mousePressEvent(QMouseEvent* event) {
    int day = 0;
    int hour = 0;
    if (event->button() != Qt::LeftButton || !CellAt(event->position().toPoint(), day, hour)) {
        return;
    }
    dragging_ = true;
    // The flip of the pressed cell sets the value the whole drag paints.
    paint_value_ = !Cell(day, hour);
    last_day_ = day;
    last_hour_ = hour;
    Paint(day, hour, paint_value_);
}

void TScheduleView::mouseMoveEvent(QMouseEvent* event) {
    int day = 0;
    int hour = 0;
    if (!dragging_ || !CellAt(event->position().toPoint(), day, hour)) return;
    // Only entering a new cell paints; movement inside the same cell is ignored.
    if (day == last_day_ && hour == last_hour_) return;
    last_day_ = day;
    last_hour_ = hour;
    Paint(day, hour, paint_value_);
}

void TScheduleView::mouseReleaseEvent(QMouseEvent* event) {
    // Only releasing the left button ends a drag.
    if (event->button() == Qt::LeftButton) dragging_ = false;
}

TfmSchedulesAdd::TfmSchedulesAdd(QWidget* parent) : TfmBaseObjAdd(parent) {
    // Stretch 1 gives the grid the general page's spare height.
    view_ = new TScheduleView(GeneralPage());
    GeneralLayout()->addSpacing(10);
    GeneralLayout()->addWidget(view_, 1);
    InitCaptions();
    resize(560, 560);
}

void TfmSchedulesAdd::Validate() {
    TfmBaseObjAdd::Validate();
    // Base checks run first; after them, an all-off grid fails validation, naming the grid.
    if (!view_->AnyOn()) ValueNeeded(view_, tr("at least one selected hour"));
}

void TfmSchedulesAdd::SaveTo(TManagedItem& object) {
    TfmBaseObjAdd::SaveTo(object);
    // The object must be a TCommonScheduleItem; otherwise the reference dynamic_cast throws
    // std::bad_cast.
    view_->SaveTo(dynamic_cast<TCommonScheduleItem&>(object));
}

void TfmSchedulesAdd::LoadFrom(const TManagedItem& object) {
    TfmBaseObjAdd::LoadFrom(object);
    view_->LoadFrom(dynamic_cast<const TCommonScheduleItem&>(object));
}

}  // namespace qb
