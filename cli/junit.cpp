/*
 * Turns a list of test cases into a JUnit XML document. WriteJUnit goes over the cases twice:
 * first to sum the counts and times, which stand in the opening tags, then to write one element a
 * case. Names, messages and the trace path pass through Escaped, which has Utf8Length check bytes
 * beyond ASCII, so that odd bytes in a command cannot break the document. JUnitSuiteName derives
 * the suite's name from a script path.
 */
#include "cli/junit.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace vmx::cli {
namespace {

// Where the text goes: XML character data, or an attribute value in double quotes, where the
// parser would turn a literal tab or line end into a blank.
enum class Context { Text, Attribute };

// The result is plain text, not an XML reference: byte 0x1B becomes the four characters \x1b.
void AppendByteEscape(std::string& out, unsigned char byte) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xF];
}

// The length of the well-formed UTF-8 sequence at the start of `text` that encodes an XML
// character, or 0 when the bytes there are none (cut short, overlong, a surrogate, beyond
// U+10FFFF, or U+FFFE and U+FFFF, which XML does not allow).
std::size_t Utf8Length(std::string_view text) {
    // Goes through unsigned char because plain char may be signed, and bytes from 0x80 up would
    // then compare as negative.
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // Reads the first byte unchecked, so the text must not be empty; the loop in Escaped ensures
    // that.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    uint32_t code = 0;
    // 0xC0 and 0xC1 could start only overlong forms, and 0x80 to 0xBF are continuation bytes, so
    // none of them is taken as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, the
        // euro sign.
        code = (code << 6) | (byte(i) & 0x3Fu);
    }
    // Indexed by length: a code below its entry would have fitted a shorter sequence. E0 80 80
    // decodes to 0, below 0x800, and is refused.
    constexpr std::array<uint32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF) return 0;
    if (code >= 0xD800 && code <= 0xDFFF) return 0;
    if (code == 0xFFFE || code == 0xFFFF) return 0;
    return length;
}

// Takes one byte a turn from the front, or a whole sequence when Utf8Length accepts it. Of a
// broken sequence just the first byte is escaped, and the next turn starts right behind it, so
// valid text that follows is kept.
std::string Escaped(std::string_view text, Context context) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text.front());
        std::size_t taken = 1;
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':  // also keeps "]]>", which character data may not hold, out of the text
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\t':
                out += context == Context::Attribute ? "&#9;" : "\t";
                break;
            case '\n':
                out += context == Context::Attribute ? "&#10;" : "\n";
                break;
            case '\r':  // a literal CR would reach the reader as a line end
                out += "&#13;";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    AppendByteEscape(out, c);  // no character reference may name these
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (const std::size_t length = Utf8Length(text); length > 0) {
                    out.append(text.substr(0, length));
                    taken = length;
                } else {
                    AppendByteEscape(out, c);
                }
        }
        text.remove_prefix(taken);
    }
    return out;
}

std::string Attribute(std::string_view text) {
    return Escaped(text, Context::Attribute);
}

// Seconds as xs:decimal: fixed notation, never an exponent, never negative.
std::string Seconds(double seconds) {
    // A NaN or an infinity would be printed as a word, which is no decimal.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                         std::chars_format::fixed, 6);
    // Fixed notation writes out all digits, so a huge value such as 1e300 does not fit the buffer
    // and ends here.
    if (ec != std::errc{}) return "0";
    return std::string(buffer.data(), end);
}

struct Counts {
    std::size_t tests = 0;
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;
    double seconds = 0;
};

// Starts with a blank, so it can follow the name attribute directly in both opening tags.
std::string CountAttributes(const Counts& counts) {
    return " tests=\"" + std::to_string(counts.tests) + "\" failures=\"" +
           std::to_string(counts.failures) + "\" errors=\"" + std::to_string(counts.errors) +
           "\" skipped=\"" + std::to_string(counts.skipped) + "\" time=\"" +
           Seconds(counts.seconds) + "\"";
}

}  // namespace

bool WriteJUnit(std::ostream& out, std::string_view suite, std::span<const JUnitCase> cases,
                const std::string* tracePath) {
    Counts counts;
    for (const JUnitCase& c : cases) {
        ++counts.tests;
        if (c.outcome == JUnitCase::Outcome::Failed) ++counts.failures;
        if (c.outcome == JUnitCase::Outcome::Error) ++counts.errors;
        if (c.outcome == JUnitCase::Outcome::Skipped) ++counts.skipped;
        // The same filter as in Seconds: a time that its case shows as 0 adds nothing, and one NaN
        // cannot spoil the total.
        if (std::isfinite(c.seconds) && c.seconds > 0) counts.seconds += c.seconds;
    }
    const std::string name = Attribute(suite);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites name=\"" << name << '"' << CountAttributes(counts) << ">\n";
    out << "  <testsuite name=\"" << name << '"' << CountAttributes(counts) << ">\n";
    if (tracePath != nullptr) {
        out << "    <properties>\n";
        out << "      <property name=\"trace\" value=\"" << Attribute(*tracePath) << "\"/>\n";
        out << "    </properties>\n";
    }
    for (const JUnitCase& c : cases) {
        out << "    <testcase classname=\"" << name << "\" name=\"" << Attribute(c.name)
            << "\" time=\"" << Seconds(c.seconds) << '"';
        // Escaped for the attribute here and again for the element's text below, because the
        // attribute alone needs tabs and line ends as references.
        const std::string message = Attribute(c.message);
        switch (c.outcome) {
            case JUnitCase::Outcome::Passed:
                out << "/>\n";
                // Goes on to the next case and so past the closing tag below, since this element
                // has closed itself.
                continue;
            case JUnitCase::Outcome::Failed:
                out << ">\n      <failure type=\"failure\" message=\"" << message << "\">"
                    << Escaped(c.message, Context::Text) << "</failure>\n";
                break;
            case JUnitCase::Outcome::Error:
                out << ">\n      <error type=\"error\" message=\"" << message << "\">"
                    << Escaped(c.message, Context::Text) << "</error>\n";
                break;
            case JUnitCase::Outcome::Skipped:
                out << ">\n      <skipped message=\"" << message << "\"/>\n";
                break;
        }
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n";
    out << "</testsuites>\n";
    // Pushes out what is still buffered, so that a write that fails late shows in the state
    // returned.
    out.flush();
    return static_cast<bool>(out);
}

// The dot is looked for behind the last slash, so one in a directory name does not count:
// "a.b/run" gives "run" and "x/test.v2.txt" gives "test.v2".
std::string JUnitSuiteName(std::string_view scriptPath) {
    const std::size_t slash = scriptPath.find_last_of('/');
    std::string_view base =
        slash == std::string_view::npos ? scriptPath : scriptPath.substr(slash + 1);
    const std::size_t dot = base.find_last_of('.');
    // A leading dot names a hidden file, not an extension.
    if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
    return std::string(base);
}

}  // namespace vmx::cli
