/*
 * Converts between text and numbers independently of the locale. The scanning functions skip white
 * space, take one optional sign and the longest numeric prefix, and ignore what follows. They
 * report no errors: text without digits gives zero, and a value out of range goes to a limit. The
 * formatting functions fill a stack buffer and copy it into a string.
 */
#include "panel/text_conversions.h"

#include <charconv>
#include <cmath>
#include <limits>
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

// Returns `i` itself when no digit stands there; callers compare the two to detect an empty run.
std::size_t SkipDigits(std::string_view text, std::size_t i) {
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i;
}

}  // namespace

// Marks out the number by hand before from_chars sees it, because from_chars rejects a leading '+'
// and would accept words such as "inf". "  -12.5e3xyz" gives -12500.
double ScanDouble(std::string_view text) {
    std::size_t i = SkipSpace(text);
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t start = i;
    std::size_t end = SkipDigits(text, i);
    std::size_t digits = end - start;
    if (end < text.size() && text[end] == '.') {
        const std::size_t fractionEnd = SkipDigits(text, end + 1);
        // Digits on both sides count together, so ".5" and "5." are numbers and "." alone is not.
        digits += fractionEnd - (end + 1);
        end = fractionEnd;
    }
    if (digits == 0) return 0.0;
    // The exponent belongs to the number only when at least one digit follows its sign.
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t j = end + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t exponentEnd = SkipDigits(text, j);
        // In "2e+" the end stays before the 'e', and the result is 2.
        if (exponentEnd > j) end = exponentEnd;
    }

    double value = 0.0;
    const char* first = text.data() + start;
    const char* last = text.data() + end;
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone; tell overflow from underflow by the exponent.
        const std::string_view number(first, static_cast<std::size_t>(last - first));
        const std::size_t e = number.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && number.substr(e + 1).starts_with('-');
        value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc{} || ptr != last) {
        value = 0.0;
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
    // A lone sign ends here too.
    if (end == i) return 0;
    // Parse the sign together with the digits so that the 64-bit minimum is reachable.
    std::string number = negative ? "-" : "";
    number.append(text.substr(i, end - i));
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)ptr;
    // Out of range saturates by sign: "99999999999999999999" gives the largest int64_t.
    if (ec == std::errc::result_out_of_range) {
        return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return value;
}

std::string FormatHex(uint32_t value) {
    // A uint32_t needs at most 8 hex digits. They come out in lower case without prefix or
    // padding: 255 gives "ff".
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    return std::string(buffer, result.ptr);
}

std::string FormatDecimal(int32_t value) {
    // The longest text, "-2147483648", has 11 characters.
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
    // Right-aligned: 12.34 becomes "12.3" with three spaces before it. Longer text is not cut.
    if (text.size() < kWidth) text.insert(0, kWidth - text.size(), ' ');
    return text;
}

}  // namespace vmx
