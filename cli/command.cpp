/*
 * Turns the words of one command into a Command and writes the help texts, both from the same
 * table of specs. ParseCommand finds the spec by the first word, ReadArguments sorts the remaining
 * words into positional ones and options, and the spec's own parse function then fills in the
 * command. The first error ends the work and comes back as a UsageError, a message with a hint
 * beside it. Since the help takes its ranges from the same OptionSpec fields that CheckNumber
 * tests, the two agree.
 */
#include "cli/command.h"

#include <cmath>

#include "cli/program.h"
#include "cli/script.h"
#include "cli/values.h"

namespace vmx::cli {
namespace {

std::string Named(const CommandSpec& spec, std::string message) {
    return std::string(spec.name) + ": " + std::move(message);
}

// The name must match in full, dashes included; a shortened option name is not recognized. Null
// means that the command has no such option.
const OptionSpec* FindOption(const CommandSpec& spec, std::string_view name) {
    for (const OptionSpec& option : spec.options) {
        if (option.name == name) return &option;
    }
    return nullptr;
}

// "more than 0 and at most 86400 seconds", "1 to 60000 milliseconds", "Hz".
std::string RangeText(const OptionSpec& option) {
    // Both ends must be finite for a range to be shown; if either is infinite, the text is the
    // unit alone.
    const bool bounded = std::isfinite(option.minimum) && std::isfinite(option.maximum);
    if (!bounded) return std::string(option.unit);
    if (option.minimumExcluded) {
        return "more than " + Shortest(option.minimum) + " and at most " +
               Shortest(option.maximum) + " " + std::string(option.unit);
    }
    return Shortest(option.minimum) + " to " + Shortest(option.maximum) + " " +
           std::string(option.unit);
}

std::string SuchAs(const OptionSpec& option) {
    return RangeText(option) + ", such as " + std::string(option.example);
}

// The synopsis of an option in the help: "--timeout S".
std::string OptionSynopsis(const OptionSpec& option) {
    std::string text(option.name);
    if (!option.value.empty()) {
        text += ' ';
        text += option.value;
    }
    return text;
}

}  // namespace

// ReadArguments refuses an option given twice, so there is at most one match to find.
const Arguments::Given* Arguments::Find(std::string_view option) const {
    for (const Given& given : given_) {
        if (given.name == option) return &given;
    }
    return nullptr;
}

bool Arguments::Has(std::string_view option) const {
    return Find(option) != nullptr;
}

// Nullopt means the option was not given. A flag that was given has an empty text, so Has is the
// clearer question for flags.
std::optional<std::string> Arguments::Word(std::string_view option) const {
    const Given* given = Find(option);
    if (given == nullptr) return std::nullopt;
    return given->text;
}

// Only options of kind Number have their text parsed; for any other option that was given, this
// returns the initial 0.0 and not nullopt.
std::optional<double> Arguments::Number(std::string_view option) const {
    const Given* given = Find(option);
    if (given == nullptr) return std::nullopt;
    return given->number;
}

std::string Usage(const CommandSpec& spec) {
    return "usage: " + std::string(spec.synopsis);
}

// The range arrives as finished text, so the limit need not come from an OptionSpec as it does in
// CheckNumber.
UsageError OutOfRange(const CommandSpec& spec, std::string_view text, std::string_view what,
                      std::string_view range) {
    return {Named(spec, std::string(text) + " is out of range for " + std::string(what) + ": " +
                            std::string(range)),
            Usage(spec)};
}

// The label is put directly before the text, so it must bring its own blank: "--timeout " and
// "abc" give "--timeout 'abc' is not a number". `number` is written only on success.
std::optional<UsageError> CheckNumber(const CommandSpec& spec, const OptionSpec& option,
                                      std::string_view label, std::string_view text,
                                      double& number) {
    const std::optional<double> value = ParseDecimal(text);
    if (!value) {
        return UsageError{
            Named(spec, std::string(label) + "'" + std::string(text) + "' is not a number"),
            SuchAs(option)};
    }
    // The minimum can be excluded, the maximum cannot: for "more than 0 and at most 86400", 0 is
    // refused and 86400 is accepted.
    const bool below = option.minimumExcluded ? *value <= option.minimum : *value < option.minimum;
    if (below || *value > option.maximum) {
        return UsageError{Named(spec, std::string(label) + std::string(text) +
                                          " is out of range: " + RangeText(option)),
                          "such as " + std::string(option.example)};
    }
    number = *value;
    return std::nullopt;
}

// On an error `arguments` keeps what was read up to that point, so the caller must drop it, as
// ParseCommand does.
std::optional<UsageError> ReadArguments(const CommandSpec& spec, std::span<const std::string> words,
                                        Arguments& arguments) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Only "--" followed by at least one more character starts an option. A negative number
        // such as "-5", a lone "-" and a bare "--" are therefore positional words.
        if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
            arguments.positional_.push_back(word);
            continue;
        }
        const std::size_t equals = word.find('=');
        // Without an equals sign `equals` is npos, and substr then takes the whole word as the
        // name.
        const std::string_view name = std::string_view(word).substr(0, equals);
        const OptionSpec* option = FindOption(spec, name);
        if (option == nullptr) {
            return UsageError{Named(spec, "unknown option '" + std::string(name) + "'"),
                              Usage(spec)};
        }
        if (arguments.Has(option->name)) {
            return UsageError{Named(spec, std::string(name) + " given twice"), Usage(spec)};
        }
        Arguments::Given given{option->name, {}, 0.0};
        if (option->kind == OptionKind::Flag) {
            if (equals != std::string::npos) {
                return UsageError{Named(spec, std::string(name) + " takes no value"), Usage(spec)};
            }
        } else if (equals != std::string::npos) {
            // Only the first equals sign separates, so the value may contain more of them. It may
            // also be empty, which still counts as a value given.
            given.text = word.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            // The next word is taken whatever it looks like, so a value may begin with a dash.
            // Advancing `i` keeps it from being read again as a word of its own.
            given.text = words[++i];
        } else {
            return UsageError{Named(spec, std::string(name) + " needs a value"), Usage(spec)};
        }
        if (option->kind == OptionKind::Number) {
            // Checked here, so the spec's parse function runs only when the numeric options have
            // passed their ranges.
            if (auto error =
                    CheckNumber(spec, *option, std::string(name) + " ", given.text, given.number)) {
                return error;
            }
        }
        arguments.given_.push_back(std::move(given));
    }
    return std::nullopt;
}

// A Command without a spec matches no name.
bool IsCommand(const Command& command, std::string_view name) {
    return command.spec != nullptr && command.spec->name == name;
}

// An error comes with nullopt in place of the command, a success with an empty error.
ParsedCommand ParseCommand(std::span<const std::string> words) {
    if (words.empty()) return {std::nullopt, {"no command", "vmx7804ctl --help"}};
    const std::string& name = words[0];
    const CommandSpec* spec = FindCommandSpec(name);
    if (spec == nullptr) {
        std::string names;
        for (const CommandSpec& each : CommandSpecs()) {
            if (!names.empty()) names += ", ";
            names += each.name;
        }
        return {std::nullopt,
                {"unknown command '" + name + "'", "commands: " + names + " (vmx7804ctl --help)"}};
    }
    Command command;
    command.spec = spec;
    // Taken from all the words before the help check, so a command turned into help still carries
    // the text that was entered.
    command.text = ScriptText(words);
    const std::span<const std::string> rest = words.subspan(1);
    // Looked for before the arguments are read, so help is given even when other words are wrong.
    // It is found anywhere after the command's name, even where it would stand as an option's
    // value.
    for (const std::string& word : rest) {
        if (word == "--help" || word == "-h") {
            // The command becomes "help" with the entered name as its topic. It is returned
            // without running a parse function, so helpTopic has to be set here.
            command.spec = FindCommandSpec("help");
            command.helpTopic = name;
            return {command, {}};
        }
    }
    Arguments arguments;
    if (auto error = ReadArguments(*spec, rest, arguments)) return {std::nullopt, *error};
    if (auto error = spec->parse(arguments, command)) return {std::nullopt, *error};
    return {command, {}};
}

const CommandSpec* FindCommandSpec(std::string_view name) {
    for (const CommandSpec& spec : CommandSpecs()) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

std::string HelpFor(const CommandSpec& spec) {
    std::string text =
        "usage: vmx7804ctl [OPTIONS] " + std::string(spec.synopsis) + "\n\n" + spec.help() + "\n";
    if (!spec.options.empty()) {
        text += "\nOptions:\n";
        std::size_t width = 0;
        for (const OptionSpec& option : spec.options) {
            // The widest synopsis must be known before the first line is written, as it sets the
            // column where the descriptions start.
            width = std::max(width, OptionSynopsis(option).size());
        }
        for (const OptionSpec& option : spec.options) {
            const std::string synopsis = OptionSynopsis(option);
            // No synopsis is longer than `width`, so the unsigned subtraction cannot wrap and at
            // least two blanks remain. With "--timeout S" (11) as the widest, a synopsis of 6
            // characters gets 11 + 2 - 6 = 7 blanks.
            text += "  " + synopsis + std::string(width + 2 - synopsis.size(), ' ') +
                    std::string(option.help);
            if (option.kind == OptionKind::Number) {
                text += " (" + RangeText(option);
                if (option.fallback) text += "; default " + Shortest(*option.fallback);
                text += ")";
            }
            text += "\n";
        }
    }
    return text;
}

// The option and command lists come from their tables, so a new entry shows up without a change
// here; the text around them is written by hand.
std::string ProgramHelp() {
    std::string text =
        "usage: vmx7804ctl [OPTIONS] COMMAND [ARGUMENTS]\n"
        "       vmx7804ctl [OPTIONS] run FILE|-\n"
        "\n"
        "Drives the pulse-train motion chip on the USB bridge from the command line and from\n"
        "scripts, on the same driver as the operator panel.\n"
        "\n"
        "Options (before the command):\n";
    std::size_t width = 0;
    for (const ProgramOptionSpec& option : ProgramOptionSpecs()) {
        // Counts a blank between name and value for every option, even where the loop below writes
        // none. The width may thus be one more than needed but never too small for the padding.
        width = std::max(width, option.name.size() + 1 + option.value.size());
    }
    for (const ProgramOptionSpec& option : ProgramOptionSpecs()) {
        std::string synopsis(option.name);
        if (!option.value.empty()) {
            // "--connect[=SOCKET]": an optional value is written on.
            if (option.value.front() != '[') synopsis += ' ';
            synopsis += option.value;
        }
        text += "  " + synopsis + std::string(width + 2 - synopsis.size(), ' ') +
                std::string(option.help) + "\n";
    }
    text += "\nCommands (those marked * only in scripts):\n";
    for (const CommandSpec& spec : CommandSpecs()) {
        text += (spec.place == CommandPlace::ScriptOnly ? "* " : "  ") +
                std::string(spec.synopsis) + "\n";
    }
    // The stop code and the exit statuses are plain text and must be kept in step by hand, while
    // the length of the signal window is taken from its constant.
    text +=
        "\n"
        "vmx7804ctl COMMAND --help shows a command's help. Numbers are decimal or 0x\n"
        "hexadecimal; registers are named or numbered as in the register table. Result codes\n"
        "print as the panel shows them and by name (ffffffff ERR_READ). In a script, double\n"
        "quotes make one word of words with blanks (\"FL Const\"), with \\\" and \\\\ inside.\n"
        "\n"
        "A failed script line stops the chip (0x31) before the run ends; a script that runs to\n"
        "its end leaves the chip as its last line left it. Ctrl-C, SIGTERM, SIGHUP and an output\n"
        "that cannot be written end the command under way, stop the chip and fail the run; a\n"
        "second signal within " +
        std::to_string(kSignalAbsorbWindow.count()) +
        " s is absorbed so that the stop goes out, a third ends the\n"
        "program at once.\n"
        "\n"
        "Exit status: 0 when everything succeeded, 1 when an operation or an expectation failed\n"
        "or the run was interrupted, 2 for a usage error, 3 when the bridge did not come up.\n";
    return text;
}

}  // namespace vmx::cli
