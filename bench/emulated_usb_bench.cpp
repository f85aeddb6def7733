// The real USB path on the emulated FT2232: FtdiLibrary, libftdi1 and libusb, through
// umockdev's device file to the device model with the simulated engine and chip. Each
// operation on the full-speed and the high-speed part, once with the model's bus timing
// (frames, packet sizes, latency timer; real time passes) and once with every delay zero,
// which leaves what the emulation itself costs. The program starts itself again with
// umockdev's preload library when it is not loaded.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "chip/register_map.h"
#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/preload.h"
#include "usb/clock.h"
#include "usb/ftdi_library.h"

namespace vmx {
namespace {

// The emulated part with its bridge brought up and the chip running at FH.
class Bench {
  public:
    explicit Bench(const benchmark::State& state) {
        emu::DeviceConfig config;
        config.speed = state.range(0) == 0 ? emu::Speed::Full : emu::Speed::High;
        if (state.range(1) == 0) config.timing = emu::Timing::Zero();
        device = std::make_unique<emu::Ft2232Device>(config, clock);
        bus = std::make_unique<emu::EmulatedBus>(*device);
        library = std::make_unique<usb::FtdiLibrary>(clock);
        link = std::make_unique<BridgeLink>(*library, clock);
        driver = std::make_unique<MotionChipDriver>(*link);
        std::string text;
        if (!link->OpenBridge(text)) {
            std::fprintf(stderr, "bridge bring-up failed: %s\n", text.c_str());
            std::abort();
        }
        const int32_t result =
            link->Write(reg::RATE_MULT, 2399) | link->Write(reg::FL_SPEED, 200) |
            link->Write(reg::FH_SPEED, 2000) | link->Write(reg::ACCEL_RATE, 1364) |
            link->Write(reg::DECEL_RATE, 1364) | link->Write(reg::OP_MODE, OPMODE_CONTINUOUS) |
            link->WriteCommand(CMD_START_UD);
        if (result != RESULT_OK) {
            std::fprintf(stderr, "starting the move failed: %d\n", static_cast<int>(result));
            std::abort();
        }
    }

    usb::SteadyClock clock;
    std::unique_ptr<emu::Ft2232Device> device;
    std::unique_ptr<emu::EmulatedBus> bus;
    std::unique_ptr<usb::FtdiLibrary> library;
    std::unique_ptr<BridgeLink> link;
    std::unique_ptr<MotionChipDriver> driver;
};

void Label(benchmark::State& state) {
    state.SetLabel(std::string(state.range(0) == 0 ? "full speed" : "high speed") +
                   (state.range(1) == 0 ? ", delays zero" : ", bus timing"));
}

void EmulatedReadRegister(benchmark::State& state) {
    Bench bench(state);
    uint32_t value = 0;
    for (auto _ : state) {
        const int32_t result = bench.link->ReadRegister(reg::COUNTER.number, 4, value);
        if (result != RESULT_OK) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(value);
    }
    Label(state);
}

void EmulatedWriteRegister(benchmark::State& state) {
    Bench bench(state);
    uint32_t value = 0;
    for (auto _ : state) {
        const int32_t result = bench.link->WriteRegister(reg::PRESET_AMOUNT.number, 4, ++value);
        if (result != RESULT_OK) state.SkipWithError("write failed");
    }
    Label(state);
}

// The reads of one monitor tick, as the panel makes them: STATUS and COUNTER raw, then the
// driver's speed (RATE_MULT, CURRENT_SPEED) and status bits (STATUS, PORT_STATUS).
void EmulatedMonitorTick(benchmark::State& state) {
    Bench bench(state);
    uint32_t value = 0;
    double speed = 0.0;
    StatusBits bits{};
    for (auto _ : state) {
        int32_t result = bench.link->Read(reg::STATUS, value);
        result |= bench.link->Read(reg::COUNTER, value);
        result |= bench.driver->ReadSpeed(speed);
        result |= bench.driver->ReadStatusBits(bits);
        if (result != RESULT_OK) state.SkipWithError("a monitor read failed");
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(speed);
        benchmark::DoNotOptimize(bits);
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

BENCHMARK(EmulatedReadRegister)->Apply(Parts);
BENCHMARK(EmulatedWriteRegister)->Apply(Parts);
BENCHMARK(EmulatedMonitorTick)->Apply(Parts);

}  // namespace
}  // namespace vmx

int main(int argc, char** argv) {
    std::string error;
    if (!vmx::emu::ReexecWithPreload(argv, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
