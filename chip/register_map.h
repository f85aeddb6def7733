#pragma once
// The motion chip's vocabulary, each fact once: the registers the system touches, the SPI and
// command bytes, the OP_MODE and AUX_CONTROL bits it changes, the result codes of every driver
// operation, the speed unit and the STATUS fields. The driver, the bridge link, the simulated
// board, the panel and the tests all take them from here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "chip/conditions.h"

namespace vmx {

// What a front end may do with a register: the chip ignores a write to a read-only
// register, and COMMAND is only ever written (a read of it tells nothing).
enum class RegisterMode : unsigned char { ReadWrite, ReadOnly, WriteOnly };

struct Register {
    uint8_t number;  // register number sent after the SPI command byte
    uint8_t width;   // bytes on the wire, most significant first
    std::string_view name;
    RegisterMode mode = RegisterMode::ReadWrite;
};

// The registers the system touches: name, number, width, mode. This one list makes both the
// reg:: constants and kRegisterTable, so a register cannot be in one and missing from the other.
// COUNTER can be written: the chip counts on from the value written.
#define VMX_CHIP_REGISTERS(X)             \
    X(AUX_CONTROL, 0x04, 4, ReadWrite)    \
    X(DECEL_RATE, 0x10, 2, ReadWrite)     \
    X(ACCEL_RATE, 0x12, 2, ReadWrite)     \
    X(RATE_MULT, 0x14, 2, ReadWrite)      \
    X(RAMPDOWN_POINT, 0x16, 3, ReadWrite) \
    X(FL_SPEED, 0x19, 2, ReadWrite)       \
    X(FH_SPEED, 0x1B, 2, ReadWrite)       \
    X(PRESET_AMOUNT, 0x1F, 4, ReadWrite)  \
    X(OP_MODE, 0x23, 2, ReadWrite)        \
    X(COMMAND, 0x25, 1, WriteOnly)        \
    X(STATUS, 0x26, 4, ReadOnly)          \
    X(PORT_STATUS, 0x2C, 2, ReadOnly)     \
    X(COUNTER, 0x2E, 4, ReadWrite)        \
    X(CURRENT_SPEED, 0x36, 2, ReadOnly)

namespace reg {
#define VMX_REGISTER_CONSTANT(name, number, width, mode) \
    inline constexpr Register name{number, width, #name, RegisterMode::mode};
VMX_CHIP_REGISTERS(VMX_REGISTER_CONSTANT)
#undef VMX_REGISTER_CONSTANT
}  // namespace reg

#define VMX_REGISTER_ENTRY(name, number, width, mode) reg::name,
inline constexpr std::array kRegisterTable{VMX_CHIP_REGISTERS(VMX_REGISTER_ENTRY)};
#undef VMX_REGISTER_ENTRY

// Register numbers are byte addresses: in ascending order, no register overlaps the next.
static_assert([] {
    for (std::size_t i = 1; i < kRegisterTable.size(); ++i) {
        const Register& before = kRegisterTable[i - 1];
        if (before.number + before.width > kRegisterTable[i].number) return false;
    }
    return true;
}());

// The table entry for a register number, if the system knows that register.
constexpr std::optional<Register> FindRegister(uint8_t number) {
    for (const Register& r : kRegisterTable) {
        if (r.number == number) return r;
    }
    return std::nullopt;
}

// First byte of every SPI transaction with the chip; the register number follows.
inline constexpr uint8_t kChipRead = 0x03;   // read a register
inline constexpr uint8_t kChipWrite = 0x02;  // write a register

// Command bytes written to COMMAND. A start command also selects which speed registers
// SetSpeed computes and programs.
inline constexpr uint8_t CMD_START_FL = 0x40;  // start at FL ("FL")
inline constexpr uint8_t CMD_START_FH = 0x41;  // start at FH
inline constexpr uint8_t CMD_START_UD = 0x43;  // ramped start, FL up to FH and down ("UD")
inline constexpr uint8_t CMD_STOP = 0x31;      // stop ("Stop")
inline constexpr uint8_t CMD_SD_STOP = 0x32;   // decelerate and stop ("SDStop")

// OP_MODE bits the system changes; every other bit is written back as read.
inline constexpr uint32_t OPMODE_MODE_FIELD = 0x001F;  // operation mode, replaced as a whole
inline constexpr uint32_t OPMODE_MINUS = 0x0010;       // direction bit inside the mode field
inline constexpr uint32_t OPMODE_SCURVE = 0x0020;      // S-curve ramps
inline constexpr uint32_t OPMODE_RAMPDOWN = 0x0480;    // ramp-down point given by the driver
inline constexpr uint32_t OPMODE_CONTINUOUS = 0x00;    // mode field values (plus direction)
inline constexpr uint32_t OPMODE_MODE_ONE = 0x01;
inline constexpr uint32_t OPMODE_PRESET = 0x05;

inline constexpr uint32_t AUX_BIT0 = 0x1;  // the only AUX_CONTROL bit the system changes

// Result codes of every driver operation; the panel shows them as "%lx", so the values are
// part of the operator's interface.
inline constexpr int32_t RESULT_OK = 0;
inline constexpr int32_t ERR_READ = -1;
inline constexpr int32_t ERR_WRITE = -2;
inline constexpr int32_t ERR_BAD_COMMAND = 0x4001;
inline constexpr int32_t ERR_BAD_CURVE = 0x4002;
inline constexpr int32_t ERR_SPEED_RANGE = 0x4005;
inline constexpr int32_t ERR_RAMP_TIME = 0x4006;
inline constexpr int32_t ERR_AUX_BIT = 0x104;

// --- Speed -----------------------------------------------------------------------------

// The chip's reference clock. One speed count under RATE_MULT m is the reference clock over
// (m + 1) x 8192, that is 1200 / (m + 1) Hz.
inline constexpr double kReferenceClockHz = 9830400.0;
inline constexpr int32_t kSpeedUnitDivider = 8192;

// Hz of one speed count (FL_SPEED, FH_SPEED, CURRENT_SPEED) under the rate multiplier.
// Dividing by a power of two is exact, so this is bit for bit 1200.0 / (m + 1).
constexpr double SpeedUnitHz(int64_t rateMultiplier) {
    return kReferenceClockHz / static_cast<double>((rateMultiplier + 1) * kSpeedUnitDivider);
}
static_assert(SpeedUnitHz(0) == 1200.0 && SpeedUnitHz(3) == 300.0);

// CURRENT_SPEED holds the count in bits 0..13; bits 14 and 15 are not part of the speed.
inline constexpr uint32_t kCurrentSpeedMask = 0x3FFF;

// --- STATUS and PORT_STATUS --------------------------------------------------------------

// STATUS bits 24..27: the chip's operating condition.
inline constexpr int kConditionShift = 24;
inline constexpr uint32_t kConditionMask = 0xF;

// The conditions a simple move passes through; the others belong to waits, timers and start
// control.
inline constexpr uint8_t kConditionFlConstant = 7;  // running at FL
inline constexpr uint8_t kConditionAccelerating = 8;
inline constexpr uint8_t kConditionFhConstant = 9;  // running at FH (the first high speed)
inline constexpr uint8_t kConditionDecelerating = 11;

// The name of a condition as the live monitor shows it; 13 to 15 (and anything else) are all
// "In Start Control".
constexpr std::string_view ConditionName(int condition) {
    return ConditionOf(condition).text;
}
static_assert(ConditionName(kConditionFlConstant) == "FL Const" &&
              ConditionName(kConditionDecelerating) == "Decelerating");

// Board inputs as STATUS shows them (PORT_STATUS shows P0..P3 in bits 0..3).
inline constexpr int kStatusMelBit = 17;  // minus end limit
inline constexpr int kStatusPelBit = 18;  // plus end limit
inline constexpr int kStatusOrgBit = 21;  // origin
inline constexpr int kStatusStpBit = 30;  // stop input
inline constexpr uint16_t kPortInputMask = 0x000F;

}  // namespace vmx
