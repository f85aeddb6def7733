#pragma once
// vmx7804ctl's commands: what a command line or a script line asks for, parsed and checked
// before anything reaches the chip, and each command's help.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chip/records.h"
#include "chip/register_map.h"
#include "cli/conditions.h"

namespace vmx::cli {

enum class CommandKind {
    Status,
    Read,
    Write,
    Stop,
    SetSpeed,
    Move,
    Jog,
    Wait,
    Sleep,
    Monitor,
    Sequence,
    ExpectCounter,
    ExpectCondition,
    Run,
    Help,
};

// Bounds on every time a command takes.
inline constexpr std::chrono::seconds kDefaultWaitTimeout{60};
inline constexpr double kLongestSeconds = 86400.0;          // sleep, wait --timeout, monitor --for
inline constexpr double kDefaultMonitorIntervalMs = 100.0;  // the panel's monitor period
inline constexpr double kShortestMonitorIntervalMs = 1.0;
inline constexpr double kLongestMonitorIntervalMs = 60000.0;

struct Command {
    CommandKind kind = CommandKind::Status;
    std::string text;  // the command as written, blanks between the words

    Register reg{};                        // read, write
    uint32_t value = 0;                    // write: the value, already cut to the register's width
    bool decelerate = false;               // stop
    SpeedProfile profile{};                // set-speed
    uint8_t startCommand = CMD_START_UD;   // set-speed
    int32_t amount = 0;                    // move
    int16_t direction = 0;                 // jog: 0 plus, 1 minus
    std::chrono::nanoseconds duration{0};  // wait: bound; sleep; monitor: --for
    std::chrono::nanoseconds interval{0};  // monitor
    int32_t counter = 0;                   // expect counter
    Condition condition{};                 // expect condition
    std::string path;                      // run: a file or "-"
    std::string helpTopic;                 // help: a command's name, or empty for the program
};

struct UsageError {
    std::string message;  // what is wrong, starting with the command's name where there is one
    std::string hint;     // how to get it right
};

struct ParsedCommand {
    std::optional<Command> command;
    UsageError error;  // when there is no command
};

// Parses the words of one command. `--help` anywhere after a command's name gives that
// command's Help.
ParsedCommand ParseCommand(std::span<const std::string> words);

// Commands that also run alone on the command line; the rest need a script, where the driver
// state (the profile that set-speed saved) lives from one command to the next.
bool RunsAlone(std::string_view name);

struct CommandHelp {
    std::string_view name;
    std::string_view synopsis;
    std::string_view description;
    bool scriptOnly = false;  // needs the driver state a script keeps
};

// Every command, in the order the help lists them.
std::span<const CommandHelp> CommandHelps();
const CommandHelp* FindCommandHelp(std::string_view name);

// The whole help of the program, and one command's help.
std::string ProgramHelp();
std::string HelpFor(const CommandHelp& help);

}  // namespace vmx::cli
