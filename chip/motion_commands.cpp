// Motion commands: programming a computed record, setting a speed profile, and the moves
// with the short-move correction and the restore of the full profile afterwards.

#include <array>

#include "chip/motion_chip_driver.h"

namespace vmx {
namespace {

bool ValidDirection(int16_t direction) {
    return direction == 0 || direction == 1;
}

uint32_t DirectionBit(bool minus) {
    return minus ? OPMODE_MINUS : 0;
}

}  // namespace

MotionChipDriver::MotionChipDriver(RegisterAccess& access, const DriverState& initial)
    : access_(access), state_(initial) {}

// Stops at the first failing write, so registers written before it keep their new values. The
// start command only chooses which registers are written; nothing here starts the axis.
int32_t MotionChipDriver::ProgramSpeedRegisters(const SpeedRegisters& registers,
                                                uint16_t startCommand) {
    if (startCommand != CMD_START_FL && startCommand != CMD_START_FH &&
        startCommand != CMD_START_UD) {
        return ERR_BAD_COMMAND;
    }
    struct Write {
        const Register& target;
        int32_t value;
    };
    const std::array<Write, 7> writes{{
        {reg::RATE_MULT, registers.rateMultiplier},
        {reg::FL_SPEED, registers.fl},
        {reg::FH_SPEED, registers.fh},
        {reg::ACCEL_RATE, registers.accelRate},
        {reg::DECEL_RATE, registers.decelRate},
        {reg::RAMPDOWN_POINT, registers.rampDownPoint},
        {reg::OP_MODE, registers.mode},
    }};
    // The ramp registers and OP_MODE only matter for a ramped start that has ramps.
    const bool ramped = startCommand == CMD_START_UD && registers.fl != registers.fh;
    // The three speed registers stand first in the table so that a count of 3 selects just them;
    // reordering the table would break this.
    const std::size_t count = ramped ? writes.size() : 3;
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t result =
            access_.Write(writes[i].target, static_cast<uint32_t>(writes[i].value));
        if (result != RESULT_OK) return result;
    }
    return RESULT_OK;
}

int32_t MotionChipDriver::SetSpeed(const SpeedProfile& profile, uint8_t startCommand) {
    SpeedRegisters registers{};
    // Compared exactly; NaN compares neither less nor greater, so it counts as equal.
    const bool asymmetric =
        profile.accelTime < profile.decelTime || profile.accelTime > profile.decelTime;
    // Must be set before the computation, because ComputeRampedStart reads it to set or clear
    // OPMODE_RAMPDOWN and to decide whether a ramp-down point is needed.
    state_.manualRampDown = (startCommand == CMD_START_UD && asymmetric) ? 1 : 0;

    uint16_t skipRampDownPoint = 1;
    if (state_.manualRampDown != 0) {
        // A zero threshold makes ComputeRampDownPoint store the pulses that both full ramps take.
        // For 100 to 800 Hz with 0.3 s up and 0.6 s down, the counts are 200 and 1600, the rates
        // 1052 and 2105, and the threshold becomes 404 pulses.
        state_.shortMoveThreshold = 0;
        state_.savedProfile = profile;
        skipRampDownPoint = 0;
    }
    const int32_t result =
        ComputeSpeedRegisters(profile, registers, startCommand, skipRampDownPoint);
    if (result != RESULT_OK) return result;
    return ProgramSpeedRegisters(registers, startCommand);
}

// Starts from the saved profile in Hz rather than from the last registers, so repeated corrections
// do not build on an already lowered high speed.
int32_t MotionChipDriver::ReprogramSavedProfile(uint8_t startCommand, int32_t amount,
                                                uint16_t skipRampDownPoint) {
    SpeedRegisters registers{};
    const SpeedProfile profile = state_.savedProfile;
    registers.amount = amount;
    const int32_t result =
        ComputeSpeedRegisters(profile, registers, startCommand, skipRampDownPoint);
    if (result != RESULT_OK) return result;
    return ProgramSpeedRegisters(registers, startCommand);
}

// A corrected preset move leaves a lowered FH_SPEED in the chip, and a continuous move would run
// at it unless the full profile is programmed first.
int32_t MotionChipDriver::RestoreForContinuousMove(uint8_t startCommand) {
    if (state_.manualRampDown == 0 || state_.shortMoveCorrected == 0) return RESULT_OK;
    state_.shortMoveThreshold = 0;
    // No ramp-down point here: the threshold stays 0 until the next asymmetric SetSpeed.
    const int32_t result = ReprogramSavedProfile(startCommand, 0, 1);
    if (result != RESULT_OK) return result;
    // Cleared only after every write succeeded, so a failed restore is tried again by the next
    // move.
    state_.shortMoveCorrected = 0;
    return RESULT_OK;
}

int32_t MotionChipDriver::WriteModeField(uint32_t modeField) {
    uint32_t opMode = 0;
    if (const int32_t result = access_.Read(reg::OP_MODE, opMode); result != RESULT_OK) {
        return result;
    }
    // With OP_MODE at 0x0485, a minus preset move (0x15) gives 0x0480 | 0x15 = 0x0495, so the ramp
    // bits survive. modeField must fit in bits 0..4 or it would alter them.
    opMode = (opMode & ~OPMODE_MODE_FIELD) | modeField;
    return access_.Write(reg::OP_MODE, opMode);
}

int32_t MotionChipDriver::MovePreset(uint8_t startCommand, int32_t amount) {
    // The magnitude as an unsigned 32-bit value: -2147483648 gives 2147483648 (0x80000000),
    // which PRESET_AMOUNT holds as it is.
    const uint32_t magnitude =
        amount < 0 ? 0u - static_cast<uint32_t>(amount) : static_cast<uint32_t>(amount);

    if (state_.manualRampDown != 0) {
        // Compared in 64 bits: a magnitude above INT32_MAX is never a short move.
        if (int64_t{state_.shortMoveThreshold} > int64_t{magnitude}) {
            // Set before the reprogramming, so that if the writes fail partway the next long move
            // still restores the full profile.
            state_.shortMoveCorrected = 1;
            // The cast cannot overflow, since the magnitude is below a 32-bit threshold. With a
            // threshold of 404 as in the SetSpeed example, 200 pulses give a peak count of 1133,
            // and cutting 279 leaves fh at 854, or 427 Hz.
            const int32_t result =
                ReprogramSavedProfile(startCommand, static_cast<int32_t>(magnitude), 0);
            if (result != RESULT_OK) return result;
        } else if (state_.shortMoveCorrected != 0) {
            // Against the old threshold, the amount of 0 would pass for a short move and pull fh
            // down to fl. A threshold of 0 keeps fh and has the full ramps measured again.
            state_.shortMoveThreshold = 0;
            const int32_t result = ReprogramSavedProfile(startCommand, 0, 0);
            if (result != RESULT_OK) return result;
            state_.shortMoveCorrected = 0;
        }
    }

    if (const int32_t result = WriteModeField(OPMODE_PRESET | DirectionBit(amount < 0));
        result != RESULT_OK) {
        return result;
    }
    if (const int32_t result = access_.Write(reg::PRESET_AMOUNT, magnitude); result != RESULT_OK) {
        return result;
    }
    // The start goes last, because the mode and the amount must be in their registers before the
    // axis moves.
    return access_.WriteCommand(startCommand);
}

int32_t MotionChipDriver::MoveContinuous(uint8_t startCommand, int16_t direction) {
    // An unknown direction must not move the axis either way, nor reprogram anything.
    if (!ValidDirection(direction)) return ERR_BAD_COMMAND;
    if (const int32_t result = RestoreForContinuousMove(startCommand); result != RESULT_OK) {
        return result;
    }
    if (const int32_t result = WriteModeField(OPMODE_CONTINUOUS | DirectionBit(direction == 1));
        result != RESULT_OK) {
        return result;
    }
    return access_.WriteCommand(startCommand);
}

int32_t MotionChipDriver::MoveModeOne(uint8_t startCommand, int16_t direction, int16_t aux) {
    if (!ValidDirection(direction)) return ERR_BAD_COMMAND;
    if (const int32_t result = RestoreForContinuousMove(startCommand); result != RESULT_OK) {
        return result;
    }
    if (aux < 0 || aux > 1) return ERR_AUX_BIT;

    uint32_t auxControl = 0;
    if (const int32_t result = access_.Read(reg::AUX_CONTROL, auxControl); result != RESULT_OK) {
        return result;
    }
    // The range check limits aux to bit 0, so the other AUX_CONTROL bits are written back as read.
    auxControl = (auxControl & ~AUX_BIT0) | static_cast<uint32_t>(aux);
    if (const int32_t result = access_.Write(reg::AUX_CONTROL, auxControl); result != RESULT_OK) {
        return result;
    }
    if (const int32_t result = WriteModeField(OPMODE_MODE_ONE | DirectionBit(direction == 1));
        result != RESULT_OK) {
        return result;
    }
    return access_.WriteCommand(startCommand);
}

}  // namespace vmx
