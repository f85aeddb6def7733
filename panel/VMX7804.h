#pragma once
// The application: owns, for the life of the process, the one device library (the simulated
// board or the USB bridge through libftdi), the bridge link and the chip driver, and runs the
// one panel dialog modally.

#include <memory>
#include <ostream>
#include <string_view>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "chip/traced_register_access.h"
#include "usb/clock.h"
#include "usb/device.h"

namespace vmx {

inline constexpr std::string_view kAppName = "VMX7804";
inline constexpr std::string_view kAppVersion = "1.0.0.1";
inline constexpr std::string_view kAppDescription =
    "VMX7804 Application: operator panel for the pulse-train motion chip on the USB bridge";
inline constexpr std::string_view kSimulatedCaptionSuffix = " (simulated board)";

struct PanelOptions {
    bool simulate = false;  // run on the simulated board instead of the USB bridge
    bool plot = false;      // open the plot window beside the dialog at start
    // --trace: every register access is written here; must outlive the PanelApp.
    std::ostream* trace = nullptr;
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

  private:
    // The way to the chip for the driver and the dialog: the trace when there is one.
    RegisterAccess& Access();

    PanelOptions options_;
    usb::SteadyClock clock_;
    std::unique_ptr<usb::DeviceLibrary> library_;
    BridgeLink link_;
    std::unique_ptr<TracedRegisterAccess> trace_;  // only with --trace
    MotionChipDriver driver_;
};

}  // namespace vmx
