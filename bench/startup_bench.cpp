// Start-up to the first painted frame: the panel on the simulated board (steady clock, as the
// application runs it) beside a bare Qt dialog with the same 42 controls and a 100 ms timer.
// Both run in one program, alternately, so the comparison holds on a loaded machine. Runs on
// Qt's offscreen platform unless a display platform is chosen.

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
#include <memory>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "panel/VMX7804Dlg.h"
#include "panel/dialog_template.h"
#include "panel/dialog_units.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

// Notes when the watched window first paints.
class FirstPaint final : public QObject {
  public:
    bool painted = false;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) painted = true;
        return QObject::eventFilter(watched, event);
    }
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
    sim::SimulatedBoard board{clock};
    BridgeLink link{board, clock};
    MotionChipDriver driver{link};
    std::unique_ptr<PanelDialog> dialog;
};

// Shows the window made by `make` and measures until its first paint.
template <class Make>
void TimeFirstFrame(benchmark::State& state, Make make) {
    for (auto _ : state) {
        FirstPaint watcher;
        QElapsedTimer timer;
        timer.start();
        auto owner = make();
        QWidget* window = owner.second;
        window->installEventFilter(&watcher);
        window->show();
        while (!watcher.painted && timer.elapsed() < 10'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) * 1e-9);
        window->removeEventFilter(&watcher);
        QCoreApplication::processEvents();  // let the window finish what it started
    }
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
        panel->dialog =
            std::make_unique<PanelDialog>(PanelContext{panel->link, panel->driver, panel->clock});
        QWidget* window = panel->dialog.get();
        return std::pair<std::shared_ptr<void>, QWidget*>(panel, window);
    });
}

BENCHMARK(BareDialogFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(PanelFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace vmx

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
