// The panel's text conversions against the C library under the "C" locale: ScanDouble as
// strtod, ScanInteger as strtoll, FormatHex, FormatDecimal and FormatSpeed as snprintf's
// "%x", "%d" and "%7.1f". The whole input is the text scanned; its first bytes are also the
// values formatted. Any difference, bit for bit, is a failure. The conversions themselves run
// under a decimal-comma locale, as they do in the panel once Qt has set the locale from the
// environment; only the reference switches to "C".

#include <locale.h>

#include <cinttypes>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "text/text_conversions.h"

namespace {

using vmx::fuzz::Fail;

constexpr const char* kCommaLocale = "de_DE.UTF-8";
locale_t cLocale = nullptr;

// Runs the reference calls of one check in the "C" locale.
class InCLocale {
  public:
    InCLocale() : previous_(uselocale(cLocale)) {}
    ~InCLocale() { uselocale(previous_); }
    InCLocale(const InCLocale&) = delete;
    InCLocale& operator=(const InCLocale&) = delete;

  private:
    locale_t previous_;
};

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text as C escapes, cut after 120 characters, for failure messages.
std::string Escaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < 120; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    if (text.size() > 120) out += "...";
    return out;
}

// ScanDouble reads decimal numbers only, where strtod also takes hexadecimal, "inf" and
// "nan". Cutting the text at the first character a decimal number cannot contain leaves the
// decimal reading unchanged and gives strtod nothing else to read. The cut also ends the text
// at an embedded NUL, where ScanDouble stops as well.
std::string DecimalPart(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() && IsSpace(text[end])) ++end;
    while (end < text.size() && std::strchr("+-.0123456789eE", text[end]) != nullptr &&
           text[end] != '\0') {
        ++end;
    }
    return std::string(text.substr(0, end));
}

void CheckScanDouble(std::string_view text) {
    const double got = vmx::ScanDouble(text);
    const std::string reference = DecimalPart(text);
    const double want = [&] {
        const InCLocale c;
        return std::strtod(reference.c_str(), nullptr);
    }();
    if (std::memcmp(&got, &want, sizeof got) != 0) {
        const InCLocale c;  // the message with decimal points
        Fail("ScanDouble(\"%s\") (%zu characters) = %a (%.17g), strtod gives %a (%.17g)",
             Escaped(text).c_str(), text.size(), got, got, want, want);
    }
}

void CheckScanInteger(std::string_view text) {
    const int64_t got = vmx::ScanInteger(text);
    // strtoll reads decimal digits only in base 10; the copy ends the text at a NUL.
    const std::string reference(text);
    const long long want = [&] {
        const InCLocale c;
        return std::strtoll(reference.c_str(), nullptr, 10);
    }();
    if (got != want) {
        Fail("ScanInteger(\"%s\") = %" PRId64 ", strtoll gives %lld", Escaped(text).c_str(), got,
             want);
    }
}

void CheckFormats(vmx::fuzz::FuzzInput& input) {
    char want[512];

    const uint32_t hex = input.U32();
    {
        const InCLocale c;
        std::snprintf(want, sizeof want, "%" PRIx32, hex);
    }
    if (vmx::FormatHex(hex) != want) {
        Fail("FormatHex(0x%08" PRIX32 ") = \"%s\", snprintf gives \"%s\"", hex,
             vmx::FormatHex(hex).c_str(), want);
    }

    const int32_t decimal = input.I32();
    {
        const InCLocale c;
        std::snprintf(want, sizeof want, "%" PRId32, decimal);
    }
    if (vmx::FormatDecimal(decimal) != want) {
        Fail("FormatDecimal(%" PRId32 ") = \"%s\", snprintf gives \"%s\"", decimal,
             vmx::FormatDecimal(decimal).c_str(), want);
    }

    // Every bit pattern, so NaN, infinities, subnormals and the largest values are included
    // (the largest double takes 309 digits before the point).
    const uint64_t bits = input.U64();
    double speed;
    std::memcpy(&speed, &bits, sizeof speed);
    {
        const InCLocale c;
        std::snprintf(want, sizeof want, "%7.1f", speed);
    }
    if (vmx::FormatSpeed(speed) != want) {
        const InCLocale c;
        Fail("FormatSpeed(%a) = \"%s\", snprintf gives \"%s\"", speed,
             vmx::FormatSpeed(speed).c_str(), want);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (cLocale == nullptr) Fail("no \"C\" locale");
    // A missing locale is a broken fuzzing machine, not a reason to test less
    // (scripts/fuzz generates it).
    if (std::setlocale(LC_ALL, kCommaLocale) == nullptr)
        Fail("the locale %s is missing", kCommaLocale);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CheckScanDouble(text);
    CheckScanInteger(text);
    // What the panel hands over: the field's first 14 characters.
    CheckScanDouble(text.substr(0, vmx::kFieldTextLimit));
    CheckScanInteger(text.substr(0, vmx::kFieldTextLimit));

    vmx::fuzz::FuzzInput input(data, size);
    CheckFormats(input);
    return 0;
}
