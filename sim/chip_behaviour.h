#pragma once
// What the simulated chip does, in one list, with the reason for each choice where the register
// meanings leave it open. The register file (sim/sim_chip.*) and the motion model
// (sim/motion_model.*) do exactly this, and the tests in tests/sim hold them to it.
//
// The simulated chip is an independent check on the driver. It takes the chip's facts from
// chip/register_map.h (registers and widths, SPI and command bytes, OP_MODE bits, the speed
// unit, the STATUS fields), but its motion follows the chip's own description below (a count
// step every 2 x (rate + 1) reference clocks) with its own arithmetic for times and positions,
// never the driver's formulas. So where the tests run the driver on the board, the driver's
// ramp-down point and short-move correction are checked against a chip that did not borrow
// them.
//
// Registers
// - A transaction is chip select low, the bytes, chip select high. Byte 0 is the command
//   (0x03 read, 0x02 write); any other byte makes the transaction do nothing, so a garbled
//   frame cannot write. Byte 1 is the register number, then the register's bytes, most
//   significant first.
// - A read answers 0x00 while the command and the number go out, then the register's bytes,
//   then 0x00 for any extra byte. The value is taken once, as the register number arrives, so
//   the bytes of a moving counter always belong to one moment.
// - A write takes the bytes after the number, up to the register's width (extra bytes are
//   ignored), and takes effect at chip select high only if all the register's bytes arrived:
//   a cut transaction never leaves a half-written register, as a careful chip would do.
// - Registers that are not in the register table read 0 and ignore writes.
// - STATUS, PORT_STATUS and CURRENT_SPEED are read-only. COUNTER can be written: a move in
//   progress goes on counting from the new value.
//   COMMAND reads back the last byte written; every byte written to it is logged, whether or
//   not it did anything, so tests see exactly what the driver sent.
//
// Speed and ramps
// - The chip puts out pulses at the current count times the speed unit, 1200 / (RATE_MULT + 1)
//   Hz. CURRENT_SPEED shows the whole part of the count, 0 when the chip stands still, and is
//   held at 0x3FFF for a count above it (only registers the driver never writes get there).
// - A linear ramp changes the count by one every kRampStepClocks x (rate + 1) reference clocks,
//   with ACCEL_RATE while speeding up and DECEL_RATE while slowing down. A ramp from FL to FH
//   so puts out (FH^2 - FL^2) x (rate + 1) / ((RATE_MULT + 1) x 8192) pulses, the number the
//   driver's ramp-down point formula gives.
// - With OP_MODE's S-curve bit a ramp takes kSCurveLengthFactor times as long: its acceleration
//   rises linearly to the linear ramp's slope at the midpoint and falls back, so the speed curve
//   is symmetric about the midpoint and the ramp puts out twice the pulses of the linear one,
//   again what the driver's formula says.
// - The count moves smoothly along a ramp; the pulse count and CURRENT_SPEED show its whole
//   part. Positions and speeds are closed forms of the time since the start, so a read costs
//   the same however long the move has run.
//
// Starting a move
// - 0x40 runs at FL, 0x41 at FH, 0x43 ramps from FL up to FH and, for a preset move, back down
//   to FL; a 0x43 start with FH at or below FL runs at FL throughout, no ramps.
// - The operation mode is OP_MODE bits 0..3 (0x5 preset, 0x0 continuous, 0x1 mode 1); bit 4 set
//   means minus. Speed, rate, amount and mode registers are taken at the start: written during
//   a move they take effect at the next start, so a running move never changes under the host.
// - A start while a move runs is logged and otherwise ignored: the running move keeps its
//   profile, as it keeps the registers it took at its start.
// - Starts that do nothing (the command is still logged and COUNTER keeps its value):
//   a starting speed register of 0 (FL_SPEED for 0x40, FH_SPEED for 0x41, both for 0x43),
//   because a move at count 0 never puts out a pulse; a preset move of PRESET_AMOUNT 0, which
//   has nothing to put out; an operation mode other than preset, continuous and mode 1, which
//   the model does not have; a move toward an active end limit; mode 1 while ORG is active.
//
// Moves
// - A preset move puts out exactly PRESET_AMOUNT pulses and stops; it never runs past its
//   amount, even while stopping.
//   - With both ramp-down bits of OP_MODE set (OPMODE_RAMPDOWN), deceleration begins when the
//     pulses left equal RAMPDOWN_POINT. A point that comes during acceleration starts the
//     deceleration from the speed reached there. A deceleration that reaches FL early leaves
//     the rest at FL; one that would run past the amount ends the move on its last pulse, a
//     little above FL (the driver's point is rounded down, so with the driver's values the last
//     pulse comes less than one pulse before FL).
//   - With the bits clear the chip finds the point itself so that the move ends at FL. A move
//     too short to reach FH becomes a triangle: it speeds up to the peak at which both ramps
//     together put out the amount, then slows down straight away.
// - A continuous move runs until a stop code or an end limit stops it.
// - Mode 1 runs like a continuous move and also ends, at once, when ORG becomes active: an
//   origin search. AUX_CONTROL is stored but changes nothing.
//
// Stopping
// - 0x31 stops the output at once. 0x32 ramps from the present speed down to FL at DECEL_RATE
//   and then stops; at or below FL it stops at once, and during a deceleration already under
//   way it stops where that ramp reaches FL. Other command bytes are only logged.
// - A move toward an active end limit (PEL for plus, MEL for minus) does not start, and a limit
//   that becomes active during a move toward it stops the move at once; a limit behind the move
//   changes nothing. The STP input is only reported in STATUS; it does not stop a move.
// - Frozen motion (FreezeMotion, the "chip never stops" fault): the chip's time stands still, so
//   it keeps its condition, speed and counter; unfrozen, the move carries on where it was. Stop
//   codes act in the frozen time: 0x31 ends the move at once, the ramp of 0x32 runs only once
//   the motion is unfrozen.
//
// STATUS and COUNTER
// - COUNTER is the signed position: up one per pulse in the plus direction, down one in the
//   minus direction, wrapping at 32 bits.
// - Conditions in STATUS bits 24..27: 0 stopped, 7 at FL (also the FL run after an early
//   deceleration), 8 speeding up, 9 at FH, 11 slowing down. The model has one high speed, so 10
//   never shows; nor do 1..6 and 12..15, which belong to waits, timers and start control the
//   simulated board does not have.
// - Board inputs that tests set show in STATUS (MEL, PEL, ORG, STP) and PORT_STATUS (P0..P3).

#include <cstdint>

#include "chip/register_map.h"

namespace vmx::sim::behaviour {

// Reference clocks per count step of a linear ramp, times (rate + 1).
inline constexpr double kRampStepClocks = 2.0;

// How many times longer an S-shaped ramp is than the linear ramp between the same counts.
inline constexpr double kSCurveLengthFactor = 2.0;

// The operation mode inside OP_MODE's mode field, without the direction bit.
inline constexpr uint32_t kModeOperationMask = OPMODE_MODE_FIELD & ~OPMODE_MINUS;

}  // namespace vmx::sim::behaviour
