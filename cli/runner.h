#pragma once
// Runs vmx7804ctl's commands on the driver and the register access it is built on, one at a
// time, and reports each. Keeps what a script carries from one command to the next: the
// driver (with its saved profile) and the start mode of the last set-speed.

#include <chrono>
#include <functional>

#include "chip/motion_chip_driver.h"
#include "chip/register_access.h"
#include "chip/sequence.h"
#include "cli/command.h"
#include "cli/reporter.h"
#include "usb/clock.h"

namespace vmx::cli {

// The pause between two status polls of wait and sequence: a chip that stops is seen within
// about a millisecond, without keeping the bus (and a trace) busy with polls back to back.
inline constexpr std::chrono::milliseconds kPollPause{1};
// Sleeps, and the monitor's waits, look for an interrupt this often.
inline constexpr std::chrono::milliseconds kSleepStep{50};

class CommandRunner {
  public:
    // Everything must outlive the runner; `access` is the one the driver was built on.
    // `start` is the run's time zero for the readings' times. `interrupted` (may be empty)
    // says that the operator wants the run to end: the command under way ends early, the chip
    // is stopped and the command fails.
    CommandRunner(MotionChipDriver& driver, RegisterAccess& access, usb::Clock& clock,
                  Reporter& reporter, std::chrono::nanoseconds start,
                  std::function<bool()> interrupted = {});

    // Runs one command and reports it. Returns true when it succeeded; on a failure it has
    // already reported why.
    bool Run(const Command& command, int line);

  private:
    bool Finish(CommandReport report, std::string_view failure);
    bool FinishInterrupted(CommandReport report);
    bool Interrupted() const;
    // Sleeps on the clock until `duration` has passed or an interrupt came.
    void Sleep(std::chrono::nanoseconds duration);
    bool RunMonitor(const Command& command, int line);
    bool RunWait(const Command& command, int line);
    bool RunSequence(const Command& command, int line);
    vmx::PollPause PollPause();
    // Stops the chip after a wait that ran out, and says so.
    std::string StopAfterTimeout();

    MotionChipDriver& driver_;
    RegisterAccess& access_;
    usb::Clock& clock_;
    Reporter& reporter_;
    std::chrono::nanoseconds start_;
    std::function<bool()> interrupted_;
    uint8_t startCommand_ = CMD_START_UD;  // the panel's default start mode
};

}  // namespace vmx::cli
