// The field conversions, as one table run under the "C" locale and under a decimal-comma
// locale: the results must not change with the C library's locale.

#include "text/text_conversions.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <bit>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace vmx {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct DoubleCase {
    const char* what;
    const char* text;
    double expected;
};

// Expected values are compared with ==, which takes -0.0 and 0.0 as equal, so these rows do not
// check the sign of a zero; the long cases do.
const DoubleCase kDoubleCases[] = {
    {"integer", "100", 100.0},
    {"decimal point, whatever the locale", "0.5", 0.5},
    {"a comma is no decimal point", "1,5", 1.0},
    {"leading white space and a sign, trailing text ignored", " \t-2.5e3xyz", -2500.0},
    {"plus sign and no integer digits", "+.5", 0.5},
    {"trailing point", "5.", 5.0},
    {"exponent without digits is not part of the number", "1e+", 1.0},
    {"upper-case exponent", "2E2", 200.0},
    {"no number", "abc", 0.0},
    {"empty", "", 0.0},
    {"a point alone", ".", 0.0},
    {"a sign alone", "-", 0.0},
    {"decimal only: hexadecimal reads its leading 0", "0x1A", 0.0},
    {"decimal only: no infinity", "inf", 0.0},
    {"decimal only: no NaN", "nan", 0.0},
    {"overflow", "1e999", kInf},
    {"negative overflow", "-1e999", -kInf},
    {"underflow", "1e-999", 0.0},
};

// Long and edge-case texts, checked against the C library's strtod in the "C" locale.
std::string Repeat(char c, std::size_t n) {
    // Parentheses select the count-and-character constructor; braces would prefer the one that
    // takes a list of characters.
    return std::string(n, c);
}

// A decimal integer as text, multiplied by a small factor `times` times.
std::string Multiply(std::string digits, unsigned factor, int times) {
    // Each pass is a long multiplication from the last digit to the first. "25" times 5: 25 leaves
    // 5 and carries 2, then 12 leaves 2 and carries 1, and that 1 goes in front to give "125".
    // Working on text keeps every digit, which the exact halfway cases depend on.
    for (int t = 0; t < times; ++t) {
        unsigned carry = 0;
        for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
            const unsigned product = unsigned(*it - '0') * factor + carry;
            *it = char('0' + product % 10);
            carry = product / 10;
        }
        // The carry left after the first digit goes in front, lowest digit first, so a factor
        // above 10 with a two-digit carry works too.
        for (; carry != 0; carry /= 10) digits.insert(digits.begin(), char('0' + carry % 10));
    }
    return digits;
}

// Borrows from the right: trailing zeros turn into nines until a non-zero digit can be lowered.
// "1000" becomes "0999", so the length stays and a leading zero may appear. The text must hold a
// non-zero digit, or the index would run past the front.
std::string MinusOne(std::string digits) {
    std::size_t i = digits.size();
    while (digits[--i] == '0') digits[i] = '9';
    --digits[i];
    return digits;
}

// There is no expected value here: the test asks strtod_l for it at run time. The text is a
// std::string because the rows are assembled from repeated pieces.
struct LongCase {
    const char* what;
    std::string text;
};

// The rows separate the size of the digit string from the size of the number. A 1 with 309 zeros
// is beyond the largest double by itself, yet with e-10 it is 1e299; 400 zeros behind the point
// and a 1 make 1e-401, yet with e500 it is 1e99. The halfway rows need exact digits, as one more
// or less in the last place changes the rounding.
std::vector<LongCase> LongCases() {
    // Half the smallest subnormal, 2^-1075 = 5^1075 * 10^-1075, exactly.
    const std::string halfSubnormal = Multiply("1", 5, 1075);
    // Halfway between the largest double and 2^1024: 2^970 * (2^54 - 1), exactly.
    const std::string halfPastMax = Multiply(MinusOne(Multiply("1", 2, 54)), 2, 970);
    // 2^53 + 1: halfway between two neighbouring doubles.
    const std::string halfway = "9007199254740993";
    // Where digits are appended, the exponent moves with them: half the smallest subnormal
    // followed by 1000 zeros and a 1 has 1001 more digits, so e-1075 becomes e-2076. Likewise 2000
    // zeros and a 7 behind the point with exponent 2001 make exactly 7.
    return {
        {.what = "1 and 309 zeros, scaled back by e-10", .text = "1" + Repeat('0', 309) + "e-10"},
        {.what = "400 zeros behind the point, then a 1: underflow",
         .text = "0." + Repeat('0', 400) + "1"},
        {.what = "the same scaled up by e500", .text = "0." + Repeat('0', 400) + "1e500"},
        {.what = "a negative underflow keeps its sign", .text = "-0." + Repeat('0', 400) + "1"},
        {.what = "401 integer digits: overflow", .text = "1" + Repeat('0', 400)},
        {.what = "401 integer digits scaled down", .text = "1" + Repeat('0', 400) + "e-500"},
        {.what = "a negative exponent that leaves an overflow",
         .text = "1" + Repeat('0', 400) + "e-5"},
        {.what = "a positive exponent that leaves an underflow",
         .text = "0." + Repeat('0', 400) + "1e+5"},
        {.what = "an exponent without digits after a long number",
         .text = "1" + Repeat('0', 400) + "e+"},
        {.what = "a thousand nines scaled down round to 1", .text = Repeat('9', 1000) + "e-1000"},
        {.what = "a thousand leading zeros", .text = Repeat('0', 1000) + "1.5"},
        {.what = "a third to a thousand places", .text = "0." + Repeat('3', 1000)},
        {.what = "long white space before the number", .text = Repeat(' ', 500) + "-2.5"},
        {.what = "a long number with trailing text", .text = "123" + Repeat('0', 300) + ".5xyz"},
        {.what = "halfway between two doubles rounds to even", .text = halfway},
        {.what = "halfway with a thousand zeros behind the point",
         .text = halfway + "." + Repeat('0', 1000)},
        {.what = "a 1 a thousand places past halfway rounds up",
         .text = halfway + "." + Repeat('0', 1000) + "1"},
        {.what = "exactly half the smallest subnormal rounds to 0",
         .text = halfSubnormal + "e-1075"},
        {.what = "a 1 a thousand places past half the smallest subnormal",
         .text = halfSubnormal + Repeat('0', 1000) + "1e-2076"},
        {.what = "the smallest subnormal", .text = "4.9406564584124654e-324"},
        {.what = "halfway past the largest double overflows", .text = halfPastMax},
        {.what = "just below halfway past the largest double",
         .text = MinusOne(halfPastMax) + "." + Repeat('9', 1000)},
        {.what = "an exponent with 500 leading zeros", .text = "1e" + Repeat('0', 500) + "5"},
        {.what = "an exponent beyond any integer", .text = "1e99999999999999999999"},
        {.what = "a negative exponent beyond any integer", .text = "1e-99999999999999999999"},
        {.what = "zero with an exponent beyond any integer", .text = "0e99999999999999999999"},
        {.what = "a long exponent that cancels a long fraction",
         .text = "0." + Repeat('0', 2000) + "7e" + Repeat('0', 300) + "2001"},
        {.what = "negative zero", .text = "-0.000"},
    };
}

// Texts of up to 40 characters are shown whole. Longer ones keep the first 20 and the last 16, so
// the sign and a short exponent stay visible in a failure message, and the length tells similar
// rows apart.
std::string Abbreviated(const std::string& text) {
    if (text.size() <= 40) return '"' + text + '"';
    return '"' + text.substr(0, 20) + "..." + text.substr(text.size() - 16) + "\" (" +
           std::to_string(text.size()) + " characters)";
}

// The expected value has 64 bits so that rows can lie beyond the 32-bit range and at both 64-bit
// limits.
struct IntegerCase {
    const char* what;
    const char* text;
    int64_t expected;
};

const IntegerCase kIntegerCases[] = {
    {"plain", "5000", 5000},
    {"minus", "-5000", -5000},
    {"white space and plus", "  +42", 42},
    {"trailing text ignored", "12abc", 12},
    {"no number", "abc", 0},
    {"a sign alone", "-", 0},
    {"no decimal part", "3.9", 3},
    {"beyond 32 bits", "2147483648", 2147483648},
    {"below 32 bits", "-2147483649", -2147483649},
    {"saturates at 64 bits", "99999999999999999999", std::numeric_limits<int64_t>::max()},
    {"saturates at 64 bits, negative", "-99999999999999999999",
     std::numeric_limits<int64_t>::min()},
};

// The row holds a function and not a finished string, so the formatting runs inside the test,
// after SetUp has switched the locale. A string made while the table is initialised would not be
// formatted under the locale being tested.
struct FormatCase {
    const char* what;
    std::string (*format)();
    const char* expected;
};

// The last two speeds differ in kind: 0.25 is exact in binary, a true tie that goes to the even
// digit 2, while 0.35 is stored slightly below its decimal value and so rounds down to 0.3.
const FormatCase kFormatCases[] = {
    {"hex zero", [] { return FormatHex(0); }, "0"},
    {"hex of ERR_READ is 32 bits", [] { return FormatHex(static_cast<uint32_t>(-1)); }, "ffffffff"},
    {"hex of ERR_WRITE", [] { return FormatHex(static_cast<uint32_t>(-2)); }, "fffffffe"},
    {"hex lower case, no leading zeros", [] { return FormatHex(0x0ABCDEF1); }, "abcdef1"},
    {"decimal all bits set", [] { return FormatDecimal(-1); }, "-1"},
    {"decimal minimum", [] { return FormatDecimal(std::numeric_limits<int32_t>::min()); },
     "-2147483648"},
    {"decimal maximum", [] { return FormatDecimal(std::numeric_limits<int32_t>::max()); },
     "2147483647"},
    {"speed 0 fills seven characters", [] { return FormatSpeed(0.0); }, "    0.0"},
    {"speed 1200 Hz", [] { return FormatSpeed(1200.0); }, " 1200.0"},
    {"speed wider than seven", [] { return FormatSpeed(2457300.0); }, "2457300.0"},
    {"speed rounds to one decimal", [] { return FormatSpeed(4095.46); }, " 4095.5"},
    {"speed rounds an exact half to even", [] { return FormatSpeed(0.25); }, "    0.2"},
    {"speed rounds by the binary value", [] { return FormatSpeed(0.35); }, "    0.3"},
};

// The parameter is a locale name, and every TEST_P below runs once for each. The locale belongs to
// the whole process, so it is set before each test and put back after it.
class TextConversionsTest : public ::testing::TestWithParam<const char*> {
  protected:
    // A fatal failure here keeps the test body from running, so no result is reported under the
    // wrong locale; TearDown still runs.
    void SetUp() override {
        // A missing locale is a broken test machine, not a reason to skip.
        ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr)
            << "locale " << GetParam() << " is not installed";
    }
    // Without the return to "C", later tests in the same process would inherit the decimal comma.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(TextConversionsTest, ScanDouble) {
    for (const DoubleCase& c : kDoubleCases) {
        EXPECT_EQ(ScanDouble(c.text), c.expected) << c.what << ": \"" << c.text << '"';
    }
}

TEST_P(TextConversionsTest, ScanDoubleReadsLongTextsAsStrtodDoes) {
    // strtod_l takes its own locale object, so the reference reads '.' as the decimal point even
    // while the process locale uses a comma. Plain strtod would follow the process locale and stop
    // at the point.
    const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    ASSERT_NE(c, locale_t{});
    for (const LongCase& row : LongCases()) {
        const double expected = strtod_l(row.text.c_str(), nullptr, c);
        const double got = ScanDouble(row.text);
        // Bit for bit: the sign of a zero counts too.
        EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(expected))
            << row.what << ": " << Abbreviated(row.text) << " read " << got << ", strtod "
            << expected;
    }
    // The checks in the loop are non-fatal, so a wrong row neither hides the later ones nor skips
    // this release.
    freelocale(c);
}

TEST_P(TextConversionsTest, ScanInteger) {
    for (const IntegerCase& c : kIntegerCases) {
        EXPECT_EQ(ScanInteger(c.text), c.expected) << c.what << ": \"" << c.text << '"';
    }
}

TEST_P(TextConversionsTest, Format) {
    for (const FormatCase& c : kFormatCases) {
        // The row's function is called here, under the locale of the current parameter.
        EXPECT_EQ(c.format(), c.expected) << c.what;
    }
}

// The names follow the position in Values, so the two must be changed together. The locale name
// cannot serve as a test name, since '.' and '-' are not allowed there.
INSTANTIATE_TEST_SUITE_P(Locales, TextConversionsTest, ::testing::Values("C", "de_DE.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             return param.index == 0 ? std::string("C")
                                                     : std::string("DecimalComma");
                         });

}  // namespace
}  // namespace vmx
