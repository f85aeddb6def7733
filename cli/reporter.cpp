/*
 * Renders the events of a run as JSON lines or as text for people, the form being fixed when the
 * reporter is built. In JSON, the methods other than Registers gather Field values in order and
 * JsonObject joins them; in text they build a string, with commands, messages and details passed
 * through EscapeForTerminal. Both forms end in Line, which writes and flushes, except for the text
 * form of Help. Failures and usage errors reach the error stream before their JSON object. The
 * first failed write sets outputFailed_, after which nothing more goes to the output, and
 * CommandRunner treats that as a cancel.
 */
#include "cli/reporter.h"

#include <cerrno>
#include <cstring>

#include "chip/conditions.h"
#include "chip/result_names.h"
#include "cli/values.h"
#include "text/outside_text.h"

namespace vmx::cli {
namespace {

// std::visit picks the overload for the alternative the variant holds. An alternative added to
// FieldValue needs its own overload here, since an implicit conversion could otherwise choose one
// silently, as a float would go to double.
std::string JsonValue(const FieldValue& value) {
    struct Visitor {
        std::string operator()(std::nullptr_t) const { return "null"; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return Shortest(d); }
        std::string operator()(const std::string& s) const { return JsonString(s); }
    };
    return std::visit(Visitor{}, value);
}

// {"key":value,...} from fields in order.
std::string JsonObject(const std::vector<Field>& fields) {
    std::string line = "{";
    for (const Field& field : fields) {
        // A size above 1 means a field already follows the opening brace, so the first field gets
        // no comma: two fields give {"a":1,"b":2}, and none gives {}.
        if (line.size() > 1) line += ',';
        line += JsonString(field.key);
        line += ':';
        line += JsonValue(field.value);
    }
    line += '}';
    return line;
}

// Puts one code under the same three keys in results, readings and stops, so a reader of the JSON
// can handle them all alike.
void AddResult(std::vector<Field>& fields, int32_t result) {
    fields.push_back({"result", int64_t{result}});
    fields.push_back({"hex", ResultHex(result)});
    fields.push_back({"name", std::string(ResultName(result))});
}

std::string ConditionText(int condition) {
    return std::string(ConditionOf(condition).text);
}

std::string Prefix(int line) {
    return line > 0 ? std::to_string(line) + ": " : std::string();
}

// What a stop line's reason reads as in text: "stop after the interruption of line 3".
std::string StopCause(std::string_view reason) {
    // Only the text form rewords the reason; JSON carries the word as it was passed in. An
    // unlisted reason is printed unchanged.
    if (reason == "interrupted") return "interruption";
    if (reason == "timed_out") return "time-out";
    return std::string(reason);  // failure, error
}

// One field of a `list` line, escaped for the terminal and quoted when it needs it, so that a
// line splits back into its fields the way a script's line (or a shell's) splits into words:
// in double quotes (with \" inside; the terminal's escape has made each backslash \\ already)
// when it is empty, holds a blank, a quote or a '#', or starts with '-'. A part without a
// serial shows "" there, which no serial can be.
std::string ListField(std::string_view text) {
    // The test for quotes runs on the escaped form, because that is what gets printed and split
    // again.
    const std::string shown = EscapeForTerminal(text);
    const bool plain =
        !shown.empty() && shown.front() != '-' && shown.find_first_of(" \"#") == std::string::npos;
    if (plain) return shown;
    std::string quoted = "\"";
    for (const char c : shown) {
        // Only the quote gets a backslash here; doing the same for backslashes would double them a
        // second time. A name such as Rig "A" comes out as "Rig \"A\"".
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

}  // namespace

std::vector<Field> StopFields(const StopReport& stop) {
    return {{"confirmed", stop.confirmed}, {"why", stop.why}, {"brought_back", stop.broughtBack}};
}

int32_t FirstFailure(const MonitorReading& r) {
    // The order of this list decides which failure speaks for the whole reading: when the counter
    // and the bits both fail, the counter's code is returned.
    for (const int32_t result : {r.statusResult, r.counterResult, r.speedResult, r.bitsResult}) {
        if (result != RESULT_OK) return result;
    }
    return RESULT_OK;
}

// The streams are kept as references, so both must outlive the reporter.
Reporter::Reporter(bool json, std::ostream& out, std::ostream& err)
    : json_(json), out_(out), err_(err) {}

std::string Reporter::Where(int line) const {
    std::string where(kProgramName);
    where += ": ";
    // The place is added only when both a source and a line are known: "vmx7804ctl: test.vmx:3: "
    // inside a script, just "vmx7804ctl: " otherwise.
    if (!source_.empty() && line > 0)
        where += EscapeForTerminal(source_) + ":" + std::to_string(line) + ": ";
    return where;
}

void Reporter::Line(const std::string& line) {
    // Once a write has failed, later lines are dropped, which also keeps the message below from
    // being repeated.
    if (outputFailed_) return;
    // A stream need not set errno when it fails, so an old value is cleared first; if it is still
    // 0 afterwards, the message falls back to "write failed".
    errno = 0;
    out_ << line << '\n';
    // Flushing each line hands it to a waiting reader at once and makes a full disk or closed pipe
    // show up at this line instead of a later one.
    out_.flush();
    if (!out_) {
        // Copied before anything is written to err_, since that write may change errno.
        const int error = errno;
        outputFailed_ = true;
        err_ << kProgramName << ": cannot write the output: "
             << (error != 0 ? std::strerror(error) : "write failed") << '\n';
        err_.flush();
    }
}

void Reporter::Bridge(bool ready, std::string_view text) {
    if (json_) {
        Line(JsonObject(
            {{"type", std::string("bridge")}, {"ready", ready}, {"text", std::string(text)}}));
    } else {
        Line(EscapeForTerminal(text));
    }
}

void Reporter::Result(const CommandReport& report) {
    if (json_) {
        std::vector<Field> fields{{"type", std::string("result")}};
        if (report.line > 0) fields.push_back({"line", int64_t{report.line}});
        fields.push_back({"command", report.command});
        fields.push_back({"ok", report.ok});
        if (report.result) AddResult(fields, *report.result);
        // The command's own fields come last and keys are not checked for duplicates, so they must
        // not reuse a key pushed above.
        fields.insert(fields.end(), report.fields.begin(), report.fields.end());
        Line(JsonObject(fields));
        return;
    }
    std::string outcome;
    // An expectation shows only its verdict, even if its read returned an error code. Otherwise
    // the code is described, unless it is RESULT_OK on a failed command: that one prints FAILED,
    // because describing the code would make the failure look like a success.
    if (report.check) {
        outcome = report.ok ? "ok" : "FAILED";
    } else if (report.result && (*report.result != RESULT_OK || report.ok)) {
        outcome = DescribeResult(*report.result);
    } else {
        outcome = report.ok ? "ok" : "FAILED";
    }
    std::string text = Prefix(report.line) + EscapeForTerminal(report.command) + ": " + outcome;
    if (!report.detail.empty()) text += " (" + EscapeForTerminal(report.detail) + ')';
    Line(text);
}

void Reporter::Reading(int line, std::chrono::nanoseconds at, const MonitorReading& r) {
    // The cast drops the part below a microsecond: 1234567890 ns becomes 1234567, which is t_us in
    // JSON and 1.234567 s before Fixed formats it for the text.
    const int64_t atUs = std::chrono::duration_cast<std::chrono::microseconds>(at).count();
    // One result covers the condition and all eight inputs, so they are shown or withheld
    // together.
    const bool bitsOk = r.bitsResult == RESULT_OK;
    if (json_) {
        std::vector<Field> fields{{"type", std::string("reading")}};
        if (line > 0) fields.push_back({"line", int64_t{line}});
        fields.push_back({"t_us", atUs});
        // The line's ok and result fields come from the first failure alone; which parts failed
        // shows in the nulls below.
        const int32_t failure = FirstFailure(r);
        fields.push_back({"ok", failure == RESULT_OK});
        AddResult(fields, failure);
        // A part that was not read becomes null and keeps its key, so every reading has the same
        // keys apart from line. The value is an argument, built before ok is looked at, so Hex and
        // ConditionText run for failed parts too.
        const auto orNull = [](bool ok, FieldValue value) {
            return ok ? std::move(value) : FieldValue{nullptr};
        };
        const bool statusOk = r.statusResult == RESULT_OK;
        fields.push_back({"status", orNull(statusOk, int64_t{r.status})});
        fields.push_back({"status_hex", orNull(statusOk, Hex(r.status))});
        fields.push_back({"counter", orNull(r.counterResult == RESULT_OK, int64_t{r.counter})});
        fields.push_back({"speed", orNull(r.speedResult == RESULT_OK, r.speed)});
        fields.push_back({"condition", orNull(bitsOk, int64_t{r.bits.condition})});
        fields.push_back({"condition_name", orNull(bitsOk, ConditionText(r.bits.condition))});
        const std::pair<const char*, int16_t> inputs[] = {
            {"mel", r.bits.mel}, {"pel", r.bits.pel}, {"org", r.bits.org}, {"stp", r.bits.stp},
            {"p0", r.bits.p0},   {"p1", r.bits.p1},   {"p2", r.bits.p2},   {"p3", r.bits.p3}};
        for (const auto& [key, bit] : inputs) {
            fields.push_back({key, orNull(bitsOk, int64_t{bit})});
        }
        Line(JsonObject(fields));
        return;
    }
    // Each part names its own failure in its usual place, so one failed read does not hide the
    // values that were read.
    const auto failed = [](const char* what, int32_t result) {
        return std::string(what) + " failed (" + DescribeResult(result) + ")";
    };
    std::string text =
        Prefix(line) + "reading at " + Fixed(static_cast<double>(atUs) / 1e6, 3) + " s: ";
    if (bitsOk) {
        text += "condition " + ConditionText(r.bits.condition) + " (" +
                std::to_string(r.bits.condition) + ")";
    } else {
        text += failed("condition and inputs", r.bitsResult);
    }
    text += ", ";
    text += r.counterResult == RESULT_OK ? "counter " + std::to_string(r.counter)
                                         : failed("counter", r.counterResult);
    text += ", ";
    text += r.speedResult == RESULT_OK ? "speed " + Fixed(r.speed, 1) + " Hz"
                                       : failed("speed", r.speedResult);
    text += ", ";
    text +=
        r.statusResult == RESULT_OK ? "STATUS " + Hex(r.status) : failed("STATUS", r.statusResult);
    // Nothing is said here when the bits failed, as the start of the line has already reported it.
    if (bitsOk) {
        const StatusBits& b = r.bits;
        text += ", MEL " + std::to_string(b.mel) + " PEL " + std::to_string(b.pel) + " ORG " +
                std::to_string(b.org) + " STP " + std::to_string(b.stp) + ", P0 " +
                std::to_string(b.p0) + " P1 " + std::to_string(b.p1) + " P2 " +
                std::to_string(b.p2) + " P3 " + std::to_string(b.p3);
    }
    Line(text);
}

void Reporter::Failure(int line, std::string_view command, std::string_view message,
                       int exitStatus) {
    // The error stream comes first, so the message is out even if writing the JSON line then
    // fails. The exit status appears only in JSON.
    err_ << Where(line);
    if (!command.empty()) err_ << EscapeForTerminal(command) << ": ";
    err_ << EscapeForTerminal(message) << '\n';
    err_.flush();
    if (json_) {
        std::vector<Field> fields{{"type", std::string("failure")}};
        if (line > 0) fields.push_back({"line", int64_t{line}});
        if (!command.empty()) fields.push_back({"command", std::string(command)});
        fields.push_back({"message", std::string(message)});
        fields.push_back({"exit", int64_t{exitStatus}});
        Line(JsonObject(fields));
    }
}

void Reporter::Usage(int line, std::string_view message, std::string_view hint) {
    err_ << Where(line) << EscapeForTerminal(message) << '\n';
    // The hint is the program's own text (script syntax with its backslashes), shown as written.
    if (!hint.empty()) err_ << "hint: " << hint << '\n';
    err_.flush();
    if (json_) {
        std::vector<Field> fields{{"type", std::string("usage")}};
        if (line > 0) fields.push_back({"line", int64_t{line}});
        fields.push_back({"message", std::string(message)});
        // The hint key is present even when empty, unlike line, which is left out at 0.
        fields.push_back({"hint", std::string(hint)});
        fields.push_back({"exit", int64_t{2}});
        Line(JsonObject(fields));
    }
}

void Reporter::ErrorLine(int line, std::string_view message) {
    err_ << Where(line) << EscapeForTerminal(message) << '\n';
    err_.flush();
}

void Reporter::Error(std::string_view message, int exitStatus) {
    // Passing 0 keeps the script's name and line out of the message even when a source is set.
    err_ << Where(0) << EscapeForTerminal(message) << '\n';
    err_.flush();
    if (json_) {
        Line(JsonObject({{"type", std::string("error")},
                         {"message", std::string(message)},
                         {"exit", int64_t{exitStatus}}}));
    }
}

void Reporter::Stop(std::string_view reason, int line, const StopReport& stop) {
    if (json_) {
        std::vector<Field> fields{{"type", std::string("stop")}, {"reason", std::string(reason)}};
        if (line > 0) fields.push_back({"line", int64_t{line}});
        // Here ok repeats confirmed from StopFields, so a reader that checks only ok sees an
        // unconfirmed stop as a failure.
        fields.push_back({"ok", stop.confirmed});
        AddResult(fields, stop.result);
        const std::vector<Field> what = StopFields(stop);
        fields.insert(fields.end(), what.begin(), what.end());
        fields.push_back({"text", stop.Text()});
        Line(JsonObject(fields));
    } else {
        Line("stop after the " + StopCause(reason) +
             (line > 0 ? " of line " + std::to_string(line) : std::string()) + ": " +
             DescribeResult(stop.result) + ", " + stop.Text());
    }
}

void Reporter::TraceFailed(std::string_view path) {
    if (json_) {
        Line(JsonObject({{"type", std::string("trace_failed")},
                         {"path", std::string(path)},
                         {"message", std::string("the trace cannot be written; the run goes on "
                                                 "without it")}}));
    }
}

void Reporter::Found(std::string_view name, std::string_view serial, std::string_view description,
                     std::string_view path, std::string_view state, std::string_view socket) {
    if (json_) {
        std::vector<Field> fields{
            {"type", std::string("found")},  {"name", std::string(name)},
            {"serial", std::string(serial)}, {"description", std::string(description)},
            {"path", std::string(path)},     {"state", std::string(state)}};
        if (!socket.empty()) fields.push_back({"socket", std::string(socket)});
        Line(JsonObject(fields));
        return;
    }
    // The state is printed without ListField, so it must stay a single plain word for the line to
    // split back into its columns. The socket is a sixth column only when there is one.
    Line(ListField(name) + "  " + ListField(serial) + "  " + ListField(description) + "  " +
         ListField(path) + "  " + std::string(state) +
         (socket.empty() ? "" : "  " + ListField(socket)));
}

void Reporter::Registers(int line, const std::vector<std::string>& text,
                         const std::vector<std::string>& json) {
    if (!json_) {
        for (const std::string& row : text) Line(EscapeForTerminal(row));
        return;
    }
    // Each row's object is the table's own, with its type (and script line) in front.
    const std::string head = "{\"type\":\"register\"" +
                             (line > 0 ? ",\"line\":" + std::to_string(line) : std::string()) + ",";
    // The head already holds the opening brace and ends in a comma, so the row's own brace is cut
    // off: {"a":1} becomes {"type":"register","line":2,"a":1}. Each row must therefore be an
    // object with at least one member; an empty string would make substr throw.
    for (const std::string& row : json) Line(head + row.substr(1));
}

void Reporter::Note(std::string_view text) {
    if (!json_) Line(EscapeForTerminal(text));
}

void Reporter::End(int exitStatus, std::optional<bool> moving,
                   const std::optional<StopReport>& stop) {
    if (json_) {
        std::vector<Field> fields{{"type", std::string("end")}, {"exit", int64_t{exitStatus}}};
        // An unset moving leaves the key out, which differs from false: it says nothing about the
        // axis. The text form prints a line only when it is true.
        if (moving) fields.push_back({"moving", *moving});
        if (stop) fields.push_back({"stop_confirmed", stop->confirmed});
        Line(JsonObject(fields));
    } else if (moving && *moving) {
        Line("end: the axis is still moving (the script ends without a stop)");
    }
}

void Reporter::Version(std::string_view version) {
    if (json_) {
        Line(JsonObject({{"type", std::string("version")},
                         {"program", std::string(kProgramName)},
                         {"version", std::string(version)}}));
    } else {
        Line(std::string(kProgramName) + ' ' + std::string(version));
    }
}

void Reporter::Help(std::string_view command, std::string_view text) {
    if (json_) {
        std::vector<Field> fields{{"type", std::string("help")}};
        // A null command marks the program's own help.
        fields.push_back(
            {"command", command.empty() ? FieldValue{nullptr} : FieldValue{std::string(command)}});
        fields.push_back({"text", std::string(text)});
        Line(JsonObject(fields));
    } else {
        // The text brings its own line breaks and bypasses Line, so the check for an earlier
        // failure is repeated here.
        if (outputFailed_) return;
        out_ << text;
        out_.flush();
        // The stream has already failed, so this adds no blank line; it only makes Line report the
        // failure and set outputFailed_.
        if (!out_) Line({});  // says so once
    }
}

}  // namespace vmx::cli
