#include "cli/runner.h"

#include <algorithm>

#include "chip/monitor_reading.h"
#include "chip/sequence.h"
#include "cli/values.h"

namespace vmx::cli {
namespace {

std::string Seconds(std::chrono::nanoseconds duration) {
    return Fixed(std::chrono::duration<double>(duration).count(), 3) + " s";
}

std::string_view StepName(SequenceStep step) {
    switch (step) {
        case SequenceStep::SetSpeed:
            return "setting the profile";
        case SequenceStep::MoveOut:
            return "the move out";
        case SequenceStep::WaitOut:
            return "the wait after the move out";
        case SequenceStep::MoveBack:
            return "the move back";
        case SequenceStep::WaitBack:
            return "the wait after the move back";
        case SequenceStep::Done:
            break;
    }
    return "the end";
}

// A report of `command` on `line`, to be filled in as it runs.
CommandReport ReportOf(const Command& command, int line) {
    CommandReport report;
    report.line = line;
    report.command = command.text;
    return report;
}

}  // namespace

CommandRunner::CommandRunner(MotionChipDriver& driver, RegisterAccess& access, usb::Clock& clock,
                             Reporter& reporter, std::chrono::nanoseconds start,
                             std::function<bool()> interrupted)
    : driver_(driver),
      access_(access),
      clock_(clock),
      reporter_(reporter),
      start_(start),
      interrupted_(std::move(interrupted)) {}

bool CommandRunner::Interrupted() const {
    return interrupted_ && interrupted_();
}

void CommandRunner::Sleep(std::chrono::nanoseconds duration) {
    // In steps, so that an interrupt ends a long sleep soon after it came.
    while (duration > std::chrono::nanoseconds{0} && !Interrupted()) {
        const auto step = std::min<std::chrono::nanoseconds>(duration, kSleepStep);
        clock_.SleepFor(step);
        duration -= step;
    }
}

bool CommandRunner::FinishInterrupted(CommandReport report) {
    // The script may have left the chip moving: it stops before the run ends.
    const std::string stopped = "stop sent: " + DescribeResult(access_.WriteCommand(CMD_STOP));
    report.ok = false;
    report.fields.push_back({"interrupted", true});
    report.detail = "interrupted; " + stopped;
    return Finish(report, "interrupted; " + stopped);
}

bool CommandRunner::Finish(CommandReport report, std::string_view failure) {
    reporter_.Result(report);
    if (report.ok) return true;
    std::string message(failure);
    if (message.empty() && report.result) message = DescribeResult(*report.result);
    reporter_.Failure(report.line, report.command, message, 1);
    return false;
}

std::string CommandRunner::StopAfterTimeout() {
    return "stop sent: " + DescribeResult(access_.WriteCommand(CMD_STOP));
}

bool CommandRunner::Run(const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    if (Interrupted()) return FinishInterrupted(report);
    const auto withResult = [&report](int32_t result) {
        report.result = result;
        report.ok = result == RESULT_OK;
    };

    switch (command.kind) {
        case CommandKind::Status: {
            const auto at = clock_.Now() - start_;
            const MonitorReading reading = ReadMonitor(access_);
            reporter_.Reading(line, at, reading);
            withResult(FirstFailure(reading));
            return Finish(report, {});
        }
        case CommandKind::Read: {
            uint32_t value = 0;
            withResult(access_.Read(command.reg, value));
            const Register& r = command.reg;
            report.fields = {{"register", std::string(r.name)}, {"width", int64_t{r.width}}};
            if (report.ok) {
                report.fields.push_back({"value", int64_t{value}});
                report.fields.push_back({"value_hex", Hex(value, 2 * r.width)});
                report.detail = std::string(r.name) + "/" + std::to_string(r.width) + " = 0x" +
                                Hex(value, 2 * r.width) + " = " + std::to_string(value);
            }
            return Finish(report, {});
        }
        case CommandKind::Write: {
            const Register& r = command.reg;
            withResult(access_.Write(r, command.value));
            report.fields = {{"register", std::string(r.name)},
                             {"width", int64_t{r.width}},
                             {"value", int64_t{command.value}},
                             {"value_hex", Hex(command.value, 2 * r.width)}};
            report.detail = std::string(r.name) + "/" + std::to_string(r.width) + " <- 0x" +
                            Hex(command.value, 2 * r.width);
            return Finish(report, {});
        }
        case CommandKind::Stop:
            withResult(access_.WriteCommand(command.decelerate ? CMD_SD_STOP : CMD_STOP));
            return Finish(report, {});
        case CommandKind::SetSpeed:
            withResult(driver_.SetSpeed(command.profile, command.startCommand));
            // Later moves start the way this profile was set, as the panel's StartMode does.
            if (report.ok) startCommand_ = command.startCommand;
            return Finish(report, {});
        case CommandKind::Move:
            withResult(driver_.MovePreset(startCommand_, command.amount));
            return Finish(report, {});
        case CommandKind::Jog:
            withResult(driver_.MoveContinuous(startCommand_, command.direction));
            return Finish(report, {});
        case CommandKind::Wait:
            return RunWait(command, line);
        case CommandKind::Sleep:
            Sleep(command.duration);
            if (Interrupted()) return FinishInterrupted(report);
            return Finish(report, {});
        case CommandKind::Monitor:
            return RunMonitor(command, line);
        case CommandKind::Sequence:
            return RunSequence(command, line);
        case CommandKind::ExpectCounter: {
            int32_t counter = 0;
            const int32_t result = driver_.ReadCounter(counter);
            report.fields = {{"expected", int64_t{command.counter}}};
            if (result != RESULT_OK) {
                withResult(result);
                return Finish(report, "reading the counter failed: " + DescribeResult(result));
            }
            report.ok = counter == command.counter;
            report.fields.push_back({"counter", int64_t{counter}});
            report.detail = "counter " + std::to_string(counter);
            return Finish(report, "counter is " + std::to_string(counter) + ", expected " +
                                      std::to_string(command.counter));
        }
        case CommandKind::ExpectCondition: {
            StatusBits bits{};
            const int32_t result = driver_.ReadStatusBits(bits);
            const Condition& wanted = command.condition;
            report.fields = {{"expected", std::string(wanted.text())}};
            if (result != RESULT_OK) {
                withResult(result);
                return Finish(report, "reading the condition failed: " + DescribeResult(result));
            }
            report.ok = bits.condition >= wanted.first && bits.condition <= wanted.last;
            const std::string seen = std::string(ConditionName(bits.condition)) + " (" +
                                     std::to_string(bits.condition) + ")";
            report.fields.push_back({"condition", int64_t{bits.condition}});
            report.fields.push_back({"condition_name", std::string(ConditionName(bits.condition))});
            report.detail = "condition " + seen;
            return Finish(report,
                          "condition is " + seen + ", expected " + std::string(wanted.text()));
        }
        case CommandKind::Run:
        case CommandKind::Help:
            break;  // the program handles these before anything runs
    }
    report.ok = false;
    return Finish(report, "cannot run here");
}

vmx::PollPause CommandRunner::PollPause() {
    return [this] {
        if (Interrupted()) return false;
        clock_.SleepFor(kPollPause);
        return true;
    };
}

bool CommandRunner::RunWait(const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    const auto begin = clock_.Now();
    bool timedOut = false;
    const int32_t result = WaitForCessation(
        driver_, [this] { return clock_.Now(); }, command.duration, timedOut, PollPause());
    const auto waited = clock_.Now() - begin;
    report.result = result;
    report.ok = result == RESULT_OK && !timedOut;
    report.fields = {
        {"timed_out", timedOut},
        {"elapsed_us",
         int64_t{std::chrono::duration_cast<std::chrono::microseconds>(waited).count()}}};
    if (timedOut && Interrupted()) return FinishInterrupted(report);
    if (timedOut) {
        const std::string stopped = StopAfterTimeout();
        report.detail = "no condition 0 within " + Seconds(command.duration) + "; " + stopped;
        return Finish(report, "the chip did not reach condition 0 within " +
                                  Seconds(command.duration) + "; " + stopped);
    }
    if (report.ok) report.detail = "condition 0 after " + Seconds(waited);
    return Finish(report, {});
}

bool CommandRunner::RunMonitor(const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    const auto begin = clock_.Now();
    auto next = begin;
    int64_t readings = 0;
    // Ends: every pass moves `next` on by at least one interval, and the clock is slept up to
    // it, so the span of --for is passed after at most for / interval + 1 readings.
    for (;;) {
        // A reading's time is when it began, so the times show the schedule itself.
        const auto at = clock_.Now() - start_;
        const MonitorReading reading = ReadMonitor(access_);
        ++readings;
        reporter_.Reading(line, at, reading);
        const int32_t failure = FirstFailure(reading);
        if (failure != RESULT_OK) {
            report.result = failure;
            report.ok = false;
            report.fields = {{"readings", readings}};
            return Finish(report, "a reading failed: " + DescribeResult(failure));
        }
        // A reading that came late moves the schedule on instead of bunching the next ones.
        next = std::max(next + command.interval, clock_.Now());
        if (next - begin > command.duration) break;
        const auto now = clock_.Now();
        if (next > now) Sleep(next - now);
        if (Interrupted()) {
            report.fields = {{"readings", readings}};
            return FinishInterrupted(report);
        }
    }
    report.result = RESULT_OK;
    report.fields = {{"readings", readings}};
    report.detail = std::to_string(readings) + (readings == 1 ? " reading" : " readings");
    return Finish(report, {});
}

bool CommandRunner::RunSequence(const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    const auto begin = clock_.Now();
    const SequenceOutcome outcome = RunSequenceTest(
        driver_, [this] { return clock_.Now(); }, kSequenceWaitBound, PollPause());
    const auto took = clock_.Now() - begin;
    report.result = outcome.result;
    report.ok = outcome.result == RESULT_OK && !outcome.timedOut;
    report.fields = {
        {"timed_out", outcome.timedOut},
        {"elapsed_us",
         int64_t{std::chrono::duration_cast<std::chrono::microseconds>(took).count()}}};
    if (outcome.timedOut && Interrupted()) return FinishInterrupted(report);
    if (outcome.timedOut) {
        const std::string stopped = StopAfterTimeout();
        report.detail = std::string(StepName(outcome.step)) + " timed out; " + stopped;
        return Finish(report, std::string(StepName(outcome.step)) +
                                  " found no condition 0 within " + Seconds(kSequenceWaitBound) +
                                  "; " + stopped);
    }
    if (!report.ok) {
        report.detail = std::string(StepName(outcome.step)) + " failed";
        return Finish(report, std::string(StepName(outcome.step)) +
                                  " failed: " + DescribeResult(outcome.result));
    }
    report.detail = "out and back in " + Seconds(took);
    return Finish(report, {});
}

}  // namespace vmx::cli
