#pragma once
// Every behaviour of the simulated chip that the register meanings leave open, in one place.
// The register file and the motion model read these constants; the README section "The
// simulated board" explains each in plain words. Change a behaviour here, not in the code that uses
// it.

#include <cstdint>

#include "chip/register_map.h"

namespace vmx::sim::behaviour {

// --- Clock and speed -----------------------------------------------------------------------

// A linear ramp changes the count by one every kRampStepClocks x (rate + 1) reference clocks,
// the rate being ACCEL_RATE while accelerating and DECEL_RATE while decelerating.
inline constexpr double kRampStepClocks = 2.0;

// With the S-curve bit an S-shaped ramp between the same two counts takes this many times as
// long as the linear one. Its acceleration rises linearly to the linear ramp's slope at the
// midpoint and falls back linearly, so the speed curve is point-symmetric about the midpoint
// and the ramp puts out twice the pulses of the linear ramp.
inline constexpr double kSCurveLengthFactor = 2.0;

// CURRENT_SPEED shows the integer part of the count being put out in bits 0..13, held at
// 0x3FFF for a count above it (only registers the driver never writes get there); 0 when the
// chip stands still.

// --- Starting a move -----------------------------------------------------------------------

// Operation modes (OP_MODE bits 0..3; bit 4 is the direction, set for minus).
inline constexpr uint32_t kModeOperationMask = 0x0F;
inline constexpr uint32_t kModeContinuous = OPMODE_CONTINUOUS;
inline constexpr uint32_t kModeOne = OPMODE_MODE_ONE;
inline constexpr uint32_t kModePreset = OPMODE_PRESET;

// A start command in any other operation mode starts nothing (the command is still logged).
inline constexpr bool kUnknownModeStarts = false;

// A start command that arrives while a move runs is logged and otherwise ignored: the running
// move keeps its profile. Speed registers written during a move take effect at the next start.
inline constexpr bool kStartWhileMovingIgnored = true;

// A start whose starting speed register is 0 does not start: 0x40 needs FL_SPEED, 0x41 needs
// FH_SPEED, 0x43 needs both (a move at count 0 would never put out a pulse). Not a switch:
// the motion model plans no move at speed 0.

// A preset move of PRESET_AMOUNT 0 has nothing to put out: it does not start.
inline constexpr bool kZeroAmountPresetStarts = false;

// The ramped start 0x43 with FH_SPEED at or below FL_SPEED runs at FL throughout, no ramps.

// --- Ramp-down ----------------------------------------------------------------------------

// Deceleration of a preset move starts at the programmed RAMPDOWN_POINT (pulses left) only
// when both ramp-down bits of OP_MODE are set; otherwise the chip finds the point itself so
// that the move ends at FL (a triangle when the move is too short to reach FH).
inline constexpr uint32_t kManualRampDownBits = OPMODE_RAMPDOWN;

// When the programmed point comes during acceleration, deceleration starts from the speed
// reached there. A deceleration that reaches FL early leaves the rest at FL; one that would
// run past the amount ends the move on its last pulse, a little above FL.

// --- Ending a move ------------------------------------------------------------------------

// Operation mode 1 runs like a continuous move and also ends, at once, when the ORG input is
// active (an origin search). It does not start while ORG is active.
inline constexpr bool kModeOneStopsAtOrigin = true;

// Stop 0x32 ramps from the present speed down to FL at the DECEL_RATE and then stops; at or
// below FL it stops at once. A preset move never runs past its amount, even while stopping.

// While the motion is frozen its time stands still, and stop codes act in that frozen time:
// 0x31 ends the move at once, the ramp of 0x32 only runs once the motion is unfrozen.

// A move toward an active end limit (PEL for plus, MEL for minus) does not start; an end
// limit that becomes active during a move toward it stops the move at once.
// The STP input is only reported in STATUS; it does not stop a move.
inline constexpr bool kStpInputStopsMotion = false;

// --- Registers ----------------------------------------------------------------------------

// A write takes effect at chip select high and only when all the register's bytes arrived;
// a shorter write is dropped, so a cut transaction never leaves a half-written register.
inline constexpr bool kShortWriteIgnored = true;

// COUNTER can be written; the move in progress goes on counting from the written value.
// STATUS, PORT_STATUS and CURRENT_SPEED are read-only: writes to them are ignored.
inline constexpr bool kCounterWritable = true;

// COMMAND reads back the last byte written to it.

// --- STATUS --------------------------------------------------------------------------------

// Operating conditions reported in STATUS bits 24..27. The model has one high speed, so
// condition 10 is never reported; nor are 1..6 and 12..15, which belong to waits, timers and
// start control the simulated board does not have.

}  // namespace vmx::sim::behaviour
