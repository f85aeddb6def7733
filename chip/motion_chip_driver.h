#pragma once
// The motion chip driver: speed-register computation, motion commands with the short-move
// correction and its restore, and the monitoring reads. Every operation returns a result
// code of chip/register_map.h, never throws, stops at the first failing step and writes its
// outputs only when it succeeded.

#include <cstdint>

#include "chip/records.h"
#include "chip/register_access.h"

namespace vmx {

// Picks the finest rate multiplier in which `speed` (Hz) is at most 8191 speed units.
void SelectRateMultiplier(double speed, int32_t& rateMultiplier);

class MotionChipDriver {
  public:
    // `access` must outlive the driver. The driver state starts as `initial`: all zero for a
    // fresh driver, or a given state for a driver that carries on from earlier settings.
    explicit MotionChipDriver(RegisterAccess& access, const DriverState& initial = {});

    // Speed-register computation. ComputeSpeedRegisters also rejects, with ERR_RAMP_TIME, a
    // ramp-down point that does not fit the 24 bits of RAMPDOWN_POINT; ComputeRampDownPoint
    // then leaves the record and the short-move threshold as they were.
    int32_t ComputeSpeedRegisters(const SpeedProfile& profile, SpeedRegisters& registers,
                                  uint16_t startCommand, uint16_t skipRampDownPoint);
    int32_t ComputeRampDownPoint(SpeedRegisters& registers, int16_t curve);
    void CorrectShortMove(SpeedRegisters& registers, int16_t curve);

    // Motion commands. A stop is RegisterAccess::WriteCommand with a stop code.
    // MovePreset takes -2147483648 as a minus move of 2147483648 pulses (0x80000000 in
    // PRESET_AMOUNT). MoveContinuous and MoveModeOne take direction 0 (plus) or 1 (minus);
    // any other direction returns ERR_BAD_COMMAND before any register access or state change.
    int32_t ProgramSpeedRegisters(const SpeedRegisters& registers, uint16_t startCommand);
    int32_t SetSpeed(const SpeedProfile& profile, uint8_t startCommand);
    int32_t MovePreset(uint8_t startCommand, int32_t amount);
    int32_t MoveContinuous(uint8_t startCommand, int16_t direction);
    int32_t MoveModeOne(uint8_t startCommand, int16_t direction, int16_t aux);

    // Monitoring reads.
    int32_t ReadSpeed(double& speed);
    int32_t ReadCounter(int32_t& counter);
    int32_t ReadStatusBits(StatusBits& bits);

    // The register access the driver was built on, for callers that reach the chip directly
    // (raw reads, stop commands) the same way the driver does.
    RegisterAccess& access() const { return access_; }

    const DriverState& state() const { return state_; }

  private:
    // Recompiles savedProfile for the start command (with `amount` for a correction, 0 for a
    // restore) and programs it.
    int32_t ReprogramSavedProfile(uint8_t startCommand, int32_t amount, uint16_t skipRampDownPoint);
    // The restore step shared by MoveContinuous and MoveModeOne.
    int32_t RestoreForContinuousMove(uint8_t startCommand);
    // Reads OP_MODE, replaces its mode field (bits 0..4) and writes it back.
    int32_t WriteModeField(uint32_t modeField);
    int32_t ComputeRampedStart(const SpeedProfile& profile, SpeedRegisters& registers,
                               uint16_t skipRampDownPoint);

    RegisterAccess& access_;
    DriverState state_;
};

}  // namespace vmx
