#pragma once
// vmx7804ctl run whole through RunProgram on a simulated board and a manual clock: each
// register access costs simulated time, so waits, moves and the monitor's schedule run in
// simulated time and nothing really waits. Without --simulate the program gets a board with
// no device, as a machine without the bridge would.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip/register_access.h"
#include "cli/program.h"
#include "sim/simulated_board.h"
#include "tests/cli/json_line.h"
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
    // Called with the board before each listing (a test's cable put back in); never when empty.
    std::function<void(sim::SimulatedBoard&)> beforeList;
    // Put between the link and the driver (a failing access); none when empty.
    std::function<std::unique_ptr<RegisterAccess>(RegisterAccess& link)> decorate;
    // What the program has printed on standard output so far, while it runs.
    const std::string& outputSoFar() const { return *outputSoFar_; }

  private:
    const std::string* outputSoFar_ = nullptr;
};

// A register access that tells `before` of each access (the register, the value written or 0)
// before it passes it on; `before` may throw.
class WatchedAccess final : public RegisterAccess {
  public:
    using Before = std::function<void(uint8_t registerNumber, bool write, uint32_t value)>;
    WatchedAccess(RegisterAccess& inner, Before before)
        : inner_(inner), before_(std::move(before)) {}
    int32_t ReadRegister(uint8_t number, uint16_t width, uint32_t& value) override {
        before_(number, false, 0);
        return inner_.ReadRegister(number, width, value);
    }
    int32_t WriteRegister(uint8_t number, uint16_t width, uint32_t value) override {
        before_(number, true, value);
        return inner_.WriteRegister(number, width, value);
    }
    void ReadRegisters(std::span<RegisterRead> reads) override {
        for (const RegisterRead& read : reads) before_(read.registerNumber, false, 0);
        inner_.ReadRegisters(reads);
    }

  private:
    RegisterAccess& inner_;
    Before before_;
};

// Lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text);
// The output's lines as JSON objects; a line that is none fails the test.
std::vector<JsonObject> JsonLines(const std::string& out);

// A file in the test case's own folder: "vmx7804ctl-STEM" with EXTENSION (".json").
std::string CaseTempPath(const std::string& stem, const std::string& extension);

// The text with every time in seconds ("2.262 s") shown as "#.### s": the times come from the
// simulated chip, which its own tests check.
std::string WithoutTimes(const std::string& text);

}  // namespace vmx::clitest
