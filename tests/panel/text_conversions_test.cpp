// The field conversions, as one table run under the "C" locale and under a decimal-comma
// locale: the results must not change with the C library's locale.

#include "panel/text_conversions.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <string>

namespace vmx {
namespace {

// Infinity equals itself under ==, so the overflow rows can share the exact comparison of the
// others.
constexpr double kInf = std::numeric_limits<double>::infinity();

// `text` goes to ScanDouble and the result must equal `expected` exactly, with no tolerance;
// `what` only labels a failure.
struct DoubleCase {
    const char* what;
    const char* text;
    double expected;
};

// The number ends at the first character that cannot continue it: "1e+" gives 1 and "0x1A" stops
// at the x with 0. The "0.5" and "1,5" rows are the ones a locale-dependent parser would get wrong
// under a decimal comma, reading 0 and 1.5.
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

struct IntegerCase {
    const char* what;
    const char* text;
    int64_t expected;
};

// The 32-bit rows lie one past each end of int32_t, so a narrower intermediate type would show.
// Twenty nines exceed the int64_t maximum of 9223372036854775807, and the result stays at that
// limit instead of wrapping.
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

// `format` is a function and not a ready string because the table is set up before any test picks
// its locale; the conversion has to run inside the test.
struct FormatCase {
    const char* what;
    std::string (*format)();
    const char* expected;
};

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

class TextConversionsTest : public ::testing::TestWithParam<const char*> {
  protected:
    // When setlocale returns null the old locale stays in force, so without the assertion the
    // decimal-comma run would pass under "C" and prove nothing.
    void SetUp() override {
        // A missing locale is a broken test machine, not a reason to skip.
        ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr)
            << "locale " << GetParam() << " is not installed";
    }
    // The locale belongs to the whole process, so it has to be put back for the tests that follow.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_P(TextConversionsTest, ScanDouble) {
    for (const DoubleCase& c : kDoubleCases) {
        // Since -0.0 == 0.0, the rows expecting 0.0 accept either sign of zero.
        EXPECT_EQ(ScanDouble(c.text), c.expected) << c.what << ": \"" << c.text << '"';
    }
}

TEST_P(TextConversionsTest, ScanInteger) {
    for (const IntegerCase& c : kIntegerCases) {
        EXPECT_EQ(ScanInteger(c.text), c.expected) << c.what << ": \"" << c.text << '"';
    }
}

TEST_P(TextConversionsTest, Format) {
    for (const FormatCase& c : kFormatCases) {
        EXPECT_EQ(c.format(), c.expected) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, TextConversionsTest, ::testing::Values("C", "de_DE.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             // GoogleTest allows only letters, digits and underscores here, which
                             // rules out "de_DE.UTF-8" itself. A third locale needs a name of its
                             // own, as every index but 0 gets the same one and duplicates are
                             // rejected.
                             return param.index == 0 ? std::string("C")
                                                     : std::string("DecimalComma");
                         });

}  // namespace
}  // namespace vmx
