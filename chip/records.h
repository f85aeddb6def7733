#pragma once
// Plain value records passed between the panel and the driver, and the driver's own state.
// Fields are in the documented order; every record starts all zero.

#include <cstdint>

namespace vmx {

// What the operator asks for, in physical units.
struct SpeedProfile {
    double fl = 0.0;         // start speed, Hz
    double fh = 0.0;         // high speed, Hz
    double accelTime = 0.0;  // s
    double decelTime = 0.0;  // s
    int16_t curve = 0;       // 0 linear, 1 S-curve
};

// Register values computed from a profile.
struct SpeedRegisters {
    int32_t fl = 0;              // FL_SPEED, speed units
    int32_t fh = 0;              // FH_SPEED, speed units
    int32_t rateMultiplier = 0;  // RATE_MULT
    int32_t accelRate = 0;       // ACCEL_RATE, 1..8192
    int32_t decelRate = 0;       // DECEL_RATE, 1..8192
    int32_t mode = 0;            // OP_MODE word (start command 0x43 only)
    int32_t rampDownPoint = 0;   // RAMPDOWN_POINT, 24 bits
    int32_t amount = 0;          // magnitude of the preset move being corrected; not a register
};

// STATUS and PORT_STATUS decoded.
struct StatusBits {
    int16_t p0 = 0;  // PORT_STATUS bit 0
    int16_t p1 = 0;  // PORT_STATUS bit 1
    int16_t p2 = 0;  // PORT_STATUS bit 2
    int16_t p3 = 0;  // PORT_STATUS bit 3
    int16_t bit31 = 0;
    int16_t stp = 0;  // STATUS bit 30
    int16_t bit29 = 0;
    int16_t condition = 0;  // STATUS bits 24..27
    int16_t bit23 = 0;
    int16_t bit22 = 0;
    int16_t org = 0;  // STATUS bit 21
    int16_t bit20 = 0;
    int16_t bit19 = 0;
    int16_t pel = 0;  // STATUS bit 18
    int16_t mel = 0;  // STATUS bit 17
    int16_t bit16 = 0;
    int16_t bits8to11 = 0;  // STATUS bits 8..11
    int16_t bit7 = 0;
};

// State that carries a speed setting over to later moves (short-move correction and restore).
struct DriverState {
    int16_t manualRampDown = 0;
    int32_t shortMoveThreshold = 0;
    int16_t shortMoveCorrected = 0;
    SpeedProfile savedProfile{};
};

}  // namespace vmx
