// What the Python module's two most frequent calls cost in C++: one read of COUNTER and one
// monitor reading through the chip session, each under the session's lock after Service(),
// as the module makes them for s.read("COUNTER") and s.status(). On the simulated board
// without the bridge's pace, and on the emulated FT2232 through the real FtdiLibrary (the
// Emulated benchmarks run only under vmx7804-emulated, which holds the part). A continuous
// move runs meanwhile, so each reading evaluates the motion model afresh.
// bench/python_session_bench.py makes the same calls from Python and sets the two side by side.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "chip/monitor_reading.h"
#include "chip/register_map.h"
#include "session/chip_session.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

std::unique_ptr<usb::DeviceLibrary> UnpacedBoard(BoardKind, usb::Clock& clock) {
    return std::make_unique<sim::SimulatedBoard>(clock);
}

// A session with its bridge up and the chip jogging at FL; null with the state skipped when
// the bridge does not come up.
std::unique_ptr<ChipSession> OpenJogging(benchmark::State& state, BoardKind board,
                                         usb::Clock& clock) {
    if (board == BoardKind::Usb && std::getenv("UMOCKDEV_DIR") == nullptr) {
        state.SkipWithError("run under vmx7804-emulated for the emulated FT2232");
        return nullptr;
    }
    SessionOptions options;
    options.board = board;
    auto session = board == BoardKind::Simulated
                       ? std::make_unique<ChipSession>(options, clock, &UnpacedBoard)
                       : std::make_unique<ChipSession>(options, clock);
    if (!session->BringUp()) {
        state.SkipWithError(("bridge bring-up failed: " + session->statusText()).c_str());
        return nullptr;
    }
    SpeedProfile profile;
    profile.fl = 100;
    if (session->SetSpeed(profile, CMD_START_FL, "set-speed") != RESULT_OK ||
        session->MoveContinuous(CMD_START_FL, 0, "jog plus") != RESULT_OK) {
        state.SkipWithError("starting the jog failed");
        return nullptr;
    }
    return session;
}

void ReadCounter(benchmark::State& state, BoardKind board) {
    usb::SteadyClock clock;
    const std::unique_ptr<ChipSession> session = OpenJogging(state, board, clock);
    if (!session) return;
    for (auto _ : state) {
        session->Service();
        uint32_t value = 0;
        benchmark::DoNotOptimize(session->ReadRegister(reg::COUNTER, value));
        benchmark::DoNotOptimize(value);
    }
}

void Status(benchmark::State& state, BoardKind board) {
    usb::SteadyClock clock;
    const std::unique_ptr<ChipSession> session = OpenJogging(state, board, clock);
    if (!session) return;
    for (auto _ : state) {
        session->Service();
        MonitorReading reading = session->ReadMonitor();
        benchmark::DoNotOptimize(reading);
    }
}

BENCHMARK_CAPTURE(ReadCounter, Simulated, BoardKind::Simulated);
BENCHMARK_CAPTURE(Status, Simulated, BoardKind::Simulated);
BENCHMARK_CAPTURE(ReadCounter, Emulated, BoardKind::Usb)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Status, Emulated, BoardKind::Usb)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vmx
