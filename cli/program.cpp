#include "cli/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "chip/conditions.h"
#include "cli/command.h"
#include "cli/junit.h"
#include "cli/reporter.h"
#include "cli/runner.h"
#include "cli/script.h"
#include "cli/values.h"
#include "service/connect.h"
#include "session/bridge_name.h"

#ifndef VMX_VERSION
#define VMX_VERSION "unknown"
#endif

namespace vmx::cli {
namespace {

struct ProgramOptions {
    bool simulate = false;
    bool json = false;
    std::optional<std::string> trace;
    std::string device;
    std::optional<double> waitForBridge;  // seconds
    std::optional<std::string> junit;
    // --connect: "" finds the daemon, else its socket, unix:PATH or tcp:HOST:PORT.
    std::optional<std::string> connect;
    bool take = false;
    std::string tlsCert;
    std::string tlsKey;
    std::string tlsCa;
    bool help = false;
    bool version = false;
    // Equals the number of arguments when no command follows the options; Run then gets an empty
    // span of words.
    std::size_t commandAt = 0;  // index of the command's name in the arguments
};

using Apply = std::optional<UsageError> (*)(ProgramOptions& options, const std::string& value);

// Why a file could not be written at `path` (the system's reason), or "" when it can. An
// existing file is opened for writing without being cut; a new one is made and removed again,
// so that the run's end writes it as it would have, and a run that stops short leaves none.
std::string WhyNotWritable(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    bool made = false;
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        made = fd >= 0;
    }
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    if (made) ::unlink(path.c_str());
    return {};
}

struct ProgramOption {
    ProgramOptionSpec spec;
    Apply apply;
    // The value comes only after '=' (--connect alone means "find it").
    bool valueAfterEqualsOnly = false;
};

// A TLS file option's value, or the error of an empty one.
std::optional<UsageError> TlsFile(std::string& field, std::string_view name,
                                  const std::string& value) {
    if (value.empty()) {
        return UsageError{std::string(name) + " needs a PEM file", "with --connect=tcp:HOST:PORT"};
    }
    field = value;
    return std::nullopt;
}

const std::array kProgramOptions{
    ProgramOption{{"--simulate", "", "use the simulated board instead of the USB bridge"},
                  [](ProgramOptions& o, const std::string&) -> std::optional<UsageError> {
                      o.simulate = true;
                      return std::nullopt;
                  }},
    ProgramOption{{"--json", "", "print one JSON object a line instead of text"},
                  [](ProgramOptions& o, const std::string&) -> std::optional<UsageError> {
                      o.json = true;
                      return std::nullopt;
                  }},
    ProgramOption{{"--trace", "FILE", "write every register access to FILE (- for standard error)"},
                  [](ProgramOptions& o, const std::string& value) -> std::optional<UsageError> {
                      if (value.empty()) {
                          return UsageError{"--trace needs a file",
                                            "--trace FILE, or --trace - for standard error"};
                      }
                      o.trace = value;
                      return std::nullopt;
                  }},
    ProgramOption{{"--device", "SERIAL|PATH",
                   "open the bridge with this serial number or port path (1-1.2) and no other"},
                  [](ProgramOptions& o, const std::string& value) -> std::optional<UsageError> {
                      if (value.empty()) {
                          return UsageError{"--device needs a serial number or a port path",
                                            "vmx7804ctl list shows both for every bridge"};
                      }
                      o.device = value;
                      return std::nullopt;
                  }},
    ProgramOption{{"--wait-for-bridge", "S",
                   "wait up to S seconds for the bridge to be plugged in, instead of exiting 3"},
                  [](ProgramOptions& o, const std::string& value) -> std::optional<UsageError> {
                      const std::optional<double> seconds = ParseDecimal(value);
                      if (!seconds) {
                          return UsageError{"--wait-for-bridge needs a time in seconds",
                                            "such as --wait-for-bridge 30"};
                      }
                      if (*seconds < 0.0 || *seconds > kLongestSeconds) {
                          return UsageError{"--wait-for-bridge '" + value +
                                                "' is out of range: 0 to " +
                                                Shortest(kLongestSeconds) + " seconds",
                                            "such as --wait-for-bridge 30"};
                      }
                      o.waitForBridge = *seconds;
                      return std::nullopt;
                  }},
    ProgramOption{
        {"--junit", "FILE", "write JUnit XML of the run to FILE: one test case a script line"},
        [](ProgramOptions& o, const std::string& value) -> std::optional<UsageError> {
            if (value.empty()) {
                return UsageError{"--junit needs a file", "--junit results.xml"};
            }
            if (const std::string why = WhyNotWritable(value); !why.empty()) {
                return UsageError{"--junit '" + value + "' cannot be written: " + why,
                                  "give a file in a folder you may write to"};
            }
            o.junit = value;
            return std::nullopt;
        }},
    ProgramOption{{"--connect", "[=SOCKET]",
                   "use the bridge vmx7804d serves (--device's, or the only one), or the one "
                   "at SOCKET or tcp:HOST:PORT"},
                  [](ProgramOptions& o, const std::string& value) -> std::optional<UsageError> {
                      o.connect = value;
                      return std::nullopt;
                  },
                  true},
    ProgramOption{{"--take", "", "with --connect: take the rig over from another client"},
                  [](ProgramOptions& o, const std::string&) -> std::optional<UsageError> {
                      o.take = true;
                      return std::nullopt;
                  }},
    ProgramOption{{"--tls-cert", "FILE", "with --connect=tcp:...: this client's certificate"},
                  [](ProgramOptions& o, const std::string& value) {
                      return TlsFile(o.tlsCert, "--tls-cert", value);
                  }},
    ProgramOption{{"--tls-key", "FILE", "with --connect=tcp:...: this client's private key"},
                  [](ProgramOptions& o, const std::string& value) {
                      return TlsFile(o.tlsKey, "--tls-key", value);
                  }},
    ProgramOption{{"--tls-ca", "FILE",
                   "with --connect=tcp:...: the CA the daemon's certificate must chain to"},
                  [](ProgramOptions& o, const std::string& value) {
                      return TlsFile(o.tlsCa, "--tls-ca", value);
                  }},
    ProgramOption{{"--version", "", "print the version, then exit"},
                  [](ProgramOptions& o, const std::string&) -> std::optional<UsageError> {
                      o.version = true;
                      return std::nullopt;
                  }},
    ProgramOption{{"--help", "", "print this help, then exit"},
                  [](ProgramOptions& o, const std::string&) -> std::optional<UsageError> {
                      o.help = true;
                      return std::nullopt;
                  }},
};

// Returns a pointer into the constant table, which the caller does not own, or null for an unknown
// name. The short form -h is an alias handled here and has no entry.
const ProgramOption* FindProgramOption(std::string_view name) {
    if (name == "-h") name = "--help";
    for (const ProgramOption& option : kProgramOptions) {
        if (option.spec.name == name) return &option;
    }
    return nullptr;
}

std::string ProgramOptionList() {
    std::string list;
    for (const ProgramOption& option : kProgramOptions) {
        if (!list.empty()) list += ", ";
        list += option.spec.name;
        if (!option.spec.value.empty()) {
            if (option.spec.value.front() != '[') list += ' ';
            list += option.spec.value;
        }
    }
    return list;
}

// After a usage error among the options: a --junit among the options still to come, so that
// the error is still its one case. Looks no further than the first word that is no option.
void FindJUnitAfterError(std::span<const std::string> args, ProgramOptions& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-" || arg.empty() || arg[0] != '-') return;
        std::string value;
        if (arg.rfind("--junit=", 0) == 0) {
            value = arg.substr(8);
        } else if (arg == "--junit" && i + 1 < args.size()) {
            value = args[i + 1];
        } else {
            continue;
        }
        FindProgramOption("--junit")->apply(options, value);
        return;
    }
}

// The options that go with --connect, and those that cannot.
std::optional<UsageError> CheckConnectOptions(const ProgramOptions& options) {
    const bool tls = !options.tlsCert.empty() || !options.tlsKey.empty() || !options.tlsCa.empty();
    if (!options.connect) {
        if (options.take) return UsageError{"--take goes with --connect", "--connect --take"};
        if (tls) {
            return UsageError{"--tls-cert, --tls-key and --tls-ca go with --connect=tcp:HOST:PORT",
                              "--connect=tcp:rig.example:7804 --tls-cert me.pem ..."};
        }
        return std::nullopt;
    }
    if (options.simulate) {
        return UsageError{"--simulate and --connect: the daemon chooses the board",
                          "vmx7804d --simulate, then vmx7804ctl --connect"};
    }
    if (options.trace) {
        return UsageError{"--trace and --connect: the daemon traces the bridge it owns",
                          "vmx7804d --trace FILE"};
    }
    if (tls && !options.connect->starts_with("tcp:")) {
        return UsageError{"--tls-cert, --tls-key and --tls-ca go with --connect=tcp:HOST:PORT",
                          "a Unix socket needs none"};
    }
    return std::nullopt;
}

std::optional<UsageError> ReadOptions(std::span<const std::string> args, ProgramOptions& options) {
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-" || arg.empty() || arg[0] != '-') break;
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const ProgramOption* option = FindProgramOption(name);
        if (option == nullptr) {
            FindJUnitAfterError(args.subspan(i + 1), options);
            return UsageError{"unknown option '" + arg + "'", "options: " + ProgramOptionList()};
        }
        std::string value;
        if (option->valueAfterEqualsOnly) {
            if (equals != std::string::npos) value = arg.substr(equals + 1);
        } else if (option->spec.value.empty()) {
            if (equals != std::string::npos) {
                FindJUnitAfterError(args.subspan(i + 1), options);
                return UsageError{name + " takes no value", "options: " + ProgramOptionList()};
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        }
        if (auto error = option->apply(options, value)) {
            if (!options.junit) FindJUnitAfterError(args.subspan(i + 1), options);
            return error;
        }
    }
    options.commandAt = i;
    return CheckConnectOptions(options);
}

// Hands the session's cancel flag to the signal handlers for as long as the session lives.
class CancelFlagLease {
  public:
    CancelFlagLease(const ProgramEnvironment& env, Session& session) : env_(env) {
        if (env_.cancelFlag) env_.cancelFlag(&session.cancelFlag());
    }
    ~CancelFlagLease() {
        if (env_.cancelFlag) env_.cancelFlag(nullptr);
    }
    CancelFlagLease(const CancelFlagLease&) = delete;
    CancelFlagLease& operator=(const CancelFlagLease&) = delete;

  private:
    const ProgramEnvironment& env_;
};

// The commands to run, each with its script line (0 for the command line).
struct Plan {
    std::vector<ScriptLine> lines;
    // Tells a script of one line from a single command: Execute stops the axis after a failed
    // line, and looks at the end whether it still moves, just for a script.
    bool script = false;
};

class Program {
  public:
    // The reporter takes its output form here, so the options must have been read before a Program
    // is made.
    Program(ProgramEnvironment& env, const ProgramOptions& options)
        : env_(env), options_(options), reporter_(options.json, env.out, env.err) {}

    int Run(std::span<const std::string> args);
    Reporter& reporter() { return reporter_; }
    // A usage error among the options: said, and the JUnit file's one case.
    int OptionError(const UsageError& error) { return Usage(0, error); }
    // What follows the run: the JUnit file, the end line, the session's end. A signal (or an
    // output that fails) at any point up to the end line's last byte stops the chip and makes
    // the status 1. Returns the exit status.
    int Finish(int status);
    // The guard around the run: whatever an exception left behind, the chip is stopped (when
    // a bridge came up), the error is said, and the run ends with 1.
    int AfterError(std::string_view what) noexcept;

  private:
    // Writes the JUnit file when --junit asked for one; the exit status, made 1 when the file
    // cannot be written and it was 0.
    int WriteJUnitFile(int status);
    // The last line (JSON): the exit status, for a script that ran to its end whether the
    // axis still moves, and whether the program's own last stop was confirmed. Help prints
    // none.
    void End(int status) {
        if (!endLine_) return;
        endLine_ = false;  // once, whatever happens after it
        reporter_.End(status, moving_, runner_ ? runner_->lastStop() : std::nullopt);
    }
    // A cancel that no command saw (a signal, a failed output after the last line's last
    // look): stops the chip, says so with its `stop` line (unless `quiet`: the end line is out)
    // and fails the run. False when there was none, or its stop was written already.
    bool StopForLateCancel(int& status, bool quiet = false);
    // The `stop` line of the stop the runner wrote on its own, if it wrote one.
    void PrintStop() {
        if (!runner_) return;
        if (std::optional<OwnStop> stop = runner_->TakeStop()) {
            reporter_.Stop(stop->reason, stop->line, stop->report);
        }
    }

    int Usage(int line, const UsageError& error) {
        AddError(line > 0 ? std::to_string(line) + ": usage error" : "usage error", error.message);
        reporter_.Usage(line, error.message, error.hint);
        return kExitUsage;
    }
    int Fatal(std::string_view message, int exitStatus) {
        AddError("error", message);
        reporter_.Error(message, exitStatus);
        return exitStatus;
    }
    int Help(const std::string& topic) {
        const CommandSpec* spec = FindCommandSpec(topic);
        reporter_.Help(topic, spec != nullptr ? HelpFor(*spec) : ProgramHelp());
        return reporter_.outputFailed() ? kExitFailed : kExitOk;
    }
    int Execute();
    int List();
    SessionOptions SessionFor(std::ostream* trace) const;
    // Once a trace write failed (the session said so on the error stream): a JSON line, and
    // the run ends with 1 at least.
    void WatchTrace(const Session& session);
    // The session --connect names, or the error's exit status with the error said.
    int ConnectSession();

    // The run as JUnit cases: one a script line, or one error case.
    void AddError(std::string name, std::string_view message) {
        cases_.push_back({std::move(name), 0.0, JUnitCase::Outcome::Error, std::string(message)});
    }

    ProgramEnvironment& env_;
    const ProgramOptions& options_;
    Reporter reporter_;
    // Set once and kept, so the failure is reported a single time however often WatchTrace is
    // called; Execute reads it again for the final status.
    bool traceFailed_ = false;
    // Holds the program's own name until Run takes up a script, whose name replaces it.
    std::string suite_{kProgramName};
    // Stays empty unless a script ran to its end and the status register could be read, so that
    // unknown is told apart from stopped.
    std::optional<bool> moving_;
    bool endLine_ = true;
    std::vector<JUnitCase> cases_;

    // The run's plan and what carries it out, kept until the end line is out so that a late
    // signal still reaches the chip. Destroyed in reverse order: the runner, the lease of the
    // cancel flag, the session, its trace.
    Plan plan_;
    const ScriptLine* current_ = nullptr;  // the line under way, for the error guard
    std::unique_ptr<std::ostream> traceFile_;
    std::unique_ptr<Session> session_;
    std::unique_ptr<CancelFlagLease> lease_;
    std::unique_ptr<CommandRunner> runner_;
};

// The system's reason for `error`, or a plain one when it gave none.
std::string SystemError(int error) {
    return error != 0 ? std::strerror(error) : "read failed";
}

// `word` as a POSIX shell reads it back: as it is when it holds nothing the shell treats
// specially, else in single quotes.
std::string ShellWord(std::string_view word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_-./:=@%+,") == std::string_view::npos;
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

int Program::WriteJUnitFile(int status) {
    if (!options_.junit) return status;
    std::ofstream file(*options_.junit, std::ios::out | std::ios::trunc);
    const std::string* trace = options_.trace ? &*options_.trace : nullptr;
    if (file && WriteJUnit(file, suite_, cases_, trace) && file.flush()) return status;
    // Saved at once, before building the message can change it; 0 gives no reason to print, so the
    // general wording is used.
    const int error = errno;
    reporter_.Error("cannot write the JUnit file '" + *options_.junit +
                        "': " + (error != 0 ? std::strerror(error) : "write failed"),
                    kExitFailed);
    // A status that already tells of a failure, such as kExitNoBridge, is kept as the more telling
    // one.
    return status == kExitOk ? kExitFailed : status;
}

int Program::Run(std::span<const std::string> args) {
    const std::span<const std::string> words = args.subspan(options_.commandAt);
    if (words.empty()) {
        return Usage(0, {"no command", "vmx7804ctl --help lists the commands"});
    }
    ParsedCommand parsed = ParseCommand(words);
    if (!parsed.command) return Usage(0, parsed.error);
    Command& command = *parsed.command;
    if (IsCommand(command, "help")) return Help(command.helpTopic);
    if (IsCommand(command, "list")) return List();
    if (command.spec->place == CommandPlace::ScriptOnly) {
        // The hint repeats the user's own options, so that it runs as it is shown.
        std::string options;
        for (const std::string& option : args.first(options_.commandAt)) {
            options += ShellWord(option) + ' ';
        }
        return Usage(0, {words[0] + " runs only in a script, where the driver keeps its state",
                         "echo " + ShellWord(command.text) + " | vmx7804ctl " + options +
                             "run -  (or put it in a file)"});
    }

    Plan& plan = plan_;
    if (IsCommand(command, "run")) {
        const bool standardInput = command.path == "-";
        suite_ = JUnitSuiteName(standardInput ? "stdin" : command.path);
        std::ifstream file;
        if (!standardInput) {
            errno = 0;
            file.open(command.path);
            if (!file) {
                return Fatal("cannot open script '" + command.path + "': " + SystemError(errno),
                             kExitUsage);
            }
        }
        reporter_.SetSource(standardInput ? "stdin" : command.path);
        errno = 0;
        ParsedScript script = ParseScript(standardInput ? env_.in : file);
        const int readError = errno;
        if (script.error) return Usage(script.errorLine, *script.error);
        if (!standardInput && file.bad()) {
            return Fatal("cannot read script '" + command.path + "': " + SystemError(readError),
                         kExitUsage);
        }
        plan.lines = std::move(script.lines);
        plan.script = true;
    } else {
        plan.lines.push_back({0, std::move(command)});
    }
    return Execute();
}

void Program::WatchTrace(const Session& session) {
    if (traceFailed_ || !session.traceFailed()) return;
    traceFailed_ = true;
    reporter_.TraceFailed(options_.trace.value_or("-"));
}

SessionOptions Program::SessionFor(std::ostream* trace) const {
    SessionOptions session;
    session.board = options_.simulate ? BoardKind::Simulated : BoardKind::Usb;
    session.device = options_.device;
    session.trace = trace;
    session.tracePath = options_.trace.value_or("");
    session.errors = &env_.err;
    session.programName = std::string(kProgramName);
    session.decorate = env_.decorate;
    // A script that runs to its end leaves the chip as its last line left it; the program
    // stops it itself on every other way out.
    session.stopOnEnd = false;
    return session;
}

std::string_view AccessWord(usb::BridgeAccess access) {
    switch (access) {
        case usb::BridgeAccess::Ok:
            return "ok";
        case usb::BridgeAccess::Busy:
            return "busy";
        case usb::BridgeAccess::NoPermission:
            return "no-permission";
    }
    // Reached by a value that no case above names.
    return "ok";
}

int Program::List() {
    ChipSession session(SessionFor(nullptr), env_.clock, env_.openLibrary);
    const std::vector<usb::BridgeInfo> found = session.ListBridges();
    // A bridge a daemon serves is busy to everyone else, and reached through its socket.
    const std::vector<service::ServedBridge> served = service::ServedBridges();
    for (const usb::BridgeInfo& bridge : found) {
        const auto daemon = std::find_if(served.begin(), served.end(), [&](const auto& one) {
            return one.bridge.serial == bridge.serial && one.bridge.path == bridge.path;
        });
        if (daemon != served.end()) {
            reporter_.Found(NameAmong(bridge, found), bridge.serial, bridge.description,
                            bridge.path, "served", daemon->socket);
        } else {
            reporter_.Found(NameAmong(bridge, found), bridge.serial, bridge.description,
                            bridge.path, AccessWord(bridge.access));
        }
    }
    if (found.empty()) reporter_.Note("no bridge found");
    const int status = reporter_.outputFailed() ? kExitFailed : kExitOk;
    return status;
}

int Program::Execute() {
    const Plan& plan = plan_;
    std::ostream* traceStream = nullptr;
    if (options_.trace) {
        std::string error;
        traceStream = OpenTrace(*options_.trace, env_.err, traceFile_, error);
        if (traceStream == nullptr) return Fatal(error, kExitUsage);
    }

    if (options_.connect) {
        if (const int status = ConnectSession(); status != kExitOk) return status;
    } else {
        session_ =
            std::make_unique<ChipSession>(SessionFor(traceStream), env_.clock, env_.openLibrary);
    }
    Session& session = *session_;
    lease_ = std::make_unique<CancelFlagLease>(env_, session);
    const auto start = session.Now();
    const auto cancelled = [this, &session] {
        return session.cancelled() || (env_.interrupted && env_.interrupted());
    };

    if (options_.waitForBridge) {
        session.WaitForBridge(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(*options_.waitForBridge)));
    }
    const bool ready = !cancelled() && session.BringUp();
    WatchTrace(session);
    if (!ready && cancelled()) {
        // Nothing was written to the chip: the link was not ready.
        AddError("bridge", "interrupted during the bring-up");
        reporter_.Failure(0, {}, "interrupted during the bring-up", kExitFailed);
        return kExitFailed;
    }
    reporter_.Bridge(ready, session.statusText());
    if (!ready) {
        std::string message = "the bridge did not come up: " + session.statusText();
        if (const std::string why = session.WhyNotUp(); !why.empty()) message += " (" + why + ")";
        // Several bridges and no choice: each by the name --device takes. (A name that fits
        // several parts says so in the reason itself.)
        if (options_.device.empty()) {
            const std::vector<usb::BridgeInfo> found = session.ListBridges();
            std::string names;
            for (const usb::BridgeInfo& bridge : found) {
                names += (names.empty() ? "" : ", ") + NameAmong(bridge, found);
            }
            if (found.size() > 1) message += "; found: " + names;
        }
        AddError("bridge", message);
        reporter_.Failure(0, {}, message, kExitNoBridge);
        return kExitNoBridge;
    }

    runner_ = std::make_unique<CommandRunner>(session, reporter_, start, env_.interrupted);
    CommandRunner& runner = *runner_;
    int status = kExitOk;
    for (const ScriptLine& line : plan.lines) {
        current_ = &line;
        const auto began = session.Now();
        const bool ok = runner.Run(line.command, line.line);
        cases_.push_back(
            {(line.line > 0 ? std::to_string(line.line) + ": " : std::string()) + line.command.text,
             std::chrono::duration<double>(session.Now() - began).count(),
             ok ? JUnitCase::Outcome::Passed : JUnitCase::Outcome::Failed, runner.lastFailure()});
        PrintStop();
        WatchTrace(session);
        if (ok) continue;
        status = kExitFailed;
        for (const ScriptLine& after : plan.lines) {
            if (after.line <= line.line) continue;
            cases_.push_back({std::to_string(after.line) + ": " + after.command.text, 0.0,
                              JUnitCase::Outcome::Skipped,
                              "not run: line " + std::to_string(line.line) + " failed"});
        }
        // A failed line may leave the axis moving: it stops before the run ends, unless the
        // command stopped it itself.
        if (plan.script && !runner.stoppedLast()) {
            // The failure's message is out already; one the stop did not confirm follows it.
            const std::string stopped = runner.StopChip("failure", line.line);
            if (const auto& stop = runner.lastStop(); stop && !stop->confirmed) {
                reporter_.ErrorLine(line.line, stopped);
            }
            PrintStop();
            WatchTrace(session);
        }
        break;
    }
    StopForLateCancel(status);
    if (status == kExitOk && plan.script) {
        // A script that ran to its end leaves the chip as its last line left it; the end says
        // whether the axis still moves.
        uint32_t word = 0;
        if (session.ReadRegister(reg::STATUS, word) == RESULT_OK) {
            moving_ = ((word >> 24) & 0xF) != kConditionStopped;
        }
        WatchTrace(session);
        StopForLateCancel(status);
    }
    if (status == kExitOk && (traceFailed_ || reporter_.outputFailed())) status = kExitFailed;
    return status;
}

int Program::ConnectSession() {
    service::ConnectOptions connect;
    connect.target = *options_.connect;
    connect.device = options_.device;
    connect.tlsCert = options_.tlsCert;
    connect.tlsKey = options_.tlsKey;
    connect.tlsCa = options_.tlsCa;
    connect.remote.programName = std::string(kProgramName);
    // As in process: a script that runs to its end leaves the chip as its last line left it.
    connect.remote.stopOnEnd = false;
    std::string error;
    std::unique_ptr<service::RemoteSession> remote = service::Connect(connect, error);
    if (!remote) {
        AddError("bridge", error);
        reporter_.Failure(0, {}, error, kExitNoBridge);
        return kExitNoBridge;
    }
    if (options_.take && !remote->TakeLease(true, error)) {
        AddError("bridge", error);
        reporter_.Failure(0, {}, error, kExitFailed);
        return kExitFailed;
    }
    session_ = std::move(remote);
    return kExitOk;
}

bool Program::StopForLateCancel(int& status, bool quiet) {
    if (!runner_ || !runner_->Cancelled() || runner_->stoppedForCancel()) return false;
    const ScriptLine* last = plan_.lines.empty() ? nullptr : &plan_.lines.back();
    const int line = last != nullptr ? last->line : 0;
    const std::string stopped = runner_->StopChip("interrupted", line);
    const std::string why =
        reporter_.outputFailed() ? "the output cannot be written" : "interrupted";
    const std::string message = why + " after the line; " + stopped;
    AddError(line > 0 ? std::to_string(line) + ": interrupted" : "interrupted", message);
    if (quiet) {
        // The end line is out: the error stream alone says it.
        reporter_.ErrorLine(line, message);
        runner_->TakeStop();
    } else {
        reporter_.Failure(line, last != nullptr ? last->command.text : std::string(), message,
                          kExitFailed);
        PrintStop();
    }
    if (session_) WatchTrace(*session_);
    // Whether the axis still moves was the script's end; the stop has answered it.
    moving_.reset();
    status = kExitFailed;
    return true;
}

int Program::Finish(int status) {
    status = WriteJUnitFile(status);
    // A signal during the JUnit write: the stop, and the file again with it.
    if (StopForLateCancel(status)) status = WriteJUnitFile(status);
    End(status);
    // A signal during the end line's write still stops the chip; the JUnit file says so.
    if (StopForLateCancel(status, true)) status = WriteJUnitFile(status);
    if (session_) session_->End();
    return status;
}

int Program::AfterError(std::string_view what) noexcept {
    try {
        std::string message = "internal error: " + std::string(what);
        const int line = current_ != nullptr ? current_->line : 0;
        // The chip first: a command cut short by the error may have left it moving.
        if (runner_ && session_ && !session_->ended()) {
            message += "; " + runner_->StopChip("error", line);
        }
        AddError(line > 0 ? std::to_string(line) + ": error" : "error", message);
        reporter_.Error(message, kExitFailed);
        PrintStop();
        WriteJUnitFile(kExitFailed);
        End(kExitFailed);
        if (session_) session_->End();
    } catch (...) {
        // Nothing more can be said; the session's own end still closes the bridge.
    }
    return kExitFailed;
}

}  // namespace

// Copied from the table on the first call and kept in a static, so the span stays valid for later
// callers; the apply functions remain private to the table.
std::span<const ProgramOptionSpec> ProgramOptionSpecs() {
    static const std::vector<ProgramOptionSpec> kSpecs = [] {
        std::vector<ProgramOptionSpec> specs;
        for (const ProgramOption& option : kProgramOptions) specs.push_back(option.spec);
        return specs;
    }();
    return kSpecs;
}

int RunProgram(std::span<const std::string> args, ProgramEnvironment& env) {
    ProgramOptions options;
    const std::optional<UsageError> error = ReadOptions(args, options);
    // --json counts for the usage error too, when it came before the error.
    Program program(env, options);
    if (error) return program.Finish(program.OptionError(*error));
    if (options.help || options.version) {
        if (options.help) {
            program.reporter().Help({}, ProgramHelp());
        } else {
            program.reporter().Version(VMX_VERSION);
        }
        const int status = program.reporter().outputFailed() ? kExitFailed : kExitOk;
        // The end line, as every run's last (JSON only: the text has none).
        program.reporter().End(status);
        return status;
    }
    try {
        return program.Finish(program.Run(args));
    } catch (const std::exception& e) {
        return program.AfterError(e.what());
    } catch (...) {
        return program.AfterError("an unknown exception");
    }
}

}  // namespace vmx::cli
