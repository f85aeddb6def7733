/*
 * Converts text to numbers and back with std::from_chars and std::to_chars. The parsers return
 * nullopt unless the whole text fits, and ParseRegister falls back on ParseInteger when no name
 * matches. LooksLikeInteger repeats ParseInteger's syntax without its range check, so a change to
 * one belongs in the other too.
 */
#include "cli/values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace vmx::cli {
namespace {

// Folds ASCII letters only. The size check also keeps b[i] within bounds.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The sign and 0x are stripped first and the rest is read as an unsigned magnitude, which has room
// for the 2^63 that the lowest int64_t needs.
std::optional<int64_t> ParseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" stays decimal and is then refused, as reading stops at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // from_chars would take a second sign; only digits may follow.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // `ec` catches a magnitude beyond 64 bits, `end` a tail such as the a in "12a".
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    constexpr uint64_t kMaxMagnitude = uint64_t{std::numeric_limits<int64_t>::max()};
    // The negative side reaches one further: -9223372036854775808 passes, +9223372036854775808
    // does not.
    if (magnitude > kMaxMagnitude + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<int64_t>(magnitude);
    // The lowest value has no positive counterpart in int64_t, so it cannot be made by negation.
    return magnitude == kMaxMagnitude + 1 ? std::numeric_limits<int64_t>::min()
                                          : -static_cast<int64_t>(magnitude);
}

bool LooksLikeInteger(std::string_view text) {
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    bool hex = false;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hex = true;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool hexDigit = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !(hex && hexDigit)) return false;
    }
    return true;
}

std::optional<double> ParseDecimal(std::string_view text) {
    // from_chars accepts a leading minus but not a plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0.0;
    const auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // from_chars also reads "inf" and "nan"; isfinite turns them away.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<Register> ParseRegister(std::string_view text) {
    for (const Register& r : kRegisterTable) {
        if (EqualIgnoringCase(text, r.name)) return r;
    }
    const std::optional<int64_t> number = ParseInteger(text);
    // Without this check the cast would wrap: 0x12e would pass for register 0x2e.
    if (!number || *number < 0 || *number > 0xFF) return std::nullopt;
    return FindRegister(static_cast<uint8_t>(*number));
}

std::string RegisterNames() {
    std::string names;
    for (const Register& r : kRegisterTable) {
        if (!names.empty()) names += ", ";
        names += r.name;
    }
    return names;
}

std::string Hex(uint32_t value, int digits) {
    // Eight characters hold the largest value, ffffffff, so `ec` needs no check.
    std::array<char, 8> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, 16);
    std::string text(buffer.data(), end);
    // Pads but never cuts: 0x2e with 4 digits gives 002e, 0x12345 stays 12345.
    if (static_cast<int>(text.size()) < digits) {
        text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    }
    return text;
}

std::string Fixed(double value, int decimals) {
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed, decimals);
    // Fixed notation can outgrow the buffer: 1e100 needs 101 digits before the point, so it comes
    // out as 1e+100.
    if (ec != std::errc{}) return Shortest(value);
    return std::string(buffer.data(), end);
}

std::string Shortest(double value) {
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), end);
}

}  // namespace vmx::cli
