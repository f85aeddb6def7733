// What the plot window costs the idle panel: process CPU time per 100 ms monitor tick of the
// panel on the simulated board, on the steady clock with its real timer, without and with
// the plot window open (offscreen, so the widgets still paint into their backing stores).
// A third case keeps a continuous move running, the plot taking its fine readings.
// Run: <build>/bench/vmx_plot_bench

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "chip/records.h"
#include "chip/register_map.h"
#include "panel/VMX7804Dlg.h"
#include "plot/plot_controller.h"
#include "session/chip_session.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

enum class Setup { PanelOnly, WithPlot, WithPlotMoving };

class IdlePanel {
  public:
    explicit IdlePanel(Setup setup) {
        dialog.show();
        RunFor(std::chrono::milliseconds(300));  // the first frame, then the bring-up
        if (!dialog.monitorRunning()) {
            std::fprintf(stderr, "the simulated bridge did not come up\n");
            std::abort();
        }
        if (setup != Setup::PanelOnly) {
            plot = new PlotController(dialog, session);
            plot->ShowWindow();
        }
        if (setup == Setup::WithPlotMoving) {
            dialog.SetSpdClicked();
            dialog.JogClicked();
        }
        RunFor(std::chrono::milliseconds(300));  // shown, laid out and painted once
    }

    // The panel's own event loop for a while: its timers fire and it paints as it would.
    static void RunFor(std::chrono::milliseconds duration) {
        QEventLoop loop;
        QTimer::singleShot(duration, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }

    usb::SteadyClock clock;
    sim::SimulatedBoard board{clock, sim::kFullSpeedPace};  // as vmx7804 --simulate runs it
    ChipSession session{OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board)};
    PanelDialog dialog{PanelContext{session}};
    PlotController* plot = nullptr;  // a child of the dialog
};

void RunTicks(benchmark::State& state, Setup setup) {
    IdlePanel panel(setup);
    for (auto _ : state) {
        IdlePanel::RunFor(std::chrono::milliseconds(PanelDialog::kMonitorPeriodMs));
    }
    state.counters["ticks"] = double(state.iterations());
}

// CPU time per iteration is the cost of one monitor period; wall time is 100 ms by design.
void IdlePanelOnly(benchmark::State& state) {
    RunTicks(state, Setup::PanelOnly);
}
void IdlePanelWithPlot(benchmark::State& state) {
    RunTicks(state, Setup::WithPlot);
}
void MovingPanelWithPlot(benchmark::State& state) {
    RunTicks(state, Setup::WithPlotMoving);
}

BENCHMARK(IdlePanelOnly)
    ->Iterations(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(IdlePanelWithPlot)
    ->Iterations(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(MovingPanelWithPlot)
    ->Iterations(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vmx
