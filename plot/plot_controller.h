#pragma once
// Follows the panel for the plot: records every monitor reading and command the dialog hands
// over (no register access of its own at the monitor's pace), opens the plot window with F2
// beside the dialog, and while a move runs and the window is open takes finer readings of its
// own on the same register access.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>
#include <chrono>
#include <cstdint>

#include "chip/monitor_reading.h"
#include "chip/register_access.h"
#include "plot/plot_model.h"
#include "plot/plot_window.h"
#include "usb/clock.h"

class QShortcut;

namespace vmx {

class PanelDialog;

// Where a window of `size` goes beside the dialog's frame within the screen's free area: to
// the right of it, else to the left, else as far right as fits; top edges level where they
// fit.
QPoint PlaceBeside(const QRect& dialogFrame, const QSize& size, const QRect& room);

class PlotController final : public QObject {
    Q_OBJECT

  public:
    // The finest reading interval; a slower bridge stretches it (see FineTick).
    static constexpr std::chrono::milliseconds kFinePeriod{10};

    // `access` and `clock` are the dialog's own; all three outlive the controller, which is
    // a child of the dialog.
    PlotController(PanelDialog& dialog, RegisterAccess& access, usb::Clock& clock);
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
    std::chrono::nanoseconds finePeriod() const { return finePeriod_; }

    // One tick of the fine-reading timer: one reading when one is due on the panel's clock,
    // none otherwise. The interval is at least kFinePeriod and at least twice the last
    // reading's round trip, so the readings never take more than half of the window's time.
    // The finer readings end when the chip reports condition 0 or a status read fails.
    void FineTick();

  signals:
    // The model changed.
    void changed();

  protected:
    void timerEvent(QTimerEvent* event) override;

  private:
    void OnMonitorRead(const MonitorReading& reading, std::chrono::nanoseconds at);
    void OnCommandIssued(const QString& name, int32_t result, std::chrono::nanoseconds at);
    void StartFine();
    void StopFine();
    bool WindowOpen() const;

    PanelDialog& dialog_;
    RegisterAccess& access_;
    usb::Clock& clock_;
    PlotModel model_;
    std::chrono::nanoseconds origin_;
    QShortcut* shortcut_ = nullptr;
    QPointer<PlotWindow> window_;

    bool fineEnabled_ = true;
    int fineTimer_ = 0;
    std::chrono::nanoseconds finePeriod_ = kFinePeriod;
    std::chrono::nanoseconds nextFineAt_{0};
};

}  // namespace vmx
