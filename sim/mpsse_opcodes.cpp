/*
 * Finds the table entry for an opcode byte, then works out from the entry and the bytes that
 * follow how long the whole command is.
 */
#include "sim/mpsse_opcodes.h"

namespace vmx::sim {

std::optional<Opcode> FindOpcode(uint8_t code) {
    for (const Opcode& op : kOpcodes) {
        if (op.code == code) return op;
    }
    return std::nullopt;
}

std::optional<std::size_t> CommandLength(const Opcode& op, std::span<const uint8_t> bytes) {
    std::size_t length = 1 + op.argumentBytes;
    if (op.kind == OpKind::ClockBytesOut || op.kind == OpKind::ClockBytesOutIn) {
        if (bytes.size() < 3) return std::nullopt;
        length += ClockedBytes(bytes);
    }
    if (bytes.size() < length) return std::nullopt;
    return length;
}

std::size_t ClockedBytes(std::span<const uint8_t> command) {
    // The two bytes hold the count minus one, low byte first: 0x03 0x00 means 4 bytes, 0xFF 0xFF
    // means 65536.
    return (std::size_t{command[1]} | (std::size_t{command[2]} << 8)) + 1;
}

}  // namespace vmx::sim
