#include "sim/mpsse_opcodes.h"

namespace vmx::sim {

std::optional<Opcode> FindOpcode(uint8_t code) {
    if (IsClockingOpcode(code)) {
        const ClockingFlags flags = ClockingFlagsOf(code);
        const uint8_t lengthBytes = flags.bitMode ? 1 : 2;
        return Opcode{code, OpKind::ClockData, lengthBytes, "clock data"};
    }
    for (const Opcode& op : kFixedOpcodes) {
        if (op.code == code) return op;
    }
    return std::nullopt;
}

std::optional<std::size_t> CommandLength(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    const std::optional<Opcode> op = FindOpcode(bytes[0]);
    if (!op) return 1;
    std::size_t length = 1 + op->argumentBytes;
    if (op->kind == OpKind::ClockData && ClockingFlagsOf(op->code).writesDo) {
        if (ClockingFlagsOf(op->code).bitMode) {
            length += 1;
        } else {
            if (bytes.size() < 3) return std::nullopt;
            length += std::size_t{bytes[1]} + (std::size_t{bytes[2]} << 8) + 1;
        }
    }
    if (bytes.size() < length) return std::nullopt;
    return length;
}

uint32_t ClockedBits(std::span<const uint8_t> command) {
    const bool bitMode = command[0] >= 0x40 || ClockingFlagsOf(command[0]).bitMode;
    if (bitMode) return (command[1] & 0x07u) + 1;
    return ((uint32_t{command[1]} | (uint32_t{command[2]} << 8)) + 1) * 8;
}

}  // namespace vmx::sim
