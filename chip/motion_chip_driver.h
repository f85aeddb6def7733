#pragma once
// The motion chip driver: speed-register computation, motion commands with the short-move
// correction and its restore, and the monitoring reads. Every operation returns a result
// code of chip/register_map.h, never throws, stops at the first failing step and writes its
// outputs only when it succeeded.

#include <cstdint>

#include "bridge/register_access.h"
#include "chip/records.h"

namespace vmx {

// Picks the finest rate multiplier in which `speed` (Hz) is at most 8191 speed units.
void SelectRateMultiplier(double speed, int32_t& rateMultiplier);

class MotionChipDriver {
public:
    // `access` must outlive the driver. The driver state starts all zero.
    explicit MotionChipDriver(RegisterAccess& access);

    // Speed-register computation.
    int32_t ComputeSpeedRegisters(const SpeedProfile& profile, SpeedRegisters& registers,
                                  uint16_t startCommand, uint16_t skipRampDownPoint);
    int32_t ComputeRampDownPoint(SpeedRegisters& registers, int16_t curve);
    void CorrectShortMove(SpeedRegisters& registers, int16_t curve);

    // Motion commands. A stop is RegisterAccess::WriteCommand with a stop code.
    int32_t ProgramSpeedRegisters(const SpeedRegisters& registers, uint16_t startCommand);
    int32_t SetSpeed(const SpeedProfile& profile, uint8_t startCommand);
    int32_t MovePreset(uint8_t startCommand, int32_t amount);
    int32_t MoveContinuous(uint8_t startCommand, int16_t direction);
    int32_t MoveModeOne(uint8_t startCommand, int16_t direction, int16_t aux);

    // Monitoring reads.
    int32_t ReadSpeed(double& speed);
    int32_t ReadCounter(int32_t& counter);
    int32_t ReadStatusBits(StatusBits& bits);

    const DriverState& state() const { return state_; }
    DriverState& state() { return state_; }  // for tests that start from a given state

private:
    RegisterAccess& access_;
    DriverState state_{};
};

}  // namespace vmx
