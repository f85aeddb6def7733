#pragma once
// Text in and out of the dialog's fields, independent of the C library's locale (Qt sets it
// from the environment, so strtod and printf would read and write decimal commas there).
// Integers shown are 32-bit whatever the width of the platform's long.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vmx {

// An edit field is read from its first 14 characters.
inline constexpr std::size_t kFieldTextLimit = 14;

// Reads like scanf's "%lf": leading white space skipped, then the longest beginning that is a
// decimal number (optional sign, digits with an optional point, optional exponent); 0 when
// the text does not begin with one. Gives what strtod gives in the "C" locale for decimal text
// of any length: correctly rounded, and out of range +-infinity or +-0.
double ScanDouble(std::string_view text);

// Reads like scanf's "%ld": leading white space skipped, an optional sign and decimal digits;
// 0 when there are none. Saturates at the 64-bit limits; callers check the range they need.
int64_t ScanInteger(std::string_view text);

// "%lx" of a 32-bit value: lower-case hexadecimal, no prefix, no leading zeros.
std::string FormatHex(uint32_t value);
// "%ld" of a 32-bit signed value.
std::string FormatDecimal(int32_t value);
// "%7.1f": fixed point with one decimal, right-aligned in at least 7 characters.
std::string FormatSpeed(double value);

}  // namespace vmx
