#pragma once
// The plot window: speed and counter against time on two axes, the chip's condition as bands
// behind them, the commands as markers, and export of the readings as CSV and of the picture
// as PNG. Live, it shows the last few seconds up to the newest reading; the wheel zooms the
// time axis, a drag pans it, and both hold the view still while readings come until Home
// returns to the live view. It draws what the controller's model holds; it reads no register
// itself.

#include <QColor>
#include <QElapsedTimer>
#include <QList>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <vector>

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

    // How much time the live view shows, the latest reading at its right end.
    static constexpr std::chrono::seconds kDefaultSpan{30};
    static constexpr std::chrono::seconds kLongestSpan{600};
    // The narrowest view a zoom reaches: a few of the finest readings.
    static constexpr double kNarrowestViewSeconds = 0.05;
    // At most this many separate pieces of a curve (between readings without its value) are
    // drawn; past them, the rest of the view's pieces are drawn joined.
    static constexpr int kMaxCurvePieces = 256;

    PlotWindow(PlotController& controller, QWidget* parent);

    // Redraws from the model now.
    void Refresh();
    // Shows the live view of `span` (1 s to kLongestSpan), as the span box does.
    void SetVisibleSpan(std::chrono::seconds span);
    std::chrono::seconds visibleSpan() const { return visibleSpan_; }
    // Zooms the time axis by `factor` about `atSeconds`, or pans it by `seconds`, as the wheel
    // and a drag do: the view then stays where it is as readings come.
    void ZoomAt(double atSeconds, double factor);
    void Pan(double seconds);
    // Back to the live view that follows the newest reading (the Home key).
    void ReturnToLive();
    bool live() const { return live_; }
    // The time span drawn, in seconds after the controller's origin.
    double viewFrom() const { return drawnFrom_; }
    double viewTo() const { return drawnTo_; }
    // Export; false with the reason in `error` (also shown in the window's status line).
    bool ExportCsv(const QString& path, QString& error);
    bool ExportPng(const QString& path, QString& error);

    PlotChartView* chartView() const { return view_; }
    // What ExportPng writes: the chart and the legend of the bands.
    QWidget* picture() const { return picture_; }
    // The pieces of each curve as drawn: a curve breaks where a reading has no value for it.
    QList<QList<QPointF>> speedPieces() const { return Pieces(speed_); }
    QList<QList<QPointF>> counterPieces() const { return Pieces(counter_); }
    QValueAxis* timeAxis() const { return timeAxis_; }
    QValueAxis* speedAxis() const { return speedAxis_; }
    QValueAxis* counterAxis() const { return counterAxis_; }
    QString statusText() const;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    struct Curve {
        QString name;
        QColor color;
        double width = 1.0;
        QValueAxis* axis = nullptr;
        std::vector<QLineSeries*> series;  // one a piece; the first carries the legend
    };
    static QList<QList<QPointF>> Pieces(const Curve& curve);
    void AddPiece(Curve& curve);
    void Draw(Curve& curve, const QList<QList<QPointF>>& pieces);
    void ClampView();
    void ScheduleRefresh();
    void ChooseCsv();
    void ChoosePng();
    void ShowStatus(const QString& text);

    PlotController& controller_;
    QChart* chart_ = nullptr;
    QWidget* picture_ = nullptr;
    PlotChartView* view_ = nullptr;
    Curve speed_;
    Curve counter_;
    QValueAxis* timeAxis_ = nullptr;
    QValueAxis* speedAxis_ = nullptr;
    QValueAxis* counterAxis_ = nullptr;
    QCheckBox* fineBox_ = nullptr;
    QComboBox* spanBox_ = nullptr;
    std::chrono::seconds visibleSpan_ = kDefaultSpan;
    bool live_ = true;
    double viewFrom_ = 0.0;  // the held view, while not live
    double viewTo_ = 1.0;
    double drawnFrom_ = 0.0;
    double drawnTo_ = 1.0;
    QLabel* status_ = nullptr;
    bool refreshPending_ = false;
    uint64_t drawnRevision_ = ~uint64_t{0};
    uint64_t drawnContent_ = ~uint64_t{0};
    std::chrono::nanoseconds drawnLatest_{0};
    QElapsedTimer sinceRefresh_;
};

}  // namespace vmx
