#include "cli/program.h"

#include <fstream>
#include <optional>
#include <vector>

#include "bridge/bridge_link.h"
#include "chip/motion_chip_driver.h"
#include "chip/traced_register_access.h"
#include "cli/command.h"
#include "cli/reporter.h"
#include "cli/runner.h"
#include "cli/script.h"

#ifndef VMX_VERSION
#define VMX_VERSION "unknown"
#endif

namespace vmx::cli {
namespace {

struct ProgramOptions {
    bool simulate = false;
    bool json = false;
    std::optional<std::string> trace;
    bool help = false;
    bool version = false;
    std::size_t commandAt = 0;  // index of the command's name in the arguments
};

std::optional<UsageError> ReadOptions(std::span<const std::string> args, ProgramOptions& options) {
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-" || arg.empty() || arg[0] != '-') break;
        if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--trace" || arg.rfind("--trace=", 0) == 0) {
            if (arg == "--trace") {
                if (i + 1 == args.size())
                    return UsageError{"--trace needs a file",
                                      "--trace FILE, or --trace - for standard error"};
                options.trace = args[++i];
            } else {
                options.trace = arg.substr(8);
            }
            if (options.trace->empty()) {
                return UsageError{"--trace needs a file",
                                  "--trace FILE, or --trace - for standard error"};
            }
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else {
            return UsageError{"unknown option '" + arg + "'",
                              "options: --simulate, --json, --trace FILE, --version, --help"};
        }
    }
    options.commandAt = i;
    return std::nullopt;
}

// The commands to run, each with its script line (0 for the command line).
struct Plan {
    std::vector<ScriptLine> lines;
    std::string source;  // the script's name in messages
};

class Program {
  public:
    Program(ProgramEnvironment& env, const ProgramOptions& options)
        : env_(env), options_(options), reporter_(options.json, env.out, env.err) {}

    int Run(std::span<const std::string> args);

  private:
    int Usage(int line, const UsageError& error) {
        reporter_.Usage(line, error.message, error.hint);
        reporter_.End(kExitUsage);
        return kExitUsage;
    }
    int Fatal(std::string_view message, int exitStatus) {
        reporter_.Error(message, exitStatus);
        reporter_.End(exitStatus);
        return exitStatus;
    }
    int Execute(const Plan& plan);

    ProgramEnvironment& env_;
    const ProgramOptions& options_;
    Reporter reporter_;
};

int Program::Run(std::span<const std::string> args) {
    const std::span<const std::string> words = args.subspan(options_.commandAt);
    if (words.empty()) {
        return Usage(0, {"no command", "vmx7804ctl --help lists the commands"});
    }
    ParsedCommand parsed = ParseCommand(words);
    if (!parsed.command) return Usage(0, parsed.error);
    Command& command = *parsed.command;
    if (command.kind == CommandKind::Help) {
        const CommandHelp* help = FindCommandHelp(command.helpTopic);
        env_.out << (help != nullptr ? HelpFor(*help) : ProgramHelp());
        return kExitOk;
    }
    if (!RunsAlone(words[0])) {
        return Usage(0, {words[0] + " runs only in a script, where the driver keeps its state",
                         "echo '" + command.text + "' | vmx7804ctl run -  (or put it in a file)"});
    }

    Plan plan;
    if (command.kind == CommandKind::Run) {
        const bool standardInput = command.path == "-";
        std::ifstream file;
        if (!standardInput) {
            file.open(command.path);
            if (!file) return Fatal("cannot open script '" + command.path + "'", kExitUsage);
        }
        plan.source = standardInput ? "stdin" : command.path;
        reporter_.SetSource(plan.source);
        ParsedScript script = ParseScript(standardInput ? env_.in : file);
        if (script.error) return Usage(script.errorLine, *script.error);
        if (!standardInput && file.bad()) {
            return Fatal("cannot read script '" + command.path + "'", kExitUsage);
        }
        plan.lines = std::move(script.lines);
    } else {
        plan.lines.push_back({0, std::move(command)});
    }
    return Execute(plan);
}

int Program::Execute(const Plan& plan) {
    std::ofstream traceFile;
    std::ostream* traceStream = nullptr;
    if (options_.trace) {
        if (*options_.trace == "-") {
            traceStream = &env_.err;
        } else {
            traceFile.open(*options_.trace, std::ios::out | std::ios::trunc);
            if (!traceFile)
                return Fatal("cannot write the trace '" + *options_.trace + "'", kExitUsage);
            traceStream = &traceFile;
        }
    }

    usb::Clock& clock = env_.clock;
    const std::unique_ptr<usb::DeviceLibrary> library = env_.openLibrary(options_.simulate, clock);
    BridgeLink link(*library, clock);
    // Without --trace the driver sits on the link itself and nothing is traced.
    std::optional<TracedRegisterAccess> trace;
    if (traceStream != nullptr) {
        trace.emplace(link, *traceStream, [&clock] { return clock.Now(); });
        trace->Note(std::string(kProgramName) +
                    (options_.simulate ? " on the simulated board" : " on the USB bridge"));
    }
    RegisterAccess& access = trace ? static_cast<RegisterAccess&>(*trace) : link;
    MotionChipDriver driver(access);
    const auto start = clock.Now();

    std::string statusText;
    const bool ready = link.OpenBridge(statusText);
    if (trace) trace->Note("bridge: " + statusText);
    reporter_.Bridge(ready, statusText);
    if (!ready) {
        reporter_.Failure(0, {}, "the bridge did not come up: " + statusText, kExitNoBridge);
        reporter_.End(kExitNoBridge);
        return kExitNoBridge;
    }

    CommandRunner runner(driver, access, clock, reporter_, start, env_.interrupted);
    int status = kExitOk;
    for (const ScriptLine& line : plan.lines) {
        if (!runner.Run(line.command, line.line)) {
            status = kExitFailed;
            break;
        }
    }
    link.CloseBridge();
    reporter_.End(status);
    return status;
}

}  // namespace

int RunProgram(std::span<const std::string> args, ProgramEnvironment& env) {
    ProgramOptions options;
    if (const std::optional<UsageError> error = ReadOptions(args, options)) {
        Reporter reporter(options.json, env.out, env.err);
        reporter.Usage(0, error->message, error->hint);
        reporter.End(kExitUsage);
        return kExitUsage;
    }
    if (options.help) {
        env.out << ProgramHelp();
        return kExitOk;
    }
    if (options.version) {
        env.out << kProgramName << ' ' << VMX_VERSION << '\n';
        return kExitOk;
    }
    Program program(env, options);
    return program.Run(args);
}

}  // namespace vmx::cli
