#pragma once
// vmx7804ctl as a function of its arguments and its surroundings, so that tests run the whole
// program on a simulated board and a manual clock: the options, the bring-up, the commands
// and the exit status.

#include <atomic>
#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "session/chip_session.h"
#include "usb/clock.h"

namespace vmx::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;    // an operation or an expectation failed
inline constexpr int kExitUsage = 2;     // an unknown command, register or option, a bad number
inline constexpr int kExitNoBridge = 3;  // the bridge did not come up

// A second signal this soon after the first is absorbed, so that the stop still goes out: a
// terminal signals the whole group and a launcher passes the same signal on.
inline constexpr std::chrono::seconds kSignalAbsorbWindow{2};

struct ProgramEnvironment {
    std::istream& in;  // the script for "run -"
    std::ostream& out;
    std::ostream& err;  // also the trace for "--trace -"
    usb::Clock& clock;
    // The device library: the simulated board for --simulate, otherwise the USB bridge.
    ChipSession::LibraryFactory openLibrary = &ChipSession::DefaultLibrary;
    // True once the run must end (tests); may be empty.
    std::function<bool()> interrupted = {};
    // Given the session's cancel flag once the session exists and null before it ends, so
    // that a signal handler can set it; may be empty.
    std::function<void(std::atomic<bool>* flag)> cancelFlag = {};
    // Puts a register access between the link and the driver (a test's failing access); see
    // SessionOptions::decorate. Empty: none.
    std::function<std::unique_ptr<RegisterAccess>(RegisterAccess& link)> decorate = {};
};

// Runs the program with its arguments (without the program's own name) and returns the exit
// status.
int RunProgram(std::span<const std::string> args, ProgramEnvironment& env);

}  // namespace vmx::cli
