#pragma once
// Runs vmx7804ctl's commands on the driver and the register access it is built on, one at a
// time, through each command's run function, and gives those functions what they share: the
// chip, the clock, the reporter, the cancel flag and the start mode of the last set-speed,
// which a script carries from one command to the next.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chip/motion_chip_driver.h"
#include "chip/register_access.h"
#include "chip/sequence.h"
#include "cli/command.h"
#include "cli/reporter.h"
#include "session/session.h"
#include "usb/clock.h"

namespace vmx::cli {

// The pause between two status polls of wait and sequence: a chip that stops is seen within
// about a millisecond, without keeping the bus (and a trace) busy with polls back to back.
inline constexpr std::chrono::milliseconds kPollPause{1};
// Sleeps, and the monitor's waits, look for a cancel this often.
inline constexpr std::chrono::milliseconds kSleepStep{1};

// A stop the program wrote on its own (not the `stop` command): why, after which line, and
// what became of it.
struct OwnStop {
    std::string reason;  // "failure", "interrupted", "timed_out", "error"
    int line = 0;
    StopReport report;
};

class CommandRunner {
  public:
    // Everything must outlive the runner. `start` is the run's time zero for the readings'
    // times. The session's cancel flag, or `cancelled` (may be empty), says that the run must
    // end (a signal): the command under way ends early, the chip is stopped and the command
    // fails. A failed write to the output ends it the same way.
    CommandRunner(Session& session, Reporter& reporter, std::chrono::nanoseconds start,
                  std::function<bool()> cancelled = {});

    // Runs one command and reports it. Returns true when it succeeded; on a failure it has
    // already reported why.
    bool Run(const Command& command, int line);
    // Whether the last Run sent a stop itself (a wait that ran out, a cancel, `stop`).
    bool stoppedLast() const { return stoppedLast_; }
    // Why the last Run failed, as its failure line says it.
    const std::string& lastFailure() const { return lastFailure_; }

    // ---- For the commands' run functions ----
    Session& session() { return session_; }
    usb::Clock& clock() { return session_.clock(); }
    Reporter& reporter() { return reporter_; }
    std::chrono::nanoseconds SinceStart() const { return session_.Now() - start_; }
    uint8_t startCommand() const { return startCommand_; }
    void SetStartCommand(uint8_t code) { startCommand_ = code; }

    // Reports the command; true when it succeeded. `failure` is the message of a failure
    // (the result code's description when empty).
    bool Finish(CommandReport report, std::string_view failure);
    // The run must end: stops the chip, and fails the command saying why.
    bool FinishCancelled(CommandReport report);
    // A signal came, or the output cannot be written.
    bool Cancelled() const;
    // Sleeps on the clock until `duration` has passed or a cancel came, looking every
    // kSleepStep.
    void Sleep(std::chrono::nanoseconds duration);
    // The pause between polls: kPollPause, or false at once on a cancel.
    vmx::PollPause PollPause();
    // False at once on a cancel, for the session's waits (which pause on their own).
    vmx::PollPause NotCancelled();
    // Stops the chip (0x31) through the session's stop path, which reads STATUS after it, and
    // keeps it for the run's `stop` line; says what became of it ("stop confirmed", or "the
    // stop may not have reached the chip: WHY: ...").
    std::string StopChip(std::string_view reason, int line);
    // The `stop` command's stop, `code` 0x31 or 0x32, looked at as every other stop is.
    StopReport StopByCommand(uint8_t code);
    // The stop the last Run (or StopChip since) wrote on its own, once; then empty.
    std::optional<OwnStop> TakeStop();
    // The last stop the program wrote on its own, if any.
    const std::optional<StopReport>& lastStop() const { return lastStop_; }
    // Whether a stop was written for the cancel (a signal, a failed output) since it came.
    bool stoppedForCancel() const { return stoppedForCancel_; }

  private:
    Session& session_;
    Reporter& reporter_;
    std::chrono::nanoseconds start_;
    std::function<bool()> cancelled_;
    uint8_t startCommand_ = CMD_START_UD;  // the panel's default start mode
    bool stoppedLast_ = false;
    std::string lastFailure_;
    std::optional<OwnStop> pendingStop_;
    std::optional<StopReport> lastStop_;
    bool stoppedForCancel_ = false;
};

// A report of `command` on `line`, to be filled in as it runs.
CommandReport ReportOf(const Command& command, int line);

}  // namespace vmx::cli
