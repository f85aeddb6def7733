// Speed-register computation: worked examples, rate-multiplier rows, range checks and their
// order, rate clamping, the ramp-down point and the short-move correction.

#include <cmath>
#include <limits>
#include <vector>

#include "tests/chip/driver_test_util.h"

namespace vmx {
namespace {

using testsupport::R;

constexpr double kInf = std::numeric_limits<double>::infinity();
// A NaN compares false with every number, so a range check that only looks for values too low or
// too high would let it through. The rows that use this constant require it to be refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A record whose every field shows whether a path wrote it.
constexpr SpeedRegisters kUntouched{.fl = -11,
                                    .fh = -12,
                                    .rateMultiplier = -13,
                                    .accelRate = -14,
                                    .decelRate = -15,
                                    .mode = -16,
                                    .rampDownPoint = -17};

// The tests centre on ComputeSpeedRegisters, which turns a profile of speeds and times into
// register counts and uses the driver's state both as input and as output. Tests that need a given
// manualRampDown or shortMoveThreshold build their own MotionChipDriver on the shared fake; the
// others use the fixture's driver. The threshold stays in the driver between calls, so a driver
// reused for a second call starts from what the first one left.
class SpeedRegistersTest : public DriverTest {};

TEST_F(SpeedRegistersTest, WorkedExamples) {
    struct Row {
        const char* what;
        SpeedProfile profile;
        DriverState before;  // manual ramp-down and the threshold the computation starts from
        // Amount in the record at the call. It has no effect while the threshold is still 0: the
        // row that computes 439 runs with amount 0 and keeps its full FH.
        int32_t amount = 0;
        SpeedRegisters expected;
        // Threshold the driver holds after the call. With manual ramp-down a start value of 0
        // means "not computed yet" and is filled in; the 439 in the correction row is used and
        // kept.
        int32_t thresholdAfter = 0;
    };
    constexpr int32_t kUnset = 777;  // a threshold that rows without ramp-down must not touch
    // With manual ramp-down the point is (FH^2 - FL^2) x (decelRate + 1) / ((m + 1) x 8192), cut
    // to a whole number: 3960000 x 819 / 19660800 = 164.96 gives 164. The threshold takes
    // accelRate + decelRate + 2 instead: 3960000 x 2184 / 19660800 = 439.9 gives 439. An S-curve
    // doubles both products, which makes up for its halved rates. In the mode, manual ramp-down
    // sets 0x0480 and an S-curve sets 0x0020.
    const std::vector<Row> rows{
        {.what = "linear",
         .profile = {.fl = 100, .fh = 1000, .accelTime = 0.5, .decelTime = 0.5},
         .before = {.shortMoveThreshold = kUnset},
         .expected =
             {.fl = 200, .fh = 2000, .rateMultiplier = 2399, .accelRate = 1364, .decelRate = 1364},
         .thresholdAfter = kUnset},
        {.what = "S-curve",
         .profile = {.fl = 100, .fh = 1000, .accelTime = 0.5, .decelTime = 0.5, .curve = 1},
         .before = {.shortMoveThreshold = kUnset},
         .expected = {.fl = 200,
                      .fh = 2000,
                      .rateMultiplier = 2399,
                      .accelRate = 681,
                      .decelRate = 681,
                      .mode = 0x0020},
         .thresholdAfter = kUnset},
        {.what = "sequence profile",
         .profile = {.fl = 100, .fh = 800, .accelTime = 0.3, .decelTime = 0.3},
         .before = {.shortMoveThreshold = kUnset},
         .expected =
             {.fl = 200, .fh = 1600, .rateMultiplier = 2399, .accelRate = 1052, .decelRate = 1052},
         .thresholdAfter = kUnset},
        {.what = "asymmetric, threshold computed",
         .profile = kAsymmetric,
         .before = {.manualRampDown = 1},
         .expected = {.fl = 200,
                      .fh = 2000,
                      .rateMultiplier = 2399,
                      .accelRate = 1364,
                      .decelRate = 818,
                      .mode = 0x0480,
                      .rampDownPoint = 164},
         .thresholdAfter = 439},
        {.what = "next preset move of 300 is corrected",
         .profile = kAsymmetric,
         .before = {.manualRampDown = 1, .shortMoveThreshold = 439},  // as the row above left it
         .amount = 300,
         .expected = {.fl = 200,
                      .fh = 1219,
                      .rateMultiplier = 2399,
                      .accelRate = 1364,
                      .decelRate = 818,
                      .mode = 0x0480,
                      .rampDownPoint = 60,
                      .amount = 300},
         .thresholdAfter = 439},
        {.what = "asymmetric S-curve",
         .profile = {.fl = 100, .fh = 1000, .accelTime = 0.5, .decelTime = 0.3, .curve = 1},
         .before = {.manualRampDown = 1},
         .expected = {.fl = 200,
                      .fh = 2000,
                      .rateMultiplier = 2399,
                      .accelRate = 681,
                      .decelRate = 408,
                      .mode = 0x04A0,
                      .rampDownPoint = 164},
         .thresholdAfter = 439},
        {.what = "top multiplier",
         .profile = {.fl = 500000, .fh = 2000000, .accelTime = 0.2, .decelTime = 0.1},
         .before = {.manualRampDown = 1},
         .expected = {.fl = 1666,
                      .fh = 6666,
                      .rateMultiplier = 3,
                      .accelRate = 195,
                      .decelRate = 97,
                      .mode = 0x0480,
                      .rampDownPoint = 124593},
         .thresholdAfter = 373780},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row needs a fresh driver: a shared one would carry the 439 of one row into the
        // next, and rows with amount 0 would then be corrected instead of running at full FH.
        MotionChipDriver d(fake, row.before);
        // Start the access list afresh, so that the check at the end of the loop covers the
        // computation alone.
        fake.ClearAccesses();
        SpeedRegisters registers{.amount = row.amount};

        EXPECT_EQ(d.ComputeSpeedRegisters(row.profile, registers, CMD_START_UD, 0), 0);
        EXPECT_EQ(Describe(registers), Describe(row.expected));
        EXPECT_EQ(d.state().shortMoveThreshold, row.thresholdAfter);
        // A ramped start reads OP_MODE once, as the base for the mode bits it changes, and writes
        // no register: its results go into the record.
        EXPECT_EQ(fake.accesses(), (std::vector{R(reg::OP_MODE, 0)}));
    }
}

// Multiplier m counts in units of 1200 / (m + 1) Hz, so its top speed is 8191 x 1200 / (m + 1)
// Hz: 2457300 for m = 3 down to 4095.5 for m = 2399. The rows are derived from those bounds:
// each bound takes its own multiplier at count 8191, and the speed just above it the next
// coarser multiplier.
TEST_F(SpeedRegistersTest, RateMultiplierRowsAndCounts) {
    struct Row {
        double speed;
        int32_t rateMultiplier;
        int32_t count;
    };
    // The smallest double above v, which puts a row directly past a bound. 8191 Hz still fits
    // multiplier 1199 at count 8191; the next double up needs multiplier 599, where a count is 2
    // Hz, and 8191 / 2 = 4095.5 is cut to 4095.
    const auto above = [](double v) { return std::nextafter(v, kInf); };
    // The last two rows cover the low end. 0.3 Hz is 0.6 of a count at multiplier 2399 and would
    // be cut to 0, so a positive speed is raised to a count of at least 1.
    const std::vector<Row> rows{
        {.speed = 2457300.0, .rateMultiplier = 3, .count = 8191},
        {.speed = above(1638200.0), .rateMultiplier = 3, .count = 5460},
        {.speed = 1638200.0, .rateMultiplier = 5, .count = 8191},
        {.speed = above(819100.0), .rateMultiplier = 5, .count = 4095},
        {.speed = 819100.0, .rateMultiplier = 11, .count = 8191},
        {.speed = above(409550.0), .rateMultiplier = 11, .count = 4095},
        {.speed = 409550.0, .rateMultiplier = 23, .count = 8191},
        {.speed = above(163820.0), .rateMultiplier = 23, .count = 3276},
        {.speed = 163820.0, .rateMultiplier = 59, .count = 8191},
        {.speed = above(81910.0), .rateMultiplier = 59, .count = 4095},
        {.speed = 81910.0, .rateMultiplier = 119, .count = 8191},
        {.speed = above(40955.0), .rateMultiplier = 119, .count = 4095},
        {.speed = 40955.0, .rateMultiplier = 239, .count = 8191},
        {.speed = above(16382.0), .rateMultiplier = 239, .count = 3276},
        {.speed = 16382.0, .rateMultiplier = 599, .count = 8191},
        {.speed = above(8191.0), .rateMultiplier = 599, .count = 4095},
        {.speed = 8191.0, .rateMultiplier = 1199, .count = 8191},
        {.speed = 8191.5, .rateMultiplier = 599, .count = 4095},
        {.speed = above(4095.5), .rateMultiplier = 1199, .count = 4095},
        {.speed = 4095.5, .rateMultiplier = 2399, .count = 8191},
        {.speed = 0.3, .rateMultiplier = 2399, .count = 1},
        {.speed = std::numeric_limits<double>::denorm_min(), .rateMultiplier = 2399, .count = 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.speed);
        int32_t m = 0;
        SelectRateMultiplier(row.speed, m);
        EXPECT_EQ(m, row.rateMultiplier);

        // The FL start counts FL and the FH start counts FH, each in its own unit.
        SpeedRegisters flStart{};
        // A single-speed start needs only its own speed. The other speed and both times stay 0
        // here, which a ramped start would refuse, and the count that is not used keeps the 0 it
        // began with.
        ASSERT_EQ(driver.ComputeSpeedRegisters({.fl = row.speed}, flStart, CMD_START_FL, 0), 0);
        EXPECT_EQ(Describe(flStart),
                  Describe(SpeedRegisters{.fl = row.count, .rateMultiplier = row.rateMultiplier}));
        SpeedRegisters fhStart{};
        ASSERT_EQ(driver.ComputeSpeedRegisters({.fh = row.speed}, fhStart, CMD_START_FH, 0), 0);
        EXPECT_EQ(Describe(fhStart),
                  Describe(SpeedRegisters{.fh = row.count, .rateMultiplier = row.rateMultiplier}));
    }
    // Single-speed starts do not touch the chip at all, whereas a ramped start reads OP_MODE.
    EXPECT_TRUE(fake.accesses().empty());
}

// Rejections before anything is written leave the record, the threshold and the chip alone;
// the speeds are tested before the times, and each start command tests only what it uses.
TEST_F(SpeedRegistersTest, RangeAndOrderingChecks) {
    struct Row {
        const char* what;
        uint16_t command;
        SpeedProfile profile;
        int32_t expected;
    };
    // The first double past the top speed. Count 8191 at the 300 Hz unit of multiplier 3 is
    // 2457300 Hz, and there is no coarser multiplier to move to.
    const double overTop = std::nextafter(2457300.0, kInf);
    // The command is compared as a full 16-bit value: 0x143 has the low byte of CMD_START_UD
    // (0x43) and would be accepted if it were cut to a byte. The odd curve values 5 and 7 show
    // that single-speed starts do not examine the curve and that a ramped start reports a bad
    // speed before a bad curve. -0.0 equals 0 in a comparison, so it is refused like 0.
    const std::vector<Row> rows{
        {.what = "FL start at the top speed",
         .command = CMD_START_FL,
         .profile = {.fl = 2457300, .curve = 5},
         .expected = 0},
        {.what = "FL start above the top",
         .command = CMD_START_FL,
         .profile = {.fl = overTop, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "FL start at 0 Hz",
         .command = CMD_START_FL,
         .profile = {.fl = 0, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "FL start at -0 Hz",
         .command = CMD_START_FL,
         .profile = {.fl = -0.0, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "FL start negative",
         .command = CMD_START_FL,
         .profile = {.fl = -100, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "FL start NaN",
         .command = CMD_START_FL,
         .profile = {.fl = kNaN, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "FL start infinite",
         .command = CMD_START_FL,
         .profile = {.fl = kInf, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "FH start ignores FL, times, curve",
         .command = CMD_START_FH,
         .profile = {.fl = -1, .fh = 1000, .accelTime = 0, .decelTime = -1, .curve = 5},
         .expected = 0},
        {.what = "FH start at 0 Hz",
         .command = CMD_START_FH,
         .profile = {.fl = 100, .fh = 0, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "FH start above the top",
         .command = CMD_START_FH,
         .profile = {.fl = 100, .fh = overTop, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "ramped FL above FH",
         .command = CMD_START_UD,
         .profile = {.fl = 1000, .fh = 999, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "ramped FH above the top",
         .command = CMD_START_UD,
         .profile = {.fl = 100, .fh = overTop, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "ramped FL at 0 Hz",
         .command = CMD_START_UD,
         .profile = {.fl = 0, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "ramped FH NaN",
         .command = CMD_START_UD,
         .profile = {.fl = 100, .fh = kNaN, .accelTime = 1, .decelTime = 1},
         .expected = ERR_SPEED_RANGE},
        {.what = "ramped accelTime 0",
         .command = CMD_START_UD,
         .profile = {.fl = 100, .fh = 1000, .accelTime = 0, .decelTime = 1},
         .expected = ERR_RAMP_TIME},
        {.what = "ramped decelTime negative",
         .command = CMD_START_UD,
         .profile = {.fl = 100, .fh = 1000, .accelTime = 1, .decelTime = -1},
         .expected = ERR_RAMP_TIME},
        {.what = "ramped decelTime NaN",
         .command = CMD_START_UD,
         .profile = {.fl = 100, .fh = 1000, .accelTime = 1, .decelTime = kNaN},
         .expected = ERR_RAMP_TIME},
        {.what = "speed error before time error",
         .command = CMD_START_UD,
         .profile = {.fl = 1000, .fh = 999, .accelTime = 0, .decelTime = 0, .curve = 7},
         .expected = ERR_SPEED_RANGE},
        {.what = "command below 0x40",
         .command = 0x3F,
         .profile = {.fl = 100, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_BAD_COMMAND},
        {.what = "command 0x42",
         .command = 0x42,
         .profile = {.fl = 100, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_BAD_COMMAND},
        {.what = "command 0x44",
         .command = 0x44,
         .profile = {.fl = 100, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_BAD_COMMAND},
        {.what = "command beyond a byte",
         .command = 0x143,
         .profile = {.fl = 100, .fh = 1000, .accelTime = 1, .decelTime = 1},
         .expected = ERR_BAD_COMMAND},
    };
    const DriverState start{.manualRampDown = 1, .shortMoveThreshold = 55};
    // One driver serves all rows, so a threshold changed by any of them shows in the check after
    // the loop. The rows that succeed are FL and FH starts, which compute no threshold, so 55 has
    // to survive those as well.
    MotionChipDriver d(fake, start);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SpeedRegisters registers = kUntouched;
        EXPECT_EQ(d.ComputeSpeedRegisters(row.profile, registers, row.command, 0), row.expected);
        // A row that succeeds fills in the record, so only the failures are compared with the
        // sentinel values.
        if (row.expected != 0) {
            EXPECT_EQ(Describe(registers), Describe(kUntouched));
        }
    }
    EXPECT_EQ(d.state().shortMoveThreshold, 55);
    // The ramped rows here fail on speeds or times, and those tests come before the OP_MODE read,
    // so even they cause no access.
    EXPECT_TRUE(fake.accesses().empty());
}

// The ordering rule is FL <= FH: 1000 with 999 is refused in the table above, 1000 with 1000 is
// not. Both speeds become count 2000, so there is no ramp to compute and the rates keep the 0 they
// started with.
TEST_F(SpeedRegistersTest, FlEqualToFhIsAccepted) {
    SpeedRegisters registers{};
    EXPECT_EQ(driver.ComputeSpeedRegisters({.fl = 1000, .fh = 1000, .accelTime = 1, .decelTime = 1},
                                           registers, CMD_START_UD, 0),
              0);
    EXPECT_EQ(Describe(registers),
              Describe(SpeedRegisters{.fl = 2000, .fh = 2000, .rateMultiplier = 2399}));
}

// A bad curve is found late, when the mode, multiplier and both counts are already in the record.
// This error therefore leaves a partly filled record, unlike the speed, time and command errors,
// and a caller must not take failure to mean that the record is unchanged.
TEST_F(SpeedRegistersTest, BadCurveAfterModeMultiplierAndCounts) {
    // 0x04A0 is 0x0480 plus 0x0020. Clearing the ramp-down bits leaves 0x0020, which here comes
    // from the chip and not from the profile's curve.
    fake.SetValue(reg::OP_MODE, 0x04A0);
    for (const int16_t curve : {int16_t{2}, int16_t{-1}}) {
        SCOPED_TRACE(curve);
        SpeedRegisters registers = kUntouched;
        const SpeedProfile profile{
            .fl = 100, .fh = 1000, .accelTime = 0.5, .decelTime = 0.5, .curve = curve};
        EXPECT_EQ(driver.ComputeSpeedRegisters(profile, registers, CMD_START_UD, 0), ERR_BAD_CURVE);
        // Ramp-down bits cleared (manualRampDown 0), the S-curve bit not reached.
        EXPECT_EQ(Describe(registers), Describe(SpeedRegisters{.fl = 200,
                                                               .fh = 2000,
                                                               .rateMultiplier = 2399,
                                                               .accelRate = -14,
                                                               .decelRate = -15,
                                                               .mode = 0x0020,
                                                               .rampDownPoint = -17}));
    }
}

// Equal counts skip the ramps: no rates, no S-curve bit, no ramp-down point, no threshold,
// and the curve is not examined.
TEST_F(SpeedRegistersTest, EqualCountsSkipTheRamps) {
    // The 0x0020 in the expected mode is this bit, carried over from the chip. Manual ramp-down
    // adds 0x0480 to it, which gives 0x04A0.
    fake.SetValue(reg::OP_MODE, 0x0020);
    MotionChipDriver d(fake, {.manualRampDown = 1});
    SpeedRegisters registers = kUntouched;
    // 100.4 Hz is 200.8 counts and is cut to 200, so the speeds differ while the counts are equal.
    // Curve 2 would end in ERR_BAD_CURVE if the ramps were computed.
    EXPECT_EQ(d.ComputeSpeedRegisters(
                  {.fl = 100, .fh = 100.4, .accelTime = 0.5, .decelTime = 0.3, .curve = 2},
                  registers, CMD_START_UD, 0),
              0);
    EXPECT_EQ(Describe(registers), Describe(SpeedRegisters{.fl = 200,
                                                           .fh = 200,
                                                           .rateMultiplier = 2399,
                                                           .accelRate = -14,
                                                           .decelRate = -15,
                                                           .mode = 0x04A0,
                                                           .rampDownPoint = -17}));
    EXPECT_EQ(d.state().shortMoveThreshold, 0);
}

// A rate is the whole part of the quotient less 1, held between 1 and 8192. The limit has to be
// applied before the conversion to an integer, because converting a double outside the range of
// int32_t is undefined behaviour in C++.
TEST_F(SpeedRegistersTest, RatesClampTo1And8192) {
    struct Row {
        const char* what;
        double accelTime;
        double decelTime;
        int16_t curve = 0;
        int32_t accelRate;
        int32_t decelRate;
    };
    // FL 200 and FH 2000 counts: the linear divisor is 3600 and the S-curve one 7200, so
    // 9830400 x t / 3600 is 8193 exactly at t = 3.0003662109375 and 3 at 0.0010986328125.
    const double q8193 = 3.0003662109375;
    // Both times are exact in binary, 24579 / 8192 and 9 / 8192, so the quotients hit 8193 and 3
    // without rounding. One double less drops the whole part by one: just under 8193 gives 8192 -
    // 1 = 8191.
    const double q3 = 0.0010986328125;
    const double max = std::numeric_limits<double>::max();
    // Tiny times give a quotient near 0, which less 1 would be negative, so the rate ends at 1. In
    // the overflow row 9830400 x max is already infinite before the division and has to end at
    // 8192. The last row doubles the time to offset the doubled S-curve divisor, so it meets the
    // same bound of 8193.
    const std::vector<Row> rows{
        {.what = "quotient 8193 and just below",
         .accelTime = q8193,
         .decelTime = std::nextafter(q8193, 0.0),
         .accelRate = 8192,
         .decelRate = 8191},
        {.what = "quotient 3 and just below",
         .accelTime = q3,
         .decelTime = std::nextafter(q3, 0.0),
         .accelRate = 2,
         .decelRate = 1},
        {.what = "denormal and smallest normal times",
         .accelTime = std::numeric_limits<double>::denorm_min(),
         .decelTime = std::numeric_limits<double>::min(),
         .accelRate = 1,
         .decelRate = 1},
        {.what = "enormous and infinite quotients",
         .accelTime = 1e300,
         .decelTime = kInf,
         .accelRate = 8192,
         .decelRate = 8192},
        {.what = "product overflows to infinity",
         .accelTime = max,
         .decelTime = max,
         .curve = 1,
         .accelRate = 8192,
         .decelRate = 8192},
        {.what = "S-curve quotient 8193 and just below",
         .accelTime = 2 * q8193,
         .decelTime = std::nextafter(2 * q8193, 0.0),
         .curve = 1,
         .accelRate = 8192,
         .decelRate = 8191},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SpeedRegisters registers{};
        const SpeedProfile profile{.fl = 100,
                                   .fh = 1000,
                                   .accelTime = row.accelTime,
                                   .decelTime = row.decelTime,
                                   .curve = row.curve};
        // The infinite decelTime has to be accepted: the time check refuses 0, negative values and
        // NaN but sets no upper limit.
        ASSERT_EQ(driver.ComputeSpeedRegisters(profile, registers, CMD_START_UD, 0), 0);
        EXPECT_EQ(registers.accelRate, row.accelRate);
        EXPECT_EQ(registers.decelRate, row.decelRate);
    }
}

TEST_F(SpeedRegistersTest, RampDownPointFollowsManualRampDownAndSkip) {
    struct Row {
        const char* what;
        int16_t manualRampDown;
        // Last argument of ComputeSpeedRegisters. With manual ramp-down a non-zero value leaves
        // out both the ramp-down point and the threshold; without manual ramp-down it makes no
        // difference, and the point is set to 0 either way.
        uint16_t skip;
        int32_t rampDownPoint;
        int32_t threshold;
    };
    const std::vector<Row> rows{
        {.what = "no manual ramp-down: cleared",
         .manualRampDown = 0,
         .skip = 0,
         .rampDownPoint = 0,
         .threshold = -5},
        {.what = "no manual ramp-down, skipped: cleared all the same",
         .manualRampDown = 0,
         .skip = 1,
         .rampDownPoint = 0,
         .threshold = -5},
        {.what = "manual ramp-down, skipped: left as the caller set it, threshold untouched",
         .manualRampDown = 1,
         .skip = 1,
         .rampDownPoint = -17,
         .threshold = -5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // -5 is neither 0, which means "not computed", nor the 439 this profile would give, so
        // both a reset and a computation would show.
        MotionChipDriver d(fake, {.manualRampDown = row.manualRampDown, .shortMoveThreshold = -5});
        SpeedRegisters registers = kUntouched;
        ASSERT_EQ(d.ComputeSpeedRegisters(kAsymmetric, registers, CMD_START_UD, row.skip), 0);
        EXPECT_EQ(registers.rampDownPoint, row.rampDownPoint);
        EXPECT_EQ(d.state().shortMoveThreshold, row.threshold);
    }
}

// With the threshold of the asymmetric profile (439): an equal amount is not corrected, one
// less is; an amount of 0 brings FH down to FL. The rates stay those of the full FH.
TEST_F(SpeedRegistersTest, ShortMoveCorrectionAtTheThreshold) {
    struct Row {
        const char* what;
        int32_t amount;
        int32_t fh;
        // Computed from the corrected FH, so the correction has to come first: (1219^2 - 200^2) x
        // 819 / 19660800 = 60.2 gives 60, where the full FH would give 164.
        int32_t rampDownPoint;
    };
    // The FH at which the ramps use up a move of 300 is sqrt(300 x 19660800 / 2184 + 200^2) =
    // 1655.5. The expected FH fits 70 percent of the way from FL to that peak: 200 + 0.7 x 1455.5
    // = 1218.8, rounded to 1219. For 438 the peak is 1995.7 and FH becomes 1457, so FH drops
    // sharply at the threshold rather than easing down from 2000.
    const std::vector<Row> rows{
        {.what = "at the threshold: not corrected",
         .amount = 439,
         .fh = 2000,
         .rampDownPoint = 164},
        {.what = "one below: corrected", .amount = 438, .fh = 1457, .rampDownPoint = 86},
        {.what = "well below: corrected", .amount = 300, .fh = 1219, .rampDownPoint = 60},
        {.what = "amount 0: FH down to FL", .amount = 0, .fh = 200, .rampDownPoint = 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The threshold is handed in as already computed. Starting from 0, the call would compute
        // 439 itself and leave FH uncorrected.
        MotionChipDriver d(fake, {.manualRampDown = 1, .shortMoveThreshold = 439});
        SpeedRegisters registers{.amount = row.amount};
        ASSERT_EQ(d.ComputeSpeedRegisters(kAsymmetric, registers, CMD_START_UD, 0), 0);
        EXPECT_EQ(Describe(registers), Describe(SpeedRegisters{.fl = 200,
                                                               .fh = row.fh,
                                                               .rateMultiplier = 2399,
                                                               .accelRate = 1364,
                                                               .decelRate = 818,
                                                               .mode = 0x0480,
                                                               .rampDownPoint = row.rampDownPoint,
                                                               .amount = row.amount}));
        EXPECT_EQ(d.state().shortMoveThreshold, 439);
    }
}

// Counts 200 and 201 give a threshold of 0, which stays "not computed": every call computes
// it again and nothing is ever corrected.
TEST_F(SpeedRegistersTest, ZeroThresholdNeverCorrects) {
    // Counts that are 1 apart give a divisor of 2 and huge quotients, so both rates end at 8192.
    // The threshold is then (201^2 - 200^2) x 16386 / 19660800 = 0.33, which is cut to 0.
    MotionChipDriver d(fake, {.manualRampDown = 1});
    const SpeedProfile profile{.fl = 100, .fh = 100.5, .accelTime = 0.5, .decelTime = 0.3};
    // Both amounts go through the same driver, so the second call meets the 0 the first one left.
    // Amount 0 is the telling case, as it lies below any positive threshold.
    for (const int32_t amount : {0, 5}) {
        SCOPED_TRACE(amount);
        SpeedRegisters registers{.amount = amount};
        ASSERT_EQ(d.ComputeSpeedRegisters(profile, registers, CMD_START_UD, 0), 0);
        EXPECT_EQ(registers.fh, 201);
        EXPECT_EQ(d.state().shortMoveThreshold, 0);
    }
}

// RAMPDOWN_POINT holds 24 bits. The linear ramp from 500 Hz to the top speed at the slowest
// rate just fits (16775167); the S-curve one needs twice that and is refused before the
// threshold or the record's ramp-down point change.
TEST_F(SpeedRegistersTest, RampDownPointBeyond24BitsIsRefused) {
    // At multiplier 3 these speeds are counts 1 and 8191. Both times are long enough for rate 8192
    // on either curve; the S-curve needs about 27.3 for that. The linear point is 67092480 x 8193
    // / 32768 = 16775167.5, cut to a whole number, against a 24-bit limit of 16777215.
    const SpeedProfile linearProfile{.fl = 500, .fh = 2457300, .accelTime = 30, .decelTime = 30.5};
    MotionChipDriver linearDriver(fake, {.manualRampDown = 1});
    SpeedRegisters linear{};
    ASSERT_EQ(linearDriver.ComputeSpeedRegisters(linearProfile, linear, CMD_START_UD, 0), 0);
    EXPECT_EQ(linear.rampDownPoint, 16775167);
    // The threshold is not bound to 24 bits. It takes both rates, 67092480 x 16386 / 32768 =
    // 33550335, about twice the ramp-down point.
    EXPECT_EQ(linearDriver.state().shortMoveThreshold, 67100670 / 2);

    SpeedProfile sCurveProfile = linearProfile;
    sCurveProfile.curve = 1;
    // A second driver is needed because linearDriver already holds a threshold; only one that
    // starts at 0 can show that the refused call stored nothing.
    MotionChipDriver sCurveDriver(fake, {.manualRampDown = 1});
    SpeedRegisters sCurve{.rampDownPoint = -17};
    EXPECT_EQ(sCurveDriver.ComputeSpeedRegisters(sCurveProfile, sCurve, CMD_START_UD, 0),
              ERR_RAMP_TIME);
    EXPECT_EQ(sCurve.rampDownPoint, -17);
    EXPECT_EQ(sCurveDriver.state().shortMoveThreshold, 0);
}

// The public helpers take any record: none may convert an out-of-range double.
TEST_F(SpeedRegistersTest, HandMadeRecordsStayDefined) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    // The values aim at the weak spots of the formulas. rateMultiplier -1 makes m + 1 zero, and
    // kMax makes it overflow in 32 bits. Rates of -1 each make accelRate + decelRate + 2 zero. In
    // the first record FL is larger in size than FH, so FH^2 - FL^2 is negative.
    const std::vector<SpeedRegisters> records{
        {.fl = kMin,
         .fh = kMax,
         .rateMultiplier = kMax,
         .accelRate = kMax,
         .decelRate = kMax,
         .amount = -1},
        {.fl = kMax,
         .fh = kMin,
         .rateMultiplier = -1,
         .accelRate = kMin,
         .decelRate = kMin,
         .amount = kMin},
        // A rate sum of zero.
        {.fl = 200,
         .fh = 2000,
         .rateMultiplier = 2399,
         .accelRate = -1,
         .decelRate = -1,
         .amount = -7},
    };
    for (const SpeedRegisters& record : records) {
        // 0 stands for a threshold not yet computed. kMax lies above the amount of each record, so
        // the short-move correction is due.
        for (const int32_t threshold : {0, kMax}) {
            for (const int16_t curve : {int16_t{0}, int16_t{1}}) {
                MotionChipDriver d(fake, {.shortMoveThreshold = threshold});
                SpeedRegisters registers = record;
                d.CorrectShortMove(registers, curve);
                // Each helper gets the record as written, because the correction may have changed
                // FH. No value is asserted for CorrectShortMove; the call is there to run it on
                // these inputs.
                registers = record;
                const int32_t result = d.ComputeRampDownPoint(registers, curve);
                EXPECT_TRUE(result == 0 || result == ERR_RAMP_TIME) << result;
                if (result == 0) {
                    // Whatever the input, a point reported as computed has to fit the 24-bit
                    // register; the one failure allowed is ERR_RAMP_TIME.
                    EXPECT_GE(registers.rampDownPoint, 0);
                    EXPECT_LE(registers.rampDownPoint, 0xFFFFFF);
                }
            }
        }
    }
}

}  // namespace
}  // namespace vmx
