/*
 * Draws the speed and counter readings of a plot model as curves over time, with condition bands
 * and command markers laid over them, and exports the readings as CSV or the picture as PNG. A
 * change signalled by the controller goes through ScheduleRefresh, which limits the rate, to
 * Refresh, which picks the time range, thins the readings to pixel columns and sets curves, axes,
 * overlay and status text. The view either follows the latest reading or is held where a zoom or
 * pan left it. Code that moves the view must invalidate drawnRevision_ before calling Refresh,
 * which otherwise returns early while the model is unchanged.
 */
#include "plot/plot_window.h"

#include <QChart>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPixmap>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "plot/plot_chart_view.h"
#include "plot/plot_controller.h"

namespace vmx {
namespace {

// Fractional seconds, so nothing is cut off: 1 500 000 000 ns gives 1.5.
double Seconds(std::chrono::nanoseconds t) {
    return std::chrono::duration<double>(t).count();
}

// A swatch and the band's name, for the legend of the bands.
QString LegendEntry(ConditionBand band) {
    // The swatch is made of non-breaking spaces, since plain ones would collapse in rich text and
    // leave no coloured area.
    return QStringLiteral(
               "<span style=\"background-color:%1\">&nbsp;&nbsp;&nbsp;&nbsp;</span>"
               "&nbsp;%2")
        .arg(BandColor(band).name(), QString::fromLatin1(BandName(band)));
}

}  // namespace

// Keeps a reference to the controller, which must therefore outlive the window. Qt::Window makes
// this a top-level window even when it has a parent.
PlotWindow::PlotWindow(PlotController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(controller) {
    chart_ = new QChart;
    chart_->legend()->setAlignment(Qt::AlignTop);
    chart_->setMargins(QMargins(4, 4, 4, 4));

    timeAxis_ = new QValueAxis(chart_);
    timeAxis_->setTitleText(QStringLiteral("Time (s)"));
    // Dynamic ticks follow the interval and anchor that SetAxis gives; with fixed ticks both would
    // be ignored.
    timeAxis_->setTickType(QValueAxis::TicksDynamic);
    speed_ = Curve{QStringLiteral("Speed (Hz)"), QColor(0x1f, 0x4e, 0xa8), 2.0, nullptr, {}};
    counter_ =
        Curve{QStringLiteral("Counter (pulses)"), QColor(0xc0, 0x50, 0x10), 1.5, nullptr, {}};
    speedAxis_ = new QValueAxis(chart_);
    speedAxis_->setTitleText(speed_.name);
    speedAxis_->setLinePenColor(speed_.color);
    speedAxis_->setTickType(QValueAxis::TicksDynamic);
    counterAxis_ = new QValueAxis(chart_);
    counterAxis_->setTitleText(counter_.name);
    counterAxis_->setLinePenColor(counter_.color);
    // The two vertical axes have different steps, so a second set of horizontal grid lines would
    // not line up with that of the speed axis.
    counterAxis_->setGridLineVisible(false);
    counterAxis_->setTickType(QValueAxis::TicksDynamic);
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    chart_->addAxis(speedAxis_, Qt::AlignLeft);
    chart_->addAxis(counterAxis_, Qt::AlignRight);
    // The axes are in the chart by now, which AddPiece relies on when it attaches a series to
    // them.
    speed_.axis = speedAxis_;
    counter_.axis = counterAxis_;
    AddPiece(speed_);
    AddPiece(counter_);

    // The chart and the legend of its bands make the exported picture.
    picture_ = new QWidget(this);
    // The white fill ends up in the exported picture too, whatever the colours of the desktop
    // theme.
    picture_->setAutoFillBackground(true);
    QPalette white = picture_->palette();
    white.setColor(QPalette::Window, Qt::white);
    picture_->setPalette(white);
    view_ = new PlotChartView(chart_, picture_);
    view_->setMinimumSize(480, 280);
    view_->setFrameShape(QFrame::NoFrame);

    fineBox_ = new QCheckBox(QStringLiteral("Fine readings while moving"), this);
    // Set before the signal is connected, so that showing the current setting does not send it
    // back to the controller.
    fineBox_->setChecked(controller_.fineSampling());
    fineBox_->setToolTip(QStringLiteral(
        "While a move runs, read the chip every 10 ms (or as fast as the bridge allows) "
        "instead of only with the panel's 100 ms monitor"));
    connect(fineBox_, &QCheckBox::toggled, this,
            [this](bool on) { controller_.SetFineSampling(on); });
    // The live view's span; the history holds far more, for zoom and the CSV export.
    spanBox_ = new QComboBox(this);
    for (int seconds : {5, 10, 30, 60, 300, 600}) {
        spanBox_->addItem(seconds < 60 ? QStringLiteral("Last %1 s").arg(seconds)
                                       : QStringLiteral("Last %1 min").arg(seconds / 60),
                          seconds);
    }
    spanBox_->setCurrentIndex(spanBox_->findData(int(visibleSpan_.count())));
    // The activated signal comes from the user's choice only, so the setCurrentIndex call in
    // SetVisibleSpan does not call that method again.
    connect(spanBox_, &QComboBox::activated, this, [this](int index) {
        SetVisibleSpan(std::chrono::seconds(spanBox_->itemData(index).toInt()));
    });
    connect(view_, &PlotChartView::zoomRequested, this, &PlotWindow::ZoomAt);
    connect(view_, &PlotChartView::panRequested, this, &PlotWindow::Pan);
    auto* home = new QShortcut(QKeySequence(Qt::Key_Home), this);
    connect(home, &QShortcut::activated, this, &PlotWindow::ReturnToLive);
    auto* csvButton = new QPushButton(QStringLiteral("Export CSV\u2026"), this);
    auto* pngButton = new QPushButton(QStringLiteral("Export PNG\u2026"), this);
    connect(csvButton, &QPushButton::clicked, this, &PlotWindow::ChooseCsv);
    connect(pngButton, &QPushButton::clicked, this, &PlotWindow::ChoosePng);

    // A child of picture_, so it is part of the PNG; the tools and the status line belong to the
    // window and stay out of it.
    auto* legend = new QLabel(picture_);
    legend->setTextFormat(Qt::RichText);
    QStringList entries;
    for (ConditionBand band :
         {ConditionBand::Accelerating, ConditionBand::AtFh, ConditionBand::Decelerating,
          ConditionBand::FlConstant, ConditionBand::Stopped, ConditionBand::Other}) {
        entries << LegendEntry(band);
    }
    legend->setText(entries.join(QStringLiteral("&nbsp;&nbsp;&nbsp;")));
    status_ = new QLabel(this);
    status_->setTextFormat(Qt::PlainText);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* tools = new QHBoxLayout;
    tools->addWidget(fineBox_);
    tools->addStretch(1);
    tools->addWidget(spanBox_);
    tools->addWidget(csvButton);
    tools->addWidget(pngButton);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addLayout(tools);
    auto* pictureLayout = new QVBoxLayout(picture_);
    pictureLayout->setContentsMargins(0, 0, 0, 6);
    pictureLayout->addWidget(view_, 1);
    pictureLayout->addWidget(legend, 0, Qt::AlignHCenter);
    layout->addWidget(picture_, 1);
    layout->addWidget(status_);
    resize(760, 460);

    connect(&controller_, &PlotController::changed, this, &PlotWindow::ScheduleRefresh);
    // Must run before the first Refresh, which restarts this timer.
    sinceRefresh_.start();
    Refresh();
}

QString PlotWindow::statusText() const {
    return status_->text();
}

// Changes that arrive while the window is hidden schedule nothing, so showing it has to catch up
// with the model.
void PlotWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
}

// Also ends a held view: choosing a span returns to the live one.
void PlotWindow::SetVisibleSpan(std::chrono::seconds span) {
    visibleSpan_ = std::clamp<std::chrono::seconds>(span, std::chrono::seconds(1), kLongestSpan);
    // A span that is not in the list gives index -1, which leaves the box without a selection.
    spanBox_->setCurrentIndex(spanBox_->findData(int(visibleSpan_.count())));
    live_ = true;
    // The model has not changed, only the view; a revision the model does not have gets Refresh
    // past its early return.
    drawnRevision_ = ~uint64_t{0};
    Refresh();
}

// Scales the view's width by `factor` and keeps `atSeconds` at the same fraction of it. With 0 to
// 30 s drawn, a zoom at 10 s by 0.5 wants 15 s and gives 5 to 20 s: 10 s is still a third of the
// way in. ClampView may then shift the result.
void PlotWindow::ZoomAt(double atSeconds, double factor) {
    // Written as a negation so that NaN is refused along with zero and negative factors.
    if (!(factor > 0.0)) return;
    const double from = drawnFrom_, to = drawnTo_;
    const double width = to - from;
    const double history = Seconds(controller_.model().latest() - controller_.model().earliest());
    // Zooming out stops at a quarter more than the history, 1000 s for 800 s of readings, but
    // never below the longest live span.
    const double widest = std::max(Seconds(kLongestSpan), history * 1.25);
    const double wanted = std::clamp(width * factor, kNarrowestViewSeconds, widest);
    const double at = std::clamp(atSeconds, from, to);
    viewFrom_ = at - (at - from) * wanted / width;
    viewTo_ = viewFrom_ + wanted;
    live_ = false;
    ClampView();
    drawnRevision_ = ~uint64_t{0};
    Refresh();
}

// Starts from the range last drawn, not from viewFrom_ and viewTo_, which are not kept up to date
// while the view is live. Positive seconds move towards later readings.
void PlotWindow::Pan(double seconds) {
    viewFrom_ = drawnFrom_ + seconds;
    viewTo_ = drawnTo_ + seconds;
    live_ = false;
    ClampView();
    drawnRevision_ = ~uint64_t{0};
    Refresh();
}

// Goes back to the span chosen in the box; the width of the held view is given up.
void PlotWindow::ReturnToLive() {
    if (live_) return;
    live_ = true;
    drawnRevision_ = ~uint64_t{0};
    Refresh();
}

void PlotWindow::ClampView() {
    // The view's middle stays within the history, so some of it always shows.
    const PlotModel& model = controller_.model();
    const auto origin = controller_.origin();
    const double first = Seconds(model.earliest() - origin);
    // At least `first`, so that the bounds of the clamp below cannot cross.
    const double last = std::max(first, Seconds(model.latest() - origin));
    const double half = (viewTo_ - viewFrom_) / 2;
    // With history from 0 to 45 s, a view of 40 to 60 s has its middle moved from 50 to 45 and
    // becomes 35 to 55 s; the width is kept. The lower bound is 0 or less, so time 0 can still be
    // centred once the oldest readings have been dropped.
    const double middle = std::clamp(viewFrom_ + half, std::min(first, 0.0), last);
    viewFrom_ = middle - half;
    viewTo_ = middle + half;
}

// Many changes make one redraw: while one is pending, further calls return at once, and the
// pending one draws whatever the model holds by then.
void PlotWindow::ScheduleRefresh() {
    if (refreshPending_ || !isVisible()) return;
    const PlotModel& model = controller_.model();
    // Readings that differ in time only would merely scroll the plot, so they wait until the time
    // has moved on by kRestScrollStep.
    if (model.contentRevision() == drawnContent_ &&
        model.latest() - drawnLatest_ < kRestScrollStep) {
        return;
    }
    refreshPending_ = true;
    // Waits for what is left of the frame interval since the last Refresh, or not at all if it has
    // already passed.
    const int wait = std::max<int>(0, kFrameIntervalMs - int(sinceRefresh_.elapsed()));
    QTimer::singleShot(wait, this, &PlotWindow::Refresh);
}

namespace {

// Min and max of each pixel column of one curve, split where a reading has no value for it.
class Decimator {
  public:
    // Columns are counted from `from`, each `columnWidth` seconds wide.
    Decimator(double from, double columnWidth, int maxPieces)
        : from_(from), columnWidth_(columnWidth), maxPieces_(maxPieces) {}

    // Readings must come in time order, as only the current column is held open. With columns of
    // 0.05 s from 0, the values 7, 5 and 9 at 0.11, 0.12 and 0.14 s all fall in column 2 and leave
    // two points, 5 at 0.12 and 9 at 0.14.
    void Add(double t, std::optional<double> value) {
        if (!value) {
            // A new piece is started only after one that has points, so a gap at the start, or
            // several empty readings in a row, add no empty pieces.
            Flush();
            // Past the last piece allowed, the rest is drawn joined.
            if (!pieces_.isEmpty() && !pieces_.back().isEmpty() && pieces_.size() < maxPieces_) {
                pieces_.append(QList<QPointF>());
            }
            return;
        }
        // Rounded down rather than towards zero: the reading just before the view has a negative
        // offset and must not fall into column 0.
        const auto column = static_cast<long long>(std::floor((t - from_) / columnWidth_));
        if (!open_ || column != column_) {
            Flush();
            open_ = true;
            column_ = column;
            low_ = high_ = QPointF(t, *value);
        } else if (*value < low_.y()) {
            low_ = QPointF(t, *value);
        } else if (*value > high_.y()) {
            high_ = QPointF(t, *value);
        }
    }
    // Closes the last column and drops the empty piece that a gap at the end leaves. The pieces
    // are moved out, so a Decimator serves for one pass.
    QList<QList<QPointF>> Finish() {
        Flush();
        if (!pieces_.isEmpty() && pieces_.back().isEmpty()) pieces_.removeLast();
        return std::move(pieces_);
    }

  private:
    // Writes the column's extremes in the order of their times, so the line never runs backwards;
    // a column with a single point writes it once.
    void Flush() {
        if (!open_) return;
        open_ = false;
        if (pieces_.isEmpty()) pieces_.append(QList<QPointF>());
        QList<QPointF>& piece = pieces_.back();
        const bool lowFirst = low_.x() <= high_.x();
        piece.append(lowFirst ? low_ : high_);
        if (low_ != high_) piece.append(lowFirst ? high_ : low_);
    }

    double from_, columnWidth_;
    int maxPieces_;
    QList<QList<QPointF>> pieces_;
    bool open_ = false;
    long long column_ = 0;
    QPointF low_, high_;
};

// Sets an axis's range and ticks. The axis places its ticks when its range changes (or the
// chart's size), and labels them with the step of the moment: the step goes first, and a
// step changed on the same range moves the range to place them anew.
void SetAxis(QValueAxis* axis, double low, double high, double anchor, const AxisTicks& ticks) {
    const bool newTicks = axis->tickInterval() != ticks.step || axis->tickAnchor() != anchor;
    axis->setTickInterval(ticks.step);
    axis->setTickAnchor(anchor);
    // Two decimals make the format "%.2f".
    axis->setLabelFormat(QStringLiteral("%.%1f").arg(ticks.decimals));
    if (newTicks && axis->min() == low && axis->max() == high) {
        // Setting the range the axis already has would change nothing, so its upper end moves by
        // the smallest possible amount and then back.
        axis->setRange(low, std::nextafter(high, std::numeric_limits<double>::infinity()));
    }
    axis->setRange(low, high);
}

// Ticks about every `pixels` along an axis of `length` pixels.
int TickCount(double length, double pixels) {
    // At 40 pixels a tick, 200 pixels give 6. The lower limit also covers an area that has no size
    // yet.
    return std::clamp(int(length / pixels) + 1, 3, 11);
}

}  // namespace

// The points now drawn, one list per piece. Series that Draw has emptied are skipped.
QList<QList<QPointF>> PlotWindow::Pieces(const Curve& curve) {
    QList<QList<QPointF>> pieces;
    for (const QLineSeries* series : curve.series) {
        if (series->count() > 0) pieces.append(series->points());
    }
    return pieces;
}

void PlotWindow::AddPiece(Curve& curve) {
    auto* series = new QLineSeries(chart_);
    series->setName(curve.name);
    series->setPen(QPen(curve.color, curve.width));
    series->setMarkerSize(4.0);
    // The series must belong to the chart before an axis can be attached to it, and before the
    // legend has a marker for it.
    chart_->addSeries(series);
    series->attachAxis(timeAxis_);
    series->attachAxis(curve.axis);
    // One legend entry a curve, however many pieces it has.
    if (!curve.series.empty()) {
        for (QLegendMarker* marker : chart_->legend()->markers(series)) marker->setVisible(false);
    }
    curve.series.push_back(series);
}

// Series are reused from one redraw to the next: missing ones are added, and surplus ones are
// emptied but kept for the next time the curve has more gaps.
void PlotWindow::Draw(Curve& curve, const QList<QList<QPointF>>& pieces) {
    while (curve.series.size() < std::size_t(pieces.size())) AddPiece(curve);
    for (std::size_t i = 0; i < curve.series.size(); ++i) {
        QLineSeries* series = curve.series[i];
        if (i < std::size_t(pieces.size())) {
            // Replaces all points in one step, so the chart updates once and not for each point.
            series->replace(pieces[qsizetype(i)]);
            // A piece of one reading shows as a dot.
            series->setPointsVisible(pieces[qsizetype(i)].size() == 1);
        } else if (series->count() > 0) {
            series->clear();
        }
    }
}

// Redraws everything from the model, unless neither the model nor the view has changed since the
// last time.
void PlotWindow::Refresh() {
    // Cleared before the early return below; left set, it would keep ScheduleRefresh from ever
    // scheduling again.
    refreshPending_ = false;
    sinceRefresh_.restart();
    const PlotModel& model = controller_.model();
    if (model.revision() == drawnRevision_) return;
    drawnRevision_ = model.revision();
    drawnContent_ = model.contentRevision();
    drawnLatest_ = model.latest();

    const auto origin = controller_.origin();
    double from = viewFrom_, to = viewTo_;
    if (live_) {
        const double span = Seconds(visibleSpan_);
        // Until a full span has passed the view stays at its start: with 30 s chosen and 12 s
        // recorded it shows 0 to 30 s, at 50 s it shows 20 to 50 s.
        to = std::max(span, Seconds(model.latest() - origin));
        from = to - span;
    }
    // Kept for live and held views alike, since ZoomAt and Pan start from what is on screen.
    drawnFrom_ = from;
    drawnTo_ = to;

    // No more points than two a pixel column of the plot area and curve; the axes fit every
    // reading in view.
    const QRectF area = view_->chart()->plotArea();
    // The minimum keeps the column width finite when the plot area has no width yet. A view of 30
    // s over 600 pixels has columns of 0.05 s.
    const double columns = std::max(100.0, area.width());
    Decimator speeds(from, (to - from) / columns, kMaxCurvePieces);
    Decimator counters(from, (to - from) / columns, kMaxCurvePieces);
    double topSpeed = 0.0;
    // The limits start crossed, so lowCount <= highCount further down holds only if a counter was
    // found in view.
    double lowCount = std::numeric_limits<double>::infinity();
    double highCount = -lowCount;
    // From the reading before the view to the one after it, so the curves reach its edges.
    const auto fromAt = origin + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::duration<double>(from));
    const auto toAt = origin + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::duration<double>(to));
    std::size_t begin = model.LowerBound(fromAt);
    if (begin > 0) --begin;
    std::size_t end = model.LowerBound(toAt);
    if (end < model.size()) ++end;
    for (std::size_t i = begin; i < end; ++i) {
        const PlotSample s = model.sample(i);
        const double t = Seconds(s.at - origin);
        // The neighbours just outside the view are drawn but do not stretch the axes.
        if (t >= from && t <= to) {
            if (s.speed) topSpeed = std::max(topSpeed, *s.speed);
            if (s.counter) {
                lowCount = std::min(lowCount, double(*s.counter));
                highCount = std::max(highCount, double(*s.counter));
            }
        }
        // Empty values are passed on as well, because they are what splits a curve at a gap.
        speeds.Add(t, s.speed);
        counters.Add(t, s.counter ? std::optional<double>(*s.counter) : std::nullopt);
    }
    Draw(speed_, speeds.Finish());
    Draw(counter_, counters.Finish());

    // Ticks a label's width apart that never repeat a label, on the time axis anchored at
    // whole multiples of the step so that they move with the data.
    const AxisTicks time = NiceStep(from, to, TickCount(area.width(), 90.0));
    SetAxis(timeAxis_, from, to, 0.0, time);
    const int yTicks = TickCount(area.height(), 40.0);
    // Five percent of headroom above the fastest reading, 1050 for 1000 Hz; without any speed
    // above zero the range is 0 to 1.
    const AxisTicks speed = NiceTicks(0.0, topSpeed > 0.0 ? topSpeed * 1.05 : 1.0, yTicks);
    SetAxis(speedAxis_, speed.low, speed.high, speed.low, speed);
    double low = 0.0, high = 1.0;
    if (lowCount <= highCount) {
        low = lowCount;
        high = highCount;
        // A constant 250 becomes 249 to 251, 0 becomes 0 to 1, and -5 becomes -6 to -4.
        if (low == high) {
            // A flat counter: a pulse either side, and not below zero if it never was.
            low = lowCount >= 0.0 ? std::max(0.0, low - 1.0) : low - 1.0;
            high += 1.0;
        }
    }
    const AxisTicks counter = NiceTicks(low, high, yTicks, 1.0);  // whole pulses
    SetAxis(counterAxis_, counter.low, counter.high, counter.low, counter);

    std::vector<PlotBand> bands = model.Bands(fromAt, toAt);
    std::vector<PlotMarker> markers;
    for (const PlotMarker& m : model.markers()) {
        if (m.at >= fromAt && m.at <= toAt) markers.push_back(m);
    }
    view_->SetOverlay(std::move(bands), std::move(markers), origin, from, to);

    if (status_->property("error").toBool()) return;  // an export error stays until the next export
    const qsizetype count = qsizetype(model.size());
    status_->setText(
        QStringLiteral("%1 %2 \u00b7 %3%4")
            .arg(count)
            .arg(count == 1 ? QStringLiteral("reading") : QStringLiteral("readings"))
            .arg(live_ ? QStringLiteral("live view: the wheel zooms, a drag pans")
                       : QStringLiteral("view held: Home returns to the live view"))
            .arg(controller_.fineActive()
                     ? QStringLiteral(", fine readings every %1 ms")
                           .arg(std::chrono::duration<double, std::milli>(controller_.finePeriod())
                                    .count(),
                                0, 'f', 0)
                     : QString()));
}

// Exports the whole history, not just the view, with times counted from the same origin as the
// time axis. `error` is set on failure only.
bool PlotWindow::ExportCsv(const QString& path, QString& error) {
    std::ostringstream text;
    WritePlotCsv(text, controller_.model(), controller_.origin());
    const std::string bytes = text.str();
    // Written aside and renamed at the end: a failed export leaves an existing file as it was.
    QSaveFile file(path);
    // Stops at the first step that fails, a short write included. Only commit replaces the target;
    // without it the temporary file is discarded.
    bool ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
              file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size()) &&
              file.commit();
    if (!ok) {
        error = QStringLiteral("Could not write %1: %2").arg(path, file.errorString());
        ShowStatus(error);
        return false;
    }
    ShowStatus(QStringLiteral("Wrote %1 readings to %2")
                   .arg(qsizetype(controller_.model().size()))
                   .arg(path));
    return true;
}

// Exports the view as it stands, redrawn first because ScheduleRefresh may have held back or
// delayed the newest readings.
bool PlotWindow::ExportPng(const QString& path, QString& error) {
    Refresh();
    // The chart lays out its axes for their new labels on its next event; the picture is
    // taken now.
    if (chart_->layout() != nullptr) chart_->layout()->activate();
    const QPixmap picture = picture_->grab();
    QSaveFile file(path);
    // An empty picture is ruled out before the file is opened, and the message below then names
    // that cause instead of a file error.
    bool ok = !picture.isNull() && file.open(QIODevice::WriteOnly) && picture.save(&file, "PNG") &&
              file.commit();
    if (!ok) {
        error = QStringLiteral("Could not write %1: %2")
                    .arg(path,
                         picture.isNull() ? QStringLiteral("nothing to draw") : file.errorString());
        ShowStatus(error);
        return false;
    }
    ShowStatus(QStringLiteral("Wrote the picture to %1").arg(path));
    return true;
}

// Refresh recognises an error by the property set here, which depends on the wording: an export's
// error text must begin with "Could not" to stay visible. Other messages last until the next
// redraw.
void PlotWindow::ShowStatus(const QString& text) {
    status_->setText(text);
    status_->setProperty("error", text.startsWith(QStringLiteral("Could not")));
}

void PlotWindow::ChooseCsv() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export readings"), QStringLiteral("vmx7804-readings.csv"),
        QStringLiteral("CSV files (*.csv);;All files (*)"));
    // Needed for the call only, as ExportCsv shows the error itself. An empty path means the
    // dialog was cancelled.
    QString error;
    if (!path.isEmpty()) ExportCsv(path, error);
}

void PlotWindow::ChoosePng() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export picture"), QStringLiteral("vmx7804-plot.png"),
        QStringLiteral("PNG images (*.png);;All files (*)"));
    QString error;
    if (!path.isEmpty()) ExportPng(path, error);
}

}  // namespace vmx
