// Random profiles, wild values included, through every start command: every result is 0 or
// a documented code, and whatever is accepted lies in the chip's ranges. The sanitized build
// runs this too, so an out-of-range conversion anywhere would end the run.

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "tests/chip/driver_test_util.h"

namespace vmx {
namespace {

using testsupport::Access;

// 0 is in the set so that one lookup can judge successes and refusals alike.
const std::set<int32_t> kDocumentedCodes{
    0,          ERR_READ, ERR_WRITE, ERR_BAD_COMMAND, ERR_BAD_CURVE, ERR_SPEED_RANGE, ERR_RAMP_TIME,
    ERR_AUX_BIT};
// Multiplier m counts in units of 1200 / (m + 1) Hz; these are the ones for units of 300, 200,
// 100, 50, 20, 10, 5, 2, 1 and 0.5 Hz.
const std::set<int32_t> kRateMultipliers{3, 5, 11, 23, 59, 119, 239, 599, 1199, 2399};

// Draws profiles, amounts and commands from one seeded engine, mixing ordinary values with edge
// cases. A failing case number can be replayed with the same seed, but only with the same standard
// library, since the distributions may differ between implementations.
class ProfileGenerator {
  public:
    explicit ProfileGenerator(uint32_t seed) : random_(seed) {}

    // Drawn in field order; a braced list evaluates left to right, so the sequence is fixed.
    SpeedProfile Next() {
        return {.fl = Speed(),
                .fh = Speed(),
                .accelTime = Time(),
                .decelTime = Time(),
                .curve = Curve()};
    }
    int32_t Amount() {
        static const std::vector<int32_t> special{0, 1, 300, -1600, INT32_MAX, INT32_MIN};
        // Half are edge cases. The rest shift a random 32-bit pattern right by 0 to 30 bits, which
        // keeps the sign and spreads the sizes from the full range down to -2..1, so that small
        // amounts turn up as well.
        return Pick(2) ? special[Below(special.size())]
                       : static_cast<int32_t>(random_()) >> Below(31);
    }
    uint8_t Command() {
        // Mostly the ramped start, which has the most arithmetic behind it.
        static const std::vector<uint8_t> commands{CMD_START_FL, CMD_START_FH, CMD_START_UD,
                                                   CMD_START_UD, CMD_START_UD};
        // One in eight is an arbitrary byte, to reach the refusal of unknown commands.
        return Pick(8) ? static_cast<uint8_t>(random_()) : commands[Below(commands.size())];
    }
    bool Pick(uint32_t oneIn) { return Below(oneIn) == 0; }
    std::size_t Below(std::size_t n) {
        // Both ends are included, hence n - 1. n must be at least 1, because 0 - 1 would wrap to
        // the largest std::size_t.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

  private:
    double Special() {
        using L = std::numeric_limits<double>;
        // Used for speeds and times alike. 2457300 Hz is 8191 counts of the coarsest unit, 300 Hz,
        // so the value after it is just out of range. 8191 and 4095.5 are the same limit for units
        // of 1 and 0.5 Hz, and 0.3 Hz is less than one count of the finest unit.
        static const std::vector<double> values{L::quiet_NaN(),
                                                -L::quiet_NaN(),
                                                L::infinity(),
                                                -L::infinity(),
                                                0.0,
                                                -0.0,
                                                L::denorm_min(),
                                                -L::denorm_min(),
                                                L::min(),
                                                L::max(),
                                                -L::max(),
                                                1e300,
                                                2457300.0,
                                                std::nextafter(2457300.0, 3e6),
                                                4095.5,
                                                8191.0,
                                                0.3};
        return values[Below(values.size())];
    }
    // Gives each decade the same share. Drawn evenly up to 3e6, more than 99 percent of the speeds
    // would lie above 1e4 and the fine multipliers would hardly be tried. `lo` must be above 0 for
    // the logarithm.
    double LogUniform(double lo, double hi) {
        return std::exp(
            std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(random_));
    }
    double Speed() { return Pick(4) ? Special() : LogUniform(1e-2, 3e6); }
    double Time() { return Pick(4) ? Special() : LogUniform(1e-7, 1e3); }
    int16_t Curve() {
        static const std::vector<int16_t> odd{2, -1, INT16_MIN, INT16_MAX};
        // Seven in eight are 0 or 1, so that most profiles get past the curve check and reach the
        // arithmetic.
        return Pick(8) ? odd[Below(odd.size())] : static_cast<int16_t>(Below(2));
    }

    // Shared by every draw, so adding or removing one shifts all later cases of a seed.
    std::mt19937 random_;
};

bool InRange(int32_t value, int32_t lo, int32_t hi) {
    return value >= lo && value <= hi;
}

// A written value the register can hold and the chip's ranges allow.
bool PlausibleWrite(const Access& a) {
    // A pattern above INT32_MAX turns negative here and so fails the range checks below.
    const auto v = static_cast<int32_t>(a.value);
    switch (a.number) {
        case reg::RATE_MULT.number:
            return kRateMultipliers.count(v) != 0;
        case reg::FL_SPEED.number:
        case reg::FH_SPEED.number:
            // 0 is allowed because a start that uses only one speed writes the other as 0.
            // ExpectInRange is stricter, as it knows the command.
            return InRange(v, 0, 8191);
        case reg::ACCEL_RATE.number:
        case reg::DECEL_RATE.number:
            return InRange(v, 1, 8192);
        case reg::RAMPDOWN_POINT.number:
            return InRange(v, 0, 0xFFFFFF);
        case reg::OP_MODE.number:
            return a.value <= 0xFFFF;
        default:
            return true;  // PRESET_AMOUNT, COMMAND: any pattern
    }
}

// A failed ASSERT leaves only this function; the calling loop goes on.
void ExpectInRange(const SpeedRegisters& registers, uint16_t command) {
    ASSERT_TRUE(kRateMultipliers.count(registers.rateMultiplier)) << Describe(registers);
    if (command != CMD_START_FH) {
        ASSERT_TRUE(InRange(registers.fl, 1, 8191)) << Describe(registers);
    }
    if (command != CMD_START_FL) {
        ASSERT_TRUE(InRange(registers.fh, 1, 8191)) << Describe(registers);
    }
    // With equal counts there are no ramps, and the ramp fields are not checked.
    if (command == CMD_START_UD && registers.fl != registers.fh) {
        ASSERT_LE(registers.fl, registers.fh);
        ASSERT_TRUE(InRange(registers.accelRate, 1, 8192)) << Describe(registers);
        ASSERT_TRUE(InRange(registers.decelRate, 1, 8192)) << Describe(registers);
        ASSERT_TRUE(InRange(registers.rampDownPoint, 0, 0xFFFFFF)) << Describe(registers);
    }
}

// The profile compiled as SetSpeed does (threshold 0), then, as a preset move would, again
// for a random amount against the threshold that compile left.
TEST(ProfileProperty, ComputationStaysInRange) {
    ProfileGenerator gen(20240611);
    for (int i = 0; i < 3000; ++i) {
        const SpeedProfile profile = gen.Next();
        const uint16_t command = gen.Command();
        SCOPED_TRACE(testing::Message() << "case " << i << " " << Describe(profile) << " cmd 0x"
                                        << std::hex << command);
        testsupport::RecordingRegisterAccess access;
        // A random OP_MODE and manualRampDown show that the results stay in range whatever the
        // chip and driver held before.
        access.SetValue(reg::OP_MODE, static_cast<uint32_t>(gen.Below(0x10000)));
        MotionChipDriver driver(access, {.manualRampDown = static_cast<int16_t>(gen.Below(2))});
        const uint16_t skip = gen.Pick(2) ? 1 : 0;

        SpeedRegisters full{};
        const int32_t result = driver.ComputeSpeedRegisters(profile, full, command, skip);
        ASSERT_TRUE(kDocumentedCodes.count(result)) << result;
        if (result != 0) continue;
        ExpectInRange(full, command);

        const int32_t threshold = driver.state().shortMoveThreshold;
        // Without a positive threshold no amount is short, so there is no correction to test.
        if (threshold <= 0) continue;
        SpeedRegisters corrected{};
        // Drawn from below twice the threshold, so about half the amounts are short: for 439 the
        // range is 0 to 877. Doubling as std::size_t avoids an int32_t overflow for large
        // thresholds.
        corrected.amount = static_cast<int32_t>(gen.Below(2 * static_cast<std::size_t>(threshold)));
        // A profile that was accepted whole must also be accepted when corrected.
        ASSERT_EQ(driver.ComputeSpeedRegisters(profile, corrected, command, 0), 0);
        ExpectInRange(corrected, command);
        // A correction may lower the top speed but must not raise it.
        ASSERT_LE(corrected.fh, full.fh) << Describe(corrected);
    }
}

// SetSpeed followed by moves: every value that reaches a register is one the chip can take.
TEST(ProfileProperty, ProgrammedValuesStayInRange) {
    ProfileGenerator gen(7804);
    for (int i = 0; i < 3000; ++i) {
        const SpeedProfile profile = gen.Next();
        const uint8_t command = gen.Command();
        SCOPED_TRACE(testing::Message() << "case " << i << " " << Describe(profile) << " cmd 0x"
                                        << std::hex << int{command});
        testsupport::RecordingRegisterAccess access;
        MotionChipDriver driver(access);
        // The moves follow even if this call is refused, since a refused asymmetric profile stays
        // saved and a later move may still try to program it.
        std::vector<int32_t> results{driver.SetSpeed(profile, command)};
        for (int move = 0; move < 3; ++move) {
            results.push_back(driver.MovePreset(command, gen.Amount()));
        }
        // Placed between preset moves, so that a continuous move can meet a pending correction and
        // the last preset move runs on what it left.
        results.push_back(driver.MoveContinuous(command, static_cast<int16_t>(gen.Below(2))));
        results.push_back(driver.MovePreset(command, gen.Amount()));
        for (const int32_t result : results) {
            ASSERT_TRUE(kDocumentedCodes.count(result)) << result;
        }
        for (const Access& a : access.accesses()) {
            // Reads are passed over, as they return what the fake already holds.
            if (a.kind == Access::Kind::Write) {
                ASSERT_TRUE(PlausibleWrite(a)) << testing::PrintToString(a);
            }
        }
    }
}

}  // namespace
}  // namespace vmx
