// The panel's own work on the simulated board: one tick of the live monitor (manual clock, the
// chip idle or in a continuous move), beside the register reading alone, so what the dialog
// adds to the reads shows; and the sequence test as `vmx7804 --simulate` runs it (steady
// clock, the full-speed bridge's pace), with the share of a core it takes (counter "cores"),
// beside the same on a board without pace. Runs on Qt's offscreen platform unless a display
// platform is chosen.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bridge/bridge_link.h"
#include "chip/monitor_reading.h"
#include "chip/motion_chip_driver.h"
#include "chip/register_map.h"
#include "panel/VMX7804Dlg.h"
#include "panel/dialog_template.h"
#include "session/chip_session.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

using namespace std::chrono_literals;

// The panel shown on a simulated board, its bridge up and its monitor started.
struct PanelOnBoard {
    explicit PanelOnBoard(usb::Clock& clock, sim::SimulatedBoard& board)
        : session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board)),
          dialog(PanelContext{session}) {
        dialog.show();
        QElapsedTimer waited;
        waited.start();
        while (!dialog.monitorRunning() && waited.elapsed() < 10'000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        if (!dialog.monitorRunning()) {
            std::fprintf(stderr, "the panel's bridge did not come up\n");
            std::abort();
        }
    }

    ChipSession session;
    PanelDialog dialog;
};

// The chip in a continuous move at FH, so that every tick shows a new position.
void StartContinuousMove(Session& session) {
    const SpeedProfile profile{.fl = 100.0, .fh = 1000.0, .accelTime = 0.5, .decelTime = 0.5};
    if (session.SetSpeed(profile, CMD_START_UD, {}) != RESULT_OK ||
        session.MoveContinuous(CMD_START_UD, 0, {}) != RESULT_OK) {
        std::fprintf(stderr, "starting the move failed\n");
        std::abort();
    }
}

struct ManualBoard {
    usb::ManualClock clock;
    sim::SimulatedBoard board{clock, 1us};
};

// The chip at rest: every tick shows what the last one showed.
void PanelTickIdle(benchmark::State& state) {
    ManualBoard b;
    PanelOnBoard panel(b.clock, b.board);
    for (auto _ : state) panel.dialog.RefreshMonitor(15);
}
BENCHMARK(PanelTickIdle);

// The chip moving: the counter changes on every tick, 100 ms of motion apart.
void PanelTickMoving(benchmark::State& state) {
    ManualBoard b;
    PanelOnBoard panel(b.clock, b.board);
    StartContinuousMove(panel.session);
    for (auto _ : state) {
        b.clock.Advance(100ms);
        panel.dialog.RefreshMonitor(15);
    }
}
BENCHMARK(PanelTickMoving);

// The same reading without the dialog: what a tick costs below the panel.
void ReadingAlone(benchmark::State& state) {
    ManualBoard b;
    PanelOnBoard panel(b.clock, b.board);
    StartContinuousMove(panel.session);
    for (auto _ : state) {
        b.clock.Advance(100ms);
        MonitorReading reading = panel.session.ReadMonitor();
        benchmark::DoNotOptimize(reading);
    }
}
BENCHMARK(ReadingAlone);

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The whole out-and-back test, as the Sequnce button runs it, about 4.6 s on the steady clock.
void RunSequence(benchmark::State& state, const sim::BridgePace& pace) {
    usb::SteadyClock clock;
    sim::SimulatedBoard board{clock, pace};
    PanelOnBoard panel(clock, board);
    double cpu = 0.0;
    double wall = 0.0;
    for (auto _ : state) {
        const double cpuBefore = ProcessCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        panel.dialog.SequenceClicked();
        wall +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        cpu += ProcessCpuSeconds() - cpuBefore;
        // A successful run leaves "Result" as it was.
        if (panel.dialog.itemText(item::kResult) != QStringLiteral("Static")) {
            state.SkipWithError("the sequence failed");
            break;
        }
    }
    state.counters["cores"] = wall > 0.0 ? cpu / wall : 0.0;
}

void SequenceAtBridgePace(benchmark::State& state) {
    RunSequence(state, sim::kFullSpeedPace);
}
BENCHMARK(SequenceAtBridgePace)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The board answering at once, as it did before it kept the bridge's pace: the poll spins.
void SequenceWithoutPace(benchmark::State& state) {
    RunSequence(state, sim::BridgePace{});
}
BENCHMARK(SequenceWithoutPace)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vmx
