/*
 * Formats result codes as lowercase hex without leading zeros and appends the name that ResultName
 * finds.
 */
#include "chip/result_names.h"

#include <array>
#include <charconv>

namespace vmx {

std::string ResultHex(int32_t result) {
    std::array<char, 8> digits{};
    // The unsigned cast makes ERR_WRITE (-2) come out as fffffffe; signed formatting would give
    // -2.
    const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(),
                                            static_cast<uint32_t>(result), 16);
    (void)error;  // eight hex digits always hold a 32-bit value
    return std::string(digits.data(), end);
}

std::string DescribeResult(int32_t result) {
    std::string text = ResultHex(result);
    const std::string_view name = ResultName(result);
    if (!name.empty()) {
        text += ' ';
        text += name;
    }
    return text;
}

}  // namespace vmx
