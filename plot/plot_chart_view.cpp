/*
 * Paints bands and labelled markers for the time span given to SetOverlay, and turns wheel and
 * drag input into signals without changing that span itself. Painting works in scene coordinates
 * and the mouse in view coordinates, so each has its own plot area rectangle. A drag lives in
 * dragFrom_ from press to release. The overlay follows a zoom or pan only when SetOverlay is
 * called again with the new span.
 */
#include "plot/plot_chart_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vmx {

// Other leaves the switch for the final return, which also catches a value outside the
// enumeration.
QColor BandColor(ConditionBand band) {
    switch (band) {
        case ConditionBand::Stopped:
            return QColor(0xee, 0xee, 0xee);
        case ConditionBand::FlConstant:
            return QColor(0xfd, 0xf3, 0xc4);
        case ConditionBand::Accelerating:
            return QColor(0xcf, 0xe8, 0xcf);
        case ConditionBand::AtFh:
            return QColor(0xcf, 0xdf, 0xf5);
        case ConditionBand::Decelerating:
            return QColor(0xf7, 0xd6, 0xcc);
        case ConditionBand::Other:
            break;
    }
    return QColor(0xe4, 0xd9, 0xee);
}

PlotChartView::PlotChartView(QChart* chart, QWidget* parent) : QChartView(chart, parent) {
    setRenderHint(QPainter::Antialiasing);
    // The view's background shows through the chart: that is where the bands go.
    chart->setBackgroundVisible(false);
    chart->setPlotAreaBackgroundVisible(false);
    setBackgroundBrush(Qt::white);
}

void PlotChartView::SetOverlay(std::vector<PlotBand> bands, std::vector<PlotMarker> markers,
                               std::chrono::nanoseconds origin, double fromSeconds,
                               double toSeconds) {
    bands_ = std::move(bands);
    markers_ = std::move(markers);
    origin_ = origin;
    from_ = fromSeconds;
    // An empty or reversed span becomes one second wide, since XOf divides by the width: 5 to 5
    // shows 5 to 6.
    to_ = toSeconds > fromSeconds ? toSeconds : fromSeconds + 1.0;
    // A graphics view paints on its viewport, so that is the widget to update.
    viewport()->update();
}

QRectF PlotChartView::PlotArea() const {
    return chart()->mapToScene(chart()->plotArea()).boundingRect();
}

QRectF PlotChartView::PlotAreaInView() const {
    // The mapped polygon has integer points, so this rectangle is in whole pixels.
    return mapFromScene(PlotArea()).boundingRect();
}

// The inverse of XOf, but not clamped: a position outside the plot area gives a time outside the
// span. With the area at 50, 400 wide, and a span of 10 to 30, x = 150 gives 10 + 100 / 400 * 20 =
// 15.
double PlotChartView::TimeAt(double viewX) const {
    const QRectF area = PlotAreaInView();
    if (area.width() <= 0.0) return from_;
    return from_ + (viewX - area.left()) / area.width() * (to_ - from_);
}

void PlotChartView::wheelEvent(QWheelEvent* event) {
    // Fine wheels send parts of a notch. The factor is a power of the delta, so two steps of 60
    // zoom by about 0.894 each, together the 0.8 of one notch.
    const int steps = event->angleDelta().y();
    if (steps == 0) {
        event->ignore();
        return;
    }
    // One notch (120) shows 4/5 of the time, or 5/4 the other way.
    const double factor = std::pow(0.8, steps / 120.0);
    emit zoomRequested(TimeAt(event->position().x()), factor);
    event->accept();
}

void PlotChartView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && PlotAreaInView().contains(event->position())) {
        dragFrom_ = event->position();
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QChartView::mousePressEvent(event);
}

void PlotChartView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragFrom_) {
        QChartView::mouseMoveEvent(event);
        return;
    }
    const QRectF area = PlotAreaInView();
    const double dx = event->position().x() - dragFrom_->x();
    // The next move is measured from here. Keeping the press position would count the earlier
    // movement again in each signal.
    dragFrom_ = event->position();
    // The curves follow the cursor: dragging to the right shows earlier time.
    if (dx != 0.0 && area.width() > 0.0) emit panRequested(-dx / area.width() * (to_ - from_));
    event->accept();
}

void PlotChartView::mouseReleaseEvent(QMouseEvent* event) {
    // Another button released during a drag goes to the base class and leaves the drag running.
    if (dragFrom_ && event->button() == Qt::LeftButton) {
        dragFrom_.reset();
        unsetCursor();
        event->accept();
        return;
    }
    QChartView::mouseReleaseEvent(event);
}

double PlotChartView::XOf(std::chrono::nanoseconds at, const QRectF& area) const {
    const double seconds = std::chrono::duration<double>(at - origin_).count();
    const double x = area.left() + (seconds - from_) / (to_ - from_) * area.width();
    return std::clamp(x, area.left(), area.right());
}

void PlotChartView::drawBackground(QPainter* painter, const QRectF& rect) {
    // The base class is not called, so the brush must be filled in here, before the bands.
    painter->fillRect(rect, backgroundBrush());
    const QRectF area = PlotArea();
    for (const PlotBand& band : bands_) {
        const double left = XOf(band.begin, area);
        const double right = XOf(band.end, area);
        // XOf clamps to the plot area, so a band wholly outside the span has both ends on the same
        // edge and is dropped here.
        if (right <= left) continue;
        painter->fillRect(QRectF(left, area.top(), right - left, area.height()),
                          BandColor(band.band));
    }
}

void PlotChartView::drawForeground(QPainter* painter, const QRectF& rect) {
    QChartView::drawForeground(painter, rect);
    const QRectF area = PlotArea();
    painter->save();
    QPen pen(QColor(0x40, 0x40, 0x40));
    pen.setStyle(Qt::DashLine);
    painter->setPen(pen);
    QFont font = painter->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    painter->setFont(font);
    const double lineHeight = painter->fontMetrics().height();
    int row = 0;
    // Far enough left that the first visible label starts in the top row.
    double lastX = -1e9;
    for (const PlotMarker& marker : markers_) {
        const double seconds = std::chrono::duration<double>(marker.at - origin_).count();
        // Tested on the time itself: XOf would clamp outside markers onto the edges and they would
        // be drawn there.
        if (seconds < from_ || seconds > to_) continue;
        const double x = XOf(marker.at, area);
        painter->drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        QString label = QString::fromStdString(marker.name);
        if (marker.result != 0) {
            char code[16];
            // The cast prints a negative result as its 32-bit pattern, -1 as " ffffffff", which
            // fits the buffer.
            std::snprintf(code, sizeof code, " %x", static_cast<unsigned>(marker.result));
            label += QString::fromLatin1(code);
        }
        // Labels of commands close together step down so that they do not overlap.
        const double width = painter->fontMetrics().horizontalAdvance(label) + 6;
        // Rows run from 0 to 3 and then start again at the top.
        row = x - lastX < width ? (row + 1) % 4 : 0;
        lastX = x;
        painter->drawText(QPointF(x + 3, area.top() + lineHeight * (row + 1)), label);
    }
    painter->restore();
}

}  // namespace vmx
