#include "plot/plot_controller.h"

#include <QDialog>
#include <QShortcut>
#include <QThread>
#include <QTimerEvent>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "plot/placement.h"
#include "plot/plot_window.h"

namespace vmx {
namespace {

// The wall-clock timer runs at whole milliseconds.
int TimerInterval(std::chrono::nanoseconds period) {
    return std::max(1, int(std::chrono::ceil<std::chrono::milliseconds>(period).count()));
}

}  // namespace

PlotController::PlotController(QWidget& anchor, Session& session)
    : QObject(&anchor), anchor_(anchor), session_(session), origin_(session.Now()) {
    session_.AddObserver(this);
    // The dialog's end is the plot's end: no reading after the bridge has closed.
    if (auto* dialog = qobject_cast<QDialog*>(&anchor_)) {
        connect(dialog, &QDialog::finished, this, [this] {
            StopFine();
            AskFinePace(false);
            if (window_) window_->close();
        });
    }
    shortcut_ = new QShortcut(QKeySequence(Qt::Key_F2), &anchor_);
    connect(shortcut_, &QShortcut::activated, this, &PlotController::ShowWindow);
}

PlotController::~PlotController() {
    StopFine();
    AskFinePace(false);
    session_.RemoveObserver(this);
}

void PlotController::ShowWindow() {
    if (!window_) {
        // A window of its own, yet a child of the dialog: the modal dialog blocks every other
        // top-level window, not its children.
        window_ = new PlotWindow(*this, &anchor_);
        window_->setWindowTitle(anchor_.windowTitle() + QStringLiteral(" \u2013 Plot"));
        // Beside the dialog and the other windows already open beside it (the register
        // window), never over the dialog.
        std::vector<const QWidget*> others;
        for (const QWidget* child : anchor_.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child != window_ && child->isWindow() && child->isVisible())
                others.push_back(child);
        }
        PlaceWindowBeside(*window_, anchor_, others);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    AskFinePace(fineEnabled_);
    StartFine();
}

void PlotController::SetFineSampling(bool enabled) {
    fineEnabled_ = enabled;
    AskFinePace(enabled && WindowOpen());
    if (!enabled) StopFine();
}

void PlotController::AskFinePace(bool wanted) {
    if (wanted == fineAsked_) return;
    fineAsked_ = wanted;
    session_.RequestFinePace(wanted);
}

bool PlotController::WindowOpen() const {
    return window_ && window_->isVisible();
}

namespace {

// A served session tells its observers on a thread of its own: the model and the window are
// the GUI thread's, so the event is carried there. True when it was.
template <class Call>
bool ElsewhereThan(QObject& owner, Call call) {
    if (QThread::currentThread() == owner.thread()) return false;
    QMetaObject::invokeMethod(&owner, std::move(call), Qt::QueuedConnection);
    return true;
}

}  // namespace

void PlotController::OnReading(const MonitorReading& reading, std::chrono::nanoseconds at) {
    if (ElsewhereThan(*this, [this, reading, at] { OnReading(reading, at); })) return;
    model_.Add(SampleFromReading(reading, at));
    StartFine();
    emit changed();
}

void PlotController::OnPoll(const StatusBits& bits, int32_t result, std::chrono::nanoseconds at) {
    if (ElsewhereThan(*this, [this, bits, result, at] { OnPoll(bits, result, at); })) return;
    // The sequence's polls read STATUS and PORT_STATUS only: they band the run by its
    // condition and leave the counter and speed curves a gap.
    if (result == RESULT_OK) model_.AddConditionSample(at, bits.condition);
    emit changed();
}

void PlotController::OnCommand(std::string_view name, int32_t result, std::chrono::nanoseconds at) {
    if (ElsewhereThan(
            *this, [this, name = std::string(name), result, at] { OnCommand(name, result, at); })) {
        return;
    }
    model_.AddMarker(PlotMarker{at, std::string(name), result});
    // A command may have started a move: the session's first fine reading tells.
    StartFine();
    emit changed();
}

void PlotController::StartFine() {
    if (fineTimer_ != 0 || !fineEnabled_ || !WindowOpen() || !session_.fineActive()) return;
    timerIntervalMs_ = TimerInterval(session_.finePeriod());
    fineTimer_ = startTimer(timerIntervalMs_, Qt::PreciseTimer);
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
        AskFinePace(false);
        return;
    }
    session_.FineTick();  // its reading reaches the model through OnReading
    if (!session_.fineActive()) {
        StopFine();
        return;
    }
    const int wanted = TimerInterval(session_.finePeriod());
    if (wanted != timerIntervalMs_) {
        // The timer follows the round trip; the session's clock decides what is due.
        killTimer(fineTimer_);
        timerIntervalMs_ = wanted;
        fineTimer_ = startTimer(timerIntervalMs_, Qt::PreciseTimer);
    }
}

}  // namespace vmx
