// The served session's costs beside the session in process, on the unpaced simulated board (so
// the figures are the service's own, not the bridge's): one register read in process and over
// the Unix socket and over loopback TCP with mutual TLS; the controller's monitor readings alone
// and with 16 observers streaming the shared monitor at 10 ms; and the idle daemon's CPU (getrusage
// of the real vmx7804d's children is not available to us, so its /proc times over a few seconds,
// one client attached).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/connect.h"
#include "service/remote_session.h"
#include "service/service_host.h"
#include "session/chip_session.h"
#include "sim/simulated_board.h"

// Times register reads, monitor readings and an idle daemon's CPU under Google Benchmark. Served
// bundles a simulated board, a session brought up on it and a host that serves that session; a
// benchmark either calls the session directly or goes through a RemoteSession from Connect, so the
// difference between the figures is the cost of the service path. Each benchmark builds its own
// rig, client after server, and tears it down in the opposite order. The daemon benchmark spawns
// the real program instead and compares its /proc times before and after a sleep.
extern char** environ;

namespace vmx {
namespace {

std::string FreshFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vmx-bench-XXXXXX";
    // mkdtemp overwrites the six X's in place and creates the folder, so the string returned is
    // the real path, such as /tmp/vmx-bench-a1B2c3 when TMPDIR is unset. The caller has to remove
    // the folder.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// Makes the test certificates (a CA, the server's, clients') in `folder` with openssl.
void MakeCertificates(const std::string& folder) {
    std::vector<std::string> argv{"/bin/sh", VMX_TLS_CERTS, folder};
    std::vector<char*> args;
    // The pointers lead into the strings of argv, so argv must stay alive and unchanged until the
    // spawn has returned.
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    // The order of the tests matters: the child is waited for only if it was spawned, and its
    // status is read only once it was reaped. Waiting here also means the certificate files are
    // complete before the caller opens them.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::abort();
    }
}

// A session on the unpaced board, served on a socket of its own folder (and with `tls` on
// loopback TCP with mutual TLS, certificates made in that folder).
struct Served {
    explicit Served(bool tls = false)
        : session(OptionsFor(BoardKind::Simulated), clock, ChipSession::Borrow(board)) {
        if (!session.BringUp()) std::abort();
        std::string error;
        if (tls) {
            MakeCertificates(folder);
            gate = service::TlsGate::Open({folder + "/server.pem", folder + "/server.key",
                                           folder + "/ca.pem", folder + "/crl.pem"},
                                          {}, error);
            if (!gate) {
                std::fprintf(stderr, "%s\n", error.c_str());
                std::abort();
            }
        }
        // Port 0 lets the system pick a free port, which Connect later asks of the host, so runs
        // side by side do not collide. Without TLS the address is empty and the gate pointer null.
        // The host gets only a raw pointer to the gate, which Served goes on owning.
        host = std::make_unique<service::ServiceHost>(session,
                                                      service::HostOptions{folder + "/rig.sock",
                                                                           false,
                                                                           std::nullopt,
                                                                           {},
                                                                           "bench",
                                                                           tls ? "127.0.0.1:0" : "",
                                                                           gate.get()});
        if (!host->Start(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
    }
    ~Served() {
        // The host stops before its folder goes, because its socket lies in there.
        host->Shutdown();
        std::filesystem::remove_all(folder);
    }
    // Whether a gate exists decides the transport: the Unix socket without one, loopback TCP with
    // a client certificate otherwise. The period is passed on as the session's monitor period.
    std::unique_ptr<service::RemoteSession> Connect(std::chrono::nanoseconds period = {}) {
        service::RemoteOptions options;
        options.programName = "bench";
        options.stopOnEnd = false;
        options.monitorPeriod = period;
        if (!gate) {
            return std::make_unique<service::RemoteSession>(
                service::RemoteSession::ChannelTo(host->socketPath()), options);
        }
        service::ConnectOptions tls;
        tls.tlsCert = folder + "/bench-7.pem";
        tls.tlsKey = folder + "/bench-7.key";
        tls.tlsCa = folder + "/ca.pem";
        std::string error;
        auto channel =
            service::TlsChannelTo("127.0.0.1", std::to_string(host->tcpPort()), tls, error);
        if (!channel) std::abort();
        return std::make_unique<service::RemoteSession>(channel, options);
    }

    // The order of the members is part of the design: the board needs the clock, the session
    // borrows the board, and the host uses the session and the gate. Destruction runs backwards,
    // so nothing goes while a later member still refers to it.
    usb::SteadyClock clock;
    sim::SimulatedBoard board{clock};
    ChipSession session;
    std::string folder = FreshFolder();
    std::unique_ptr<service::TlsGate> gate;
    std::unique_ptr<service::ServiceHost> host;
};

void BM_ReadRegisterInProcess(benchmark::State& state) {
    Served served;
    uint32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(served.session.ReadRegister(reg::STATUS, value));
    }
}
BENCHMARK(BM_ReadRegisterInProcess)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReadRegisterOverSocket(benchmark::State& state) {
    Served served;
    auto client = served.Connect();
    uint32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(client->ReadRegister(reg::STATUS, value));
    }
}
// Wall time, because the calling thread's own CPU time would leave out the wait for the server's
// side of the call.
BENCHMARK(BM_ReadRegisterOverSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same read over loopback TCP with mutual TLS (the certificate checked on every call too).
void BM_ReadRegisterOverTls(benchmark::State& state) {
    Served served(true);
    auto client = served.Connect();
    // A client that did not attach would have its failing calls timed as if they were reads.
    if (!client->attached()) std::abort();
    uint32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(client->ReadRegister(reg::STATUS, value));
    }
}
BENCHMARK(BM_ReadRegisterOverTls)->Unit(benchmark::kMicrosecond)->UseRealTime();

class CountReadings final : public SessionObserver {
  public:
    void OnReading(const MonitorReading&, std::chrono::nanoseconds) override { ++count; }
    // Atomic, so that readings can be counted on one thread while the benchmark loads the total on
    // another.
    std::atomic<long> count{0};
};

// The controller reads the monitor back to back; range(0) observers stream the shared monitor.
void BM_ControllerReadingWithObservers(benchmark::State& state) {
    Served served;
    auto controller = served.Connect();
    std::vector<std::unique_ptr<service::RemoteSession>> observers;
    std::vector<std::unique_ptr<CountReadings>> counts;
    for (int i = 0; i < state.range(0); ++i) {
        observers.push_back(served.Connect(std::chrono::milliseconds(10)));
        // Each counter has its own allocation, so the address given to the session stays valid
        // when the vector grows.
        counts.push_back(std::make_unique<CountReadings>());
        observers.back()->AddObserver(counts.back().get());
    }
    for (auto _ : state) benchmark::DoNotOptimize(controller->ReadMonitor());
    long heard = 0;
    for (std::size_t i = 0; i < observers.size(); ++i) {
        // The counters are declared after the sessions and so are destroyed first; each must be
        // taken off its session before that.
        observers[i]->RemoveObserver(counts[i].get());
        heard += counts[i]->count.load();
    }
    state.counters["observer_readings"] = static_cast<double>(heard);
}
BENCHMARK(BM_ControllerReadingWithObservers)
    ->Arg(0)
    ->Arg(16)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// CPU ticks (user + system) of a process from /proc.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program name in field 2 may itself hold spaces or parentheses, so parsing starts after
    // the last closing one. Skipping it and the blank makes the first word field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // Ticks become seconds here: at 100 ticks a second, 30 user and 20 system ticks give 0.5.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_DaemonIdleCpu(benchmark::State& state) {
    const std::string folder = FreshFolder();
    const std::string socket = folder + "/rig.sock";
    std::vector<std::string> argv{VMX7804D, "--simulate", "--listen", "unix:" + socket};
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Keeps the daemon's messages out of the benchmark's own output.
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &files, nullptr, args.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&files);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The spawn returns before the daemon listens; the socket's appearance in the folder is the
    // sign that it does.
    while (!std::filesystem::exists(socket) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    service::RemoteOptions options;
    options.stopOnEnd = false;
    service::RemoteSession client(service::RemoteSession::ChannelTo(socket), options);
    double share = 0.0;
    for (auto _ : state) {
        const double before = CpuSeconds(pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // The sleep may overrun its 5 s, so the share is taken over the time that really passed.
        // With 0.05 s of CPU in 5 s it is 0.01, reported as 1 percent.
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        share = (CpuSeconds(pid) - before) / wall;
    }
    state.counters["cpu_percent_of_a_core"] = share * 100.0;
    // The client ends while the daemon still runs; then the daemon is stopped and reaped, and only
    // then does its folder go.
    client.End();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(folder);
}
// One iteration is enough, since it already spans the whole 5 s window. The time reported is
// mostly that sleep; the result is the counter.
BENCHMARK(BM_DaemonIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vmx
