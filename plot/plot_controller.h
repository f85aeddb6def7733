#pragma once
// Follows the chip session for the plot: records every monitor reading, status poll and command
// the session publishes (no register access of its own), opens the plot window with F2 beside
// the window it is anchored to (the panel's dialog), and while the window is open asks the
// session for finer readings during a move.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <chrono>
#include <cstdint>

#include "chip/monitor_reading.h"
#include "plot/plot_model.h"
#include "plot/plot_window.h"
#include "session/session.h"

class QShortcut;
class QWidget;

namespace vmx {

class PlotController final : public QObject, private SessionObserver {
    Q_OBJECT

  public:
    // The finest reading interval; a slower bridge stretches it (see FineTick).
    static constexpr std::chrono::milliseconds kFinePeriod = kFineReadingPeriod;

    // A child of `anchor` (the panel's dialog): F2 there opens the window, the window goes
    // beside it, and when it is a dialog its end is the plot's end. The session outlives it.
    PlotController(QWidget& anchor, Session& session);
    ~PlotController() override;

    PlotModel& model() { return model_; }
    const PlotModel& model() const { return model_; }
    // Time zero of the plot and of its CSV: when the controller began recording.
    std::chrono::nanoseconds origin() const { return origin_; }

    // Opens the window beside the dialog (made on first use) and brings it to the front.
    void ShowWindow();
    // The window, or nullptr before it was first shown.
    PlotWindow* window() const { return window_; }

    // Finer readings while a move runs (on by default); off, the plot only has the monitor's.
    void SetFineSampling(bool enabled);
    bool fineSampling() const { return fineEnabled_; }
    // Whether the finer readings are being taken now.
    bool fineActive() const { return fineTimer_ != 0; }
    std::chrono::nanoseconds finePeriod() const { return session_.finePeriod(); }

    // One tick of the fine-reading timer: the session takes a reading when one is due on its
    // clock. The interval is at least kFinePeriod and at least twice the last reading's round
    // trip, so the readings never take more than half of the bridge's time. The finer
    // readings end when the chip reports condition 0 or a status read fails.
    void FineTick();

  signals:
    // The model changed.
    void changed();

  protected:
    void timerEvent(QTimerEvent* event) override;

  private:
    void OnReading(const MonitorReading& reading, std::chrono::nanoseconds at) override;
    void OnPoll(const StatusBits& bits, int32_t result, std::chrono::nanoseconds at) override;
    void OnCommand(std::string_view name, int32_t result, std::chrono::nanoseconds at) override;
    void StartFine();
    void StopFine();
    void AskFinePace(bool wanted);
    bool WindowOpen() const;

    QWidget& anchor_;
    Session& session_;
    PlotModel model_;
    std::chrono::nanoseconds origin_;
    QShortcut* shortcut_ = nullptr;
    QPointer<PlotWindow> window_;

    bool fineEnabled_ = true;
    bool fineAsked_ = false;  // the session was asked for the finer pace
    int fineTimer_ = 0;
    int timerIntervalMs_ = 0;
};

}  // namespace vmx
