#pragma once

// A horizontal percentage gauge: a green-yellow-red gradient up to the value,
// the background beyond it, a border and the value as centred text.

#include <QColor>
#include <QRect>
#include <QString>
#include <cstdint>

class QPainter;

namespace qb {

class TGaugeGraph {
public:
    void SetRange(int64_t minimum, int64_t maximum) {
        minimum_ = minimum;
        maximum_ = maximum;
    }
    void SetValue(int64_t value) { value_ = value; }
    void SetSuffix(QString suffix) { suffix_ = std::move(suffix); }
    void SetBackground(QColor color) { background_ = color; }
    void SetBorderColor(QColor color) { border_ = color; }
    void SetTextColor(QColor color) { text_color_ = color; }

    void Draw(QPainter& painter, const QRect& rect) const;

    // The covered part of an inner length.
    int Covered(int inner_length) const;
    // Colour of line step (1-based) of steps on the two-part gradient.
    static QColor GradientColor(int step, int steps);

private:
    int64_t minimum_ = 0;
    int64_t maximum_ = 100;
    int64_t value_ = 0;
    QString suffix_;
    QColor background_{Qt::white};
    QColor border_{Qt::gray};
    QColor text_color_{Qt::black};
};

}  // namespace qb
