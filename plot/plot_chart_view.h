#pragma once
// The chart of the plot window: Qt Charts draws the curves and axes; this view paints the
// condition bands behind them and the command markers over them, straight onto the plot area,
// so a long run costs no chart items.

#include <QChartView>
#include <chrono>
#include <vector>

#include "plot/plot_model.h"

namespace vmx {

QColor PhaseColor(Phase phase);

class PlotChartView final : public QChartView {
    Q_OBJECT

  public:
    explicit PlotChartView(QChart* chart, QWidget* parent = nullptr);

    // What to paint behind and over the curves, and the time span the x axis shows
    // (seconds after `origin`).
    void SetOverlay(std::vector<PlotBand> bands, std::vector<PlotMarker> markers,
                    std::chrono::nanoseconds origin, double fromSeconds, double toSeconds);

  protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;

  private:
    // The x position in scene coordinates of a time, on the plot area.
    double XOf(std::chrono::nanoseconds at, const QRectF& area) const;
    QRectF PlotArea() const;

    std::vector<PlotBand> bands_;
    std::vector<PlotMarker> markers_;
    std::chrono::nanoseconds origin_{0};
    double from_ = 0.0;
    double to_ = 1.0;
};

}  // namespace vmx
