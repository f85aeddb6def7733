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
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A record whose every field shows whether a path wrote it.
constexpr SpeedRegisters kUntouched{-11, -12, -13, -14, -15, -16, -17, 0};

class SpeedRegistersTest : public DriverTest {};

TEST_F(SpeedRegistersTest, WorkedExamples) {
    struct Row {
        const char* what;
        SpeedProfile profile;
        int16_t manualRampDown;
        int32_t amount;
        bool afterPrevious;  // keeps the threshold the previous row left
        SpeedRegisters expected;
        int32_t thresholdAfter;
    };
    constexpr int32_t kUnset = 777;  // a threshold that rows without ramp-down must not touch
    const std::vector<Row> rows{
        {"linear",
         {100, 1000, 0.5, 0.5, 0},
         0,
         0,
         false,
         {200, 2000, 2399, 1364, 1364, 0, 0, 0},
         kUnset},
        {"S-curve",
         {100, 1000, 0.5, 0.5, 1},
         0,
         0,
         false,
         {200, 2000, 2399, 681, 681, 0x0020, 0, 0},
         kUnset},
        {"sequence profile",
         {100, 800, 0.3, 0.3, 0},
         0,
         0,
         false,
         {200, 1600, 2399, 1052, 1052, 0, 0, 0},
         kUnset},
        {"asymmetric, threshold computed",
         {100, 1000, 0.5, 0.3, 0},
         1,
         0,
         false,
         {200, 2000, 2399, 1364, 818, 0x0480, 164, 0},
         439},
        {"next preset move of 300 is corrected",
         {100, 1000, 0.5, 0.3, 0},
         1,
         300,
         true,
         {200, 1219, 2399, 1364, 818, 0x0480, 60, 300},
         439},
        {"asymmetric S-curve",
         {100, 1000, 0.5, 0.3, 1},
         1,
         0,
         false,
         {200, 2000, 2399, 681, 408, 0x04A0, 164, 0},
         439},
        {"top multiplier",
         {500000, 2000000, 0.2, 0.1, 0},
         1,
         0,
         false,
         {1666, 6666, 3, 195, 97, 0x0480, 124593, 0},
         373780},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        driver.state().manualRampDown = row.manualRampDown;
        if (!row.afterPrevious) driver.state().shortMoveThreshold = row.manualRampDown ? 0 : kUnset;
        fake.ClearAccesses();
        SpeedRegisters registers{};
        registers.amount = row.amount;

        EXPECT_EQ(driver.ComputeSpeedRegisters(row.profile, registers, CMD_START_UD, 0), 0);
        EXPECT_EQ(Describe(registers), Describe(row.expected));
        EXPECT_EQ(driver.state().shortMoveThreshold, row.thresholdAfter);
        EXPECT_EQ(fake.accesses(), (std::vector{R(reg::OP_MODE, 0)}));
    }
}

TEST_F(SpeedRegistersTest, RateMultiplierRowsAndCounts) {
    struct Row {
        double speed;
        int32_t rateMultiplier;
        int32_t count;
    };
    const auto above = [](double v) { return std::nextafter(v, kInf); };
    const std::vector<Row> rows{
        {2457300.0, 3, 8191},
        {above(1638200.0), 3, 5460},
        {1638200.0, 5, 8191},
        {above(819100.0), 5, 4095},
        {819100.0, 11, 8191},
        {above(409550.0), 11, 4095},
        {409550.0, 23, 8191},
        {above(163820.0), 23, 3276},
        {163820.0, 59, 8191},
        {above(81910.0), 59, 4095},
        {81910.0, 119, 8191},
        {above(40955.0), 119, 4095},
        {40955.0, 239, 8191},
        {above(16382.0), 239, 3276},
        {16382.0, 599, 8191},
        {above(8191.0), 599, 4095},
        {8191.0, 1199, 8191},
        {8191.5, 599, 4095},
        {above(4095.5), 1199, 4095},
        {4095.5, 2399, 8191},
        {0.3, 2399, 1},
        {std::numeric_limits<double>::denorm_min(), 2399, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.speed);
        int32_t m = 0;
        SelectRateMultiplier(row.speed, m);
        EXPECT_EQ(m, row.rateMultiplier);

        // The FL start counts FL and the FH start counts FH, each in its own unit.
        SpeedRegisters flStart{};
        ASSERT_EQ(driver.ComputeSpeedRegisters({row.speed, 0, 0, 0, 0}, flStart, CMD_START_FL, 0),
                  0);
        EXPECT_EQ(Describe(flStart),
                  Describe(SpeedRegisters{row.count, 0, row.rateMultiplier, 0, 0, 0, 0, 0}));
        SpeedRegisters fhStart{};
        ASSERT_EQ(driver.ComputeSpeedRegisters({0, row.speed, 0, 0, 0}, fhStart, CMD_START_FH, 0),
                  0);
        EXPECT_EQ(Describe(fhStart),
                  Describe(SpeedRegisters{0, row.count, row.rateMultiplier, 0, 0, 0, 0, 0}));
    }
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
    const double overTop = std::nextafter(2457300.0, kInf);
    const std::vector<Row> rows{
        {"FL start at the top speed", CMD_START_FL, {2457300, 0, 0, 0, 5}, 0},
        {"FL start above the top", CMD_START_FL, {overTop, 1000, 1, 1, 0}, ERR_SPEED_RANGE},
        {"FL start at 0 Hz", CMD_START_FL, {0, 1000, 1, 1, 0}, ERR_SPEED_RANGE},
        {"FL start at -0 Hz", CMD_START_FL, {-0.0, 1000, 1, 1, 0}, ERR_SPEED_RANGE},
        {"FL start negative", CMD_START_FL, {-100, 1000, 1, 1, 0}, ERR_SPEED_RANGE},
        {"FL start NaN", CMD_START_FL, {kNaN, 1000, 1, 1, 0}, ERR_SPEED_RANGE},
        {"FL start infinite", CMD_START_FL, {kInf, 1000, 1, 1, 0}, ERR_SPEED_RANGE},
        {"FH start ignores FL, times, curve", CMD_START_FH, {-1, 1000, 0, -1, 5}, 0},
        {"FH start at 0 Hz", CMD_START_FH, {100, 0, 1, 1, 0}, ERR_SPEED_RANGE},
        {"FH start above the top", CMD_START_FH, {100, overTop, 1, 1, 0}, ERR_SPEED_RANGE},
        {"ramped FL above FH", CMD_START_UD, {1000, 999, 1, 1, 0}, ERR_SPEED_RANGE},
        {"ramped FH above the top", CMD_START_UD, {100, overTop, 1, 1, 0}, ERR_SPEED_RANGE},
        {"ramped FL at 0 Hz", CMD_START_UD, {0, 1000, 1, 1, 0}, ERR_SPEED_RANGE},
        {"ramped FH NaN", CMD_START_UD, {100, kNaN, 1, 1, 0}, ERR_SPEED_RANGE},
        {"ramped accelTime 0", CMD_START_UD, {100, 1000, 0, 1, 0}, ERR_RAMP_TIME},
        {"ramped decelTime negative", CMD_START_UD, {100, 1000, 1, -1, 0}, ERR_RAMP_TIME},
        {"ramped decelTime NaN", CMD_START_UD, {100, 1000, 1, kNaN, 0}, ERR_RAMP_TIME},
        {"speed error before time error", CMD_START_UD, {1000, 999, 0, 0, 7}, ERR_SPEED_RANGE},
        {"command below 0x40", 0x3F, {100, 1000, 1, 1, 0}, ERR_BAD_COMMAND},
        {"command 0x42", 0x42, {100, 1000, 1, 1, 0}, ERR_BAD_COMMAND},
        {"command 0x44", 0x44, {100, 1000, 1, 1, 0}, ERR_BAD_COMMAND},
        {"command beyond a byte", 0x143, {100, 1000, 1, 1, 0}, ERR_BAD_COMMAND},
    };
    driver.state().manualRampDown = 1;
    driver.state().shortMoveThreshold = 55;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SpeedRegisters registers = kUntouched;
        EXPECT_EQ(driver.ComputeSpeedRegisters(row.profile, registers, row.command, 0),
                  row.expected);
        if (row.expected != 0) {
            EXPECT_EQ(Describe(registers), Describe(kUntouched));
        }
    }
    EXPECT_EQ(driver.state().shortMoveThreshold, 55);
    EXPECT_TRUE(fake.accesses().empty());
}

TEST_F(SpeedRegistersTest, FlEqualToFhIsAccepted) {
    SpeedRegisters registers{};
    EXPECT_EQ(driver.ComputeSpeedRegisters({1000, 1000, 1, 1, 0}, registers, CMD_START_UD, 0), 0);
    EXPECT_EQ(Describe(registers), Describe(SpeedRegisters{2000, 2000, 2399, 0, 0, 0, 0, 0}));
}

TEST_F(SpeedRegistersTest, BadCurveAfterModeMultiplierAndCounts) {
    fake.SetValue(reg::OP_MODE, 0x04A0);
    for (const int16_t curve : {int16_t{2}, int16_t{-1}}) {
        SCOPED_TRACE(curve);
        SpeedRegisters registers = kUntouched;
        EXPECT_EQ(
            driver.ComputeSpeedRegisters({100, 1000, 0.5, 0.5, curve}, registers, CMD_START_UD, 0),
            ERR_BAD_CURVE);
        // Ramp-down bits cleared (manualRampDown 0), the S-curve bit not reached.
        EXPECT_EQ(Describe(registers),
                  Describe(SpeedRegisters{200, 2000, 2399, -14, -15, 0x0020, -17, 0}));
    }
}

// Equal counts skip the ramps: no rates, no S-curve bit, no ramp-down point, no threshold,
// and the curve is not examined.
TEST_F(SpeedRegistersTest, EqualCountsSkipTheRamps) {
    fake.SetValue(reg::OP_MODE, 0x0020);
    driver.state().manualRampDown = 1;
    SpeedRegisters registers = kUntouched;
    EXPECT_EQ(driver.ComputeSpeedRegisters({100, 100.4, 0.5, 0.3, 2}, registers, CMD_START_UD, 0),
              0);
    EXPECT_EQ(Describe(registers),
              Describe(SpeedRegisters{200, 200, 2399, -14, -15, 0x04A0, -17, 0}));
    EXPECT_EQ(driver.state().shortMoveThreshold, 0);
}

TEST_F(SpeedRegistersTest, RatesClampTo1And8192) {
    struct Row {
        const char* what;
        double accelTime;
        double decelTime;
        int16_t curve;
        int32_t accelRate;
        int32_t decelRate;
    };
    // FL 200 and FH 2000 counts: the linear divisor is 3600 and the S-curve one 7200, so
    // 9830400 x t / 3600 is 8193 exactly at t = 3.0003662109375 and 3 at 0.0010986328125.
    const double q8193 = 3.0003662109375;
    const double q3 = 0.0010986328125;
    const double max = std::numeric_limits<double>::max();
    const std::vector<Row> rows{
        {"quotient 8193 and just below", q8193, std::nextafter(q8193, 0.0), 0, 8192, 8191},
        {"quotient 3 and just below", q3, std::nextafter(q3, 0.0), 0, 2, 1},
        {"denormal and smallest normal times", std::numeric_limits<double>::denorm_min(),
         std::numeric_limits<double>::min(), 0, 1, 1},
        {"enormous and infinite quotients", 1e300, kInf, 0, 8192, 8192},
        {"product overflows to infinity", max, max, 1, 8192, 8192},
        {"S-curve quotient 8193 and just below", 2 * q8193, std::nextafter(2 * q8193, 0.0), 1, 8192,
         8191},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SpeedRegisters registers{};
        ASSERT_EQ(driver.ComputeSpeedRegisters({100, 1000, row.accelTime, row.decelTime, row.curve},
                                               registers, CMD_START_UD, 0),
                  0);
        EXPECT_EQ(registers.accelRate, row.accelRate);
        EXPECT_EQ(registers.decelRate, row.decelRate);
    }
}

TEST_F(SpeedRegistersTest, RampDownPointFollowsManualRampDownAndSkip) {
    struct Row {
        int16_t manualRampDown;
        uint16_t skip;
        int32_t rampDownPoint;
        int32_t threshold;
    };
    const std::vector<Row> rows{
        {0, 0, 0, -5},  // cleared whatever the skip flag says
        {0, 1, 0, -5},
        {1, 1, -17, -5},  // left as the caller set it, threshold untouched
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.manualRampDown << "/" << row.skip);
        driver.state().manualRampDown = row.manualRampDown;
        driver.state().shortMoveThreshold = -5;
        SpeedRegisters registers = kUntouched;
        ASSERT_EQ(driver.ComputeSpeedRegisters(kAsymmetric, registers, CMD_START_UD, row.skip), 0);
        EXPECT_EQ(registers.rampDownPoint, row.rampDownPoint);
        EXPECT_EQ(driver.state().shortMoveThreshold, row.threshold);
    }
}

// With the threshold of the asymmetric profile (439): an equal amount is not corrected, one
// less is; an amount of 0 brings FH down to FL. The rates stay those of the full FH.
TEST_F(SpeedRegistersTest, ShortMoveCorrectionAtTheThreshold) {
    struct Row {
        int32_t amount;
        int32_t fh;
        int32_t rampDownPoint;
    };
    const std::vector<Row> rows{{439, 2000, 164}, {438, 1457, 86}, {300, 1219, 60}, {0, 200, 0}};
    driver.state().manualRampDown = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.amount);
        driver.state().shortMoveThreshold = 439;
        SpeedRegisters registers{};
        registers.amount = row.amount;
        ASSERT_EQ(driver.ComputeSpeedRegisters(kAsymmetric, registers, CMD_START_UD, 0), 0);
        EXPECT_EQ(Describe(registers), Describe(SpeedRegisters{200, row.fh, 2399, 1364, 818, 0x0480,
                                                               row.rampDownPoint, row.amount}));
        EXPECT_EQ(driver.state().shortMoveThreshold, 439);
    }
}

// Counts 200 and 201 give a threshold of 0, which stays "not computed": every call computes
// it again and nothing is ever corrected.
TEST_F(SpeedRegistersTest, ZeroThresholdNeverCorrects) {
    driver.state().manualRampDown = 1;
    for (const int32_t amount : {0, 5}) {
        SpeedRegisters registers{};
        registers.amount = amount;
        ASSERT_EQ(
            driver.ComputeSpeedRegisters({100, 100.5, 0.5, 0.3, 0}, registers, CMD_START_UD, 0), 0);
        EXPECT_EQ(registers.fh, 201);
        EXPECT_EQ(driver.state().shortMoveThreshold, 0);
    }
}

// RAMPDOWN_POINT holds 24 bits. The linear ramp from 500 Hz to the top speed at the slowest
// rate just fits (16775167); the S-curve one needs twice that and is refused before the
// threshold or the record's ramp-down point change.
TEST_F(SpeedRegistersTest, RampDownPointBeyond24BitsIsRefused) {
    driver.state().manualRampDown = 1;
    SpeedRegisters linear{};
    ASSERT_EQ(driver.ComputeSpeedRegisters({500, 2457300, 30, 30.5, 0}, linear, CMD_START_UD, 0),
              0);
    EXPECT_EQ(linear.rampDownPoint, 16775167);
    EXPECT_EQ(driver.state().shortMoveThreshold, 67100670 / 2);

    driver.state().shortMoveThreshold = 0;
    SpeedRegisters sCurve{};
    sCurve.rampDownPoint = -17;
    EXPECT_EQ(driver.ComputeSpeedRegisters({500, 2457300, 30, 30.5, 1}, sCurve, CMD_START_UD, 0),
              ERR_RAMP_TIME);
    EXPECT_EQ(sCurve.rampDownPoint, -17);
    EXPECT_EQ(driver.state().shortMoveThreshold, 0);
}

// The public helpers take any record: none may convert an out-of-range double.
TEST_F(SpeedRegistersTest, HandMadeRecordsStayDefined) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    const std::vector<SpeedRegisters> records{
        {kMin, kMax, kMax, kMax, kMax, 0, 0, -1},
        {kMax, kMin, -1, kMin, kMin, 0, 0, kMin},
        {200, 2000, 2399, -1, -1, 0, 0, -7},  // zero rate sum
    };
    for (const SpeedRegisters& record : records) {
        for (const int32_t threshold : {0, kMax}) {
            for (const int16_t curve : {int16_t{0}, int16_t{1}}) {
                driver.state().shortMoveThreshold = threshold;
                SpeedRegisters registers = record;
                driver.CorrectShortMove(registers, curve);
                registers = record;
                const int32_t result = driver.ComputeRampDownPoint(registers, curve);
                EXPECT_TRUE(result == 0 || result == ERR_RAMP_TIME) << result;
                if (result == 0) {
                    EXPECT_GE(registers.rampDownPoint, 0);
                    EXPECT_LE(registers.rampDownPoint, 0xFFFFFF);
                }
            }
        }
    }
}

}  // namespace
}  // namespace vmx
