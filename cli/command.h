#pragma once
// vmx7804ctl's commands as one table: each row names a command, its synopsis and help, where
// it runs, its options by name (with their kind, range and help) and its two functions, one
// that parses its words into a Command and one that runs it. Adding a command is one row and
// those two functions (cli/commands.cpp). Everything is parsed and checked before anything
// reaches the chip.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chip/conditions.h"
#include "chip/records.h"
#include "chip/register_map.h"

namespace vmx::cli {

// Bounds on every time a command takes.
inline constexpr std::chrono::seconds kDefaultWaitTimeout{60};
inline constexpr double kLongestSeconds = 86400.0;          // sleep, wait --timeout, monitor --for
inline constexpr double kDefaultMonitorIntervalMs = 100.0;  // the panel's monitor period
inline constexpr double kShortestMonitorIntervalMs = 1.0;
inline constexpr double kLongestMonitorIntervalMs = 60000.0;

struct CommandSpec;
class CommandRunner;

struct Command {
    const CommandSpec* spec = nullptr;
    std::string text;  // the command as a script line gives it back (ScriptText)

    Register reg{};                        // read, write
    uint32_t value = 0;                    // write: the value, already cut to the register's width
    bool decelerate = false;               // stop
    SpeedProfile profile{};                // set-speed
    uint8_t startCommand = CMD_START_UD;   // set-speed
    int32_t amount = 0;                    // move
    int16_t direction = 0;                 // jog: 0 plus, 1 minus
    std::chrono::nanoseconds duration{0};  // wait: bound; sleep; monitor: --for
    std::chrono::nanoseconds interval{0};  // monitor
    bool expectCounter = false;            // expect: the counter (else the condition)
    int32_t counter = 0;                   // expect counter
    ConditionInfo condition{};             // expect condition
    std::string path;                      // run: a file or "-"
    std::string helpTopic;                 // help: a command's name, or empty for the program
};

struct UsageError {
    std::string message;  // what is wrong, starting with the command's name where there is one
    std::string hint;     // how to get it right: the program's own text, shown as written
};

// What an option takes.
enum class OptionKind {
    Flag,    // nothing: given or not
    Word,    // a word the parse function checks
    Number,  // a finite decimal number within [minimum, maximum]
};

struct OptionSpec {
    std::string_view name = {};   // "--timeout"
    std::string_view value = {};  // the value's name in the synopsis ("S"); empty for a flag
    OptionKind kind = OptionKind::Flag;
    std::string_view help = {};  // one line for the command's help
    // Number: the range (minimumExcluded: more than minimum), the unit and an example for
    // the hint of a value out of range. An unbounded number has infinite bounds.
    double minimum = 0.0;
    double maximum = 0.0;
    bool minimumExcluded = false;
    std::string_view unit = {};                     // "seconds"
    std::string_view example = {};                  // "5 or 0.5"
    std::optional<double> fallback = std::nullopt;  // the default the help names
};

// A command's words after its name, read against its options. Options are looked up by name.
class Arguments {
  public:
    bool Has(std::string_view option) const;
    // The option's value as written (empty when not given).
    std::optional<std::string> Word(std::string_view option) const;
    // A Number option's value, already checked against its range.
    std::optional<double> Number(std::string_view option) const;
    const std::vector<std::string>& positional() const { return positional_; }

  private:
    friend std::optional<UsageError> ReadArguments(const CommandSpec& spec,
                                                   std::span<const std::string> words,
                                                   Arguments& arguments);
    struct Given {
        std::string_view name;
        std::string text;
        double number = 0.0;
    };
    const Given* Find(std::string_view option) const;
    std::vector<Given> given_;
    std::vector<std::string> positional_;
};

// Where a command runs.
enum class CommandPlace {
    Anywhere,    // alone on the command line or as a script line
    ScriptOnly,  // needs the driver state a script keeps
    Program,     // the program's own (run, help, list): on the command line only
};

struct CommandSpec {
    std::string_view name;
    std::string_view synopsis;
    // The command's help (numbers from the constants that hold them).
    std::string (*help)();
    CommandPlace place = CommandPlace::Anywhere;
    std::span<const OptionSpec> options;
    // Fills `command` from the arguments; a usage error otherwise.
    std::optional<UsageError> (*parse)(const Arguments& arguments, Command& command);
    // Runs it on the chip and reports it; true when it succeeded. Null for Program commands,
    // which the program runs itself.
    bool (*run)(CommandRunner& runner, const Command& command, int line);
};

// Every command, in the order the help lists them.
std::span<const CommandSpec> CommandSpecs();
const CommandSpec* FindCommandSpec(std::string_view name);

// Reads a command's words after its name against its options: "--name VALUE", "--name=VALUE",
// flags, and the positional words in order. An unknown or repeated option, a missing value or
// a number out of range is a usage error.
std::optional<UsageError> ReadArguments(const CommandSpec& spec, std::span<const std::string> words,
                                        Arguments& arguments);

struct ParsedCommand {
    std::optional<Command> command;
    UsageError error;  // when there is no command
};

// Parses the words of one command. `--help` anywhere after a command's name gives that
// command's help.
ParsedCommand ParseCommand(std::span<const std::string> words);
bool IsCommand(const Command& command, std::string_view name);

// Checks the text of a number against an option's range (a positional number takes an
// OptionSpec of its own); `label` comes before the text in messages ("--for ").
std::optional<UsageError> CheckNumber(const CommandSpec& spec, const OptionSpec& option,
                                      std::string_view label, std::string_view text,
                                      double& number);

// "usage: SYNOPSIS" of a command, for hints.
std::string Usage(const CommandSpec& spec);
// "NAME: 'TEXT' is out of range for WHAT: LOW to HIGH" and friends, shared by the parsers.
UsageError OutOfRange(const CommandSpec& spec, std::string_view text, std::string_view what,
                      std::string_view range);

// The program's options, before the command.
struct ProgramOptionSpec {
    std::string_view name;   // "--trace"
    std::string_view value;  // "FILE"; empty for a flag
    std::string_view help;
};
std::span<const ProgramOptionSpec> ProgramOptionSpecs();

// The whole help of the program, and one command's help.
std::string ProgramHelp();
std::string HelpFor(const CommandSpec& spec);

}  // namespace vmx::cli
