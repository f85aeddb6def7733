/*
 * Drives a preset move out and back through the driver and records the step at which the run
 * ended. RunSequenceTest passes each step's result through one check and goes on only if it
 * succeeded. Between the moves WaitForCessation polls the status, so the move back is not started
 * while the chip still reports motion.
 */
#include "chip/sequence.h"

namespace vmx {

std::string_view SequenceStepName(SequenceStep step) {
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

SpeedProfile SequenceProfile() {
    SpeedProfile profile{};
    profile.fl = 100.0;
    profile.fh = 800.0;
    // Equal ramp times keep SetSpeed from turning on the manual ramp-down, so the preset moves run
    // without short-move correction.
    profile.accelTime = 0.3;
    profile.decelTime = 0.3;
    profile.curve = 0;
    return profile;
}

int32_t WaitForCessation(MotionChipDriver& driver, const TimeSource& now,
                         std::chrono::nanoseconds bound, bool& timedOut, const PollPause& pause,
                         const PollSeen& seen) {
    const auto deadline = now() + bound;
    StatusBits bits{};
    for (;;) {
        const int32_t result = driver.ReadStatusBits(bits);
        if (seen) seen(bits, result);
        if (result != RESULT_OK) return result;
        if (bits.condition == kConditionStopped) return RESULT_OK;
        // Looked at after the condition, so a stop seen in a late poll still counts and a bound of
        // 0 still polls once. Once the deadline has passed, pause is not called.
        if (now() >= deadline || (pause && !pause())) {
            timedOut = true;
            return RESULT_OK;
        }
    }
}

SequenceOutcome RunSequenceTest(MotionChipDriver& driver, const TimeSource& now,
                                std::chrono::nanoseconds waitBound, const PollPause& pause,
                                const PollSeen& seen) {
    SequenceOutcome outcome;
    // A time-out leaves the result at 0, so the flag is tested too. The wait runs while the
    // arguments are evaluated, so timedOut is already up to date here.
    const auto failed = [&outcome](SequenceStep step, int32_t result) {
        outcome.step = step;
        outcome.result = result;
        return result != RESULT_OK || outcome.timedOut;
    };
    if (failed(SequenceStep::SetSpeed, driver.SetSpeed(SequenceProfile(), CMD_START_UD))) {
        return outcome;
    }
    if (failed(SequenceStep::MoveOut, driver.MovePreset(CMD_START_UD, kSequenceAmount))) {
        return outcome;
    }
    if (failed(SequenceStep::WaitOut,
               WaitForCessation(driver, now, waitBound, outcome.timedOut, pause, seen))) {
        return outcome;
    }
    if (failed(SequenceStep::MoveBack, driver.MovePreset(CMD_START_UD, -kSequenceAmount))) {
        return outcome;
    }
    if (failed(SequenceStep::WaitBack,
               WaitForCessation(driver, now, waitBound, outcome.timedOut, pause, seen))) {
        return outcome;
    }
    outcome.step = SequenceStep::Done;
    return outcome;
}

}  // namespace vmx
