#pragma once
// Result codes by name, for front ends that print a code both as the panel shows it and in
// words (ERR_READ, ERR_SPEED_RANGE, ...).

#include <cstdint>
#include <string>
#include <string_view>

#include "chip/register_map.h"

namespace vmx {

// The constant's name for a result code of chip/register_map.h, or an empty view for a code
// the driver never returns.
constexpr std::string_view ResultName(int32_t result) {
    switch (result) {
        case RESULT_OK:
            return "RESULT_OK";
        case ERR_READ:
            return "ERR_READ";
        case ERR_WRITE:
            return "ERR_WRITE";
        case ERR_BAD_COMMAND:
            return "ERR_BAD_COMMAND";
        case ERR_BAD_CURVE:
            return "ERR_BAD_CURVE";
        case ERR_SPEED_RANGE:
            return "ERR_SPEED_RANGE";
        case ERR_RAMP_TIME:
            return "ERR_RAMP_TIME";
        case ERR_AUX_BIT:
            return "ERR_AUX_BIT";
        default:
            return {};
    }
}

// A result code as the panel's Result field shows it: "%lx" of the 32-bit value, so ERR_READ
// is "ffffffff".
std::string ResultHex(int32_t result);
// The hex, then the name where the code has one: "ffffffff ERR_READ", "0 RESULT_OK".
std::string DescribeResult(int32_t result);

}  // namespace vmx
