// How moves of the simulated chip start and end: stop codes, end limits, the origin input of
// operation mode 1, starts that do nothing, and the frozen-motion hook.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "chip/register_map.h"
#include "sim/sim_chip.h"
#include "tests/support/case_name.h"
#include "usb/clock.h"

namespace vmx::sim {
namespace {

using std::chrono::nanoseconds;

// 100 Hz to 1000 Hz (unit 0.5 Hz), 0.5 s up and 0.3 s down, linear.
constexpr uint32_t kFl = 200;
constexpr uint32_t kFh = 2000;
constexpr uint32_t kAccelRate = 1364;
constexpr uint32_t kDecelRate = 818;
constexpr double kUnit = 0.5;
// The count falls by one every 2 x (rate + 1) periods of the 9830400 Hz reference: 2 x 819 /
// 9830400 is about 0.167 ms, so 2000 down to 200 takes 0.29993 s.
constexpr double kDecelStep = 2.0 * (kDecelRate + 1) / 9830400.0;  // s per count
constexpr double kDecelK = (kDecelRate + 1) / (2400.0 * 8192.0);   // pulses per count^2
constexpr double kAccelStep = 2.0 * (kAccelRate + 1) / 9830400.0;
constexpr nanoseconds kPoll{10000};
// The acceleration step, about 0.278 ms, is longer than the deceleration step, so this one bound
// covers timings on either ramp.
constexpr double kTolerance = kAccelStep + 1e-5;  // one speed step plus a poll

// Takes a count, not Hz, and is linear in it: from 2000 it gives 0.29993 s, from the
// mid-acceleration count 1100.2 about 0.150 s.
double DecelTime(double v) {
    return (v - kFl) * kDecelStep;
}
// The pulses are the area under the speed ramp, hence the difference of squares: from 2000 counts
// about 165 pulses, from 1100.2 about 49.
double DecelPulses(double v) {
    return kDecelK * (v * v - double{kFl} * kFl);
}

// Time passes only when a test advances the manual clock, so reads made right after a write show
// its immediate effect.
class ChipMotion : public testing::Test {
  protected:
    // Sets up a move without starting it. It rewrites both speeds and the amount, so a test that
    // wants other values must write them after this call. RAMPDOWN_POINT and COUNTER are left as
    // they are.
    void Program(uint32_t opMode, uint32_t amount = 0) {
        // The speed unit is 1200 / (2399 + 1) = 0.5 Hz per count, which the pulse and time
        // constants above rely on.
        chip.WriteRegisterValue(reg::RATE_MULT.number, 2399);
        chip.WriteRegisterValue(reg::FL_SPEED.number, kFl);
        chip.WriteRegisterValue(reg::FH_SPEED.number, kFh);
        chip.WriteRegisterValue(reg::ACCEL_RATE.number, kAccelRate);
        chip.WriteRegisterValue(reg::DECEL_RATE.number, kDecelRate);
        chip.WriteRegisterValue(reg::PRESET_AMOUNT.number, amount);
        chip.WriteRegisterValue(reg::OP_MODE.number, opMode);
    }
    void Command(uint8_t code) { chip.WriteRegisterValue(reg::COMMAND.number, code); }
    void Run(double seconds) { clock.Advance(nanoseconds(static_cast<int64_t>(seconds * 1e9))); }
    // The top byte of STATUS: 0 stopped, 7 at FL, 8 accelerating, 9 at FH, 11 decelerating. Input
    // flags can share this byte, so a test that raises STP has to mask it.
    int Condition() { return static_cast<int>(chip.ReadRegisterValue(reg::STATUS.number) >> 24); }
    // The cast makes positions below zero, as left by minus moves, read as negative numbers.
    int32_t Counter() { return static_cast<int32_t>(chip.ReadRegisterValue(reg::COUNTER.number)); }
    uint32_t Speed() { return chip.ReadRegisterValue(reg::CURRENT_SPEED.number); }
    // Seconds until the chip reports condition 0, polled; at most `bound`.
    double RunUntilStopped(double bound = 20.0) {
        const nanoseconds start = clock.Now();
        // The condition is read before the clock first moves, so a move that has already ended
        // gives exactly 0 s. Otherwise the result is late by less than one poll. Running into the
        // bound is not reported here; the caller's checks on time or condition must catch it.
        while (Condition() != 0 && clock.Now() - start < nanoseconds(int64_t(bound * 1e9))) {
            clock.Advance(kPoll);
        }
        return 1e-9 * static_cast<double>((clock.Now() - start).count());
    }

    // Must be declared before the chip, which is constructed with a reference to it.
    usb::ManualClock clock;
    SimChip chip{clock};
};

struct StopCase {
    const char* what;
    uint8_t start;
    uint32_t opMode;
    // Also selects a check: with 0, the test does not compare the final position with an amount.
    uint32_t amount = 0;
    uint32_t rampDownPoint = 0;
    double stopAt;  // s after the start
    uint8_t code;
    int conditionAfter;        // condition right after the stop code
    double speedAtStop = 0.0;  // count being put out when the stop code came (0: stops at once)
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's text in
// failure messages instead of its raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.what;
}

// The acceleration takes 1800 steps of kAccelStep = 0.49988 s; at 0.25 s the count is 1100.2.
constexpr double kMidAccel = kFl + 0.25 / kAccelStep;

// The stop times have to hit the intended phase. In the last case deceleration starts at pulse
// 1700, after 0.500 s of acceleration and 1.425 s at FH, and reaches FL at about 2.225 s. The
// remaining 135 pulses at 100 Hz last until about 3.575 s, so a stop at 3.0 s falls in the FL run.
const StopCase kStopCases[] = {
    {.what = "0x31 at FH stops at once",
     .start = CMD_START_UD,
     .opMode = OPMODE_CONTINUOUS,
     .stopAt = 1.0,
     .code = CMD_STOP,
     .conditionAfter = 0},
    {.what = "0x32 at FH ramps down to FL",
     .start = CMD_START_UD,
     .opMode = OPMODE_CONTINUOUS,
     .stopAt = 1.0,
     .code = CMD_SD_STOP,
     .conditionAfter = 11,
     .speedAtStop = kFh},
    {.what = "0x32 while accelerating ramps down from the speed reached",
     .start = CMD_START_UD,
     .opMode = OPMODE_CONTINUOUS,
     .stopAt = 0.25,
     .code = CMD_SD_STOP,
     .conditionAfter = 11,
     .speedAtStop = kMidAccel},
    {.what = "0x32 at FL stops at once",
     .start = CMD_START_FL,
     .opMode = OPMODE_CONTINUOUS,
     .stopAt = 0.5,
     .code = CMD_SD_STOP,
     .conditionAfter = 0},
    {.what = "0x32 in a preset move ends it short of its amount",
     .start = CMD_START_UD,
     .opMode = OPMODE_PRESET,
     .amount = 5000,
     .stopAt = 1.0,
     .code = CMD_SD_STOP,
     .conditionAfter = 11,
     .speedAtStop = kFh},
    {.what = "0x31 in a preset move, minus",
     .start = CMD_START_UD,
     .opMode = OPMODE_PRESET | OPMODE_MINUS,
     .amount = 5000,
     .stopAt = 1.0,
     .code = CMD_STOP,
     .conditionAfter = 0},
    {.what = "0x32 in the FL run after an early ramp-down stops at once",
     .start = CMD_START_UD,
     .opMode = OPMODE_PRESET | OPMODE_RAMPDOWN,
     .amount = 2000,
     .rampDownPoint = 300,
     .stopAt = 3.0,
     .code = CMD_SD_STOP,
     .conditionAfter = 0},
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// base beside the one from ChipMotion.
class StopTest : public ChipMotion, public testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, EndsTheMoveAsTheCodeSays) {
    const StopCase& c = GetParam();
    Program(c.opMode, c.amount);
    chip.WriteRegisterValue(reg::RAMPDOWN_POINT.number, c.rampDownPoint);
    Command(c.start);
    Run(c.stopAt);
    // A move that had already ended would satisfy the checks for an immediate stop, so the case
    // must still be moving here.
    ASSERT_NE(Condition(), 0);
    const int32_t atStop = Counter();

    Command(c.code);
    EXPECT_EQ(Condition(), c.conditionAfter);
    const double stopping = RunUntilStopped();
    const int32_t stoppedAt = Counter();
    const double ramp = c.speedAtStop > 0.0 ? DecelPulses(c.speedAtStop) : 0.0;
    EXPECT_NEAR(stopping, c.speedAtStop > 0.0 ? DecelTime(c.speedAtStop) : 0.0, kTolerance);
    // The absolute value serves both directions. One pulse of slack is needed because the counter
    // holds whole pulses while the formula gives fractions.
    EXPECT_NEAR(std::abs(stoppedAt - atStop), ramp, 1.0);
    if (c.amount != 0) {
        EXPECT_LT(std::abs(stoppedAt), static_cast<int32_t>(c.amount));
    }

    // A further second shows that the stop is final and no pulses trail after it.
    Run(1.0);
    EXPECT_EQ(Condition(), 0);
    EXPECT_EQ(Counter(), stoppedAt);
    EXPECT_EQ(Speed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(StopCodes, StopTest, testing::ValuesIn(kStopCases),
                         testsupport::NameFromWhat{});

struct LimitCase {
    const char* what;
    bool mel = false;
    bool pel = false;
    bool minus = false;
    bool starts;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
    *os << c.what;
}

const LimitCase kLimitCases[] = {
    {.what = "PEL blocks a plus move", .pel = true, .starts = false},
    {.what = "PEL lets a minus move start", .pel = true, .minus = true, .starts = true},
    {.what = "MEL blocks a minus move", .mel = true, .minus = true, .starts = false},
    {.what = "MEL lets a plus move start", .mel = true, .starts = true},
};

class LimitTest : public ChipMotion, public testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, ActiveLimitAtTheStart) {
    const LimitCase& c = GetParam();
    // The arguments are MEL, PEL, the origin input and STP, in that order. They are set before the
    // start, so the start itself has to take them into account.
    chip.SetLimitInputs(c.mel, c.pel, false, false);
    Program(OPMODE_CONTINUOUS | (c.minus ? OPMODE_MINUS : 0));
    Command(CMD_START_FL);
    Run(1.0);
    EXPECT_EQ(Condition(), c.starts ? 7 : 0);
    // At FL, 200 counts of 0.5 Hz, one second puts out 100 pulses.
    EXPECT_EQ(Counter(), c.starts ? (c.minus ? -100 : 100) : 0);
}

INSTANTIATE_TEST_SUITE_P(EndLimits, LimitTest, testing::ValuesIn(kLimitCases),
                         testsupport::NameFromWhat{});

TEST_F(ChipMotion, LimitReachedDuringAMoveStopsOnlyAMoveTowardIt) {
    Program(OPMODE_CONTINUOUS);
    Command(CMD_START_UD);
    Run(1.0);
    chip.SetLimitInputs(true, false, false, false);  // MEL: behind a plus move
    EXPECT_EQ(Condition(), 9);
    chip.SetLimitInputs(true, true, false, false);
    // No time has passed since the input changed, so the limit stops the move from FH without a
    // ramp.
    EXPECT_EQ(Condition(), 0);
    const int32_t stoppedAt = Counter();
    Run(1.0);
    EXPECT_EQ(Counter(), stoppedAt);
}

TEST_F(ChipMotion, ModeOneRunsUntilTheOriginInput) {
    Program(OPMODE_MODE_ONE | OPMODE_MINUS);
    Command(CMD_START_FL);
    Run(2.0);
    EXPECT_EQ(Condition(), 7);
    EXPECT_EQ(Counter(), -200);
    chip.SetLimitInputs(false, false, true, false);
    EXPECT_EQ(Condition(), 0);
    EXPECT_EQ(Counter(), -200);

    // With the origin input active mode 1 does not start; a continuous move ignores it.
    Command(CMD_START_FL);
    // The origin input is still active from the step above.
    EXPECT_EQ(Condition(), 0);
    Program(OPMODE_CONTINUOUS);
    Command(CMD_START_FL);
    Run(1.0);
    EXPECT_EQ(Condition(), 7);
    // The second move goes plus and counts on from -200, so 100 pulses bring it to -100.
    EXPECT_EQ(Counter(), -100);
}

struct NoStartCase {
    const char* what;
    uint8_t command;
    uint32_t fl = kFl;
    uint32_t fh = kFh;
    uint32_t opMode = OPMODE_CONTINUOUS;
    uint32_t amount = 0;
};

void PrintTo(const NoStartCase& c, std::ostream* os) {
    *os << c.what;
}

// Each case changes one thing of a continuous move that would otherwise run.
const NoStartCase kNoStartCases[] = {
    {.what = "FL start with FL_SPEED 0", .command = CMD_START_FL, .fl = 0},
    {.what = "FH start with FH_SPEED 0", .command = CMD_START_FH, .fh = 0},
    {.what = "ramped start with FL_SPEED 0", .command = CMD_START_UD, .fl = 0},
    {.what = "preset move of 0 pulses",
     .command = CMD_START_UD,
     .opMode = OPMODE_PRESET,
     .amount = 0},
    {.what = "operation mode 3", .command = CMD_START_FL, .opMode = 0x03},
    {.what = "0x42 is no start command", .command = 0x42},
};

class NoStartTest : public ChipMotion, public testing::WithParamInterface<NoStartCase> {};

// Starting from 100 rather than 0 lets the counter check catch a refused start that clears the
// position as well as one that moves.
TEST_P(NoStartTest, LogsTheCommandAndKeepsThePosition) {
    const NoStartCase& c = GetParam();
    // A first move leaves the counter at 100.
    Program(OPMODE_CONTINUOUS);
    Command(CMD_START_FL);
    Run(1.0);
    Command(CMD_STOP);

    Program(c.opMode, c.amount);
    // Written after Program, which would otherwise put kFl and kFh back over the case's speeds.
    chip.WriteRegisterValue(reg::FL_SPEED.number, c.fl);
    chip.WriteRegisterValue(reg::FH_SPEED.number, c.fh);
    Command(c.command);
    Run(1.0);
    EXPECT_EQ(Condition(), 0);
    EXPECT_EQ(Counter(), 100);
    // The log holds commands that had no effect too, including a code that is no start command.
    EXPECT_EQ(chip.commandLog(), (std::vector<uint8_t>{CMD_START_FL, CMD_STOP, c.command}));
}

INSTANTIATE_TEST_SUITE_P(Starts, NoStartTest, testing::ValuesIn(kNoStartCases),
                         testsupport::NameFromWhat{});

TEST_F(ChipMotion, StartWhileMovingKeepsTheMoveAndTheNextStartCountsOn) {
    Program(OPMODE_CONTINUOUS);
    Command(CMD_START_UD);
    Run(1.0);
    const int32_t before = Counter();
    // New registers and a start during the move change nothing until the next start.
    Program(OPMODE_CONTINUOUS | OPMODE_MINUS);
    chip.WriteRegisterValue(reg::FH_SPEED.number, 4000);
    Command(CMD_START_FL);
    EXPECT_EQ(Condition(), 9);
    EXPECT_EQ(Speed(), kFh);
    Run(1.0);
    // Still plus at 1000 Hz: the new direction, the new FH and the FL start have all left the
    // running move alone.
    EXPECT_EQ(Counter(), before + 1000);

    Command(CMD_STOP);
    Command(CMD_START_FL);  // minus at FL: 100 pulses a second down from where it stopped
    Run(1.0);
    EXPECT_EQ(Condition(), 7);
    EXPECT_EQ(Counter(), before + 1000 - 100);
}

TEST_F(ChipMotion, CounterWrittenDuringAMoveCountsOnFromTheValue) {
    Program(OPMODE_CONTINUOUS | OPMODE_MINUS);
    Command(CMD_START_FL);
    Run(1.0);
    EXPECT_EQ(Counter(), -100);
    // The write replaces the position but not the motion: the next 100 minus pulses lead from 5000
    // to 4900.
    chip.WriteRegisterValue(reg::COUNTER.number, 5000);
    Run(1.0);
    EXPECT_EQ(Counter(), 4900);
}

TEST_F(ChipMotion, CounterWrapsAtThirtyTwoBits) {
    chip.WriteRegisterValue(reg::COUNTER.number, 0x7FFFFFF0);
    Program(OPMODE_CONTINUOUS);
    Command(CMD_START_FL);
    Run(1.0);
    // Compared unsigned, as the sum 0x80000054 is past the largest positive 32-bit signed value.
    EXPECT_EQ(chip.ReadRegisterValue(reg::COUNTER.number), 0x7FFFFFF0u + 100u);
}

TEST_F(ChipMotion, StpIsOnlyReported) {
    chip.SetLimitInputs(false, false, false, true);
    Program(OPMODE_CONTINUOUS);
    Command(CMD_START_FL);
    Run(1.0);
    // STP is bit 30 of STATUS, which shows up as 64 in the condition byte; the mask leaves the
    // motion state.
    EXPECT_EQ(Condition() & 0xF, 7);
    EXPECT_NE(chip.ReadRegisterValue(reg::STATUS.number) & (1u << 30), 0u);
    EXPECT_EQ(Counter(), 100);
}

// A ramped start whose FH is not above FL runs at FL; a count beyond the 14 bits of
// CURRENT_SPEED reads as the largest it can show, not as its low bits.
TEST_F(ChipMotion, SpeedRegistersOutsideTheDriversRange) {
    Program(OPMODE_CONTINUOUS);
    chip.WriteRegisterValue(reg::FH_SPEED.number, kFl / 2);
    Command(CMD_START_UD);
    Run(1.0);
    EXPECT_EQ(Condition(), 7);
    EXPECT_EQ(Speed(), kFl);
    // A start during a move is ignored, so the chip must be stopped before the new FL can take
    // effect.
    Command(CMD_STOP);

    // 16384, one more than 14 bits can hold; its low 14 bits alone would read as 0.
    chip.WriteRegisterValue(reg::FL_SPEED.number, 0x4000);
    Command(CMD_START_FL);
    Run(0.01);
    EXPECT_EQ(Condition(), 7);
    EXPECT_EQ(Speed(), 0x3FFFu);
}

TEST_F(ChipMotion, FrozenMotionHoldsItsStateAndResumes) {
    Program(OPMODE_PRESET, 2000);
    Command(CMD_START_UD);
    const double plain = RunUntilStopped();

    Program(OPMODE_PRESET, 2000);
    Command(CMD_START_UD);
    // 0.2 s is inside the 0.5 s acceleration, at a count of about 920, so the freeze has to hold a
    // changing speed and not just a steady one.
    Run(0.2);
    chip.FreezeMotion(true);
    const int condition = Condition();
    const int32_t counter = Counter();
    const uint32_t speed = Speed();
    // Longer than the whole move, which takes about 2.36 s, so motion that merely lagged would
    // show.
    Run(5.0);
    EXPECT_EQ(Condition(), condition);
    EXPECT_EQ(Counter(), counter);
    EXPECT_EQ(Speed(), speed);
    chip.FreezeMotion(false);
    const double rest = RunUntilStopped();
    // The frozen 5 s are left out of the sum. The slack is two polls, one for each measured time.
    EXPECT_NEAR(0.2 + rest, plain, 2e-5);
    // Both moves count on from each other, 2000 pulses each, so the freeze neither lost nor added
    // any.
    EXPECT_EQ(Counter(), 4000);
}

}  // namespace
}  // namespace vmx::sim
