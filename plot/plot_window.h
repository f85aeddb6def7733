#pragma once
// The plot window: speed and counter of the last 30 s against time on two axes, the chip's
// condition as bands behind them, the commands as markers, and export of the readings as CSV
// and of the picture as PNG. It draws what the controller's model holds; it reads no
// register itself.

#include <QElapsedTimer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>

class QChart;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineSeries;
class QPushButton;
class QValueAxis;

namespace vmx {

class PlotChartView;
class PlotController;

class PlotWindow final : public QWidget {
    Q_OBJECT

  public:
    // Redraws at most this often; the readings come up to ten times faster while moving.
    static constexpr int kFrameIntervalMs = 40;
    // While the readings do not change (a chip at rest), the picture moves on only in steps
    // of this much time: an idle plot costs next to nothing.
    static constexpr std::chrono::seconds kRestScrollStep{5};

    PlotWindow(PlotController& controller, QWidget* parent);

    // Redraws from the model now.
    void Refresh();
    // How much of the model's time the x axis shows, the latest reading at its right end
    // (the model's whole span by default).
    void SetVisibleSpan(std::chrono::seconds span);
    std::chrono::seconds visibleSpan() const { return visibleSpan_; }
    // Export; false with the reason in `error` (also shown in the window's status line).
    bool ExportCsv(const QString& path, QString& error);
    bool ExportPng(const QString& path, QString& error);

    PlotChartView* chartView() const { return view_; }
    // What ExportPng writes: the chart and the legend of the bands.
    QWidget* picture() const { return picture_; }
    QLineSeries* speedSeries() const { return speed_; }
    QLineSeries* counterSeries() const { return counter_; }
    QString statusText() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void ScheduleRefresh();
    void ChooseCsv();
    void ChoosePng();
    void ShowStatus(const QString& text);

    PlotController& controller_;
    QChart* chart_ = nullptr;
    QWidget* picture_ = nullptr;
    PlotChartView* view_ = nullptr;
    QLineSeries* speed_ = nullptr;
    QLineSeries* counter_ = nullptr;
    QValueAxis* timeAxis_ = nullptr;
    QValueAxis* speedAxis_ = nullptr;
    QValueAxis* counterAxis_ = nullptr;
    QCheckBox* fineBox_ = nullptr;
    QComboBox* spanBox_ = nullptr;
    std::chrono::seconds visibleSpan_{30};
    QLabel* status_ = nullptr;
    bool refreshPending_ = false;
    uint64_t drawnRevision_ = ~uint64_t{0};
    uint64_t drawnContent_ = ~uint64_t{0};
    std::chrono::nanoseconds drawnLatest_{0};
    QElapsedTimer sinceRefresh_;
};

}  // namespace vmx
