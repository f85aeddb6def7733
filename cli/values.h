#pragma once
// How vmx7804ctl reads numbers and registers from its command line and scripts, and how it
// prints hex and decimals. Nothing here depends on the C library's locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chip/register_map.h"

namespace vmx::cli {

// A whole number in decimal ("1600", "-1600", "+7"; leading zeros are still decimal) or
// hexadecimal with 0x ("0x640", "-0x10"). The whole text must be the number.
std::optional<int64_t> ParseInteger(std::string_view text);

// Whether `text` is written as a whole number (sign, 0x, digits) whatever its size: a text
// that is one but that ParseInteger refuses is out of range, not "no number".
bool LooksLikeInteger(std::string_view text);

// A finite decimal number ("100", "0.3", "-2.5", "1e3"). No hexadecimal, infinity or NaN.
std::optional<double> ParseDecimal(std::string_view text);

// A register by its name in any case ("counter", "OP_MODE") or its number in decimal or 0x
// hexadecimal ("0x2e", "46"); only registers of the register table.
std::optional<Register> ParseRegister(std::string_view text);

// The register names, comma-separated, for hints.
std::string RegisterNames();

// Lower-case hexadecimal of `value` with at least `digits` digits, no prefix.
std::string Hex(uint32_t value, int digits = 1);
// `value` with `decimals` digits after the point ("2.378"), locale-independent.
std::string Fixed(double value, int decimals);
// The shortest text that reads back as `value` ("0.3", "800", "1e-05").
std::string Shortest(double value);

}  // namespace vmx::cli
