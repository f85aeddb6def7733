#pragma once
// The MPSSE commands the simulated engine models: what a host of this bridge sends, that is the
// bridge link's set-up sequence and register frames, send immediate after a batch of reads, and
// loopback for checks of the engine itself. One table, shared by the decoder, the tests and any
// trace; the bytes are the named commands of usb/mpsse.h.
//
// The real engine knows more commands (pin reads, waits, bit and LSB-first clocking, TMS). The
// simulated one recognises them but does not model them: it reports them instead of answering
// as if it had acted (see MpsseEngine::unmodelledCommands).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "usb/mpsse.h"

namespace vmx::sim {

enum class OpKind {
    SetLowByte,       // value, direction of the low byte lines
    SetHighByte,      // value, direction of the high byte lines
    LoopbackOn,       // DI reads what DO sends
    LoopbackOff,      // DI reads the pin again
    ClockDivisor,     // divisor low, high
    SendImmediate,    // flush answers to the host
    ClockBytesOut,    // bytes out on DO, MSB first
    ClockBytesOutIn,  // bytes out on DO and in on DI, MSB first
};

struct Opcode {
    uint8_t code;
    OpKind kind;
    uint8_t argumentBytes;  // bytes after the opcode; data bytes of a clocking command excluded
    std::string_view name;
};

inline constexpr std::array<Opcode, 8> kOpcodes{{
    {mpsse::SET_BITS_LOW, OpKind::SetLowByte, 2, "set low byte: value, direction"},
    {mpsse::SET_BITS_HIGH, OpKind::SetHighByte, 2, "set high byte: value, direction"},
    {mpsse::LOOPBACK_ON, OpKind::LoopbackOn, 0, "loopback on: DO drives DI"},
    {mpsse::LOOPBACK_OFF, OpKind::LoopbackOff, 0, "loopback off"},
    {mpsse::SET_CLOCK_DIVISOR, OpKind::ClockDivisor, 2, "clock divisor: low, high"},
    {mpsse::SEND_IMMEDIATE, OpKind::SendImmediate, 0, "send immediate"},
    {mpsse::CLOCK_BYTES_OUT, OpKind::ClockBytesOut, 2,
     "clock bytes out, MSB first: length - 1 low, high, data"},
    {mpsse::CLOCK_BYTES_OUT_IN, OpKind::ClockBytesOutIn, 2,
     "clock bytes out and in, MSB first: length - 1 low, high, data"},
}};

// Whether the real engine takes the byte as a command, modelled here or not, on the 2232D or
// the 2232H: the data-clocking family 0x10..0x3F, the TMS commands and 0x80..0x89, and the
// 2232H's own 0x8A..0x8F (clock divide, three-phase clocking, clocking without data),
// 0x94..0x97 (clock until a GPIO level) and 0x9C..0x9E (clock until a GPIO level with a
// count, drive-zero). The union of both parts, so that a byte the host means as no command
// (a fence) is one on neither. The engine answers any other byte with 0xFA and that byte,
// and so does the simulated engine.
constexpr bool IsEngineCommand(uint8_t code) {
    const bool tms = code == 0x4A || code == 0x4B || code == 0x6A || code == 0x6B || code == 0x6E ||
                     code == 0x6F;
    const bool highSpeedOnly = (code >= 0x8A && code <= 0x8F) || (code >= 0x94 && code <= 0x97) ||
                               (code >= 0x9C && code <= 0x9E);
    return (code >= 0x10 && code <= 0x3F) || (code >= 0x80 && code <= 0x89) || tms || highSpeedOnly;
}

// The table entry of a modelled command; nothing for every other byte.
std::optional<Opcode> FindOpcode(uint8_t code);

// Length of the modelled command `op` that starts at bytes[0], opcode included, once enough of
// it is there to tell; nothing while more bytes are needed.
std::optional<std::size_t> CommandLength(const Opcode& op, std::span<const uint8_t> bytes);

// Bytes a clocking command clocks, from its length bytes (bytes[1..2], length - 1).
std::size_t ClockedBytes(std::span<const uint8_t> command);

}  // namespace vmx::sim
