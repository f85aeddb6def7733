#pragma once
// The one way to the chip: a read or write of a numbered register of 1 to 4 bytes, or one
// command byte. The driver needs it and the bridge link implements it, so it lives here beside
// the register map; tests put a recording fake behind it.

#include <cstdint>
#include <span>

#include "chip/register_map.h"

namespace vmx {

// One read of a batch: the register asked for, then what came back.
struct RegisterRead {
    uint8_t registerNumber = 0;
    uint16_t byteCount = 0;
    uint32_t value = 0;         // written only when the read succeeded
    int32_t result = ERR_READ;  // 0 or ERR_READ, for this read alone
};

inline constexpr RegisterRead ReadOf(const Register& r) {
    return RegisterRead{.registerNumber = r.number, .byteCount = r.width};
}

class RegisterAccess {
  public:
    virtual ~RegisterAccess() = default;

    // Reads the register, zero-extended into `value`. Returns 0, or ERR_READ and leaves
    // `value` unchanged.
    virtual int32_t ReadRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t& value) = 0;

    // Writes the low `byteCount` bytes of `value`. Returns 0 or ERR_WRITE.
    virtual int32_t WriteRegister(uint8_t registerNumber, uint16_t byteCount, uint32_t value) = 0;

    // Reads several registers, each with its own result. This form reads them one at a time;
    // an access that can send them together (the bridge link: one exchange) overrides it.
    virtual void ReadRegisters(std::span<RegisterRead> reads) {
        for (RegisterRead& read : reads) {
            read.result = ReadRegister(read.registerNumber, read.byteCount, read.value);
        }
    }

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
