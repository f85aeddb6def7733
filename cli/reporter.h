#pragma once
// What vmx7804ctl prints: text for people by default, or with --json one JSON object a line
// for a test rig (the bring-up, each command's result, each monitor reading with its time,
// each failure, and the exit status at the end). Failures and usage errors also go to the
// error stream as text in both forms.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chip/monitor_reading.h"

namespace vmx::cli {

inline constexpr std::string_view kProgramName = "vmx7804ctl";

using FieldValue = std::variant<std::nullptr_t, bool, int64_t, double, std::string>;

struct Field {
    std::string key;
    FieldValue value;
};

// One command's result. `line` is the script line, 0 for a command given on the command line.
struct CommandReport {
    int line = 0;
    std::string command;
    bool ok = true;
    std::optional<int32_t> result;  // the driver's result code, for commands that have one
    std::vector<Field> fields;      // the details, for JSON
    std::string detail;             // the details, for people
};

class Reporter {
  public:
    // `source` names the script in messages ("test.vmx", "stdin"); empty outside a script.
    Reporter(bool json, std::ostream& out, std::ostream& err);

    void SetSource(std::string source) { source_ = std::move(source); }

    void Bridge(bool ready, std::string_view text);
    void Result(const CommandReport& report);
    // `at` is the reading's time since the start of the run.
    void Reading(int line, std::chrono::nanoseconds at, const MonitorReading& reading);
    // A failed operation or expectation (exit status 1) or a bridge that did not come up (3).
    void Failure(int line, std::string_view command, std::string_view message, int exitStatus);
    void Usage(int line, std::string_view message, std::string_view hint);
    // Any other error that ends the run, such as a file that cannot be opened.
    void Error(std::string_view message, int exitStatus);
    void End(int exitStatus);

  private:
    std::string Where(int line) const;

    bool json_;
    std::ostream& out_;
    std::ostream& err_;
    std::string source_;
};

// The first failing result of a reading's fields, 0 when every field was read.
int32_t FirstFailure(const MonitorReading& reading);

// `text` as a JSON string, quotes included: control characters escaped, UTF-8 kept, and each
// byte that is no UTF-8 replaced by U+FFFD, so the line is valid JSON whatever a script or a
// file name held.
std::string JsonString(std::string_view text);

}  // namespace vmx::cli
