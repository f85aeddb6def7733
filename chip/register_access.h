#pragma once
// The one way to the chip: a read or write of a numbered register of 1 to 4 bytes, or one
// command byte. The driver needs it and the bridge link implements it, so it lives here beside
// the register map; tests put a recording fake behind it.

#include <cstdint>

#include "chip/register_map.h"

namespace vmx {

class RegisterAccess {
  public:
    virtual ~RegisterAccess() = default;

    // Reads the register, zero-extended into `value`. Returns 0, or ERR_READ and leaves
    // `value` unchanged.
    virtual int32_t ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) = 0;

    // Writes the low `byteCount` bytes of `value`. Returns 0 or ERR_WRITE.
    virtual int32_t WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) = 0;

    // Writes one command byte into COMMAND.
    int32_t WriteCommand(uint8_t code) {
        return WriteRegister(reg::COMMAND.number, reg::COMMAND.width, code);
    }

    // Convenience forms that take the width from the register table.
    int32_t Read(const Register& r, uint32_t& value) {
        return ReadRegister(r.number, r.width, value);
    }
    int32_t Write(const Register& r, uint32_t value) {
        return WriteRegister(r.number, r.width, value);
    }
};

}  // namespace vmx
