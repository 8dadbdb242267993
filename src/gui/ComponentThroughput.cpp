/*
 * Draws the throughput bars as 10-pixel columns stepping left from the inner right edge, sample 29
 * in the rightmost one; each sample's received and sent bars are stacked up from the bottom and
 * scaled to the peak of both series.
 */
#include "gui/ComponentThroughput.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace qb {

int TThroughputGraph::Blocks(int blocks, uint64_t sample, uint64_t peak) {
    // No traffic gives no bars; blocks 10, sample 3, peak 4 gives round(7.5) = 8.
    if (peak == 0) return 0;
    return static_cast<int>(std::lround(static_cast<double>(blocks) * static_cast<double>(sample) /
                                        static_cast<double>(peak)));
}

void TThroughputGraph::Draw(QPainter& painter, const QRect& rect, QColor frame) const {
    painter.save();
    painter.setPen(frame);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
    const uint64_t peak = std::max(*std::max_element(recv_.begin(), recv_.end()),
                                   *std::max_element(send_.begin(), send_.end()));
    if (peak != 0) {
        const QRect inner = rect.adjusted(1, 1, -1, -1);
        // Each bar is two pixels high with a one-pixel gap, so a block takes three rows.
        const int blocks = inner.height() / 3;
        for (int i = 0; i < 30; ++i) {
            const int right = inner.right() - 10 * i;
            const int left = std::max(inner.left(), right - 9);
            if (right < inner.left()) break;
            const size_t sample = static_cast<size_t>(29 - i);
            auto bars = [&](int count, QColor color) {
                painter.setPen(color);
                for (int r = 0; r < count; ++r) {
                    const int bottom = inner.bottom() - (3 * r + 1);
                    painter.drawRect(QRect(QPoint(left, bottom - 1), QPoint(right, bottom))
                                         .adjusted(0, 0, -1, 0));
                }
            };
            bars(Blocks(blocks, recv_[sample], peak), recv_color_);
            // Sent bars share rows with the received ones and are drawn over them.
            bars(Blocks(blocks, send_[sample], peak), send_color_);
            // Stops once a column has been clipped at the left edge.
            if (left == inner.left()) break;
        }
    }
    painter.restore();
}

}  // namespace qb
