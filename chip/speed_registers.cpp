// Speed-register computation: a profile in Hz and seconds into the chip's integer speed
// registers. Double arithmetic in the documented order, truncation toward zero; every
// double that could lie outside the 32-bit range is bounded before it is converted.

#include <array>
#include <cmath>
#include <limits>

#include "chip/motion_chip_driver.h"

namespace vmx {
namespace {

constexpr double kMaxSpeedCount = 8191.0;           // FL_SPEED and FH_SPEED go up to 8191
constexpr double kMaxSpeed = 2457300.0;             // 8191 units of 300 Hz
constexpr double kShortMoveCut = 0.3;               // share of the peak above FL that is cut
constexpr double kRampDownPointLimit = 16777216.0;  // RAMPDOWN_POINT holds 24 bits
static_assert(kRampDownPointLimit == static_cast<double>(1u << (8 * reg::RAMPDOWN_POINT.width)));
constexpr int32_t kMinRate = 1;
constexpr int32_t kMaxRate = 8192;

struct RateRow {
    double above;  // Hz; strictly greater-than, so a threshold speed takes the finer row
    int32_t rateMultiplier;
};
constexpr std::array<RateRow, 9> kRateRows{{
    {1638200.0, 3},
    {819100.0, 5},
    {409550.0, 11},
    {163820.0, 23},
    {81910.0, 59},
    {40955.0, 119},
    {16382.0, 239},
    {8191.0, 599},
    {4095.5, 1199},
}};
constexpr int32_t kFinestRateMultiplier = 2399;

// The table is derived: a row is taken for speeds the next finer multiplier cannot hold, so its
// threshold is 8191 x 1200 / (m + 1) for the m of the row below it (for the last row, the
// finest multiplier). The coarsest multiplier's own top, 8191 x 300 Hz, is the highest speed.
static_assert([] {
    for (std::size_t i = 0; i < kRateRows.size(); ++i) {
        const int32_t finer =
            i + 1 < kRateRows.size() ? kRateRows[i + 1].rateMultiplier : kFinestRateMultiplier;
        if (kRateRows[i].above != kMaxSpeedCount * SpeedUnitHz(finer)) return false;
    }
    return kMaxSpeed == kMaxSpeedCount * SpeedUnitHz(kRateRows[0].rateMultiplier);
}());

// NaN fails both comparisons and is rejected with the out-of-range speeds.
bool SpeedInRange(double speed) {
    return speed > 0.0 && speed <= kMaxSpeed;
}

// Truncates toward zero, saturating at the 32-bit range; NaN gives 0. Used where a record
// handed in from outside could drive the arithmetic beyond what the chip's ranges allow.
int32_t SaturatingTrunc(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Speed in Hz to a count of speed units, at least 1. Only called with speeds already in
// range, so the quotient lies in 0 .. 8191.
int32_t SpeedCount(double speed, int32_t rateMultiplier) {
    const int32_t count = static_cast<int32_t>(speed / SpeedUnitHz(rateMultiplier));
    return count == 0 ? 1 : count;
}

// trunc(quotient) - 1, clamped to 1 .. 8192. Decided on the double so that an infinite or
// enormous quotient never reaches the integer conversion.
int32_t ClampedRate(double quotient) {
    if (quotient >= static_cast<double>(kMaxRate + 1)) return kMaxRate;
    if (!(quotient >= static_cast<double>(kMinRate + 1))) return kMinRate;
    return static_cast<int32_t>(quotient) - 1;
}

// (rateMultiplier + 1) x 8192: the reference clock in speed units per second squared.
// Formed in 64 bits so no record can overflow it; the chip's multipliers fit 32 bits.
double TimeBase(const SpeedRegisters& registers) {
    return static_cast<double>((int64_t{registers.rateMultiplier} + 1) * kSpeedUnitDivider);
}

// fh x fh - fl x fl with the squares formed as doubles (exact for every count the chip has).
double SquareDifference(const SpeedRegisters& registers) {
    const double fh = registers.fh;
    const double fl = registers.fl;
    return fh * fh - fl * fl;
}

// Pulses of a ramp between FL and FH at `rateSum` (decelRate + 1 for the deceleration,
// accelRate + decelRate + 2 for both ramps); an S-curve takes twice as many.
double RampPulses(const SpeedRegisters& registers, int64_t rateSum, int16_t curve) {
    double pulses = SquareDifference(registers) * static_cast<double>(rateSum);
    if (curve == 1) pulses = 2.0 * pulses;
    return pulses / TimeBase(registers);
}

// The short-move correction against an explicit threshold, so that ComputeRampDownPoint
// can try it on copies and commit only when the ramp-down point fits. Curve 1 is the
// S-curve; any other value is taken as linear (the callers pass only 0 or 1).
void CorrectShortMoveWith(SpeedRegisters& registers, int16_t curve, int32_t& threshold) {
    const int64_t rateSum = int64_t{registers.accelRate} + registers.decelRate + 2;
    if (threshold == 0) {
        threshold = SaturatingTrunc(RampPulses(registers, rateSum, curve));
        return;
    }
    if (registers.amount >= threshold) return;

    const double x = TimeBase(registers) * static_cast<double>(registers.amount);
    const double y = static_cast<double>(registers.fl) * static_cast<double>(registers.fl);
    const double divisor = static_cast<double>(curve == 1 ? 2 * rateSum : rateSum);
    double z = x / divisor + y;
    // A move never peaks below its start speed. With a non-negative amount z is at least y
    // anyway; this only keeps a negative amount from a hand-made record out of sqrt.
    if (!(z >= y)) z = y;
    const int32_t peak = SaturatingTrunc(std::sqrt(z));
    const double rise = static_cast<double>(peak) - static_cast<double>(registers.fl);
    const int32_t cut = SaturatingTrunc(rise * kShortMoveCut);
    registers.fh = SaturatingTrunc(static_cast<double>(peak) - static_cast<double>(cut));
}

}  // namespace

void SelectRateMultiplier(double speed, int32_t& rateMultiplier) {
    for (const RateRow& row : kRateRows) {
        if (speed > row.above) {
            rateMultiplier = row.rateMultiplier;
            return;
        }
    }
    rateMultiplier = kFinestRateMultiplier;
}

int32_t MotionChipDriver::ComputeSpeedRegisters(const SpeedProfile& profile,
                                                SpeedRegisters& registers, uint16_t startCommand,
                                                uint16_t skipRampDownPoint) {
    switch (startCommand) {
        case CMD_START_FL:
            if (!SpeedInRange(profile.fl)) return ERR_SPEED_RANGE;
            SelectRateMultiplier(profile.fl, registers.rateMultiplier);
            registers.fl = SpeedCount(profile.fl, registers.rateMultiplier);
            return RESULT_OK;
        case CMD_START_FH:
            if (!SpeedInRange(profile.fh)) return ERR_SPEED_RANGE;
            SelectRateMultiplier(profile.fh, registers.rateMultiplier);
            registers.fh = SpeedCount(profile.fh, registers.rateMultiplier);
            return RESULT_OK;
        case CMD_START_UD:
            return ComputeRampedStart(profile, registers, skipRampDownPoint);
        default:
            return ERR_BAD_COMMAND;
    }
}

int32_t MotionChipDriver::ComputeRampedStart(const SpeedProfile& profile, SpeedRegisters& registers,
                                             uint16_t skipRampDownPoint) {
    // Speeds before times, and nothing written until both pass.
    if (!SpeedInRange(profile.fh) || !SpeedInRange(profile.fl) || !(profile.fl <= profile.fh)) {
        return ERR_SPEED_RANGE;
    }
    if (!(profile.accelTime > 0.0) || !(profile.decelTime > 0.0)) return ERR_RAMP_TIME;

    uint32_t opMode = 0;
    if (const int32_t result = access_.Read(reg::OP_MODE, opMode); result != RESULT_OK) {
        return result;
    }
    registers.mode = static_cast<int32_t>(opMode);
    if (state_.manualRampDown != 0) {
        registers.mode |= static_cast<int32_t>(OPMODE_RAMPDOWN);
    } else {
        registers.mode &= static_cast<int32_t>(0xFFFF & ~OPMODE_RAMPDOWN);
    }

    // FL and FH share the multiplier chosen for FH.
    SelectRateMultiplier(profile.fh, registers.rateMultiplier);
    registers.fl = SpeedCount(profile.fl, registers.rateMultiplier);
    registers.fh = SpeedCount(profile.fh, registers.rateMultiplier);
    if (registers.fl == registers.fh) return RESULT_OK;  // no ramps to compute

    const int32_t span = registers.fh - registers.fl;  // 1 .. 8190
    switch (profile.curve) {
        case 1:
            registers.mode |= static_cast<int32_t>(OPMODE_SCURVE);
            registers.accelRate =
                ClampedRate(kReferenceClockHz * profile.accelTime / static_cast<double>(span * 4));
            registers.decelRate =
                ClampedRate(kReferenceClockHz * profile.decelTime / static_cast<double>(span * 4));
            break;
        case 0:
            registers.accelRate =
                ClampedRate(kReferenceClockHz * profile.accelTime / static_cast<double>(span * 2));
            registers.decelRate =
                ClampedRate(kReferenceClockHz * profile.decelTime / static_cast<double>(span * 2));
            registers.mode &= static_cast<int32_t>(0xFFFF & ~OPMODE_SCURVE);
            break;
        default:
            return ERR_BAD_CURVE;
    }

    if (state_.manualRampDown == 0) {
        registers.rampDownPoint = 0;
        return RESULT_OK;
    }
    if (skipRampDownPoint == 0) return ComputeRampDownPoint(registers, profile.curve);
    return RESULT_OK;
}

int32_t MotionChipDriver::ComputeRampDownPoint(SpeedRegisters& registers, int16_t curve) {
    // Work on copies: a point the register cannot hold leaves the record and the threshold
    // exactly as they were, like the other rejections of a profile.
    SpeedRegisters corrected = registers;
    int32_t threshold = state_.shortMoveThreshold;
    CorrectShortMoveWith(corrected, curve, threshold);

    const double point = RampPulses(corrected, int64_t{corrected.decelRate} + 1, curve);
    // Written as is, only the low 24 bits would reach the chip and it would start to
    // decelerate at the wrong place: the ramps are too long for the chip at this speed.
    if (!(point >= 0.0 && point < kRampDownPointLimit)) return ERR_RAMP_TIME;

    corrected.rampDownPoint = static_cast<int32_t>(point);
    registers = corrected;
    state_.shortMoveThreshold = threshold;
    return RESULT_OK;
}

void MotionChipDriver::CorrectShortMove(SpeedRegisters& registers, int16_t curve) {
    CorrectShortMoveWith(registers, curve, state_.shortMoveThreshold);
}

}  // namespace vmx
