#include "cli/command.h"

#include <array>
#include <cmath>
#include <limits>

#include "cli/values.h"

namespace vmx::cli {
namespace {

constexpr std::array<CommandHelp, 14> kHelps{{
    {"status", "status",
     "Shows one monitor reading: the condition by name and number, the counter, the speed in\n"
     "Hz, the raw STATUS word, the MEL, PEL, ORG and STP inputs and P0 to P3. The bring-up text\n"
     "is the first line of every run.",
     false},
    {"read", "read REGISTER",
     "Reads a register and shows its value in hexadecimal and decimal. REGISTER is a name\n"
     "(COUNTER, op_mode, ...) or a number (46, 0x2e) of the register table, which also gives\n"
     "the width.",
     false},
    {"write", "write REGISTER VALUE",
     "Writes VALUE, decimal or 0x hexadecimal, to a register of the register table. VALUE must\n"
     "fit the register's width; a negative VALUE is written as its two's complement there.",
     false},
    {"stop", "stop [--decelerate]",
     "Stops the motion at once (stop code 0x31), or with --decelerate slows down to FL and then\n"
     "stops (0x32).",
     false},
    {"set-speed", "set-speed --fl HZ [--fh HZ --acc S --dec S] [--s-curve] [--start fl|ud]",
     "Programs the speed profile: start speed FL and high speed FH in Hz, acceleration and\n"
     "deceleration times in seconds, linear ramps or with --s-curve S-shaped ones. --start ud\n"
     "(the default) ramps from FL up to FH and down again and needs --fh, --acc and --dec;\n"
     "--start fl runs at FL and takes none of them. Later move and jog commands start with\n"
     "this start mode (ud before any set-speed). Script only.",
     true},
    {"move", "move PULSES",
     "Starts a preset move of PULSES pulses, negative for the minus direction, with the start\n"
     "mode of the last set-speed. A move too short to reach FH gets a lowered FH, and the next\n"
     "move puts the profile back. Script only.",
     true},
    {"jog", "jog plus|minus",
     "Starts a continuous move in the direction, with the start mode of the last set-speed; it\n"
     "runs until a stop or an end limit. Script only.",
     true},
    {"wait", "wait [--timeout S]",
     "Waits until the chip reports condition 0 (Cessation), polling every millisecond, for at\n"
     "most S seconds (default 60). A wait that times out stops the chip (0x31) and fails.\n"
     "Script only.",
     true},
    {"sleep", "sleep S", "Waits S seconds (0 to 86400, fractions allowed). Script only.", true},
    {"monitor", "monitor [--interval MS] [--for S]",
     "Takes monitor readings, as the panel's live monitor does: one every MS milliseconds\n"
     "(default 100) for S seconds (default 0: one reading), each with its time since the start\n"
     "of the run. A reading that fails fails the command. Script only.",
     true},
    {"sequence", "sequence",
     "Runs the panel's fixed out-and-back test: the profile 100 Hz to 800 Hz with 0.3 s linear\n"
     "ramps, +1600 pulses, wait for condition 0, -1600 pulses, wait again. The waits poll every\n"
     "millisecond and are bounded by 20 s each; a wait that times out stops the chip (0x31) and\n"
     "fails. Script only.",
     true},
    {"expect", "expect counter N | expect condition NAME",
     "Reads the counter or the condition and fails the script unless it is N (decimal or 0x\n"
     "hexadecimal) or NAME. NAME is a condition number 0 to 15, or a name below, in its\n"
     "one-word form or as the panel shows it (quotes are not needed). Script only.",
     true},
    {"run", "run FILE|-",
     "Runs a script from FILE, or from standard input with -: one command a line, # starts a\n"
     "comment, blank lines are skipped. The whole script is checked before the first command\n"
     "runs; it stops at the first command that fails and names the line.",
     false},
    {"help", "help [COMMAND]", "Shows the help of the program or of one command.", false},
}};

using Words = std::span<const std::string>;

ParsedCommand Fail(std::string message, std::string hint) {
    return ParsedCommand{std::nullopt, UsageError{std::move(message), std::move(hint)}};
}

std::string Usage(std::string_view name) {
    const CommandHelp* help = FindCommandHelp(name);
    return help == nullptr ? std::string() : "usage: " + std::string(help->synopsis);
}

// Reads a command's words after its name: the options it knows (flags and options with a
// value, "--name VALUE" or "--name=VALUE") and its positional arguments, in order.
class ArgumentReader {
  public:
    ArgumentReader(std::string_view command, Words words) : command_(command), words_(words) {}

    struct Option {
        std::string_view name;
        bool takesValue;
    };

    // Fills `values` (one per option, empty when not given; "1" for a given flag) and
    // `positional`. Returns false with `error` set on an unknown or repeated option or a
    // missing value.
    bool Read(std::span<const Option> options, std::vector<std::optional<std::string>>& values,
              std::vector<std::string>& positional, UsageError& error) const {
        values.assign(options.size(), std::nullopt);
        for (std::size_t i = 0; i < words_.size(); ++i) {
            const std::string& word = words_[i];
            if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
                positional.push_back(word);
                continue;
            }
            const std::size_t equals = word.find('=');
            const std::string_view name = std::string_view(word).substr(0, equals);
            std::size_t index = 0;
            while (index < options.size() && options[index].name != name) ++index;
            if (index == options.size()) {
                error = {std::string(command_) + ": unknown option '" + std::string(name) + "'",
                         Usage(command_)};
                return false;
            }
            if (values[index]) {
                error = {std::string(command_) + ": " + std::string(name) + " given twice",
                         Usage(command_)};
                return false;
            }
            if (!options[index].takesValue) {
                if (equals != std::string::npos) {
                    error = {std::string(command_) + ": " + std::string(name) + " takes no value",
                             Usage(command_)};
                    return false;
                }
                values[index] = "1";
            } else if (equals != std::string::npos) {
                values[index] = word.substr(equals + 1);
            } else if (i + 1 < words_.size()) {
                values[index] = words_[++i];
            } else {
                error = {std::string(command_) + ": " + std::string(name) + " needs a value",
                         Usage(command_)};
                return false;
            }
        }
        return true;
    }

  private:
    std::string_view command_;
    Words words_;
};

std::string Joined(Words words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// A number of seconds in [minimum, kLongestSeconds].
std::optional<std::chrono::nanoseconds> Seconds(std::string_view text, double minimum,
                                                bool minimumAllowed) {
    const std::optional<double> seconds = ParseDecimal(text);
    if (!seconds || *seconds > kLongestSeconds || *seconds < minimum ||
        (!minimumAllowed && *seconds == minimum)) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(*seconds));
}

ParsedCommand WrongCount(std::string_view name, Words args, std::size_t wanted) {
    if (args.size() > wanted) {
        return Fail(std::string(name) + ": unexpected '" + args[wanted] + "'", Usage(name));
    }
    return Fail(std::string(name) + ": missing argument", Usage(name));
}

ParsedCommand ParseArguments(Command command, std::string_view name, Words rest) {
    std::vector<std::optional<std::string>> values;
    std::vector<std::string> args;
    UsageError error;
    const ArgumentReader reader(name, rest);
    const auto read = [&](std::span<const ArgumentReader::Option> options) {
        return reader.Read(options, values, args, error);
    };
    constexpr std::string_view kNumberHint = "numbers are decimal or 0x hexadecimal";

    switch (command.kind) {
        case CommandKind::Status:
        case CommandKind::Sequence: {
            if (!read({})) return ParsedCommand{std::nullopt, error};
            if (!args.empty()) return WrongCount(name, args, 0);
            return ParsedCommand{command, {}};
        }
        case CommandKind::Read:
        case CommandKind::Write: {
            if (!read({})) return ParsedCommand{std::nullopt, error};
            const std::size_t wanted = command.kind == CommandKind::Read ? 1 : 2;
            if (args.size() != wanted) return WrongCount(name, args, wanted);
            const std::optional<Register> r = ParseRegister(args[0]);
            if (!r) {
                return Fail(std::string(name) + ": unknown register '" + args[0] + "'",
                            "registers: " + RegisterNames() + ", or their numbers");
            }
            command.reg = *r;
            if (command.kind == CommandKind::Write) {
                const std::optional<int64_t> value = ParseInteger(args[1]);
                if (!value) {
                    return Fail("write: '" + args[1] + "' is not a number",
                                Usage(name) + "; " + std::string(kNumberHint));
                }
                const int bits = 8 * r->width;
                const int64_t top = (int64_t{1} << bits) - 1;
                const int64_t bottom = -(int64_t{1} << (bits - 1));
                if (*value > top || *value < bottom) {
                    return Fail("write: " + args[1] + " does not fit " + std::string(r->name) +
                                    " (" + std::to_string(r->width) + " bytes)",
                                "values from " + std::to_string(bottom) + " to 0x" +
                                    Hex(static_cast<uint32_t>(top)));
                }
                command.value = static_cast<uint32_t>(static_cast<uint64_t>(*value) &
                                                      static_cast<uint64_t>(top));
            }
            return ParsedCommand{command, {}};
        }
        case CommandKind::Stop: {
            constexpr std::array<ArgumentReader::Option, 1> options{{{"--decelerate", false}}};
            if (!read(options)) return ParsedCommand{std::nullopt, error};
            if (!args.empty()) return WrongCount(name, args, 0);
            command.decelerate = values[0].has_value();
            return ParsedCommand{command, {}};
        }
        case CommandKind::SetSpeed: {
            constexpr std::array<ArgumentReader::Option, 6> options{{{"--fl", true},
                                                                     {"--fh", true},
                                                                     {"--acc", true},
                                                                     {"--dec", true},
                                                                     {"--s-curve", false},
                                                                     {"--start", true}}};
            if (!read(options)) return ParsedCommand{std::nullopt, error};
            if (!args.empty()) return WrongCount(name, args, 0);
            if (values[5] && *values[5] != "fl" && *values[5] != "ud") {
                return Fail("set-speed: unknown start mode '" + *values[5] + "'",
                            "--start fl (run at FL) or --start ud (ramp up and down)");
            }
            const bool ramped = !values[5] || *values[5] == "ud";
            command.startCommand = ramped ? CMD_START_UD : CMD_START_FL;
            if (!values[0]) return Fail("set-speed: --fl is missing", Usage(name));
            if (ramped) {
                for (std::size_t i = 1; i <= 3; ++i) {
                    if (!values[i]) {
                        return Fail("set-speed: --start ud needs " + std::string(options[i].name),
                                    "give --fh, --acc and --dec, or --start fl for a run at FL");
                    }
                }
            } else {
                for (std::size_t i = 1; i <= 4; ++i) {
                    if (values[i]) {
                        return Fail("set-speed: " + std::string(options[i].name) +
                                        " has no effect with --start fl",
                                    "--start fl runs at FL alone; leave out --fh, --acc, --dec "
                                    "and --s-curve");
                    }
                }
            }
            double* const fields[4] = {&command.profile.fl, &command.profile.fh,
                                       &command.profile.accelTime, &command.profile.decelTime};
            for (std::size_t i = 0; i < 4; ++i) {
                if (!values[i]) continue;
                const std::optional<double> number = ParseDecimal(*values[i]);
                if (!number) {
                    return Fail("set-speed: " + std::string(options[i].name) + " '" + *values[i] +
                                    "' is not a number",
                                i < 2 ? "speeds are in Hz, such as 100 or 2500.5"
                                      : "times are in seconds, such as 0.3");
                }
                *fields[i] = *number;
            }
            command.profile.curve = values[4] ? 1 : 0;
            return ParsedCommand{command, {}};
        }
        case CommandKind::Move: {
            if (!read({})) return ParsedCommand{std::nullopt, error};
            if (args.size() != 1) return WrongCount(name, args, 1);
            const std::optional<int64_t> amount = ParseInteger(args[0]);
            if (!amount) {
                return Fail("move: '" + args[0] + "' is not a whole number",
                            Usage(name) + "; " + std::string(kNumberHint) +
                                ", negative for the minus direction");
            }
            if (*amount < std::numeric_limits<int32_t>::min() ||
                *amount > std::numeric_limits<int32_t>::max()) {
                return Fail("move: " + args[0] + " pulses is more than the chip can take",
                            "PULSES from -2147483648 to 2147483647");
            }
            command.amount = static_cast<int32_t>(*amount);
            return ParsedCommand{command, {}};
        }
        case CommandKind::Jog: {
            if (!read({})) return ParsedCommand{std::nullopt, error};
            if (args.size() != 1) return WrongCount(name, args, 1);
            if (args[0] != "plus" && args[0] != "minus") {
                return Fail("jog: unknown direction '" + args[0] + "'", Usage(name));
            }
            command.direction = args[0] == "plus" ? 0 : 1;
            return ParsedCommand{command, {}};
        }
        case CommandKind::Wait: {
            constexpr std::array<ArgumentReader::Option, 1> options{{{"--timeout", true}}};
            if (!read(options)) return ParsedCommand{std::nullopt, error};
            if (!args.empty()) return WrongCount(name, args, 0);
            command.duration = kDefaultWaitTimeout;
            if (values[0]) {
                const auto bound = Seconds(*values[0], 0.0, false);
                if (!bound) {
                    return Fail("wait: --timeout '" + *values[0] + "' is not a time in seconds",
                                "more than 0 and at most 86400 seconds, such as 5 or 0.5");
                }
                command.duration = *bound;
            }
            return ParsedCommand{command, {}};
        }
        case CommandKind::Sleep: {
            if (!read({})) return ParsedCommand{std::nullopt, error};
            if (args.size() != 1) return WrongCount(name, args, 1);
            const auto duration = Seconds(args[0], 0.0, true);
            if (!duration) {
                return Fail("sleep: '" + args[0] + "' is not a time in seconds",
                            "0 to 86400 seconds, such as 2 or 0.25");
            }
            command.duration = *duration;
            return ParsedCommand{command, {}};
        }
        case CommandKind::Monitor: {
            constexpr std::array<ArgumentReader::Option, 2> options{
                {{"--interval", true}, {"--for", true}}};
            if (!read(options)) return ParsedCommand{std::nullopt, error};
            if (!args.empty()) return WrongCount(name, args, 0);
            double intervalMs = kDefaultMonitorIntervalMs;
            if (values[0]) {
                const std::optional<double> ms = ParseDecimal(*values[0]);
                if (!ms || *ms < kShortestMonitorIntervalMs || *ms > kLongestMonitorIntervalMs) {
                    return Fail(
                        "monitor: --interval '" + *values[0] + "' is not a time in milliseconds",
                        "1 to 60000 milliseconds, such as 100");
                }
                intervalMs = *ms;
            }
            command.interval = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double, std::milli>(intervalMs));
            if (values[1]) {
                const auto duration = Seconds(*values[1], 0.0, true);
                if (!duration) {
                    return Fail("monitor: --for '" + *values[1] + "' is not a time in seconds",
                                "0 to 86400 seconds, such as 5");
                }
                command.duration = *duration;
            }
            return ParsedCommand{command, {}};
        }
        case CommandKind::ExpectCounter:
        case CommandKind::ExpectCondition: {
            if (!read({})) return ParsedCommand{std::nullopt, error};
            if (args.empty() || (args[0] != "counter" && args[0] != "condition")) {
                return Fail(args.empty() ? "expect: what to expect is missing"
                                         : "expect: unknown quantity '" + args[0] + "'",
                            Usage(name));
            }
            if (args.size() < 2) return Fail("expect: the value is missing", Usage(name));
            if (args[0] == "counter") {
                command.kind = CommandKind::ExpectCounter;
                if (args.size() > 2) return WrongCount(name, args, 2);
                const std::optional<int64_t> counter = ParseInteger(args[1]);
                if (!counter || *counter < std::numeric_limits<int32_t>::min() ||
                    *counter > std::numeric_limits<int32_t>::max()) {
                    return Fail("expect: counter '" + args[1] + "' is not a 32-bit number",
                                Usage(name) + "; " + std::string(kNumberHint));
                }
                command.counter = static_cast<int32_t>(*counter);
                return ParsedCommand{command, {}};
            }
            command.kind = CommandKind::ExpectCondition;
            // A panel text has blanks ("FL Const"): the rest of the line is the name.
            const std::string conditionName = Joined(Words(args).subspan(1));
            const std::optional<Condition> condition = FindCondition(conditionName);
            if (!condition) {
                return Fail("expect: unknown condition '" + conditionName + "'",
                            "a number 0 to 15 or a name such as cessation, accelerating, "
                            "fh1-const, decelerating (vmx7804ctl help expect)");
            }
            command.condition = *condition;
            return ParsedCommand{command, {}};
        }
        case CommandKind::Run: {
            if (!read({})) return ParsedCommand{std::nullopt, error};
            if (args.size() != 1) return WrongCount(name, args, 1);
            command.path = args[0];
            return ParsedCommand{command, {}};
        }
        case CommandKind::Help: {
            if (!read({})) return ParsedCommand{std::nullopt, error};
            if (args.size() > 1) return WrongCount(name, args, 1);
            if (!args.empty() && FindCommandHelp(args[0]) == nullptr) {
                return Fail("help: unknown command '" + args[0] + "'", "vmx7804ctl --help");
            }
            if (!args.empty()) command.helpTopic = args[0];
            return ParsedCommand{command, {}};
        }
    }
    return Fail(std::string(name) + ": not a command", "vmx7804ctl --help");
}

std::optional<CommandKind> KindOf(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, CommandKind>, 14> kNames{{
        {"status", CommandKind::Status},
        {"read", CommandKind::Read},
        {"write", CommandKind::Write},
        {"stop", CommandKind::Stop},
        {"set-speed", CommandKind::SetSpeed},
        {"move", CommandKind::Move},
        {"jog", CommandKind::Jog},
        {"wait", CommandKind::Wait},
        {"sleep", CommandKind::Sleep},
        {"monitor", CommandKind::Monitor},
        {"sequence", CommandKind::Sequence},
        {"expect", CommandKind::ExpectCounter},
        {"run", CommandKind::Run},
        {"help", CommandKind::Help},
    }};
    for (const auto& [commandName, kind] : kNames) {
        if (commandName == name) return kind;
    }
    return std::nullopt;
}

}  // namespace

ParsedCommand ParseCommand(std::span<const std::string> words) {
    if (words.empty()) return Fail("no command", "vmx7804ctl --help");
    const std::string& name = words[0];
    const std::optional<CommandKind> kind = KindOf(name);
    if (!kind) {
        return Fail("unknown command '" + name + "'",
                    "commands: status, read, write, stop, set-speed, move, jog, wait, sleep, "
                    "monitor, sequence, expect, run, help (vmx7804ctl --help)");
    }
    Command command;
    command.kind = *kind;
    command.text = Joined(words);
    const Words rest = words.subspan(1);
    for (const std::string& word : rest) {
        if (word == "--help" || word == "-h") {
            command.kind = CommandKind::Help;
            command.helpTopic = name;
            return ParsedCommand{command, {}};
        }
    }
    return ParseArguments(std::move(command), name, rest);
}

bool RunsAlone(std::string_view name) {
    const CommandHelp* help = FindCommandHelp(name);
    return help != nullptr && !help->scriptOnly;
}

std::span<const CommandHelp> CommandHelps() {
    return kHelps;
}

const CommandHelp* FindCommandHelp(std::string_view name) {
    for (const CommandHelp& help : kHelps) {
        if (help.name == name) return &help;
    }
    return nullptr;
}

std::string HelpFor(const CommandHelp& help) {
    std::string text = "usage: vmx7804ctl [OPTIONS] " + std::string(help.synopsis) + "\n\n" +
                       std::string(help.description) + "\n";
    if (help.name == "expect") {
        text += "\nConditions:\n";
        for (const Condition& name : kConditions) {
            std::string numbers = std::to_string(name.first);
            if (name.last != name.first) numbers += " to " + std::to_string(name.last);
            text += "  " + numbers + std::string(9 - numbers.size(), ' ') + std::string(name.word) +
                    std::string(18 - name.word.size(), ' ') + std::string(name.text()) + "\n";
        }
    }
    return text;
}

std::string ProgramHelp() {
    std::string text =
        "usage: vmx7804ctl [OPTIONS] COMMAND [ARGUMENTS]\n"
        "       vmx7804ctl [OPTIONS] run FILE|-\n"
        "\n"
        "Drives the pulse-train motion chip on the USB bridge from the command line and from\n"
        "scripts, on the same driver as the operator panel.\n"
        "\n"
        "Options (before the command):\n"
        "  --simulate    use the simulated board instead of the USB bridge\n"
        "  --json        print one JSON object a line instead of text\n"
        "  --trace FILE  write every register access to FILE (- for standard error)\n"
        "  --version     print the version, then exit\n"
        "  --help        print this help, then exit\n"
        "\n"
        "Commands (those marked * only in scripts):\n";
    for (const CommandHelp& help : kHelps) {
        text += (help.scriptOnly ? "* " : "  ") + std::string(help.synopsis) + "\n";
    }
    text +=
        "\n"
        "vmx7804ctl COMMAND --help shows a command's help. Numbers are decimal or 0x\n"
        "hexadecimal; registers are named or numbered as in the register table. Result codes\n"
        "print as the panel shows them and by name (ffffffff ERR_READ).\n"
        "\n"
        "Ctrl-C ends the command under way, stops the chip (0x31) and fails the run; a second\n"
        "Ctrl-C ends the program at once.\n"
        "\n"
        "Exit status: 0 when everything succeeded, 1 when an operation or an expectation failed\n"
        "or the run was interrupted, 2 for a usage error, 3 when the bridge did not come up.\n";
    return text;
}

}  // namespace vmx::cli
