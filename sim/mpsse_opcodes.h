#pragma once
// The MPSSE opcode table of the simulated engine: which bytes are commands, how many argument
// bytes follow each one, and what it does. Shared by the decoder, the tests and any trace; the
// bytes themselves are the named commands of usb/mpsse.h that the bridge link sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "usb/mpsse.h"

namespace vmx::sim {

enum class OpKind {
    SetLowByte,     // value, direction of the low byte lines
    ReadLowByte,    // answers the low byte pin states
    SetHighByte,    // value, direction of the high byte lines
    ReadHighByte,   // answers the high byte pin states
    LoopbackOn,     // DI reads what DO sends
    LoopbackOff,    // DI reads the pin again
    ClockDivisor,   // divisor low, high
    SendImmediate,  // flush answers to the host
    WaitOnIoHigh,   // wait until GPIOL1 is high
    WaitOnIoLow,    // wait until GPIOL1 is low
    ClockData,      // the data-clocking family 0x10..0x3F
    ClockTms,       // TMS clocking (JTAG); no SPI effect
};

struct Opcode {
    uint8_t code;
    OpKind kind;
    uint8_t argumentBytes;  // bytes after the opcode; data bytes of a clocking command excluded
    std::string_view name;
};

// The commands with a fixed shape. The data-clocking family is described by its flag bits
// (see ClockingFlags) rather than listed byte by byte.
inline constexpr std::array<Opcode, 16> kFixedOpcodes{{
    {mpsse::SET_BITS_LOW, OpKind::SetLowByte, 2, "set low byte: value, direction"},
    {mpsse::GET_BITS_LOW, OpKind::ReadLowByte, 0, "read low byte: one byte answered"},
    {mpsse::SET_BITS_HIGH, OpKind::SetHighByte, 2, "set high byte: value, direction"},
    {mpsse::GET_BITS_HIGH, OpKind::ReadHighByte, 0, "read high byte: one byte answered"},
    {mpsse::LOOPBACK_ON, OpKind::LoopbackOn, 0, "loopback on: DO drives DI"},
    {mpsse::LOOPBACK_OFF, OpKind::LoopbackOff, 0, "loopback off"},
    {mpsse::SET_CLOCK_DIVISOR, OpKind::ClockDivisor, 2, "clock divisor: low, high"},
    {mpsse::SEND_IMMEDIATE, OpKind::SendImmediate, 0, "send immediate"},
    {mpsse::WAIT_ON_IO_HIGH, OpKind::WaitOnIoHigh, 0, "wait on I/O high"},
    {mpsse::WAIT_ON_IO_LOW, OpKind::WaitOnIoLow, 0, "wait on I/O low"},
    {0x4A, OpKind::ClockTms, 2, "TMS out, rising edge: length, data"},
    {0x4B, OpKind::ClockTms, 2, "TMS out, falling edge: length, data"},
    {0x6A, OpKind::ClockTms, 2, "TMS out, read rising: length, data"},
    {0x6B, OpKind::ClockTms, 2, "TMS out, read falling: length, data"},
    {0x6E, OpKind::ClockTms, 2, "TMS out, read rising, in falling: length, data"},
    {0x6F, OpKind::ClockTms, 2, "TMS out, read falling, in falling: length, data"},
}};

// How a data-clocking opcode (0x10..0x3F) clocks, one field per opcode bit.
struct ClockingFlags {
    bool outOnFallingEdge;  // bit 0
    bool bitMode;           // bit 1: one length byte (bits - 1), one data byte
    bool inOnFallingEdge;   // bit 2
    bool lsbFirst;          // bit 3
    bool writesDo;          // bit 4
    bool readsDi;           // bit 5
};

constexpr bool IsClockingOpcode(uint8_t code) {
    return code >= 0x10 && code <= 0x3F;
}

constexpr ClockingFlags ClockingFlagsOf(uint8_t code) {
    return {(code & mpsse::kWriteNegEdge) != 0, (code & mpsse::kBitMode) != 0,
            (code & mpsse::kReadNegEdge) != 0,  (code & mpsse::kLsbFirst) != 0,
            (code & mpsse::kDoWrite) != 0,      (code & mpsse::kDoRead) != 0};
}

// The table entry for a byte, or nothing when the engine does not know it as a command (it
// then answers 0xFA and the byte). The clocking family gets a generated entry.
std::optional<Opcode> FindOpcode(uint8_t code);

// Length of the command that starts at bytes[0], opcode included, once enough of it is there
// to tell; nothing while more bytes are needed. A byte that is no command has length 1.
std::optional<std::size_t> CommandLength(std::span<const uint8_t> bytes);

// Bits a clocking or TMS command clocks, from its length bytes (bytes[1..]).
uint32_t ClockedBits(std::span<const uint8_t> command);

}  // namespace vmx::sim
