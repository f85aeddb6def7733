#pragma once
// The served session for the service's tests: in this process (a ChipSession on a simulated
// board the test holds, served by a ServiceHost on a socket in the test's folder), or the real
// vmx7804d as a child process; clients as RemoteSessions and as child processes (the probe),
// waits on conditions with deadlines.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/remote_session.h"
#include "service/service_host.h"
#include "session/chip_session.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"

namespace vmx::testing {

// Polls `condition` until it holds or `bound` has passed; returns whether it held.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds bound = std::chrono::seconds(5));

// Lines logged, in order, safe across threads.
class LogLines {
  public:
    void Add(const std::string& line);
    std::vector<std::string> lines() const;
    bool Has(const std::string& regex) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A daemon in this process on the simulated board.
class ServedBoard {
  public:
    explicit ServedBoard(std::optional<gid_t> group = std::nullopt);
    ~ServedBoard();
    std::unique_ptr<service::RemoteSession> Connect(
        const std::string& program = "test-client", const std::string& path = {},
        std::chrono::nanoseconds monitorPeriod = std::chrono::nanoseconds{0});

    usb::SteadyClock clock;
    sim::SimulatedBoard board{clock};
    ChipSession session;
    LogLines log;
    std::string socketPath;
    std::unique_ptr<service::ServiceHost> host;
};

// Everything a client's observers heard, safe across threads.
class HeardEvents final : public SessionObserver {
  public:
    void OnReading(const MonitorReading& reading, std::chrono::nanoseconds at) override;
    void OnPoll(const StatusBits& bits, int32_t result, std::chrono::nanoseconds at) override;
    void OnCommand(std::string_view name, int32_t result, std::chrono::nanoseconds at) override;
    void OnBridge(const BridgeEvent& event) override;

    int readings() const;
    int polls() const;
    std::vector<std::string> commands() const;
    std::vector<BridgeEvent::Kind> bridge() const;

  private:
    mutable std::mutex mutex_;
    int readings_ = 0;
    int polls_ = 0;
    std::vector<std::string> commands_;
    std::vector<BridgeEvent::Kind> bridge_;
};

// A child process with its standard input on a pipe the test holds and its output in a file.
class Child {
  public:
    Child(std::vector<std::string> argv, const std::string& outputPath);
    ~Child();  // kills a child still running
    void Signal(int signal);
    // Writes `line` and a newline to the child's standard input.
    void Send(const std::string& line);
    void CloseStdin();
    // The exit status (or 128 + the signal), once it ended within `bound`; nullopt otherwise.
    std::optional<int> Wait(std::chrono::milliseconds bound = std::chrono::seconds(10));
    std::string Output() const;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::string outputPath_;
    std::optional<int> status_;
};

// The real vmx7804d on the simulated board, its trace and its log in the test's folder.
class DaemonProcess {
  public:
    explicit DaemonProcess(std::vector<std::string> extra = {});
    std::string Trace() const;
    // The trace's command writes, in order ("0x31").
    std::vector<std::string> Commands() const;

    std::string socketPath;
    std::string tracePath;
    std::unique_ptr<Child> child;
};

// The TLS files tls_certs.sh makes in the test's folder (`extra`: "revoke NAME" to revoke a
// client too); throws when the script fails.
void MakeCertificates(const std::vector<std::string>& extra = {});
// vmx7804d's options to serve those on loopback, on a port of the system's choice.
std::vector<std::string> TlsDaemonArgs();
// The port a daemon started with TlsDaemonArgs logged; throws when it logged none.
std::string TcpPortOf(const DaemonProcess& daemon);

// The probe client as a child process: `service_client_probe SOCKET ACTION`.
std::vector<std::string> ProbeArgs(const std::string& socket, const std::string& action);

}  // namespace vmx::testing
