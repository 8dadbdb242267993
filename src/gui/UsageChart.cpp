/*
 * Turns per-second byte samples into axis labels and a shared value scale, and paints them as a
 * line chart. ScaleRateAxis yields the TRateAxis that SetSeries stores together with the series.
 * paintEvent lays out everything from that stored state: the legend, the plot rectangle below it,
 * the marks and the 30-point lines. Each setter calls update, so the chart is redrawn on the next
 * event cycle rather than at once.
 */
#include "gui/UsageChart.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

namespace qb {

std::string RateAxisText(const TCommonSettings& settings, double bytes_per_second) {
    // Zero or negative rates print as 0, and other rates round to the nearest byte, so 1023.6
    // becomes 1024.
    const uint64_t bytes =
        bytes_per_second > 0 ? static_cast<uint64_t>(std::llround(bytes_per_second)) : 0;
    // In bits mode the byte count is multiplied by 8 before formatting, so 125 bytes per second is
    // formatted as 1000 bits.
    std::string out = settings.RateDisplay() == TRateDisplay::rdBitsPerSec
                          ? settings.FormatBits(settings.RateFormat(), bytes * 8)
                          : settings.FormatBytes(settings.RateFormat(), bytes);
    // The unit suffix is left off when the settings ask for plain numbers.
    if (!settings.SimpleData()) out += "/s";
    return out;
}

TRateAxis ScaleRateAxis(const std::vector<TRateSamples>& arrays, const TCommonSettings& settings) {
    uint64_t peak = 0;
    for (const TRateSamples& samples : arrays) {
        // Each array holds exactly 30 samples, so max_element always has an element to return.
        peak = std::max(peak, *std::max_element(samples.begin(), samples.end()));
    }
    TRateAxis axis;
    if (peak == 0) {
        axis.maximum = 1;
        axis.marks.push_back({0, RateAxisText(settings, 0)});
        return axis;
    }
    const double p = static_cast<double>(peak);
    // The extra 10% keeps the peak off the top edge: a peak of 1000 gives a maximum of 1100 and
    // marks at 330, 660 and 990.
    axis.maximum = p * 1.1;
    for (double f : {0.33, 0.66, 0.99})
        axis.marks.push_back({p * f, RateAxisText(settings, p * f)});
    return axis;
}

TRateSamples SumSamples(const std::vector<TRateSamples>& arrays) {
    // The result starts as zeros, so an empty list of arrays gives an all-zero result.
    TRateSamples sum{};
    for (const TRateSamples& samples : arrays) {
        // Adds index by index, so sample i of the result is the total of sample i across every
        // array.
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += samples[i];
    }
    return sum;
}

TRateChart::TRateChart(QWidget* parent) : QWidget(parent) {
    // The Base role with auto-fill paints the palette's base colour behind the chart before each
    // paintEvent.
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
}

void TRateChart::SetSeries(std::vector<TSeries> series, TRateAxis axis) {
    series_ = std::move(series);
    axis_ = std::move(axis);
    // update only schedules a repaint; the new series and axis are read in the next paintEvent.
    update();
}

void TRateChart::SetBottomTitle(QString title) {
    bottom_title_ = std::move(title);
    update();
}

QSize TRateChart::sizeHint() const {
    const QFontMetrics fm(font());
    // Sizes are multiples of the axis label text width and the font height, so they follow both
    // the font and the text given to SetAxisLabelWidthText.
    return {fm.horizontalAdvance(label_width_text_) * 4, fm.height() * 12};
}

QSize TRateChart::minimumSizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(label_width_text_) * 2, fm.height() * 7};
}

void TRateChart::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm(font());
    const int line = fm.height();
    const QColor text = palette().color(QPalette::Text);
    const QColor grid = palette().color(QPalette::Mid);

    // Legend on top, one entry per visible series, as many rows as needed.
    int legend_x = 4;
    int legend_y = 2;
    const int swatch = line;
    for (const TSeries& s : series_) {
        if (!s.visible) continue;
        const int w = swatch + 4 + fm.horizontalAdvance(s.title) + 12;
        // An entry wraps only when it would cross the right edge and is not already first in its
        // row, so a title wider than the widget still gets a row of its own.
        if (legend_x + w > width() && legend_x > 4) {
            legend_x = 4;
            legend_y += line + 2;
        }
        QPen pen(s.color, 2, s.dotted ? Qt::DotLine : Qt::SolidLine);
        painter.setPen(pen);
        painter.drawLine(legend_x, legend_y + line / 2, legend_x + swatch, legend_y + line / 2);
        painter.setPen(text);
        painter.drawText(QRect(legend_x + swatch + 4, legend_y, w, line),
                         Qt::AlignLeft | Qt::AlignVCenter, s.title);
        legend_x += w;
    }
    const int label_width = fm.horizontalAdvance(label_width_text_) + 6;
    // The plot starts right of the label column and below the last legend row. At the bottom it
    // leaves room for the title line when there is one.
    const QRect plot(label_width, legend_y + line + 6, width() - label_width - 8,
                     height() - (legend_y + line + 6) - (bottom_title_.isEmpty() ? 6 : line + 8));
    // When the widget is too small, only the legend is drawn.
    if (plot.width() < 10 || plot.height() < 10) return;

    painter.setPen(grid);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(plot);
    // A non-positive maximum is treated as 1, so the division in y_of stays finite.
    const double maximum = axis_.maximum > 0 ? axis_.maximum : 1;
    // Maps a value to a pixel row, with 0 at the bottom edge and the maximum at the top. With a
    // maximum of 1100 and a 220-pixel plot, 550 lands 110 pixels above the bottom.
    auto y_of = [&](double v) { return plot.bottom() - v / maximum * plot.height(); };
    for (const TAxisMark& mark : axis_.marks) {
        const int y = static_cast<int>(std::lround(y_of(mark.value)));
        painter.setPen(QPen(grid, 1, Qt::DotLine));
        painter.drawLine(plot.left(), y, plot.right(), y);
        painter.setPen(text);
        // Each label is right-aligned in the label column and centred vertically on its grid line.
        painter.drawText(QRect(0, y - line / 2, label_width - 4, line),
                         Qt::AlignRight | Qt::AlignVCenter, QString::fromStdString(mark.label));
    }
    if (!bottom_title_.isEmpty()) {
        painter.setPen(text);
        painter.drawText(QRect(plot.left(), plot.bottom() + 4, plot.width(), line), Qt::AlignCenter,
                         bottom_title_);
    }
    // Point i is sample 29 - i counted from the right edge: sample 29 (the
    // newest) at the right, sample 0 at the left.
    painter.setClipRect(plot.adjusted(0, -1, 1, 1));
    // The clip set just above is one pixel wider than the plot on the top, right and bottom, so
    // 2-pixel lines along those edges are not cut away.
    for (const TSeries& s : series_) {
        if (!s.visible) continue;
        QPainterPath path;
        for (int i = 0; i < 30; ++i) {
            // The 30 points are spaced plot.width()/29 apart, so point 0 sits on the right edge
            // and point 29 on the left.
            const double x = plot.right() - static_cast<double>(i) * plot.width() / 29.0;
            const double y = y_of(static_cast<double>(s.samples[static_cast<size_t>(29 - i)]));
            if (i == 0) {
                path.moveTo(x, y);
            } else {
                path.lineTo(x, y);
            }
        }
        painter.setPen(QPen(s.color, 2, s.dotted ? Qt::DotLine : Qt::SolidLine));
        painter.drawPath(path);
    }
}

}  // namespace qb
