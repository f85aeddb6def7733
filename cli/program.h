#pragma once
// vmx7804ctl as a function of its arguments and its surroundings, so that tests run the whole
// program on a simulated board and a manual clock: the options, the bring-up, the commands
// and the exit status.

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "usb/clock.h"
#include "usb/device.h"

namespace vmx::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // an operation or an expectation failed
inline constexpr int kExitUsage = 2;     // an unknown command, register or option, a bad number
inline constexpr int kExitNoBridge = 3;  // the bridge did not come up

struct ProgramEnvironment {
    std::istream& in;  // the script for "run -"
    std::ostream& out;
    std::ostream& err;  // also the trace for "--trace -"
    usb::Clock& clock;
    // The device library: the simulated board for --simulate, otherwise the USB bridge.
    std::function<std::unique_ptr<usb::DeviceLibrary>(bool simulate, usb::Clock& clock)>
        openLibrary;
    // True once the operator has asked the run to end (Ctrl-C); may be empty.
    std::function<bool()> interrupted = {};
};

// Runs the program with its arguments (without the program's own name) and returns the exit
// status.
int RunProgram(std::span<const std::string> args, ProgramEnvironment& env);

}  // namespace vmx::cli
