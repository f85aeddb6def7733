// The command table: each command's row, and beside it the two functions the row names, one
// that parses the command's arguments and one that runs it on the chip.

#include <array>
#include <cmath>
#include <limits>

#include "chip/monitor_reading.h"
#include "chip/result_names.h"
#include "chip/sequence.h"
#include "cli/command.h"
#include "cli/conditions.h"
#include "cli/runner.h"
#include "cli/values.h"
#include "session/profile.h"
#include "session/register_table.h"

namespace vmx::cli {
namespace {

// Infinite bounds on both sides let any finite number through the range check of an option. The
// set-speed options use them because a speed or ramp time can only be judged together with the
// others, which ParseSetSpeed leaves to the driver's computation.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();
constexpr std::string_view kNumberHint = "numbers are decimal or 0x hexadecimal";

using Parsed = std::optional<UsageError>;

std::string N(double value) {
    return Shortest(value);
}

// The duration becomes floating-point seconds before it is formatted, so 1500 ms is handed on as
// 1.5 and not cut to a whole second.
std::string Seconds(std::chrono::nanoseconds duration) {
    return Fixed(std::chrono::duration<double>(duration).count(), 3) + " s";
}

// The cast cuts off anything below a nanosecond: 0.25 becomes 250,000,000 ns. It does no checking
// of its own, so callers pass numbers that have been through an option's range. The longest one,
// kLongestSeconds, is 8.64e13 ns and fits a 64-bit count easily.
std::chrono::nanoseconds FromSeconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(seconds));
}

// Call this only once the count is known to be wrong, since any count that is not above `wanted`
// is reported as a missing argument. With too many words, args[wanted] is the first surplus one:
// for wanted = 1 and the words "46 7" the message names '7'.
Parsed WrongCount(const CommandSpec& spec, const std::vector<std::string>& args,
                  std::size_t wanted) {
    if (args.size() > wanted) {
        return UsageError{std::string(spec.name) + ": unexpected '" + args[wanted] + "'",
                          Usage(spec)};
    }
    return UsageError{std::string(spec.name) + ": missing argument", Usage(spec)};
}

// As in the other parse helpers, an empty result means success. Once this has passed, the callers
// index positional() up to wanted - 1 without another check, so it has to come before any such
// access.
Parsed Positional(const CommandSpec& spec, const Arguments& arguments, std::size_t wanted) {
    if (arguments.positional().size() != wanted) {
        return WrongCount(spec, arguments.positional(), wanted);
    }
    return std::nullopt;
}

// A whole number in [low, high]: "is not a number" when it is none, out of range naming
// `what` and the range when it is one too large.
Parsed WholeNumber(const CommandSpec& spec, const std::string& text, std::string_view what,
                   int64_t low, int64_t high, const std::string& highText,
                   std::string_view notNumberHint, int64_t& number) {
    // An empty value has two causes that need different messages: the text is no integer, or it
    // has the form of one but could not be given as an int64_t. LooksLikeInteger tells them apart,
    // so a number with far too many digits is called out of range and not "not a whole number".
    const std::optional<int64_t> value = ParseInteger(text);
    if (!value) {
        if (LooksLikeInteger(text)) {
            return OutOfRange(spec, text, what, std::to_string(low) + " to " + highText);
        }
        return UsageError{std::string(spec.name) + ": '" + text + "' is not a whole number",
                          Usage(spec) + "; " + std::string(notNumberHint)};
    }
    // Second range check, for numbers that fit 64 bits but not the caller's range. With int32_t
    // bounds, 3000000000 parses and is refused here because it is above 2147483647.
    if (*value < low || *value > high) {
        return OutOfRange(spec, text, what, std::to_string(low) + " to " + highText);
    }
    // `number` is set on success alone. The callers rely on this range check when they narrow it
    // to int32_t afterwards.
    number = *value;
    return std::nullopt;
}

// Reports a command that has only a result code.
bool FinishWithResult(CommandRunner& runner, const Command& command, int line, int32_t result) {
    // The result code is the sole measure of success here. Commands that can fail for another
    // reason, such as a wait that times out or an expect that does not match, fill in their own
    // report instead.
    CommandReport report = ReportOf(command, line);
    report.result = result;
    report.ok = result == RESULT_OK;
    return runner.Finish(report, {});
}

// ---- status ----

std::string StatusHelp() {
    return "Shows one monitor reading: the condition by name and number, the counter, the speed "
           "in\nHz, the raw STATUS word, the MEL, PEL, ORG and STP inputs and P0 to P3. The "
           "bring-up text\nis the first line of every run.";
}

// Shared by the commands that take no words and no options: status, registers, sequence and list.
// It reads command.spec, as the other parse functions do, so that pointer must be set before a
// row's parse function is called.
Parsed ParseNothing(const Arguments& arguments, Command& command) {
    return Positional(*command.spec, arguments, 0);
}

// The time is taken before the reading, so it marks when the reading began. The reading goes to
// the reporter whatever its outcome, and only then does its first failure decide the command's
// result.
bool RunStatus(CommandRunner& runner, const Command& command, int line) {
    const auto at = runner.SinceStart();
    const MonitorReading reading = runner.session().ReadMonitor();
    runner.reporter().Reading(line, at, reading);
    return FinishWithResult(runner, command, line, FirstFailure(reading));
}

// ---- read, write ----

std::string ReadHelp() {
    return "Reads a register and shows its value in hexadecimal and decimal. REGISTER is a name\n"
           "(COUNTER, op_mode, ...) or a number (46, 0x2e) of the register table, which also "
           "gives\nthe width. COUNTER, the one signed register, shows its signed value beside "
           "the raw\nword, as status does.";
}

std::string WriteHelp() {
    return "Writes VALUE, decimal or 0x hexadecimal, to a register of the register table that "
           "takes\nwrites. VALUE must be in the register's range, 0 up to its width's all-ones; "
           "COUNTER, the\none signed register, also takes a negative VALUE (its two's "
           "complement is written).";
}

// CheckRegisterWritable answers with an error text, so an empty one means that the register takes
// a write. Building the list from the register table keeps the hint in step with the table.
std::string WritableRegisterNames() {
    std::string names;
    for (const Register& r : kRegisterTable) {
        if (!CheckRegisterWritable(r).empty()) continue;
        if (!names.empty()) names += ", ";
        names += r.name;
    }
    return names;
}

// Shared by read and write, so both accept the same names and numbers. `r` is set only when the
// register is found.
Parsed ParseRegisterWord(const CommandSpec& spec, const std::string& text, Register& r) {
    const std::optional<Register> found = ParseRegister(text);
    if (!found) {
        return UsageError{std::string(spec.name) + ": unknown register '" + text + "'",
                          "registers: " + RegisterNames() + ", or their numbers"};
    }
    r = *found;
    return std::nullopt;
}

Parsed ParseRead(const Arguments& arguments, Command& command) {
    if (auto error = Positional(*command.spec, arguments, 1)) return error;
    return ParseRegisterWord(*command.spec, arguments.positional()[0], command.reg);
}

Parsed ParseWrite(const Arguments& arguments, Command& command) {
    // The register has to be resolved before the value, because its width, its mode and whether it
    // is COUNTER decide which values are accepted.
    const CommandSpec& spec = *command.spec;
    if (auto error = Positional(spec, arguments, 2)) return error;
    const std::vector<std::string>& args = arguments.positional();
    if (auto error = ParseRegisterWord(spec, args[0], command.reg)) return error;
    // The register table's one rule for values, as the window and the Python module take them.
    const RegisterValueCheck check = ParseRegisterValue(command.reg, args[1]);
    if (!check.value) {
        // The check gives no value both for a bad number and for a register that takes no write.
        // The message comes from the check; the mode picks the hint, since another number would
        // not help with a read-only register.
        const bool readOnly = command.reg.mode == RegisterMode::ReadOnly;
        return UsageError{std::string(spec.name) + ": " + check.error,
                          readOnly ? "registers that take a write: " + WritableRegisterNames()
                                   : Usage(spec) + "; " + std::string(kNumberHint) +
                                         ", a minus only for COUNTER"};
    }
    // The stored word is ready to be written as it stands: a negative COUNTER value is already in
    // its two's complement form, so RunWrite does no conversion.
    command.value = *check.value;
    return std::nullopt;
}

bool RunRead(CommandRunner& runner, const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    uint32_t value = 0;
    const Register& r = command.reg;
    // `value` starts at 0 and means something only after RESULT_OK. The value fields are therefore
    // added further down under report.ok, so that a failed read is not reported as a reading of 0.
    report.result = runner.session().ReadRegister(r, value);
    report.ok = *report.result == RESULT_OK;
    report.fields = {{"register", std::string(r.name)}, {"width", int64_t{r.width}}};
    if (report.ok) {
        // COUNTER holds a two's complement count: shown signed, as every reading shows it.
        const bool isSigned = r.number == reg::COUNTER.number;
        // The cast to int32_t has to come before the widening to 64 bits, as it is what carries
        // the sign over. The word 0xFFFFFFFF is shown as -1 for COUNTER, while for another
        // register it would be 4294967295.
        const int64_t shown = isSigned ? int64_t{static_cast<int32_t>(value)} : int64_t{value};
        report.fields.push_back({"value", shown});
        // The width counts bytes and a byte takes two hexadecimal digits, so a register of width 2
        // is shown with 4 digits. The field holds the raw word, which for a negative COUNTER
        // differs from the signed value beside it.
        report.fields.push_back({"value_hex", Hex(value, 2 * r.width)});
        report.detail = std::string(r.name) + "/" + std::to_string(r.width) + " = 0x" +
                        Hex(value, 2 * r.width) + " = " + std::to_string(shown);
    }
    return runner.Finish(report, {});
}

bool RunWrite(CommandRunner& runner, const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    const Register& r = command.reg;
    report.result = runner.session().WriteRegister(r, command.value, {});
    report.ok = *report.result == RESULT_OK;
    // Unlike in RunRead, the fields are filled whether or not the access succeeded, since they
    // tell what was to be written and not what the chip holds. The value is the unsigned word, so
    // a negative COUNTER value appears here in its two's complement form.
    report.fields = {{"register", std::string(r.name)},
                     {"width", int64_t{r.width}},
                     {"value", int64_t{command.value}},
                     {"value_hex", Hex(command.value, 2 * r.width)}};
    report.detail = std::string(r.name) + "/" + std::to_string(r.width) + " <- 0x" +
                    Hex(command.value, 2 * r.width);
    return runner.Finish(report, {});
}

// ---- registers ----

std::string RegistersHelp() {
    return "Reads every register of the register table but COMMAND in one batch and shows "
           "each\nwith its number, name, width, mode, value in hexadecimal and decimal (COUNTER "
           "signed)\nand its named fields, as the panel's register window shows and copies "
           "them. A read\nthat fails fails the command.";
}

bool RunRegisters(CommandRunner& runner, const Command& command, int line) {
    // The whole table is read and reported before any result is looked at, so the rows that did
    // read are shown even when another failed.
    const std::vector<RegisterRow> table = runner.session().ReadRegisterTable();
    runner.reporter().Registers(line, FormatRegisterLines(table), FormatRegisterJson(table));
    int32_t failure = RESULT_OK;
    for (const RegisterRow& row : table) {
        // The loop ends at the first failing row, so with several failures the command's result is
        // the one that comes first in table order.
        if (row.result != RESULT_OK) {
            failure = row.result;
            break;
        }
    }
    return FinishWithResult(runner, command, line, failure);
}

// ---- stop ----

std::string StopHelp() {
    return "Stops the motion at once (stop code 0x31), or with --decelerate slows down to FL "
           "and then\nstops (0x32).";
}

constexpr std::array kStopOptions{
    OptionSpec{.name = "--decelerate", .help = "slow down to FL, then stop (0x32)"}};

Parsed ParseStop(const Arguments& arguments, Command& command) {
    if (auto error = Positional(*command.spec, arguments, 0)) return error;
    // The name must match the one in kStopOptions letter for letter, because options are looked up
    // by name. The option has no kind of its own there and so is a Flag, the default, which takes
    // no value.
    command.decelerate = arguments.Has("--decelerate");
    return std::nullopt;
}

// The stop, and one look at STATUS after it: a stop the chip did not take fails the command.
bool RunStop(CommandRunner& runner, const Command& command, int line) {
    const StopReport stop = runner.StopByCommand(command.decelerate ? CMD_SD_STOP : CMD_STOP);
    CommandReport report = ReportOf(command, line);
    report.result = stop.result;
    // Success is taken from `confirmed` and not from the result code: a stop code that was written
    // without error is not yet a stop that the chip took.
    report.ok = stop.confirmed;
    report.fields = StopFields(stop);
    report.detail = stop.Text();
    return runner.Finish(report, stop.Text());
}

// ---- set-speed ----

constexpr std::string_view kProfileHint =
    "a profile is a JSON file of the keys format (1), fl_hz, fh_hz, acc_s, dec_s, s_curve, "
    "start_mode, stop_mode, direction and amount";

// The profile that --profile names, when given; a file that does not read is a usage error
// on the line, so nothing runs.
Parsed LoadProfileOption(const CommandSpec& spec, const Arguments& arguments, Profile& profile) {
    // An empty return means either that no profile was named or that it was loaded. Without the
    // option `profile` stays as the caller made it, so ParseSetSpeed can treat both cases alike,
    // while ParseMove and ParseJog ask Has("--profile") to tell them apart. The file is read at
    // parse time, so later changes to it do not affect the run.
    const std::optional<std::string> path = arguments.Word("--profile");
    if (!path) return std::nullopt;
    std::string error;
    if (!LoadProfile(*path, profile, error)) {
        return UsageError{std::string(spec.name) + ": " + error, std::string(kProfileHint)};
    }
    return std::nullopt;
}

// One definition for set-speed, move and jog, each of which picks the keys it needs from the file.
// As a Word it gets no check of its content from the option table; LoadProfileOption finds out
// whether the file can be used.
constexpr OptionSpec kProfileOption{
    .name = "--profile",
    .value = "FILE",
    .kind = OptionKind::Word,
    .help = "take what the profile file holds; the command's own words win over its keys"};

std::string SetSpeedHelp() {
    return "Programs the speed profile: start speed FL and high speed FH in Hz, acceleration "
           "and\ndeceleration times in seconds, linear ramps or with --s-curve S-shaped ones. "
           "--start ud\n(the default) ramps from FL up to FH and down again and needs --fh, "
           "--acc and --dec;\n--start fl runs at FL and takes none of them. Later move and "
           "jog commands start with\nthis start mode (ud before any set-speed). The profile is "
           "checked with the driver's own\ncomputation before the script runs. Script only.";
}

// The number options state no real limits. A value such as --fl -5 passes the option check and is
// refused later by the driver's computation in ParseSetSpeed, which also sees how the speeds and
// ramp times fit together.
constexpr std::array kSetSpeedOptions{
    OptionSpec{.name = "--fl",
               .value = "HZ",
               .kind = OptionKind::Number,
               .help = "start speed",
               .minimum = -kUnbounded,
               .maximum = kUnbounded,
               .unit = "Hz",
               .example = "100 or 2500.5"},
    OptionSpec{.name = "--fh",
               .value = "HZ",
               .kind = OptionKind::Number,
               .help = "high speed",
               .minimum = -kUnbounded,
               .maximum = kUnbounded,
               .unit = "Hz",
               .example = "800"},
    OptionSpec{.name = "--acc",
               .value = "S",
               .kind = OptionKind::Number,
               .help = "acceleration time",
               .minimum = -kUnbounded,
               .maximum = kUnbounded,
               .unit = "seconds",
               .example = "0.3"},
    OptionSpec{.name = "--dec",
               .value = "S",
               .kind = OptionKind::Number,
               .help = "deceleration time",
               .minimum = -kUnbounded,
               .maximum = kUnbounded,
               .unit = "seconds",
               .example = "0.3"},
    OptionSpec{.name = "--s-curve", .help = "S-shaped ramps instead of linear ones"},
    OptionSpec{.name = "--start",
               .value = "fl|ud",
               .kind = OptionKind::Word,
               .help = "fl: run at FL; ud: ramp up to FH and down (the default)"},
    kProfileOption,
};

// A register access that answers every read with 0 and takes every write, reaching nothing:
// the driver's computation runs on it at parse time.
class DryAccess final : public RegisterAccess {
  public:
    int32_t ReadRegister(uint8_t, uint16_t, uint32_t& value) override {
        // The value is set on every call, so a caller that goes on to use it works with a defined
        // 0.
        value = 0;
        return RESULT_OK;
    }
    // As no access can fail here, an error from the driver's SetSpeed at parse time comes from its
    // computation and not from the connection to a chip.
    int32_t WriteRegister(uint8_t, uint16_t, uint32_t) override { return RESULT_OK; }
};

// Works in four steps: load the profile file, settle the start mode, merge options and file into
// one set of values, and try that set on a driver without a chip. Command then holds the finished
// profile and start command, and RunSetSpeed passes on exactly the pair that was tried here.
Parsed ParseSetSpeed(const Arguments& arguments, Command& command) {
    const CommandSpec& spec = *command.spec;
    if (auto error = Positional(spec, arguments, 0)) return error;
    Profile file;
    if (auto error = LoadProfileOption(spec, arguments, file)) return error;
    const std::optional<std::string> start = arguments.Word("--start");
    // --start is a Word option, so its two accepted spellings are checked here. The lines below
    // can then take any start word other than "ud" to be "fl".
    if (start && *start != "fl" && *start != "ud") {
        return UsageError{"set-speed: unknown start mode '" + *start + "'",
                          "--start fl (run at FL) or --start ud (ramp up and down)"};
    }
    // The command's own --start decides when it is given, even against the file: --start ud with a
    // profile that says Fl still ramps. Without it anything other than Fl in the profile counts as
    // ud, which gives the default that the help names.
    const bool ramped = start ? *start == "ud" : file.startMode != StartModeChoice::Fl;
    command.startCommand = ramped ? CMD_START_UD : CMD_START_FL;
    // An option given wins over the profile's key.
    const auto number = [&arguments](std::string_view option,
                                     const std::optional<FieldNumber>& key) {
        // With --fh 800 and a file whose fh_hz is 500 this gives 800, and without --fh it gives
        // 500. With neither it stays empty, and the checks below decide whether that is an error.
        std::optional<double> value = arguments.Number(option);
        if (!value && key) value = key->value;
        return value;
    };
    const std::optional<double> fl = number("--fl", file.flHz);
    const std::optional<double> fh = number("--fh", file.fhHz);
    const std::optional<double> acc = number("--acc", file.accS);
    const std::optional<double> dec = number("--dec", file.decS);
    // FL is needed in both start modes, so it is checked before the mode matters. The
    // unconditional *fl further down depends on this.
    if (!fl) return UsageError{"set-speed: --fl is missing", Usage(spec)};
    const std::array<std::pair<std::string_view, bool>, 3> rampValues{
        {{"--fh", fh.has_value()}, {"--acc", acc.has_value()}, {"--dec", dec.has_value()}}};
    // These checks look at the merged values, so a profile can supply what the command line leaves
    // out. The order of the array decides which option is named first: with both --fh and --dec
    // missing, the message names --fh.
    for (const auto& [option, given] : rampValues) {
        if (ramped && !given) {
            return UsageError{"set-speed: --start ud needs " + std::string(option),
                              "give --fh, --acc and --dec, or --start fl for a run at FL"};
        }
    }
    constexpr std::array<std::string_view, 4> kRampOptions{"--fh", "--acc", "--dec", "--s-curve"};
    for (const std::string_view option : kRampOptions) {
        // This looks at the words of the command and not at the merged values. A profile may hold
        // ramp keys and still be used with --start fl, where they are ignored; a ramp option typed
        // beside it is refused.
        if (!ramped && arguments.Has(option)) {
            return UsageError{
                "set-speed: " + std::string(option) + " has no effect with --start fl",
                "--start fl runs at FL alone; leave out --fh, --acc, --dec and "
                "--s-curve"};
        }
    }
    SpeedProfile& profile = command.profile;
    profile.fl = *fl;
    // The three optionals may be dereferenced only in this branch, because the check for missing
    // ramp values applies to ramped profiles alone. For a run at FL the ramp fields keep the
    // defaults of SpeedProfile.
    if (ramped) {
        profile.fh = *fh;
        profile.accelTime = *acc;
        profile.decelTime = *dec;
        // The condition is the whole "or" expression: the curve is 1 when either the flag or the
        // file asks for it. The flag can switch S-shaped ramps on but not off, so a file with
        // s_curve true keeps them whatever the command says.
        profile.curve = arguments.Has("--s-curve") || file.sCurve.value_or(false) ? 1 : 0;
    }
    // The driver's own computation, on a driver that reaches no chip.
    DryAccess dry;
    // The driver lives only for this check and is dropped with its DryAccess. Nothing it works out
    // is kept; just the result code counts.
    MotionChipDriver driver(dry);
    const int32_t result = driver.SetSpeed(profile, command.startCommand);
    if (result != RESULT_OK) {
        // The result code picks the hint. ERR_SPEED_RANGE points to the speeds, and any other
        // failure is put down to the ramp times.
        const bool speeds = result == ERR_SPEED_RANGE;
        return UsageError{"set-speed: the chip cannot take this profile: " + DescribeResult(result),
                          speeds ? "speeds must be more than 0 Hz and within the chip's range, "
                                   "with FL at most FH"
                                 : "ramp times must be more than 0 s and short enough for the "
                                   "chip at these speeds"};
    }
    return std::nullopt;
}

bool RunSetSpeed(CommandRunner& runner, const Command& command, int line) {
    // The start command is used twice: the session programs the profile with it, and after a
    // success the runner keeps it for RunMove and RunJog. When programming fails, the runner's
    // earlier start command stays in force.
    const int32_t result = runner.session().SetSpeed(command.profile, command.startCommand, {});
    // Later moves start the way this profile was set, as the panel's StartMode does.
    if (result == RESULT_OK) runner.SetStartCommand(command.startCommand);
    return FinishWithResult(runner, command, line, result);
}

// ---- move, jog ----

std::string MoveHelp() {
    return "Starts a preset move of PULSES pulses, negative for the minus direction, with the "
           "start\nmode of the last set-speed. A move too short to reach FH gets a lowered FH, "
           "and the next\nmove puts the profile back. Script only.";
}

constexpr std::array kMoveOptions{kProfileOption};

Parsed ParseMove(const Arguments& arguments, Command& command) {
    const CommandSpec& spec = *command.spec;
    Profile file;
    // The file is loaded before PULSES is looked at, so a profile that does not read is an error
    // even when the command gives its own amount.
    if (auto error = LoadProfileOption(spec, arguments, file)) return error;
    // The file's amount is used only when no positional word is there. With "move 500 --profile
    // FILE" the command goes on to the check below and takes 500, which is how its own words win
    // over the keys.
    if (arguments.Has("--profile") && arguments.positional().empty()) {
        if (!file.amount) {
            return UsageError{"move: " + *arguments.Word("--profile") + " has no amount",
                              "give PULSES, or a profile with the key amount"};
        }
        command.amount = *file.amount;
        return std::nullopt;
    }
    if (auto error = Positional(spec, arguments, 1)) return error;
    // The amount is parsed into 64 bits so that a number beyond int32_t can be seen and refused
    // before it is narrowed. The full range is allowed, from -2147483648 to 2147483647.
    int64_t amount = 0;
    if (auto error =
            WholeNumber(spec, arguments.positional()[0], "PULSES",
                        std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                        std::to_string(std::numeric_limits<int32_t>::max()),
                        std::string(kNumberHint) + ", negative for the minus direction", amount)) {
        return error;
    }
    command.amount = static_cast<int32_t>(amount);
    return std::nullopt;
}

// The start command is fetched from the runner when the command runs and not when it is parsed, as
// it depends on the set-speed commands that ran before. The amount was fixed at parse time. There
// is no waiting here; a script uses wait for that.
bool RunMove(CommandRunner& runner, const Command& command, int line) {
    return FinishWithResult(runner, command, line,
                            runner.session().MovePreset(runner.startCommand(), command.amount, {}));
}

std::string JogHelp() {
    return "Starts a continuous move in the direction, with the start mode of the last "
           "set-speed; it\nruns until a stop or an end limit. Script only.";
}

constexpr std::array kJogOptions{kProfileOption};

Parsed ParseJog(const Arguments& arguments, Command& command) {
    const CommandSpec& spec = *command.spec;
    Profile file;
    if (auto error = LoadProfileOption(spec, arguments, file)) return error;
    // Follows the same rule as move: the file's direction counts only when the command has no
    // positional word, and "jog minus --profile FILE" goes minus whatever the file says.
    if (arguments.Has("--profile") && arguments.positional().empty()) {
        if (!file.direction) {
            return UsageError{"jog: " + *arguments.Word("--profile") + " has no direction",
                              "give plus or minus, or a profile with the key direction"};
        }
        command.direction = DirectionOf(*file.direction);
        return std::nullopt;
    }
    if (auto error = Positional(spec, arguments, 1)) return error;
    const std::string& direction = arguments.positional()[0];
    if (direction != "plus" && direction != "minus") {
        return UsageError{"jog: unknown direction '" + direction + "'", Usage(spec)};
    }
    // Just two words get past the check above, so anything that is not "plus" is "minus" here. The
    // codes 0 and 1 are the ones that Command::direction describes.
    command.direction = direction == "plus" ? 0 : 1;
    return std::nullopt;
}

bool RunJog(CommandRunner& runner, const Command& command, int line) {
    return FinishWithResult(
        runner, command, line,
        runner.session().MoveContinuous(runner.startCommand(), command.direction, {}));
}

// ---- wait, sleep ----

std::string WaitHelp() {
    // count() gives a bare number and the unit " ms" is fixed text, so the help is right only as
    // long as kPollPause is a duration in milliseconds.
    return "Waits until the chip reports condition 0 (Cessation), polling every " +
           std::to_string(kPollPause.count()) +
           " ms, for at\nmost S seconds. A wait that times out stops the chip (0x31) and "
           "fails. Script only.";
}

// With minimumExcluded a bound of 0 is refused, while 0.5 is taken. The fallback is what the help
// names; the default itself is set in ParseWait, from the same constant, so the two agree.
constexpr std::array kWaitOptions{OptionSpec{.name = "--timeout",
                                             .value = "S",
                                             .kind = OptionKind::Number,
                                             .help = "the longest wait",
                                             .minimum = 0.0,
                                             .maximum = kLongestSeconds,
                                             .minimumExcluded = true,
                                             .unit = "seconds",
                                             .example = "5 or 0.5",
                                             .fallback = double(kDefaultWaitTimeout.count())}};

Parsed ParseWait(const Arguments& arguments, Command& command) {
    if (auto error = Positional(*command.spec, arguments, 0)) return error;
    // The default goes in first and is replaced only when --timeout was given, so a parsed wait
    // has a bound in either case.
    command.duration = kDefaultWaitTimeout;
    if (const std::optional<double> bound = arguments.Number("--timeout")) {
        command.duration = FromSeconds(*bound);
    }
    return std::nullopt;
}

bool RunWait(CommandRunner& runner, const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    const WaitOutcome outcome =
        runner.session().WaitForStop(command.duration, kPollPause, runner.NotCancelled());
    // An interruption takes precedence over a timeout: an outcome that carries both marks is
    // reported with timed_out false.
    const bool timedOut = outcome.timedOut && !outcome.interrupted;
    const int32_t result = outcome.result;
    const auto waited = outcome.took;
    report.result = result;
    // A result of RESULT_OK is not enough, since a wait can end without any failed access and
    // still not have seen condition 0.
    report.ok = result == RESULT_OK && !timedOut && !outcome.interrupted;
    report.fields = {
        {"timed_out", timedOut},
        {"elapsed_us",
         int64_t{std::chrono::duration_cast<std::chrono::microseconds>(waited).count()}}};
    // A cancel that arrives just as the bound runs out counts as a cancel and not as a timeout.
    // This has to be asked before the timeout branch, which would otherwise stop the chip itself
    // and report the wrong cause.
    if (outcome.interrupted || (timedOut && runner.Cancelled())) {
        return runner.FinishCancelled(report);
    }
    if (timedOut) {
        // The chip is stopped before the report is finished, because the text that StopChip
        // returns about the stop goes into both the detail and the message.
        const std::string stopped = runner.StopChip("timed_out", line);
        report.detail = "no condition 0 within " + Seconds(command.duration) + "; " + stopped;
        return runner.Finish(report, "the chip did not reach condition 0 within " +
                                         Seconds(command.duration) + "; " + stopped);
    }
    if (report.ok) report.detail = "condition 0 after " + Seconds(waited);
    return runner.Finish(report, {});
}

std::string SleepHelp() {
    return "Waits S seconds (0 to " + N(kLongestSeconds) + ", fractions allowed). Script only.";
}

// Describes a positional number in the form of an option so that CheckNumber can be used for it.
// As minimumExcluded is left at false, a sleep of 0 is accepted, unlike a wait with --timeout 0.
constexpr OptionSpec kSleepSeconds{.name = "S",
                                   .kind = OptionKind::Number,
                                   .minimum = 0.0,
                                   .maximum = kLongestSeconds,
                                   .unit = "seconds",
                                   .example = "2 or 0.25"};

Parsed ParseSleep(const Arguments& arguments, Command& command) {
    if (auto error = Positional(*command.spec, arguments, 1)) return error;
    // The label passed to CheckNumber is empty because a positional number has no option name to
    // put before it in messages.
    double seconds = 0.0;
    if (auto error =
            CheckNumber(*command.spec, kSleepSeconds, "", arguments.positional()[0], seconds)) {
        return error;
    }
    command.duration = FromSeconds(seconds);
    return std::nullopt;
}

bool RunSleep(CommandRunner& runner, const Command& command, int line) {
    // Sleep gives nothing back, so the runner is asked afterwards whether the run was cancelled.
    // Without that check a cancelled sleep would be reported as a finished one.
    runner.Sleep(command.duration);
    if (runner.Cancelled()) return runner.FinishCancelled(ReportOf(command, line));
    // A sleep has no access to the chip and so no result code to report; the report goes out as
    // ReportOf filled it in.
    CommandReport report = ReportOf(command, line);
    return runner.Finish(report, {});
}

// ---- monitor ----

std::string MonitorHelp() {
    return "Takes monitor readings, as the panel's live monitor does: one every MS "
           "milliseconds for S\nseconds (0: one reading), each with its time since the start "
           "of the run. A reading\nthat fails fails the command. Script only.";
}

// The lowest interval matters beyond the messages: it is more than 0, and RunMonitor's loop ends
// because each pass moves its schedule on by at least that much.
constexpr std::array kMonitorOptions{
    OptionSpec{.name = "--interval",
               .value = "MS",
               .kind = OptionKind::Number,
               .help = "the time from one reading to the next",
               .minimum = kShortestMonitorIntervalMs,
               .maximum = kLongestMonitorIntervalMs,
               .unit = "milliseconds",
               .example = "100",
               .fallback = kDefaultMonitorIntervalMs},
    OptionSpec{.name = "--for",
               .value = "S",
               .kind = OptionKind::Number,
               .help = "how long to take readings",
               .minimum = 0.0,
               .maximum = kLongestSeconds,
               .unit = "seconds",
               .example = "5",
               .fallback = 0.0},
};

Parsed ParseMonitor(const Arguments& arguments, Command& command) {
    if (auto error = Positional(*command.spec, arguments, 0)) return error;
    // The option table's fallbacks are not applied by this function's lookups, so the defaults are
    // given again here. They must stay equal to the ones in kMonitorOptions, or the help would
    // name a default that is not used.
    const double intervalMs = arguments.Number("--interval").value_or(kDefaultMonitorIntervalMs);
    // The interval is in milliseconds, so it is converted here and not with FromSeconds. Going
    // through double keeps fractions: 2.5 ms becomes 2,500,000 ns.
    command.interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(intervalMs));
    command.duration = FromSeconds(arguments.Number("--for").value_or(0.0));
    return std::nullopt;
}

bool RunMonitor(CommandRunner& runner, const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    usb::Clock& clock = runner.clock();
    // The schedule is counted from here, while the time shown with a reading comes from SinceStart
    // and counts from the start of the run. A monitor late in a script therefore does not show its
    // first reading at 0.
    const auto begin = clock.Now();
    auto next = begin;
    int64_t readings = 0;
    // Ends: every pass moves `next` on by at least one interval, and the clock is slept up to
    // it, so the span of --for is passed after at most for / interval + 1 readings.
    for (;;) {
        // A reading's time is when it began, so the times show the schedule itself.
        const auto at = runner.SinceStart();
        const MonitorReading reading = runner.session().ReadMonitor();
        ++readings;
        runner.reporter().Reading(line, at, reading);
        // The count is renewed on every pass, so whichever way the loop is left, the report says
        // how many readings were taken.
        report.fields = {{"readings", readings}};
        // The cancel is checked before the reading's own result, so a reading that fails while the
        // run is being cancelled is reported as a cancel and not as a failure.
        if (runner.Cancelled()) return runner.FinishCancelled(report);
        const int32_t failure = FirstFailure(reading);
        if (failure != RESULT_OK) {
            report.result = failure;
            report.ok = false;
            return runner.Finish(report, "a reading failed: " + DescribeResult(failure));
        }
        // A reading that came late moves the schedule on instead of bunching the next ones.
        next = std::max(next + command.interval, clock.Now());
        // A reading planned exactly at the end is still taken. With an interval of 100 ms and
        // readings on time, 250 ms gives readings at 0, 100 and 200 ms, and 300 ms adds one at
        // 300. A duration of 0 ends here after the first reading, as `next` is already one
        // interval past `begin`.
        if (next - begin > command.duration) break;
        const auto now = clock.Now();
        // After a reading that took 250 ms at an interval of 100 ms, `next` is the time just read
        // from the clock, so there is nothing left to sleep. The next reading follows at once, and
        // the schedule goes on from there.
        if (next > now) runner.Sleep(next - now);
        // The sleep may have been cut short by a cancel, so this keeps another reading from being
        // taken after it.
        if (runner.Cancelled()) return runner.FinishCancelled(report);
    }
    report.result = RESULT_OK;
    report.detail = std::to_string(readings) + (readings == 1 ? " reading" : " readings");
    return runner.Finish(report, {});
}

// ---- sequence ----

std::string SequenceHelp() {
    // The numbers in the text come from the profile and the constants, so the help follows a
    // change in their values. The units are fixed text: kPollPause has to stay in milliseconds and
    // kSequenceWaitBound in seconds for their count() to be right.
    const SpeedProfile profile = SequenceProfile();
    const std::string amount = std::to_string(kSequenceAmount);
    return "Runs the panel's fixed out-and-back test: the profile " + N(profile.fl) + " Hz to " +
           N(profile.fh) + " Hz with " + N(profile.accelTime) + " s linear\nramps, +" + amount +
           " pulses, wait for condition 0, -" + amount +
           " pulses, wait again. The waits poll every\n" + std::to_string(kPollPause.count()) +
           " ms and are bounded by " + std::to_string(kSequenceWaitBound.count()) +
           " s each; a wait that times out stops the chip (0x31) and\nfails. Script only.";
}

bool RunSequence(CommandRunner& runner, const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    const auto begin = runner.session().Now();
    SequenceOutcome outcome =
        runner.session().RunSequence(kPollPause, runner.NotCancelled(), kSequenceWaitBound);
    // Makes an interruption win over a timeout, as RunWait does. It has to happen before the
    // fields are filled, so that timed_out is false for a cancelled run.
    if (outcome.interrupted) outcome.timedOut = false;
    const auto took = runner.session().Now() - begin;
    report.result = outcome.result;
    report.ok = outcome.result == RESULT_OK && !outcome.timedOut && !outcome.interrupted;
    report.fields = {
        {"timed_out", outcome.timedOut},
        {"elapsed_us",
         int64_t{std::chrono::duration_cast<std::chrono::microseconds>(took).count()}}};
    // A timeout that coincides with a cancel is treated as a cancel. The branch returns before the
    // timeout handling below, so StopChip is not called with "timed_out" for it.
    if (outcome.interrupted || (outcome.timedOut && runner.Cancelled())) {
        return runner.FinishCancelled(report);
    }
    if (outcome.timedOut) {
        const std::string stopped = runner.StopChip("timed_out", line);
        // The step in the outcome tells where in the sequence the time ran out, which the result
        // code alone cannot show.
        report.detail = std::string(SequenceStepName(outcome.step)) + " timed out; " + stopped;
        return runner.Finish(report, std::string(SequenceStepName(outcome.step)) +
                                         " found no condition 0 within " +
                                         Seconds(kSequenceWaitBound) + "; " + stopped);
    }
    // Interruptions and timeouts have returned by now, so a report that is not ok can only mean a
    // failed result code, and DescribeResult has a real failure to describe.
    if (!report.ok) {
        report.detail = std::string(SequenceStepName(outcome.step)) + " failed";
        return runner.Finish(report, std::string(SequenceStepName(outcome.step)) +
                                         " failed: " + DescribeResult(outcome.result));
    }
    report.detail = "out and back in " + Seconds(took);
    return runner.Finish(report, {});
}

// ---- expect ----

std::string ExpectHelp() {
    std::string text =
        "Reads the counter or the condition and fails the script unless it is N (decimal or "
        "0x\nhexadecimal, signed as status shows it) or NAME. NAME is a condition number 0 to "
        "15, or\na name below, in its one-word form or as the panel shows it (in double quotes "
        "when it\nhas blanks: \"FL Const\"). Script only.\n\nConditions:\n";
    for (const ConditionInfo& entry : kConditionList) {
        // An entry covers the condition numbers from first to last. One with equal ends is listed
        // as a single number, another as a range such as "4 to 7".
        std::string numbers = std::to_string(entry.first);
        if (entry.last != entry.first) numbers += " to " + std::to_string(entry.last);
        // Pads the number to 9 columns and the word to 18. Both subtractions are unsigned, so a
        // number text longer than 9 or a word longer than 18 would wrap to a huge count; a new
        // entry has to fit these widths. The longest form for conditions up to 15, "10 to 15", has
        // 8 characters.
        text += "  " + numbers + std::string(9 - numbers.size(), ' ') + std::string(entry.word) +
                std::string(18 - entry.word.size(), ' ') + std::string(entry.text) + "\n";
    }
    // Removes the line break after the last entry, so the text ends without one, like the other
    // help texts.
    text.pop_back();
    return text;
}

Parsed ParseExpect(const Arguments& arguments, Command& command) {
    const CommandSpec& spec = *command.spec;
    const std::vector<std::string>& args = arguments.positional();
    // The empty check has to stand first, since it keeps args[0] from being read when there are no
    // words.
    if (args.empty() || (args[0] != "counter" && args[0] != "condition")) {
        return UsageError{args.empty() ? "expect: what to expect is missing"
                                       : "expect: unknown quantity '" + args[0] + "'",
                          Usage(spec)};
    }
    if (args.size() < 2) return UsageError{"expect: the value is missing", Usage(spec)};
    if (args[0] == "counter") {
        // This flag selects the branch that RunExpect takes; left false, the command compares the
        // condition.
        command.expectCounter = true;
        if (args.size() > 2) return WrongCount(spec, args, 2);
        int64_t counter = 0;
        // Text that is no integer at all is refused here with a message of its own. What still
        // fails in WholeNumber can then only be out of range, which is why the hint can be
        // replaced there by the one about the sign.
        if (!ParseInteger(args[1]) && !LooksLikeInteger(args[1])) {
            return UsageError{"expect: counter '" + args[1] + "' is not a number",
                              Usage(spec) + "; " + std::string(kNumberHint)};
        }
        if (auto error = WholeNumber(
                spec, args[1], "the counter", std::numeric_limits<int32_t>::min(),
                std::numeric_limits<int32_t>::max(),
                std::to_string(std::numeric_limits<int32_t>::max()), kNumberHint, counter)) {
            error->hint = "the counter is signed, as status shows it";
            return error;
        }
        command.counter = static_cast<int32_t>(counter);
        return std::nullopt;
    }
    // A panel text has blanks ("FL Const"): quoted it is one word, and words left unquoted
    // after "condition" are taken together as well.
    std::string name;
    // Starts at 1 to leave out the word "condition". The words are joined with single blanks, so
    // expect condition FL Const and expect condition "FL Const" look up the same name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (!name.empty()) name += ' ';
        name += args[i];
    }
    const std::optional<ConditionInfo> condition = FindCondition(name);
    if (!condition) {
        return UsageError{"expect: unknown condition '" + name + "'",
                          "a number 0 to 15 or a name such as cessation, accelerating, "
                          "fh1-const, decelerating (vmx7804ctl help expect)"};
    }
    // The whole entry is stored and not just a number, because RunExpect needs its first and last
    // number for the comparison and its text for the report.
    command.condition = *condition;
    return std::nullopt;
}

bool RunExpect(CommandRunner& runner, const Command& command, int line) {
    CommandReport report = ReportOf(command, line);
    report.check = true;
    if (command.expectCounter) {
        int32_t counter = 0;
        const int32_t result = runner.session().ReadCounter(counter);
        report.result = result;
        // The expected value is put in before the result is checked, so a report about a failed
        // read still says what was wanted.
        report.fields = {{"expected", int64_t{command.counter}}};
        if (result != RESULT_OK) {
            report.ok = false;
            return runner.Finish(report, "reading the counter failed: " + DescribeResult(result));
        }
        report.ok = counter == command.counter;
        report.fields.push_back({"counter", int64_t{counter}});
        report.detail = "counter " + std::to_string(counter);
        // The sentence about seen and expected values is handed over on a match as well as on a
        // mismatch; report.ok is what tells the two apart.
        return runner.Finish(report, "counter is " + std::to_string(counter) + ", expected " +
                                         std::to_string(command.counter));
    }
    StatusBits bits{};
    const int32_t result = runner.session().ReadStatusBits(bits);
    const ConditionInfo& wanted = command.condition;
    report.result = result;
    report.fields = {{"expected", std::string(wanted.text)}};
    if (result != RESULT_OK) {
        report.ok = false;
        return runner.Finish(report, "reading the condition failed: " + DescribeResult(result));
    }
    // Both ends of the entry are included. For an entry covering 4 to 7, a chip in condition 6
    // meets the expectation and one in condition 8 does not.
    report.ok = bits.condition >= wanted.first && bits.condition <= wanted.last;
    // The name shown belongs to the condition the chip reported and not to the expected one, and
    // the number is added because one name can stand for several numbers.
    const std::string_view seenText = ConditionOf(bits.condition).text;
    const std::string seen = std::string(seenText) + " (" + std::to_string(bits.condition) + ")";
    report.fields.push_back({"condition", int64_t{bits.condition}});
    report.fields.push_back({"condition_name", std::string(seenText)});
    report.detail = "condition " + seen;
    return runner.Finish(report, "condition is " + seen + ", expected " + std::string(wanted.text));
}

// ---- the program's own: run, help ----

std::string RunHelp() {
    return "Runs a script from FILE, or from standard input with -: one command a line, # "
           "starts a\ncomment, blank lines are skipped, double quotes make one word of words "
           "with blanks.\nThe whole script is checked before the first command runs; it stops "
           "at the first\ncommand that fails, names the line and stops the chip (0x31).";
}

Parsed ParseRun(const Arguments& arguments, Command& command) {
    if (auto error = Positional(*command.spec, arguments, 1)) return error;
    // The path is only stored here, "-" included. This command's row has no run function, so
    // reading the script is left to the program.
    command.path = arguments.positional()[0];
    return std::nullopt;
}

std::string ListHelp() {
    return "Lists every bridge the USB library sees (channel A of each part) without opening "
           "any:\nserial number (- for a part with a blank EEPROM), product string, port path "
           "and\nwhether it could be opened now (ok, busy: another program holds it, "
           "no-permission).\nThe serial or the path goes to --device.";
}

std::string HelpHelp() {
    return "Shows the help of the program or of one command.";
}

Parsed ParseHelp(const Arguments& arguments, Command& command) {
    const std::vector<std::string>& args = arguments.positional();
    // Positional demands an exact count and the topic is optional, so the upper limit is checked
    // directly. With two words, WrongCount names the second.
    if (args.size() > 1) return WrongCount(*command.spec, args, 1);
    // An unknown topic is refused while parsing, so a helpTopic that is not empty is the name of a
    // command in the table. Without a word it stays empty, which stands for the help of the whole
    // program.
    if (!args.empty() && FindCommandSpec(args[0]) == nullptr) {
        return UsageError{"help: unknown command '" + args[0] + "'", "vmx7804ctl --help"};
    }
    if (!args.empty()) command.helpTopic = args[0];
    return std::nullopt;
}

// clang-format off
const std::array kCommands{
    CommandSpec{"status", "status", StatusHelp, CommandPlace::Anywhere, {}, ParseNothing, RunStatus},
    CommandSpec{"read", "read REGISTER", ReadHelp, CommandPlace::Anywhere, {}, ParseRead, RunRead},
    CommandSpec{"write", "write REGISTER VALUE", WriteHelp, CommandPlace::Anywhere, {}, ParseWrite,
                RunWrite},
    CommandSpec{"registers", "registers", RegistersHelp, CommandPlace::Anywhere, {}, ParseNothing,
                RunRegisters},
    CommandSpec{"stop", "stop [--decelerate]", StopHelp, CommandPlace::Anywhere, kStopOptions,
                ParseStop, RunStop},
    CommandSpec{"set-speed",
                "set-speed --fl HZ [--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud] [--profile FILE]",
                SetSpeedHelp, CommandPlace::ScriptOnly, kSetSpeedOptions, ParseSetSpeed,
                RunSetSpeed},
    CommandSpec{"move", "move PULSES | move --profile FILE", MoveHelp, CommandPlace::ScriptOnly,
                kMoveOptions, ParseMove, RunMove},
    CommandSpec{"jog", "jog plus|minus | jog --profile FILE", JogHelp, CommandPlace::ScriptOnly,
                kJogOptions, ParseJog, RunJog},
    CommandSpec{"wait", "wait [--timeout S]", WaitHelp, CommandPlace::ScriptOnly, kWaitOptions,
                ParseWait, RunWait},
    CommandSpec{"sleep", "sleep S", SleepHelp, CommandPlace::ScriptOnly, {}, ParseSleep,
                RunSleep},
    CommandSpec{"monitor", "monitor [--interval MS] [--for S]", MonitorHelp,
                CommandPlace::ScriptOnly, kMonitorOptions, ParseMonitor, RunMonitor},
    CommandSpec{"sequence", "sequence", SequenceHelp, CommandPlace::ScriptOnly, {}, ParseNothing,
                RunSequence},
    CommandSpec{"expect", "expect counter N | expect condition NAME", ExpectHelp,
                CommandPlace::ScriptOnly, {}, ParseExpect, RunExpect},
    CommandSpec{"run", "run FILE|-", RunHelp, CommandPlace::Program, {}, ParseRun, nullptr},
    CommandSpec{"list", "list", ListHelp, CommandPlace::Program, {}, ParseNothing, nullptr},
    CommandSpec{"help", "help [COMMAND]", HelpHelp, CommandPlace::Program, {}, ParseHelp,
                nullptr},
};
// clang-format on

}  // namespace

// The returned view refers to the table itself, which lasts as long as the program, so pointers to
// its rows, such as Command::spec, stay valid. The order of the rows is the order in which the
// help lists the commands. Rows marked Program have a null run function, so check the place or the
// pointer before calling it.
std::span<const CommandSpec> CommandSpecs() {
    return kCommands;
}

}  // namespace vmx::cli
