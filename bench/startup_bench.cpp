// Start-up to the first painted frame: the panel on the simulated board (steady clock, as the
// application runs it) beside a bare Qt dialog with the same 42 controls and a 100 ms timer.
// Both run in one program, one after the other, so the comparison holds on a loaded machine. Runs
// on Qt's offscreen platform unless a display platform is chosen.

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
#include <QThread>
#include <QTimer>
#include <memory>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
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

BENCHMARK(BareDialogFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(PanelFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace vmx
