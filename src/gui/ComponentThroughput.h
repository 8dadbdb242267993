#pragma once

// The small bar graph of a rule tree cell: the last 30 one-second samples,
// received and sent, newest at the right edge.

#include <QColor>
#include <QRect>
#include <array>
#include <cstdint>

class QPainter;

namespace qb {

class TThroughputGraph {
public:
    using TSamples = std::array<uint64_t, 30>;

    TThroughputGraph(const TSamples& recv, const TSamples& send) : recv_(recv), send_(send) {}

    void SetColors(QColor recv, QColor send) {
        recv_color_ = recv;
        send_color_ = send;
    }
    // Paints into rect (the cell less one pixel on each side).
    void Draw(QPainter& painter, const QRect& rect, QColor frame) const;

    // Bars of a sample: round(blocks * sample / peak).
    static int Blocks(int blocks, uint64_t sample, uint64_t peak);

private:
    TSamples recv_;
    TSamples send_;
    QColor recv_color_{65, 105, 225};
    QColor send_color_{154, 205, 50};
};

}  // namespace qb
