#include "plot/plot_window.h"

#include <QChart>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QPixmap>
#include <QPushButton>
#include <QSaveFile>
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

double Seconds(std::chrono::nanoseconds t) {
    return std::chrono::duration<double>(t).count();
}

// A swatch and the phase's name, for the legend of the bands.
QString LegendEntry(Phase phase) {
    return QStringLiteral(
               "<span style=\"background-color:%1\">&nbsp;&nbsp;&nbsp;&nbsp;</span>"
               "&nbsp;%2")
        .arg(PhaseColor(phase).name(), QString::fromLatin1(PhaseName(phase)));
}

}  // namespace

PlotWindow::PlotWindow(PlotController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(controller) {
    chart_ = new QChart;
    chart_->legend()->setAlignment(Qt::AlignTop);
    chart_->setMargins(QMargins(4, 4, 4, 4));

    speed_ = new QLineSeries(chart_);
    speed_->setName(QStringLiteral("Speed (Hz)"));
    speed_->setPen(QPen(QColor(0x1f, 0x4e, 0xa8), 2.0));
    counter_ = new QLineSeries(chart_);
    counter_->setName(QStringLiteral("Counter (pulses)"));
    counter_->setPen(QPen(QColor(0xc0, 0x50, 0x10), 1.5));
    chart_->addSeries(speed_);
    chart_->addSeries(counter_);

    timeAxis_ = new QValueAxis(chart_);
    timeAxis_->setTitleText(QStringLiteral("Time (s)"));
    timeAxis_->setLabelFormat(QStringLiteral("%.0f"));
    timeAxis_->setTickType(QValueAxis::TicksDynamic);
    speedAxis_ = new QValueAxis(chart_);
    speedAxis_->setTitleText(QStringLiteral("Speed (Hz)"));
    speedAxis_->setLabelFormat(QStringLiteral("%.0f"));
    speedAxis_->setLinePenColor(speed_->pen().color());
    counterAxis_ = new QValueAxis(chart_);
    counterAxis_->setTitleText(QStringLiteral("Counter (pulses)"));
    counterAxis_->setLabelFormat(QStringLiteral("%.0f"));
    counterAxis_->setLinePenColor(counter_->pen().color());
    counterAxis_->setGridLineVisible(false);
    chart_->addAxis(timeAxis_, Qt::AlignBottom);
    chart_->addAxis(speedAxis_, Qt::AlignLeft);
    chart_->addAxis(counterAxis_, Qt::AlignRight);
    speed_->attachAxis(timeAxis_);
    speed_->attachAxis(speedAxis_);
    counter_->attachAxis(timeAxis_);
    counter_->attachAxis(counterAxis_);

    // The chart and the legend of its bands make the exported picture.
    picture_ = new QWidget(this);
    picture_->setAutoFillBackground(true);
    QPalette white = picture_->palette();
    white.setColor(QPalette::Window, Qt::white);
    picture_->setPalette(white);
    view_ = new PlotChartView(chart_, picture_);
    view_->setMinimumSize(480, 280);
    view_->setFrameShape(QFrame::NoFrame);

    fineBox_ = new QCheckBox(QStringLiteral("Fine readings while moving"), this);
    fineBox_->setChecked(controller_.fineSampling());
    fineBox_->setToolTip(QStringLiteral(
        "While a move runs, read the chip every 10 ms (or as fast as the bridge allows) "
        "instead of only with the panel's 100 ms monitor"));
    connect(fineBox_, &QCheckBox::toggled, this,
            [this](bool on) { controller_.SetFineSampling(on); });
    // Shorter spans show one move large; the model keeps its whole span either way.
    spanBox_ = new QComboBox(this);
    for (int seconds : {5, 10, 30}) {
        spanBox_->addItem(QStringLiteral("Last %1 s").arg(seconds), seconds);
    }
    visibleSpan_ = std::chrono::duration_cast<std::chrono::seconds>(controller_.model().span());
    spanBox_->setCurrentIndex(spanBox_->findData(int(visibleSpan_.count())));
    connect(spanBox_, &QComboBox::activated, this, [this](int index) {
        SetVisibleSpan(std::chrono::seconds(spanBox_->itemData(index).toInt()));
    });
    auto* csvButton = new QPushButton(QStringLiteral("Export CSV\u2026"), this);
    auto* pngButton = new QPushButton(QStringLiteral("Export PNG\u2026"), this);
    connect(csvButton, &QPushButton::clicked, this, &PlotWindow::ChooseCsv);
    connect(pngButton, &QPushButton::clicked, this, &PlotWindow::ChoosePng);

    auto* legend = new QLabel(picture_);
    legend->setTextFormat(Qt::RichText);
    QStringList entries;
    for (Phase phase : {Phase::Accelerating, Phase::AtFh, Phase::Decelerating, Phase::FlConstant,
                        Phase::Stopped, Phase::Other}) {
        entries << LegendEntry(phase);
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
    sinceRefresh_.start();
    Refresh();
}

QString PlotWindow::statusText() const {
    return status_->text();
}

void PlotWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
}

void PlotWindow::SetVisibleSpan(std::chrono::seconds span) {
    visibleSpan_ = std::clamp<std::chrono::seconds>(
        span, std::chrono::seconds(1),
        std::chrono::duration_cast<std::chrono::seconds>(controller_.model().span()));
    const int index = spanBox_->findData(int(visibleSpan_.count()));
    if (index >= 0) spanBox_->setCurrentIndex(index);
    drawnRevision_ = ~uint64_t{0};
    Refresh();
}

void PlotWindow::ScheduleRefresh() {
    if (refreshPending_ || !isVisible()) return;
    const PlotModel& model = controller_.model();
    if (model.contentRevision() == drawnContent_ &&
        model.latest() - drawnLatest_ < kRestScrollStep) {
        return;
    }
    refreshPending_ = true;
    const int wait = std::max<int>(0, kFrameIntervalMs - int(sinceRefresh_.elapsed()));
    QTimer::singleShot(wait, this, &PlotWindow::Refresh);
}

void PlotWindow::Refresh() {
    refreshPending_ = false;
    sinceRefresh_.restart();
    const PlotModel& model = controller_.model();
    if (model.revision() == drawnRevision_) return;
    drawnRevision_ = model.revision();
    drawnContent_ = model.contentRevision();
    drawnLatest_ = model.latest();

    const auto origin = controller_.origin();
    const double span = Seconds(visibleSpan_);
    const double latest = Seconds(model.latest() - origin);
    const double to = std::max(span, latest);
    const double from = to - span;

    QList<QPointF> speeds, counters;
    double topSpeed = 0.0;
    double lowCount = std::numeric_limits<double>::infinity();
    double highCount = -lowCount;
    // No more points than the plot area has pixel columns: the first reading in each column
    // and the latest one. The axes still fit every reading.
    const double columns = std::max(100.0, view_->chart()->plotArea().width());
    const double columnWidth = (to - from) / columns;
    double nextColumn = -std::numeric_limits<double>::infinity();
    const auto& samples = model.samples();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const PlotSample& s = samples[i];
        const double t = Seconds(s.at - origin);
        if (t < from) continue;  // the axes fit what shows
        if (s.speed) topSpeed = std::max(topSpeed, *s.speed);
        if (s.counter) {
            lowCount = std::min(lowCount, double(*s.counter));
            highCount = std::max(highCount, double(*s.counter));
        }
        if (t < nextColumn && i + 1 != samples.size()) continue;
        nextColumn = t + columnWidth;
        if (s.speed) speeds.append(QPointF(t, *s.speed));
        if (s.counter) counters.append(QPointF(t, *s.counter));
    }
    speed_->replace(speeds);
    counter_->replace(counters);

    timeAxis_->setRange(from, to);
    // Ticks on whole seconds (five for the longest span) that move with the data.
    timeAxis_->setTickAnchor(0.0);
    timeAxis_->setTickInterval(span > 10.0 ? 5.0 : 1.0);
    speedAxis_->setRange(0.0, std::max(1.0, topSpeed * 1.05));
    speedAxis_->applyNiceNumbers();
    if (counters.isEmpty()) {
        counterAxis_->setRange(0.0, 1.0);
    } else {
        // A little room above and below, and never a span of zero.
        const double margin = std::max(1.0, (highCount - lowCount) * 0.05);
        // A counter that stays at or above zero keeps its axis there.
        const double low = lowCount >= 0.0 ? std::max(0.0, lowCount - margin) : lowCount - margin;
        counterAxis_->setRange(low, highCount + margin);
    }
    counterAxis_->applyNiceNumbers();

    const std::vector<PlotBand> bands = model.Bands();
    std::vector<PlotMarker> markers(model.markers().begin(), model.markers().end());
    view_->SetOverlay(bands, std::move(markers), origin, from, to);

    if (status_->property("error").toBool()) return;  // an export error stays until the next export
    status_->setText(
        QStringLiteral("%1 readings in the last %2 s%3")
            .arg(qsizetype(model.samples().size()))
            .arg(Seconds(model.span()), 0, 'f', 0)
            .arg(controller_.fineActive()
                     ? QStringLiteral(", fine readings every %1 ms")
                           .arg(std::chrono::duration<double, std::milli>(controller_.finePeriod())
                                    .count(),
                                0, 'f', 0)
                     : QString()));
}

bool PlotWindow::ExportCsv(const QString& path, QString& error) {
    std::ostringstream text;
    WritePlotCsv(text, controller_.model().samples(), controller_.origin());
    const std::string bytes = text.str();
    // Written aside and renamed at the end: a failed export leaves an existing file as it was.
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
              file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size()) &&
              file.commit();
    if (!ok) {
        error = QStringLiteral("Could not write %1: %2").arg(path, file.errorString());
        ShowStatus(error);
        return false;
    }
    ShowStatus(QStringLiteral("Wrote %1 readings to %2")
                   .arg(qsizetype(controller_.model().samples().size()))
                   .arg(path));
    return true;
}

bool PlotWindow::ExportPng(const QString& path, QString& error) {
    Refresh();
    const QPixmap picture = picture_->grab();
    QSaveFile file(path);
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

void PlotWindow::ShowStatus(const QString& text) {
    status_->setText(text);
    status_->setProperty("error", text.startsWith(QStringLiteral("Could not")));
}

void PlotWindow::ChooseCsv() {
    const QString path = QFileDialog::getSaveFileName(
        this, QStringLiteral("Export readings"), QStringLiteral("vmx7804-readings.csv"),
        QStringLiteral("CSV files (*.csv);;All files (*)"));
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
