#include "plot/plot_controller.h"

#include <QScreen>
#include <QShortcut>
#include <QTimerEvent>
#include <algorithm>

#include "panel/VMX7804Dlg.h"
#include "plot/plot_window.h"

namespace vmx {
namespace {

// A timer tick a little early still takes the reading due: the wall-clock timer and the
// panel's clock need not agree to the microsecond.
constexpr std::chrono::milliseconds kFineSlack{2};
constexpr int kWindowGap = 8;  // pixels between the dialog and the plot window

// The wall-clock timer runs at whole milliseconds.
int TimerInterval(std::chrono::nanoseconds period) {
    return std::max(1, int(std::chrono::ceil<std::chrono::milliseconds>(period).count()));
}

}  // namespace

QPoint PlaceBeside(const QRect& dialogFrame, const QSize& size, const QRect& room) {
    const int right = dialogFrame.right() + 1 + kWindowGap;
    const int left = dialogFrame.left() - kWindowGap - size.width();
    int x = right;
    if (right + size.width() > room.right() + 1) {
        x = left >= room.left() ? left : std::max(room.left(), room.right() + 1 - size.width());
    }
    const int y = std::clamp(dialogFrame.top(), room.top(),
                             std::max(room.top(), room.bottom() + 1 - size.height()));
    return QPoint(x, y);
}

PlotController::PlotController(PanelDialog& dialog, RegisterAccess& access, usb::Clock& clock)
    : QObject(&dialog), dialog_(dialog), access_(access), clock_(clock), origin_(clock.Now()) {
    connect(&dialog_, &PanelDialog::monitorRead, this, &PlotController::OnMonitorRead);
    connect(&dialog_, &PanelDialog::commandIssued, this, &PlotController::OnCommandIssued);
    // The dialog's end is the plot's end: no reading after the bridge has closed.
    connect(&dialog_, &QDialog::finished, this, [this] {
        StopFine();
        if (window_) window_->close();
    });
    shortcut_ = new QShortcut(QKeySequence(Qt::Key_F2), &dialog_);
    connect(shortcut_, &QShortcut::activated, this, &PlotController::ShowWindow);
}

PlotController::~PlotController() {
    StopFine();
}

void PlotController::ShowWindow() {
    if (!window_) {
        // A window of its own, yet a child of the dialog: the modal dialog blocks every other
        // top-level window, not its children.
        window_ = new PlotWindow(*this, &dialog_);
        window_->setWindowTitle(dialog_.windowTitle() + QStringLiteral(" \u2013 Plot"));
        const QRect frame = dialog_.frameGeometry();
        const QScreen* screen = dialog_.screen();
        const QRect room = screen != nullptr ? screen->availableGeometry() : QRect();
        const QSize size = window_->frameGeometry().size();
        const QPoint at = room.isValid() ? PlaceBeside(frame, size, room)
                                         : QPoint(frame.right() + 1 + kWindowGap, frame.top());
        window_->move(at);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void PlotController::SetFineSampling(bool enabled) {
    fineEnabled_ = enabled;
    if (!enabled) StopFine();
}

bool PlotController::WindowOpen() const {
    return window_ && window_->isVisible();
}

void PlotController::OnMonitorRead(const MonitorReading& reading, std::chrono::nanoseconds at) {
    model_.Add(SampleFromReading(reading, at));
    // A move the plot was not told of (started before the window opened) starts the finer
    // readings too.
    if (reading.bitsResult == RESULT_OK && reading.bits.condition != 0) StartFine();
    emit changed();
}

void PlotController::OnCommandIssued(const QString& name, int32_t result,
                                     std::chrono::nanoseconds at) {
    model_.AddMarker(PlotMarker{at, name.toStdString(), result});
    // A command may have started a move: the first fine reading tells.
    StartFine();
    emit changed();
}

void PlotController::StartFine() {
    if (!fineEnabled_ || !WindowOpen() || fineTimer_ != 0) return;
    nextFineAt_ = clock_.Now();
    fineTimer_ = startTimer(TimerInterval(finePeriod_), Qt::PreciseTimer);
}

void PlotController::StopFine() {
    if (fineTimer_ == 0) return;
    killTimer(fineTimer_);
    fineTimer_ = 0;
}

void PlotController::timerEvent(QTimerEvent* event) {
    if (event->timerId() == fineTimer_) {
        FineTick();
        return;
    }
    QObject::timerEvent(event);
}

void PlotController::FineTick() {
    if (fineTimer_ == 0) return;
    if (!WindowOpen()) {
        StopFine();
        return;
    }
    const auto start = clock_.Now();
    if (start + kFineSlack < nextFineAt_) return;
    const MonitorReading reading = ReadMonitor(access_);
    const auto roundTrip = clock_.Now() - start;
    model_.Add(SampleFromReading(reading, start));

    const auto wanted = std::max<std::chrono::nanoseconds>(kFinePeriod, 2 * roundTrip);
    if (TimerInterval(wanted) != TimerInterval(finePeriod_)) {
        // The timer follows the round trip; the panel's clock decides what is due.
        killTimer(fineTimer_);
        fineTimer_ = startTimer(TimerInterval(wanted), Qt::PreciseTimer);
    }
    finePeriod_ = wanted;
    nextFineAt_ = start + finePeriod_;
    if (reading.bitsResult != RESULT_OK || reading.bits.condition == 0) StopFine();
    emit changed();
}

}  // namespace vmx
