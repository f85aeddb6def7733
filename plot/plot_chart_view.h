#pragma once
// The chart of the plot window: Qt Charts draws the curves and axes; this view paints the
// condition bands behind them and the command markers over them, straight onto the plot area,
// so a long run costs no chart items. The wheel over the plot area zooms the time axis about
// the cursor and a drag with the left button pans it; the window decides what to show.

#include <QChartView>
#include <QPointF>
#include <chrono>
#include <optional>
#include <vector>

#include "plot/plot_model.h"

namespace vmx {

QColor BandColor(ConditionBand band);

class PlotChartView final : public QChartView {
    Q_OBJECT

  public:
    explicit PlotChartView(QChart* chart, QWidget* parent = nullptr);

    // What to paint behind and over the curves, and the time span the x axis shows
    // (seconds after `origin`).
    void SetOverlay(std::vector<PlotBand> bands, std::vector<PlotMarker> markers,
                    std::chrono::nanoseconds origin, double fromSeconds, double toSeconds);

    // The time (seconds after the origin) at a position of the view.
    double TimeAt(double viewX) const;
    // The plot area in the view's coordinates.
    QRectF PlotAreaInView() const;

  signals:
    // Zoom the time axis by `factor` (below 1 shows less time), keeping `atSeconds` in place.
    void zoomRequested(double atSeconds, double factor);
    // Show the time span `seconds` later (negative: earlier).
    void panRequested(double seconds);

  protected:
    void drawBackground(QPainter* painter, const QRectF& rect) override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    // The x position in scene coordinates of a time, on the plot area.
    double XOf(std::chrono::nanoseconds at, const QRectF& area) const;
    QRectF PlotArea() const;

    std::vector<PlotBand> bands_;
    std::vector<PlotMarker> markers_;
    std::chrono::nanoseconds origin_{0};
    double from_ = 0.0;
    double to_ = 1.0;
    std::optional<QPointF> dragFrom_;  // where the last drag step ended, while dragging
};

}  // namespace vmx
