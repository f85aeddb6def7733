// The real USB path on the emulated FT2232: FtdiLibrary, libftdi1 and libusb, through
// umockdev's device file to the device model with the simulated engine and chip. Each
// operation on the full-speed and the high-speed part, once with the model's bus timing
// (frames, packet sizes, latency timer; real time passes) and once with every delay zero,
// which leaves what the emulation itself costs. The program starts itself again with
// umockdev's preload library when it is not loaded.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench/emulated_bench_board.h"
#include "bridge/bridge_link.h"
#include "chip/monitor_reading.h"
#include "chip/motion_chip_driver.h"
#include "chip/register_map.h"
#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/preload.h"
#include "usb/clock.h"
#include "usb/ftdi_library.h"
#include "usb/mpsse.h"

namespace vmx {
namespace {

using Bench = bench::EmulatedBoard;

void Label(benchmark::State& state) {
    bench::LabelEmulated(state);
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

// The six reads of a monitor tick one access at a time, as the panel made them before they
// went out as one batch: STATUS and COUNTER raw, then the driver's speed (RATE_MULT,
// CURRENT_SPEED) and status bits (STATUS, PORT_STATUS).
void EmulatedSixSingleReads(benchmark::State& state) {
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

// One monitor tick as the panel makes it: the six reads in one batch ended by the fence, one
// write and one read. Each tick ends clean, so only the first (after the set-up's writes)
// purges; a reading that failed its fence would fail here and purge before the next.
void EmulatedMonitorTick(benchmark::State& state) {
    Bench bench(state);
    for (auto _ : state) {
        const MonitorReading reading = ReadMonitor(*bench.link);
        if (reading.statusResult != RESULT_OK || reading.counterResult != RESULT_OK ||
            reading.speedResult != RESULT_OK || reading.bitsResult != RESULT_OK) {
            state.SkipWithError("a monitor read failed");
        }
        benchmark::DoNotOptimize(reading);
    }
    Label(state);
}

// The floor a tick is measured against: one bare write-and-read exchange on the channel, no
// purge before it, a COUNTER read frame and send-immediate out, its six answer bytes in.
void EmulatedBareExchange(benchmark::State& state) {
    Bench bench(state);
    bench.link->CloseBridge();
    std::unique_ptr<usb::Channel> channel;
    if (bench.library->Open(kBridgeDescription, usb::kOpenByDescription, channel) !=
        usb::Status::Ok) {
        state.SkipWithError("the channel did not open");
        return;
    }
    channel->SetBitMode(0x00, usb::kBitModeMpsse);
    channel->SetTimeouts(300, 300);
    std::array<uint8_t, kMaxFrameBytes + 1> out{};
    const std::size_t size =
        BuildReadFrame(reg::COUNTER.number, reg::COUNTER.width,
                       std::span<uint8_t, kMaxFrameBytes>(out.data(), kMaxFrameBytes));
    out[size] = mpsse::SEND_IMMEDIATE;
    std::array<uint8_t, kMaxAnswerBytes> answer{};
    for (auto _ : state) {
        uint32_t written = 0;
        uint32_t received = 0;
        channel->Write(std::span<const uint8_t>(out.data(), size + 1), written);
        channel->Read(answer, received);
        if (received != answer.size()) state.SkipWithError("the answer did not come whole");
        benchmark::DoNotOptimize(answer);
    }
    channel->Close();
    Label(state);
}

// One look at the bus as the session makes it once a second to find a gone bridge: every part
// with its strings, its path and whether it may be opened. Arguments: the number of parts on
// the bus, then speed and timing as below.
void EmulatedList(benchmark::State& state) {
    usb::SteadyClock clock;
    emu::DeviceConfig config;
    config.speed = state.range(1) == 0 ? emu::Speed::Full : emu::Speed::High;
    if (state.range(2) == 0) config.timing = emu::Timing::Zero();
    std::vector<std::unique_ptr<emu::Ft2232Device>> devices;
    std::vector<emu::Ft2232Device*> parts;
    for (int64_t k = 0; k < state.range(0); ++k) {
        config.serial = "VMX" + std::to_string(10001 + k);
        devices.push_back(std::make_unique<emu::Ft2232Device>(config, clock));
        parts.push_back(devices.back().get());
    }
    emu::EmulatedBus bus(parts);
    usb::FtdiLibrary library(clock);
    std::vector<usb::BridgeInfo> found;
    for (auto _ : state) {
        if (library.List(found) != usb::Status::Ok ||
            found.size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("the listing did not show every part");
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel(std::to_string(state.range(0)) + " part(s), " +
                   (state.range(1) == 0 ? "full speed" : "high speed") +
                   (state.range(2) == 0 ? ", delays zero" : ", bus timing"));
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
BENCHMARK(EmulatedSixSingleReads)->Apply(Parts);
BENCHMARK(EmulatedMonitorTick)->Apply(Parts);
BENCHMARK(EmulatedBareExchange)->Apply(Parts);
BENCHMARK(EmulatedList)
    ->ArgNames({"parts", "high", "timed"})
    ->ArgsProduct({{1, 8}, {0, 1}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vmx

int main(int argc, char** argv) {
    return vmx::bench::RunWithPreload(argc, argv);
}
