// One refresh of the register table on the emulated FT2232 (the real FtdiLibrary, libftdi1
// and libusb through umockdev) against one monitor tick: thirteen reads in one batch against
// six, each one exchange. Full- and high-speed part, with the model's bus timing and with
// every delay zero. The program starts itself again with umockdev's preload library when it
// is not loaded.
// Run: <build>/bench/vmx_register_table_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/emulated_bench_board.h"
#include "bridge/bridge_link.h"
#include "chip/monitor_reading.h"
#include "chip/register_map.h"
#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/preload.h"
#include "session/register_table.h"
#include "usb/clock.h"
#include "usb/ftdi_library.h"

namespace vmx {
namespace {

using Bench = bench::EmulatedBoard;

void Label(benchmark::State& state) {
    bench::LabelEmulated(state);
}

// One refresh of the register window and of vmx7804ctl registers: the whole table read.
void EmulatedRegisterTableRefresh(benchmark::State& state) {
    Bench bench(state);
    for (auto _ : state) {
        const std::vector<RegisterRow> rows = ReadRegisterTable(*bench.link);
        for (const RegisterRow& row : rows) {
            if (row.result != RESULT_OK) state.SkipWithError("a table read failed");
        }
        benchmark::DoNotOptimize(rows);
    }
    Label(state);
}

// The yardstick: one monitor tick, its six reads in one batch.
void EmulatedMonitorTick(benchmark::State& state) {
    Bench bench(state);
    for (auto _ : state) {
        const MonitorReading reading = ReadMonitor(*bench.link);
        if (reading.statusResult != RESULT_OK || reading.bitsResult != RESULT_OK) {
            state.SkipWithError("a monitor read failed");
        }
        benchmark::DoNotOptimize(reading);
    }
    Label(state);
}

// Arguments: speed (0 full, 1 high), timing (1 the bus model, 0 all delays zero).
void Parts(benchmark::internal::Benchmark* b) {
    b->ArgNames({"high", "timed"});
    for (int speed : {0, 1}) {
        for (int timed : {1, 0}) b->Args({speed, timed});
    }
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(EmulatedRegisterTableRefresh)->Apply(Parts);
BENCHMARK(EmulatedMonitorTick)->Apply(Parts);

}  // namespace
}  // namespace vmx

int main(int argc, char** argv) {
    return vmx::bench::RunWithPreload(argc, argv);
}
