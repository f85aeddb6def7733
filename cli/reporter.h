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
#include "session/session.h"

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
    // An expectation: the text says "ok" or "FAILED" whatever the result code of its read.
    bool check = false;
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
    // A message on the error stream alone (what the output's lines say already, or what came
    // after the end line).
    void ErrorLine(int line, std::string_view message);
    // Any other error that ends the run, such as a file that cannot be opened.
    void Error(std::string_view message, int exitStatus);
    // A stop the program wrote on its own: after a failed line (`reason` "failure"), a signal
    // or a failed output ("interrupted"), a wait that ran out ("timed_out"), an error inside
    // the program ("error"); with what became of it.
    void Stop(std::string_view reason, int line, const StopReport& stop);
    // The first failed write to the trace (the session has said so on the error stream); the
    // run goes on.
    void TraceFailed(std::string_view path);
    // A bridge `list` found: `name` as --device takes it among the parts listed; `state` is
    // ok, busy, no-permission or served; `socket`: the daemon's that serves it, or empty.
    void Found(std::string_view name, std::string_view serial, std::string_view description,
               std::string_view path, std::string_view state, std::string_view socket = {});
    // The register table: its text lines, or one JSON object a row (`register`).
    void Registers(int line, const std::vector<std::string>& text,
                   const std::vector<std::string>& json);
    // A line for people (text only), such as "no bridge found".
    void Note(std::string_view text);
    // `moving`: a script that ran to its end says whether the axis still moves. `stop`: the
    // last stop the program wrote on its own, if any (JSON: `stop_confirmed`).
    void End(int exitStatus, std::optional<bool> moving = std::nullopt,
             const std::optional<StopReport>& stop = std::nullopt);
    void Version(std::string_view version);
    // The program's help (`command` empty) or a command's.
    void Help(std::string_view command, std::string_view text);

    // Whether a write to the output failed (a full disk, a closed pipe); said once on the
    // error stream as it happened.
    bool outputFailed() const { return outputFailed_; }

  private:
    std::string Where(int line) const;
    // Writes one line to the output and flushes it, noting a failure.
    void Line(const std::string& line);

    bool json_;
    std::ostream& out_;
    std::ostream& err_;
    std::string source_;
    bool outputFailed_ = false;
};

// What became of a stop, as JSON fields: `confirmed`, `why` (empty when confirmed) and
// `brought_back` (the bridge was gone and was brought up for it).
std::vector<Field> StopFields(const StopReport& stop);

// The first failing result of a reading's fields, 0 when every field was read.
int32_t FirstFailure(const MonitorReading& reading);

}  // namespace vmx::cli
