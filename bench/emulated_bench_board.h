#pragma once
// What the benchmarks on the emulated FT2232 stand on: the part at the speed and timing the
// benchmark's arguments choose (range 0: 0 full speed, 1 high speed; range 1: 0 every delay
// zero, 1 the model's bus timing), the real FtdiLibrary, the bridge brought up and the chip
// running at FH.

#include <benchmark/benchmark.h>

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

namespace vmx::bench {

class EmulatedBoard {
  public:
    explicit EmulatedBoard(const benchmark::State& state) {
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

// "full speed, bus timing" and the like, from the same arguments.
inline void LabelEmulated(benchmark::State& state) {
    state.SetLabel(std::string(state.range(0) == 0 ? "full speed" : "high speed") +
                   (state.range(1) == 0 ? ", delays zero" : ", bus timing"));
}

// A benchmark program's main: it starts itself again with umockdev's preload library when that
// is not loaded, then runs the benchmarks its arguments name.
inline int RunWithPreload(int argc, char** argv) {
    std::string error;
    if (!emu::ReexecWithPreload(argv, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace vmx::bench
