#pragma once
// The fixed out-and-back test that the panel's "Sequnce" button and vmx7804ctl's `sequence`
// run: the 100 Hz to 800 Hz profile with 0.3 s linear ramps, +1600 pulses, wait until the
// chip reports condition 0, -1600 pulses, wait again. Every wait has a bound.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "chip/motion_chip_driver.h"
#include "chip/records.h"
#include "chip/time_source.h"

namespace vmx {

// Each move of the test takes about 2.3 s; a wait that lasts this long has found a stuck chip.
inline constexpr std::chrono::seconds kSequenceWaitBound{20};
inline constexpr int32_t kSequenceAmount = 1600;

// The test's fixed profile, started with CMD_START_UD.
SpeedProfile SequenceProfile();

// Called between two polls that found the chip still moving; returns false to end the wait at
// once, as when the operator cuts it short. Empty: the polls follow each other as fast as the
// chip answers, as in the panel.
using PollPause = std::function<bool()>;
// Told of every poll, its bits and its result, as it is taken (a view that follows the run).
using PollSeen = std::function<void(const StatusBits& bits, int32_t result)>;

// Polls ReadStatusBits until the chip reports condition 0. Returns 0 (condition 0 seen, or
// `timedOut` set once `bound` has passed on `now` or `pause` said to stop) or the failing
// poll's code. Always ends: every poll either fails, sees condition 0 or looks at the clock.
int32_t WaitForCessation(MotionChipDriver& driver, const TimeSource& now,
                         std::chrono::nanoseconds bound, bool& timedOut,
                         const PollPause& pause = {}, const PollSeen& seen = {});

// The steps of the test, in order; Done when all of them succeeded.
enum class SequenceStep { SetSpeed, MoveOut, WaitOut, MoveBack, WaitBack, Done };

// What a step is, for a message about where the test ended ("the move out").
std::string_view SequenceStepName(SequenceStep step);

struct SequenceOutcome {
    int32_t result = RESULT_OK;              // the first failing result, 0 otherwise
    bool timedOut = false;                   // a wait reached its bound (result stays 0)
    SequenceStep step = SequenceStep::Done;  // the step that failed or timed out
    // The caller's pause ended a wait (a cancel, the operator): set by a caller that tells the
    // two apart, with `timedOut` cleared; RunSequenceTest itself reports it as `timedOut`.
    bool interrupted = false;
};

// Runs the test; the first failure or time-out ends it, and no later step runs. The chip is
// sent no stop command here: on a time-out the caller decides (both front ends stop it).
SequenceOutcome RunSequenceTest(MotionChipDriver& driver, const TimeSource& now,
                                std::chrono::nanoseconds waitBound = kSequenceWaitBound,
                                const PollPause& pause = {}, const PollSeen& seen = {});

}  // namespace vmx
