/*
 * Turns a run's cases into a JUnit report on a stream, and derives the suite's name from a script
 * path. The report takes two passes over the cases: the first adds up the counts and the time, the
 * second writes an element for each case. Text from the caller goes through XmlEscaped and times
 * go through Seconds, so neither can break the markup.
 */
#include "cli/junit.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "text/outside_text.h"

namespace vmx::cli {
namespace {

std::string Attribute(std::string_view text) {
    return XmlEscaped(text, XmlPlace::Attribute);
}

// Seconds as xs:decimal: fixed notation, never an exponent, never negative.
std::string Seconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    std::array<char, 64> buffer{};
    // to_chars ignores the locale, so the decimal point stays a point: 1.5 gives "1.500000".
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds,
                                         std::chars_format::fixed, 6);
    // Fixed notation of a huge value, such as 1e100, does not fit the 64 characters and is written
    // as 0.
    if (ec != std::errc{}) return "0";
    return std::string(buffer.data(), end);
}

// Passed cases have no count of their own: they are in `tests` and in none of the other three.
struct Counts {
    std::size_t tests = 0;
    std::size_t failures = 0;
    std::size_t errors = 0;
    std::size_t skipped = 0;
    double seconds = 0;
};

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
    // The totals are attributes of the opening tags, so they must be known before the first case
    // is written.
    for (const JUnitCase& c : cases) {
        ++counts.tests;
        if (c.outcome == JUnitCase::Outcome::Failed) ++counts.failures;
        if (c.outcome == JUnitCase::Outcome::Error) ++counts.errors;
        if (c.outcome == JUnitCase::Outcome::Skipped) ++counts.skipped;
        // The same rule as in Seconds; a single NaN added here would turn the whole total into 0.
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
        const std::string message = Attribute(c.message);
        switch (c.outcome) {
            case JUnitCase::Outcome::Passed:
                out << "/>\n";
                // The element has closed itself, so this goes to the next case past the closing
                // tag below the switch.
                continue;
            case JUnitCase::Outcome::Failed:
                // The body escapes the raw message afresh: `message` is already escaped, and
                // escaping it again would garble its entities.
                out << ">\n      <failure type=\"failure\" message=\"" << message << "\">"
                    << XmlEscaped(c.message, XmlPlace::Text) << "</failure>\n";
                break;
            case JUnitCase::Outcome::Error:
                out << ">\n      <error type=\"error\" message=\"" << message << "\">"
                    << XmlEscaped(c.message, XmlPlace::Text) << "</error>\n";
                break;
            case JUnitCase::Outcome::Skipped:
                out << ">\n      <skipped message=\"" << message << "\"/>\n";
                break;
        }
        out << "    </testcase>\n";
    }
    out << "  </testsuite>\n";
    out << "</testsuites>\n";
    // Buffered output may fail only when it is flushed, so this comes before the stream's state is
    // returned.
    out.flush();
    return static_cast<bool>(out);
}

std::string JUnitSuiteName(std::string_view scriptPath) {
    const std::size_t slash = scriptPath.find_last_of('/');
    std::string_view base =
        slash == std::string_view::npos ? scriptPath : scriptPath.substr(slash + 1);
    // Only the last extension goes: "rigs/home.v2.txt" gives "home.v2", while ".home" stays whole.
    const std::size_t dot = base.find_last_of('.');
    // A leading dot names a hidden file, not an extension.
    if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
    return std::string(base);
}

}  // namespace vmx::cli
