/*
 * Paints a percentage gauge in two passes: each pixel column of the inner rectangle gets its
 * gradient colour, then everything right of the covered length is painted over with the
 * background, so the gradient shows only up to the value.
 */
#include "gui/ComponentGauge.h"

#include <QPainter>
#include <cmath>

namespace qb {

namespace {

int Blend(int c1, int c2, int step, int steps) {
    // Step 1 gives c1 and step steps gives c2; one step or fewer always gives c1.
    return steps <= 1 ? c1 : c1 + (step - 1) * (c2 - c1) / (steps - 1);
}

QColor BlendColor(QColor a, QColor b, int step, int steps) {
    return QColor(Blend(a.red(), b.red(), step, steps), Blend(a.green(), b.green(), step, steps),
                  Blend(a.blue(), b.blue(), step, steps));
}

}  // namespace

QColor TGaugeGraph::GradientColor(int step, int steps) {
    const QColor green(0, 128, 0), yellow(255, 255, 0), red(255, 0, 0);
    // With 10 steps, half is 5: steps 1-5 run green to yellow, 6-10 yellow to red.
    const int half = steps / 2;
    if (step <= half) return BlendColor(green, yellow, step, half);
    return BlendColor(yellow, red, step - half, steps - half);
}

int TGaugeGraph::Covered(int inner_length) const {
    // Range 0-100, value 50 and inner length 200 cover 100; values past maximum are capped at
    // inner_length.
    if (value_ <= minimum_ || maximum_ == minimum_) return 0;
    const double part = static_cast<double>(value_ - minimum_) /
                        static_cast<double>(maximum_ - minimum_) * inner_length;
    return std::min(inner_length, static_cast<int>(std::lround(part)));
}

void TGaugeGraph::Draw(QPainter& painter, const QRect& rect) const {
    painter.save();
    const QRect inner = rect.adjusted(1, 1, -1, -1);
    const int length = inner.width();
    for (int x = 0; x < length; ++x) {
        // A filled column, not a line: at a scale above 100 % a line's edge
        // lands outside the background painted over it below.
        painter.fillRect(QRect(inner.left() + x, inner.top(), 1, inner.height()),
                         GradientColor(x + 1, length));
    }
    const int covered = Covered(length);
    painter.fillRect(QRect(inner.left() + covered, inner.top(), length - covered, inner.height()),
                     background_);
    painter.setPen(border_);
    painter.drawRect(rect.adjusted(0, 0, -1, -1));
    painter.setPen(text_color_);
    painter.drawText(rect, Qt::AlignCenter, QString::number(value_) + suffix_);
    painter.restore();
}

}  // namespace qb
