#include "text/text_conversions.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace vmx {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t SkipSpace(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    return i;
}

std::size_t SkipDigits(std::string_view text, std::size_t i) {
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i;
}

// A double's halfway points have at most 767 significant decimal digits, so digits past
// these are only a sticky bit.
constexpr std::size_t kKeptDigits = 800;
// Anything below 10^-330 is less than half the smallest subnormal (4.9e-324) and reads 0.
constexpr int64_t kSmallestLeadingPower = -330;
// An exponent this large is out of range for any mantissa the text could hold.
constexpr int64_t kExponentCap = int64_t{1} << 48;

}  // namespace

double ScanDouble(std::string_view text) {
    std::size_t i = SkipSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t integerStart = i;
    const std::size_t integerEnd = SkipDigits(text, i);
    std::size_t fractionStart = integerEnd;
    std::size_t fractionEnd = integerEnd;
    if (integerEnd < text.size() && text[integerEnd] == '.') {
        fractionStart = integerEnd + 1;
        fractionEnd = SkipDigits(text, fractionStart);
    }
    if (integerEnd == integerStart && fractionEnd == fractionStart) return 0.0;
    // The exponent belongs to the number only when at least one digit follows its sign.
    int64_t exponent = 0;
    if (fractionEnd < text.size() && (text[fractionEnd] == 'e' || text[fractionEnd] == 'E')) {
        std::size_t j = fractionEnd + 1;
        bool exponentNegative = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
            exponentNegative = text[j] == '-';
            ++j;
        }
        for (; j < text.size() && IsDigit(text[j]); ++j) {
            // Beyond this every non-zero mantissa of any length is far out of range already.
            if (exponent < kExponentCap) exponent = exponent * 10 + (text[j] - '0');
        }
        if (exponentNegative) exponent = -exponent;
    }

    // The digits without their point, leading and trailing zeros: value = digits * 10^scale.
    std::string digits;
    digits.append(text.substr(integerStart, integerEnd - integerStart));
    digits.append(text.substr(fractionStart, fractionEnd - fractionStart));
    int64_t scale = exponent - static_cast<int64_t>(fractionEnd - fractionStart);
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    if (firstNonZero == std::string::npos) return negative ? -0.0 : 0.0;
    const std::size_t lastNonZero = digits.find_last_not_of('0');
    scale += static_cast<int64_t>(digits.size() - 1 - lastNonZero);
    digits = digits.substr(firstNonZero, lastNonZero + 1 - firstNonZero);
    // Past kKeptDigits only whether any digit is non-zero can change the rounding, and the
    // last digit is non-zero: the dropped tail becomes one sticky 1.
    if (digits.size() > kKeptDigits) {
        scale += static_cast<int64_t>(digits.size() - kKeptDigits) - 1;
        digits.resize(kKeptDigits);
        digits.push_back('1');
    }

    // The power of ten of the leading digit decides the far cases without any parse.
    const int64_t leadingPower = scale + static_cast<int64_t>(digits.size()) - 1;
    const double huge = std::numeric_limits<double>::infinity();
    double value = 0.0;
    if (leadingPower > std::numeric_limits<double>::max_exponent10 + 1) {
        value = huge;
    } else if (leadingPower >= kSmallestLeadingPower) {
        digits.push_back('e');
        digits.append(std::to_string(scale));
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value,
                                               std::chars_format::general);
        (void)ptr;
        // Out of range: from_chars leaves the value alone; the leading power says which way.
        if (ec == std::errc::result_out_of_range) value = leadingPower > 0 ? huge : 0.0;
    }
    return negative ? -value : value;
}

int64_t ScanInteger(std::string_view text) {
    std::size_t i = SkipSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t end = SkipDigits(text, i);
    if (end == i) return 0;
    // Parse the sign together with the digits so that the 64-bit minimum is reachable.
    std::string number = negative ? "-" : "";
    number.append(text.substr(i, end - i));
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return value;
}

std::string FormatHex(uint32_t value) {
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    return std::string(buffer, result.ptr);
}

std::string FormatDecimal(int32_t value) {
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string FormatSpeed(double value) {
    // Large enough for any double in fixed notation with one decimal.
    char buffer[std::numeric_limits<double>::max_exponent10 + 32];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    std::string text(buffer, result.ptr);
    constexpr std::size_t kWidth = 7;
    if (text.size() < kWidth) text.insert(0, kWidth - text.size(), ' ');
    return text;
}

}  // namespace vmx
