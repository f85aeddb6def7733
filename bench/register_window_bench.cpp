// What the register window costs the idle panel: process CPU time per 100 ms monitor tick of
// the panel on the simulated board (steady clock, real timers, offscreen painting), alone and
// with the register window open and live, at its default pace (once a second) and at its
// fastest (the monitor's 100 ms).
// Run: <build>/bench/vmx_register_window_bench

#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "panel/VMX7804Dlg.h"
#include "panel/register_window.h"
#include "session/chip_session.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

class IdlePanel {
  public:
    // `livePeriodMs` 0: no register window.
    explicit IdlePanel(int livePeriodMs) {
        dialog.show();
        RunFor(std::chrono::milliseconds(300));  // the first frame, then the bring-up
        if (!dialog.monitorRunning()) {
            std::fprintf(stderr, "the simulated bridge did not come up\n");
            std::abort();
        }
        if (livePeriodMs > 0) {
            registers = new RegisterWindowController(dialog, session);
            registers->ShowWindow();
            registers->window()->SetLivePeriodMs(livePeriodMs);
            registers->window()->SetLive(true);
        }
        RunFor(std::chrono::milliseconds(300));  // shown, laid out and painted once
    }

    static void RunFor(std::chrono::milliseconds duration) {
        QEventLoop loop;
        QTimer::singleShot(duration, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }

    usb::SteadyClock clock;
    sim::SimulatedBoard board{clock, sim::kFullSpeedPace};  // as vmx7804 --simulate runs it
    ChipSession session{OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board)};
    PanelDialog dialog{PanelContext{session}};
    RegisterWindowController* registers = nullptr;  // a child of the dialog
};

void RunTicks(benchmark::State& state, int livePeriodMs) {
    IdlePanel panel(livePeriodMs);
    const int before = panel.registers ? panel.registers->window()->refreshCount() : 0;
    for (auto _ : state) {
        IdlePanel::RunFor(std::chrono::milliseconds(PanelDialog::kMonitorPeriodMs));
    }
    state.counters["refreshes"] =
        panel.registers ? double(panel.registers->window()->refreshCount() - before) : 0.0;
}

// CPU time per iteration is the cost of one monitor period; wall time is 100 ms by design.
void IdlePanelAlone(benchmark::State& state) {
    RunTicks(state, 0);
}
void IdlePanelWithLiveRegisters(benchmark::State& state) {
    RunTicks(state, RegisterWindow::kDefaultLivePeriodMs);
}
void IdlePanelWithFastestLiveRegisters(benchmark::State& state) {
    RunTicks(state, RegisterWindow::kFastestLivePeriodMs);
}

BENCHMARK(IdlePanelAlone)
    ->Iterations(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(IdlePanelWithLiveRegisters)
    ->Iterations(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(IdlePanelWithFastestLiveRegisters)
    ->Iterations(100)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vmx
