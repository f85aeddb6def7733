// Start-up to the first painted frame, and the close to the end of the run: the panel on the
// simulated board (steady clock, as the application runs it) beside a bare Qt dialog with the
// same 42 controls and a 100 ms timer. Both run in one program, one after the other, so the
// comparison holds on a loaded machine. Runs on Qt's offscreen platform unless a display
// platform is chosen.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <memory>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "panel/VMX7804.h"
#include "panel/VMX7804Dlg.h"
#include "panel/dialog_template.h"
#include "panel/dialog_units.h"
#include "session/chip_session.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

// Notes when the watched window's first frame is done: painted and handed to the screen. The
// note is queued as the paint begins, so it comes right after that paint and its flush, before
// anything the window itself queues from its paint (the panel's bring-up).
class FirstPaint final : public QObject {
  public:
    explicit FirstPaint(const QElapsedTimer& timer) : timer_(timer) {}
    bool painted = false;
    qint64 paintedAtNs = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !queued_) {
            queued_ = true;
            QTimer::singleShot(0, this, [this] {
                paintedAtNs = timer_.nsecsElapsed();
                painted = true;
            });
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    const QElapsedTimer& timer_;
    bool queued_ = false;
};

// The same controls, placed the same way, with nothing behind them.
class BareDialog final : public QDialog {
  public:
    BareDialog() {
        const QFont font = DialogFont(logicalDpiY());
        setFont(font);
        const BaseUnits units = BaseUnitsOf(font);
        setFixedSize(DialogUnitsToPixelsX(kPanelTemplate.width, units),
                     DialogUnitsToPixelsY(kPanelTemplate.height, units));
        for (const ControlTemplate& c : PanelControls()) {
            const QString text = QString::fromUtf8(c.text.data(), qsizetype(c.text.size()));
            QWidget* widget = nullptr;
            switch (c.kind) {
                case ControlKind::ValueField:
                case ControlKind::Label:
                    widget = new QLabel(text, this);
                    break;
                case ControlKind::CheckBox:
                    widget = new QCheckBox(text, this);
                    break;
                case ControlKind::EditBox:
                    widget = new QLineEdit(text, this);
                    break;
                case ControlKind::ComboBox:
                    widget = new QComboBox(this);
                    break;
                case ControlKind::PushButton:
                    widget = new QPushButton(text, this);
                    break;
            }
            widget->setGeometry(DialogUnitsToPixels(c.x, c.y, c.width, c.height, units));
        }
        startTimer(100);
    }

  protected:
    void timerEvent(QTimerEvent*) override {}
};

// The panel as the application builds it on the simulated board.
struct Panel {
    usb::SteadyClock clock;
    sim::SimulatedBoard board{clock, sim::kFullSpeedPace};
    ChipSession session{OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board)};
    std::unique_ptr<PanelDialog> dialog;
};

constexpr unsigned long kRestMs = 200;

// Makes the window with `make` and shows it; the time from the start to its first frame.
template <class Make>
double FirstFrameSeconds(Make make) {
    QElapsedTimer timer;
    FirstPaint watcher(timer);
    timer.start();
    auto owner = make();
    QWidget* window = owner.second;
    window->installEventFilter(&watcher);
    window->show();
    while (!watcher.painted && timer.elapsed() < 10'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    window->removeEventFilter(&watcher);
    QCoreApplication::processEvents();  // let the window finish what it started
    // Each start begins from the same rest, as a program started from an idle desktop does:
    // without it, a side whose window sleeps after its first frame (the panel's bring-up
    // settles for 150 ms) would start each round on a cold, slowed-down core, the other not.
    QThread::msleep(kRestMs);
    return static_cast<double>(watcher.paintedAtNs) * 1e-9;
}

template <class Make>
void TimeFirstFrame(benchmark::State& state, Make make) {
    // Once untimed, so that neither side pays for what the first window of the process loads
    // (fonts, style, plug-ins).
    FirstFrameSeconds(make);
    for (auto _ : state) state.SetIterationTime(FirstFrameSeconds(make));
}

void BareDialogFirstFrame(benchmark::State& state) {
    TimeFirstFrame(state, [] {
        auto dialog = std::make_shared<BareDialog>();
        return std::pair<std::shared_ptr<void>, QWidget*>(dialog, dialog.get());
    });
}

void PanelFirstFrame(benchmark::State& state) {
    TimeFirstFrame(state, [] {
        auto panel = std::make_shared<Panel>();
        panel->dialog = std::make_unique<PanelDialog>(PanelContext{panel->session});
        QWidget* window = panel->dialog.get();
        return std::pair<std::shared_ptr<void>, QWidget*>(panel, window);
    });
}

// Runs `run` (a modal dialog's whole life: made, exec()'d, torn down) and closes its dialog as
// the close box does once `ready` says it is up and has rested; the time from the close to the
// end of `run`, which in the program is the end of main() but for Qt's own teardown.
template <class Run, class Ready>
double CloseSeconds(Run run, Ready ready) {
    QElapsedTimer timer;
    qint64 closedAtNs = -1;
    qint64 readyAtNs = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !ready(*dialog)) return;
        // The same rest as before a start: the close does not find a side mid-paint.
        if (readyAtNs < 0) readyAtNs = timer.nsecsElapsed();
        if (timer.nsecsElapsed() - readyAtNs < qint64(kRestMs) * 1'000'000) return;
        poll.stop();
        closedAtNs = timer.nsecsElapsed();
        dialog->close();
    });
    poll.start(5);
    timer.start();
    run();
    const qint64 endedAtNs = timer.nsecsElapsed();
    poll.stop();
    QThread::msleep(kRestMs);
    return closedAtNs < 0 ? 0.0 : static_cast<double>(endedAtNs - closedAtNs) * 1e-9;
}

template <class Run, class Ready>
void TimeClose(benchmark::State& state, Run run, Ready ready) {
    CloseSeconds(run, ready);  // once untimed, as for the start
    for (auto _ : state) state.SetIterationTime(CloseSeconds(run, ready));
}

void BareDialogClose(benchmark::State& state) {
    TimeClose(
        state, [] { BareDialog().exec(); }, [](QDialog&) { return true; });
}

// The whole application as main() runs it: the session, the dialog with the plot's and the
// register window's controllers and the profiles, their settings in a folder of this run.
void PanelClose(benchmark::State& state) {
    QTemporaryDir settings;
    for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope}) {
        QSettings::setPath(QSettings::NativeFormat, scope, settings.path());
        QSettings::setPath(QSettings::IniFormat, scope, settings.path());
    }
    PanelOptions options;
    options.simulate = true;
    TimeClose(
        state,
        [&] {
            PanelApp app(options);
            app.Start();
        },
        [](QDialog& dialog) {
            auto* panel = qobject_cast<PanelDialog*>(&dialog);
            return panel != nullptr && panel->bringUpDone();
        });
}

BENCHMARK(BareDialogFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(PanelFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BareDialogClose)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);
BENCHMARK(PanelClose)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(11);

}  // namespace
}  // namespace vmx
