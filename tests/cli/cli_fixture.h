#pragma once
// vmx7804ctl run whole through RunProgram on a simulated board and a manual clock: each
// register access costs simulated time, so waits, moves and the monitor's schedule run in
// simulated time and nothing really waits. Without --simulate the program gets a board with
// no device, as a machine without the bridge would.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/program.h"
#include "sim/simulated_board.h"
#include "usb/clock.h"
#include "usb/device.h"

namespace vmx::clitest {

inline constexpr std::chrono::microseconds kAccessCost{20};

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

class CliTest : public ::testing::Test {
  protected:
    // Runs the program with `args` and `input` on standard input.
    CliRun Run(std::vector<std::string> args, const std::string& input = "");

    usb::ManualClock clock;
    // Applied to the board before the bridge comes up.
    sim::FaultPlan fault;
    // Called with the board once the run has ended, while the board is still there.
    std::function<void(sim::SimulatedBoard&)> inspect;
    // The operator's Ctrl-C; never when empty.
    std::function<bool()> interrupted;
    // Standard output takes this many bytes, then every write fails (a full disk).
    std::size_t outputLimit = std::string::npos;
    // The bridges the board's library lists instead of the board itself.
    std::vector<usb::BridgeInfo> listed;
};

// Lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);

// A file in the test case's own folder: "vmx7804ctl-STEM" with EXTENSION (".json").
std::string CaseTempPath(const std::string& stem, const std::string& extension);

// The text with every time in seconds ("2.262 s") shown as "#.### s": the times come from the
// simulated chip, which its own tests check.
std::string WithoutTimes(const std::string& text);

}  // namespace vmx::clitest
