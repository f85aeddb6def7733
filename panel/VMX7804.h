#pragma once
// The application: opens, for the life of the process, the one chip session (the simulated
// board or the USB bridge, the trace, the driver), runs the one panel dialog modally over it,
// with the plot and the register window as views of the same session.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "session/chip_session.h"
#include "session/profile.h"
#include "session/session.h"
#include "usb/clock.h"

namespace vmx {

inline constexpr std::string_view kAppName = "VMX7804";
inline constexpr std::string_view kAppVersion = "1.0.0.1";
inline constexpr std::string_view kAppDescription =
    "VMX7804 Application: operator panel for the pulse-train motion chip on the USB bridge";
inline constexpr std::string_view kSimulatedCaptionSuffix = " (simulated board)";

struct PanelOptions {
    bool simulate = false;           // run on the simulated board instead of the USB bridge
    bool plot = false;               // open the plot window beside the dialog at start
    bool registers = false;          // open the register window beside the dialog at start
    bool restore = false;            // fill the fields remembered from the last run
    std::optional<Profile> profile;  // --profile: fills the fields (after --restore)
    std::string device;              // --device: the bridge's serial number or port path
    // --trace: every register access is written here; must outlive the PanelApp.
    std::ostream* trace = nullptr;
    std::string tracePath;
    // --connect: the session vmx7804d serves ("" finds the daemon, else its socket or
    // tcp:HOST:PORT), with --tls-cert, --tls-key and --tls-ca for tcp:.
    std::optional<std::string> connect;
    std::string tlsCert;
    std::string tlsKey;
    std::string tlsCa;
};

class PanelApp final {
  public:
    explicit PanelApp(const PanelOptions& options);
    ~PanelApp();
    PanelApp(const PanelApp&) = delete;
    PanelApp& operator=(const PanelApp&) = delete;

    // Runs the dialog modally until it ends. Returns false: there is nothing more to run and
    // the process ends. Needs a QApplication.
    bool Start();

    // Why --connect reached no daemon; empty when the session is there.
    const std::string& connectError() const { return connectError_; }
    Session& session() { return *session_; }
    // The signal that ended the panel, or 0.
    int endedBySignal() const { return endedBySignal_; }

  private:
    PanelOptions options_;
    usb::SteadyClock clock_;
    std::unique_ptr<Session> session_;
    std::string connectError_;
    int endedBySignal_ = 0;
};

}  // namespace vmx
