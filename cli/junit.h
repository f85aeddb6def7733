#pragma once
// JUnit XML of a script run, in the form CI servers read: one test case per script line, with
// the script's name as the class, a failed line's message, the lines never run as skipped, and
// a usage error or a missing bridge as one error case.

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace vmx::cli {

struct JUnitCase {
    std::string name;    // "LINE: command"
    double seconds = 0;  // how long the line took; negative or not finite is written as 0
    enum class Outcome { Passed, Failed, Skipped, Error } outcome = Outcome::Passed;
    std::string message;  // Failed, Error: what went wrong; Skipped: why it did not run
};

// Writes one testsuite named `suite` (the script's name without its extension; also every
// case's classname) inside testsuites, with the counts and the total time in both, and the
// trace's path as a property when there is one. Text of any bytes is written as well-formed
// XML: markup characters as entities, control bytes and bytes that are no UTF-8 as "\xNN".
// Returns whether the stream took all of it.
bool WriteJUnit(std::ostream& out, std::string_view suite, std::span<const JUnitCase> cases,
                const std::string* tracePath);

// The suite's name for a script path: its file name without the last extension ("stdin" for
// standard input stays as it is).
std::string JUnitSuiteName(std::string_view scriptPath);

}  // namespace vmx::cli
