#include "cli/runner.h"

#include <algorithm>

#include "chip/result_names.h"

namespace vmx::cli {

CommandReport ReportOf(const Command& command, int line) {
    CommandReport report;
    report.line = line;
    report.command = command.text;
    return report;
}

CommandRunner::CommandRunner(Session& session, Reporter& reporter, std::chrono::nanoseconds start,
                             std::function<bool()> cancelled)
    : session_(session), reporter_(reporter), start_(start), cancelled_(std::move(cancelled)) {}

bool CommandRunner::Cancelled() const {
    return session_.cancelled() || (cancelled_ && cancelled_()) || reporter_.outputFailed();
}

void CommandRunner::Sleep(std::chrono::nanoseconds duration) {
    // In steps, so that a cancel ends a long sleep soon after it came; up to a deadline on the
    // clock, so that the steps' own overruns do not add up.
    const auto until = clock().Now() + duration;
    while (!Cancelled()) {
        const auto left = until - clock().Now();
        if (left <= std::chrono::nanoseconds{0}) break;
        clock().SleepFor(std::min<std::chrono::nanoseconds>(left, kSleepStep));
    }
}

std::string CommandRunner::StopChip(std::string_view reason, int line) {
    // Taken before the stop: a cancel that comes during it gets a stop of its own later.
    const bool forCancel = Cancelled();
    const StopReport stop = session_.StopChip(CMD_STOP, "stop", StopCheck::ReadStatus);
    stoppedLast_ = true;
    if (forCancel) stoppedForCancel_ = true;
    pendingStop_ = OwnStop{std::string(reason), line, stop};
    lastStop_ = stop;
    return stop.Text();
}

StopReport CommandRunner::StopByCommand(uint8_t code) {
    stoppedLast_ = true;
    return session_.StopChip(code, {}, StopCheck::ReadStatus);
}

std::optional<OwnStop> CommandRunner::TakeStop() {
    std::optional<OwnStop> stop = std::move(pendingStop_);
    pendingStop_.reset();
    return stop;
}

bool CommandRunner::FinishCancelled(CommandReport report) {
    // The script may have left the chip moving: it stops before the run ends.
    const std::string stopped = StopChip("interrupted", report.line);
    const std::string why =
        reporter_.outputFailed() ? "the output cannot be written" : "interrupted";
    report.ok = false;
    report.check = false;
    report.fields.push_back({"interrupted", true});
    report.detail = why + "; " + stopped;
    return Finish(report, why + "; " + stopped);
}

bool CommandRunner::Finish(CommandReport report, std::string_view failure) {
    reporter_.Result(report);
    if (report.ok) return true;
    std::string message(failure);
    if (message.empty() && report.result) message = DescribeResult(*report.result);
    // A shared rig that another client controls: who, in the daemon's words.
    if (const std::string refusal = session_.lastRefusal(); !refusal.empty()) {
        message += ": " + refusal;
    }
    // A bridge unplugged under the command: the chip may go on with its last command. A stop
    // the command wrote says for itself where the chip is.
    if (!stoppedLast_ && session_.bridgeGone()) {
        message += "; bridge gone: the axis may still be moving";
    }
    reporter_.Failure(report.line, report.command, message, 1);
    lastFailure_ = message;
    return false;
}

bool CommandRunner::Run(const Command& command, int line) {
    stoppedLast_ = false;
    lastFailure_.clear();
    if (Cancelled()) return FinishCancelled(ReportOf(command, line));
    if (command.spec == nullptr || command.spec->run == nullptr) {
        CommandReport report = ReportOf(command, line);
        report.ok = false;
        return Finish(report, "cannot run here");
    }
    return command.spec->run(*this, command, line);
}

vmx::PollPause CommandRunner::NotCancelled() {
    return [this] { return !Cancelled(); };
}

vmx::PollPause CommandRunner::PollPause() {
    return [this] {
        if (Cancelled()) return false;
        clock().SleepFor(kPollPause);
        return true;
    };
}

}  // namespace vmx::cli
