#pragma once

// The schedule editor and its weekly grid: 7 days by 24 hours, painted by
// pressing the left button on a cell (which flips it) and dragging over
// further cells (which take the same value).

#include <QWidget>
#include <array>

#include "common/Schedules.h"
#include "gui/BaseObjAdd.h"

namespace qb {

class TScheduleView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kCells = TCommonScheduleItem::kDays * TCommonScheduleItem::kHours;

    explicit TScheduleView(QWidget* parent = nullptr);

    // day 1 = Monday ... 7 = Sunday; hour 0..23.
    bool Cell(int day, int hour) const { return cells_[Index(day, hour)] != 0; }
    void SetCell(int day, int hour, bool on);
    bool AnyOn() const;
    void LoadFrom(const TCommonScheduleItem& schedule);
    void SaveTo(TCommonScheduleItem& schedule) const;

    // The rectangle of a cell in widget coordinates (without the shared
    // border), and the cell under a point (false outside the grid).
    QRect CellRect(int day, int hour) const;
    bool CellAt(const QPoint& pos, int& day, int& hour) const;

    QSize sizeHint() const override { return {480, 420}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    static size_t Index(int day, int hour) {
        return static_cast<size_t>((day - 1) * TCommonScheduleItem::kHours + hour);
    }
    struct TLayout {
        int header = 0;
        int labels = 0;
        double cell_width = 0;
        double cell_height = 0;
    };
    TLayout Layout() const;
    void Paint(int day, int hour, bool on);

    std::array<uint8_t, kCells> cells_{};
    QColor on_color_;
    QColor off_color_;
    bool dragging_ = false;
    bool paint_value_ = false;
    int last_day_ = 0;
    int last_hour_ = -1;
};

class TfmSchedulesAdd : public TfmBaseObjAdd {
    Q_OBJECT

public:
    explicit TfmSchedulesAdd(QWidget* parent = nullptr);

    QString ObjectTypeName() const override { return tr("Schedule"); }
    void Validate() override;
    void SaveTo(TManagedItem& object) override;
    void LoadFrom(const TManagedItem& object) override;

    TScheduleView* View() const { return view_; }

private:
    TScheduleView* view_;
};

}  // namespace qb
