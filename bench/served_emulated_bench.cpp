// A monitor reading through vmx7804d's service against the same reading in process, on the
// emulated FT2232 (the real FtdiLibrary, libftdi1 and libusb through umockdev), so that the
// figure is the service's share of what a panel connected to a daemon waits for. The daemon is
// a ServiceHost in this process over the session on the emulated part (the part lives in this
// process under the preload); the client is a RemoteSession over its Unix socket, as
// vmx7804 --connect uses it. Full- and high-speed part, with the model's bus timing and with
// every delay zero. The program starts itself again with umockdev's preload library when it is
// not loaded.
// Run: <build>/bench/vmx_served_emulated_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/emulated_bench_board.h"
#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/preload.h"
#include "service/remote_session.h"
#include "service/service_host.h"
#include "session/chip_session.h"
#include "usb/clock.h"
#include "usb/ftdi_library.h"

namespace vmx {
namespace {

// The emulated part, the session over it with the chip running at FH, and its service on a
// socket in a folder of its own.
class ServedEmulated {
  public:
    explicit ServedEmulated(const benchmark::State& state) {
        emu::DeviceConfig config;
        config.speed = state.range(0) == 0 ? emu::Speed::Full : emu::Speed::High;
        if (state.range(1) == 0) config.timing = emu::Timing::Zero();
        device_ = std::make_unique<emu::Ft2232Device>(config, clock_);
        bus_ = std::make_unique<emu::EmulatedBus>(*device_);
        library_ = std::make_unique<usb::FtdiLibrary>(clock_);
        session = std::make_unique<ChipSession>(OptionsFor(BoardKind::Usb), clock_,
                                                ChipSession::Borrow(*library_));
        if (!session->BringUp()) Fail("bridge bring-up failed: " + session->statusText());
        const SpeedProfile profile{200.0, 2000.0, 0.1, 0.1, 0};
        if (session->SetSpeed(profile, CMD_START_UD, "speed") != RESULT_OK ||
            session->MoveContinuous(CMD_START_UD, 0, "jog") != RESULT_OK) {
            Fail("starting the move failed");
        }
        const char* base = std::getenv("TMPDIR");
        folder_ = std::string(base != nullptr ? base : "/tmp") + "/vmx-bench-XXXXXX";
        if (mkdtemp(folder_.data()) == nullptr) Fail("cannot make the socket's folder");
        host_ = std::make_unique<service::ServiceHost>(
            *session, service::HostOptions{
                          folder_ + "/rig.sock", false, std::nullopt, {}, "bench", {}, nullptr});
        std::string error;
        if (!host_->Start(error)) Fail(error);
    }
    ~ServedEmulated() {
        host_->Shutdown();
        session->End();
        std::filesystem::remove_all(folder_);
    }

    std::unique_ptr<service::RemoteSession> Connect() {
        service::RemoteOptions options;
        options.programName = "bench";
        options.stopOnEnd = false;
        return std::make_unique<service::RemoteSession>(
            service::RemoteSession::ChannelTo(host_->socketPath()), options);
    }

    std::unique_ptr<ChipSession> session;

  private:
    [[noreturn]] static void Fail(const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::abort();
    }

    usb::SteadyClock clock_;
    std::unique_ptr<emu::Ft2232Device> device_;
    std::unique_ptr<emu::EmulatedBus> bus_;
    std::unique_ptr<usb::FtdiLibrary> library_;
    std::string folder_;
    std::unique_ptr<service::ServiceHost> host_;
};

void Check(benchmark::State& state, const MonitorReading& reading) {
    if (reading.statusResult != RESULT_OK || reading.bitsResult != RESULT_OK) {
        state.SkipWithError("a monitor read failed");
    }
}

void ServedMonitorReadingInProcess(benchmark::State& state) {
    ServedEmulated served(state);
    for (auto _ : state) {
        const MonitorReading reading = served.session->ReadMonitor();
        Check(state, reading);
        benchmark::DoNotOptimize(reading);
    }
    bench::LabelEmulated(state);
}

void ServedMonitorReadingThroughDaemon(benchmark::State& state) {
    ServedEmulated served(state);
    const auto client = served.Connect();
    if (!client->attached()) state.SkipWithError(client->attachError().c_str());
    for (auto _ : state) {
        const MonitorReading reading = client->ReadMonitor();
        Check(state, reading);
        benchmark::DoNotOptimize(reading);
    }
    bench::LabelEmulated(state);
}

// Arguments: speed (0 full, 1 high), timing (1 the bus model, 0 all delays zero).
void Parts(benchmark::internal::Benchmark* b) {
    b->ArgNames({"high", "timed"});
    for (int speed : {0, 1}) {
        for (int timed : {1, 0}) b->Args({speed, timed});
    }
    b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(ServedMonitorReadingInProcess)->Apply(Parts);
BENCHMARK(ServedMonitorReadingThroughDaemon)->Apply(Parts);

}  // namespace
}  // namespace vmx

int main(int argc, char** argv) {
    return vmx::bench::RunWithPreload(argc, argv);
}
