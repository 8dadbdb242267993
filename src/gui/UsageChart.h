#pragma once

// The 30-second rate charts of the usage windows: the shared scaling of their
// value axis (pure, no Qt) and a small painted line chart, the newest sample
// at the right edge as in the throughput cells.

#include <QColor>
#include <QString>
#include <QWidget>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Settings.h"

namespace qb {

using TRateSamples = std::array<uint64_t, 30>;

struct TAxisMark {
    double value = 0;
    std::string label;
};

// The manual value axis: maximum and the labelled marks.
struct TRateAxis {
    double maximum = 0;
    std::vector<TAxisMark> marks;
};

// A rate in bytes per second in the settings' rate format, rounded to an
// integer first.
std::string RateAxisText(const TCommonSettings& settings, double bytes_per_second);

// Peak = the largest sample of all arrays; maximum = peak x 1.1 with marks at
// peak x 0.33, 0.66 and 0.99. A peak of 0 gives the smallest range (maximum
// 1, one mark at 0) so that an idle chart still has a drawable axis.
TRateAxis ScaleRateAxis(const std::vector<TRateSamples>& arrays, const TCommonSettings& settings);

// Per-sample sums of several sample arrays.
TRateSamples SumSamples(const std::vector<TRateSamples>& arrays);

class TRateChart : public QWidget {
    Q_OBJECT

public:
    struct TSeries {
        QString title;
        QColor color;
        TRateSamples samples{};
        bool dotted = false;
        bool visible = true;
    };

    explicit TRateChart(QWidget* parent = nullptr);

    void SetSeries(std::vector<TSeries> series, TRateAxis axis);
    void SetBottomTitle(QString title);
    void SetAxisLabelWidthText(QString text) { label_width_text_ = std::move(text); }
    const std::vector<TSeries>& Series() const { return series_; }
    const TRateAxis& Axis() const { return axis_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<TSeries> series_;
    TRateAxis axis_;
    QString bottom_title_;
    QString label_width_text_ = QStringLiteral("000.0 UN/S");
};

}  // namespace qb
