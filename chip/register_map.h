#pragma once
// The motion chip's vocabulary: the registers the system touches, the command bytes, the
// OP_MODE and AUX_CONTROL bits it changes and the result codes of every driver operation.
// The driver, the bridge link, the simulated board and the tests all use this one table.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vmx {

struct Register {
    uint8_t number;  // register number sent after the SPI command byte
    uint8_t width;   // bytes on the wire, most significant first
    std::string_view name;
};

namespace reg {
inline constexpr Register AUX_CONTROL{0x04, 4, "AUX_CONTROL"};
inline constexpr Register DECEL_RATE{0x10, 2, "DECEL_RATE"};
inline constexpr Register ACCEL_RATE{0x12, 2, "ACCEL_RATE"};
inline constexpr Register RATE_MULT{0x14, 2, "RATE_MULT"};
inline constexpr Register RAMPDOWN_POINT{0x16, 3, "RAMPDOWN_POINT"};
inline constexpr Register FL_SPEED{0x19, 2, "FL_SPEED"};
inline constexpr Register FH_SPEED{0x1B, 2, "FH_SPEED"};
inline constexpr Register PRESET_AMOUNT{0x1F, 4, "PRESET_AMOUNT"};
inline constexpr Register OP_MODE{0x23, 2, "OP_MODE"};
inline constexpr Register COMMAND{0x25, 1, "COMMAND"};
inline constexpr Register STATUS{0x26, 4, "STATUS"};
inline constexpr Register PORT_STATUS{0x2C, 2, "PORT_STATUS"};
inline constexpr Register COUNTER{0x2E, 4, "COUNTER"};
inline constexpr Register CURRENT_SPEED{0x36, 2, "CURRENT_SPEED"};
}  // namespace reg

inline constexpr std::array<Register, 14> kRegisterTable{
    reg::AUX_CONTROL, reg::DECEL_RATE,    reg::ACCEL_RATE, reg::RATE_MULT, reg::RAMPDOWN_POINT,
    reg::FL_SPEED,    reg::FH_SPEED,      reg::PRESET_AMOUNT, reg::OP_MODE, reg::COMMAND,
    reg::STATUS,      reg::PORT_STATUS,   reg::COUNTER,    reg::CURRENT_SPEED};

// The table entry for a register number, if the system knows that register.
constexpr std::optional<Register> FindRegister(uint8_t number) {
    for (const Register& r : kRegisterTable) {
        if (r.number == number) return r;
    }
    return std::nullopt;
}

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

// STATUS bits 24..27: the chip's operating condition, as the live monitor names it.
inline constexpr int kConditionShift = 24;
inline constexpr uint32_t kConditionMask = 0xF;

}  // namespace vmx
