// What one register access costs through the bridge link on the simulated board, and what
// one tick of the live monitor (six reads) costs. A continuous move runs meanwhile and the
// clock moves on with every access, so each read evaluates the motion model afresh.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/bridge_link.h"
#include "chip/monitor_reading.h"
#include "chip/register_map.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx {
namespace {

// A simulated board with its bridge brought up and the chip running at FH.
class Bench {
  public:
    Bench() {
        std::string text;
        if (!link.OpenBridge(text)) {
            std::fprintf(stderr, "bridge bring-up failed: %s\n", text.c_str());
            std::abort();
        }
        const int32_t result = link.Write(reg::RATE_MULT, 2399) | link.Write(reg::FL_SPEED, 200) |
                               link.Write(reg::FH_SPEED, 2000) | link.Write(reg::ACCEL_RATE, 1364) |
                               link.Write(reg::DECEL_RATE, 1364) |
                               link.Write(reg::OP_MODE, OPMODE_CONTINUOUS) |
                               link.WriteCommand(CMD_START_UD);
        if (result != RESULT_OK) {
            std::fprintf(stderr, "starting the move failed: %d\n", static_cast<int>(result));
            std::abort();
        }
    }

    usb::ManualClock clock;
    sim::SimulatedBoard board{clock, std::chrono::microseconds(1)};
    BridgeLink link{board, clock};
};

void ReadRegister(benchmark::State& state) {
    Bench bench;
    uint32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.link.ReadRegister(reg::COUNTER.number, 4, value));
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(ReadRegister);

void WriteRegister(benchmark::State& state) {
    Bench bench;
    uint32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench.link.WriteRegister(reg::PRESET_AMOUNT.number, 4, ++value));
    }
}
BENCHMARK(WriteRegister);

// One reading of the live monitor, the call the panel makes on every tick.
void MonitorTick(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        MonitorReading reading = ReadMonitor(bench.link);
        benchmark::DoNotOptimize(reading);
    }
}
BENCHMARK(MonitorTick);

// The chip alone: one register read while a move runs, the clock a microsecond on each time.
void ChipReadDuringMove(benchmark::State& state) {
    Bench bench;
    sim::SimChip& chip = bench.board.chip();
    for (auto _ : state) {
        bench.clock.Advance(std::chrono::microseconds(1));
        benchmark::DoNotOptimize(chip.ReadRegisterValue(reg::COUNTER.number));
    }
}
BENCHMARK(ChipReadDuringMove);

}  // namespace
}  // namespace vmx
