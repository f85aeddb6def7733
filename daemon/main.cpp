// vmx7804d: one process that owns one bridge and serves its session to the panel, vmx7804ctl
// and Python at once, on a Unix socket (and over TCP with mutual TLS only, when asked). The same
// bridge options, bring-up, re-plug and stop path as the other programs; it runs in the foreground,
// logs on standard error, and stops the chip on every way out (a signal, its standard input closed
// with --exit-on-stdin-eof, a failure) through the session's end.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/pollers.h"
#include "service/service_host.h"
#include "service/socket_path.h"
#include "service/tls_gate.h"
#include "session/bridge_name.h"
#include "session/chip_session.h"

#ifndef VMX_VERSION
#define VMX_VERSION "unknown"
#endif

namespace {

// Starts each log line, the help and the version text, and is handed to the session as its program
// name.
constexpr std::string_view kProgram = "vmx7804d";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// Covers a bad command line, and also TLS files, a group or a trace file that cannot be used, and
// no place to put the socket.
constexpr int kExitUsage = 2;
// Returned when the bring-up fails on its own; one cut short by a signal returns kExitFailed
// instead.
constexpr int kExitNoBridge = 3;
// The upper limit of --wait-for-bridge. It also keeps main's conversion to nanoseconds far from
// overflow: 86400 s is 8.64e13 ns, and 64 bits hold about 9.2e18.
constexpr double kLongestSeconds = 86400.0;

// ---- Signals: the handler writes the signal's number into a pipe the main loop polls ----

int signalPipe[2] = {-1, -1};
// Points at the session's own cancel flag while main has a session to stop, and is null before and
// after. The handler cannot be passed an argument, so it finds the flag here.
std::atomic<std::atomic<bool>*> sessionCancel{nullptr};
// A handler may interrupt the very thread that is using the pointer; an atomic built on a lock
// could then deadlock.
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);

// Runs in signal context, so it keeps to lock-free atomics and write(). The flag reaches a wait or
// bring-up that main is blocked in, where nobody polls the pipe; the byte tells WaitForTheEnd
// which signal came.
void OnSignal(int signal) {
    // write() may change errno, and the interrupted code may be about to read its own value.
    const int saved = errno;
    if (std::atomic<bool>* flag = sessionCancel.load()) flag->store(true);
    const unsigned char number = static_cast<unsigned char>(signal);
    // The pipe does not block, so the handler cannot hang here; a full pipe already holds bytes
    // that wake the poll.
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &number, 1);
    errno = saved;
}

bool CatchSignals() {
    // The pipe comes before the handlers, which write to it as soon as they are installed.
    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes elsewhere in the process resume by themselves. poll() is not
    // restarted even so, which is why WaitForTheEnd expects EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
    // A client that goes mid-write is a failed write, not the daemon's death.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    return true;
}

// ---- Options ----

struct Options {
    bool simulate = false;
    std::optional<std::string> trace;
    std::string device;
    // Seconds, already checked to lie in 0 to 86400; without a value the bring-up starts at once.
    std::optional<double> waitForBridge;
    // The whole text with its unix: prefix; main takes the path out of it again.
    std::optional<std::string> listen;
    std::optional<std::string> tcp;  // HOST:PORT
    // An empty file name means the option was not given, which TlsFile ensures by refusing empty
    // values.
    vmx::service::TlsFiles tls;
    std::optional<std::string> group;
    bool exitOnStdinEof = false;
    bool help = false;
    bool version = false;
};

using Apply = std::string (*)(Options& options, const std::string& value);  // error or empty

// The shared body of the four --tls- options; `name` serves only the error text.
std::string TlsFile(std::string& field, const char* name, const std::string& value) {
    if (value.empty()) return std::string(name) + " needs a file";
    field = value;
    return {};
}

// TCP is served with mutual TLS or not at all: the three files come with it, and without it
// they mean nothing.
std::string CheckTls(const Options& options) {
    const vmx::service::TlsFiles& tls = options.tls;
    if (options.tcp) {
        std::string missing;
        // Collects every missing file, so that one run reports them all: with --tls-cert alone the
        // text names "--tls-key, --tls-client-ca". The revocation list is optional and so not
        // asked for here, but without TCP it is refused like the others.
        for (const auto& [file, name] :
             {std::pair{&tls.cert, "--tls-cert"}, std::pair{&tls.key, "--tls-key"},
              std::pair{&tls.clientCa, "--tls-client-ca"}}) {
            if (file->empty()) missing += std::string(missing.empty() ? "" : ", ") + name;
        }
        if (!missing.empty()) {
            return "--listen tcp: is served with mutual TLS only: give " + missing +
                   " (there is no plaintext TCP, not even on loopback)";
        }
    } else if (!tls.cert.empty() || !tls.key.empty() || !tls.clientCa.empty() || !tls.crl.empty()) {
        return "the --tls- options go with --listen tcp:HOST:PORT";
    }
    return {};
}

// One row of the option table. ReadOptions parses by it and Help prints from it, so an option
// added to the table is both accepted and documented.
struct OptionSpec {
    std::string_view name;
    std::string_view value;  // empty for a flag
    std::string_view help;
    // A plain function pointer, so the lambdas in the table cannot capture; they work on the
    // Options they are given.
    Apply apply;
};

const std::array kOptions{
    OptionSpec{"--simulate", "", "serve the simulated board instead of the USB bridge",
               [](Options& o, const std::string&) {
                   o.simulate = true;
                   return std::string();
               }},
    OptionSpec{"--device", "SERIAL|PATH",
               "open the bridge with this serial number or port path (1-1.2) and no other",
               [](Options& o, const std::string& v) {
                   // An empty value comes from "--device=" and also from "--device" as the last
                   // argument; ReadOptions leaves both for the row to refuse.
                   if (v.empty())
                       return std::string("--device needs a serial number or a port path");
                   o.device = v;
                   return std::string();
               }},
    OptionSpec{"--trace", "FILE", "write every register access to FILE (- for standard error)",
               [](Options& o, const std::string& v) {
                   if (v.empty()) return std::string("--trace needs a file (- for standard error)");
                   o.trace = v;
                   return std::string();
               }},
    OptionSpec{"--wait-for-bridge", "S",
               "wait up to S seconds for the bridge to be plugged in, instead of exiting 3",
               [](Options& o, const std::string& v) {
                   double seconds = -1.0;
                   // from_chars ignores the locale and stops at the first character that does not
                   // fit, so "5s" reads as 5 with `end` short of the text's end, and is refused
                   // below.
                   const auto [end, error] =
                       std::from_chars(v.data(), v.data() + v.size(), seconds);
                   // The range test is written as a negation so that "nan", which from_chars
                   // accepts, is refused too: each comparison with NaN is false.
                   if (v.empty() || error != std::errc() || end != v.data() + v.size() ||
                       !(seconds >= 0.0 && seconds <= kLongestSeconds)) {
                       return "--wait-for-bridge '" + v + "' is not a time of 0 to 86400 seconds";
                   }
                   o.waitForBridge = seconds;
                   return std::string();
               }},
    OptionSpec{"--listen", "unix:PATH|tcp:HOST:PORT",
               "serve on the Unix socket PATH (default: the bridge's name in the runtime "
               "folder), and/or on TCP with mutual TLS only (needs --tls-cert, --tls-key, "
               "--tls-client-ca); once each",
               [](Options& o, const std::string& v) {
                   // The two kinds are stored apart, so one unix: and one tcp: may stand together
                   // while a second of the same kind is an error.
                   if (vmx::service::UnixListenPath(v)) {
                       if (o.listen) return std::string("--listen unix: is given twice");
                       o.listen = v;
                   } else if (const auto tcp = vmx::service::TcpListenAddress(v)) {
                       if (o.tcp) return std::string("--listen tcp: is given twice");
                       o.tcp = tcp->first + ":" + tcp->second;
                   } else {
                       return "--listen '" + v + "' is neither unix:PATH nor tcp:HOST:PORT";
                   }
                   return std::string();
               }},
    OptionSpec{
        "--tls-cert", "FILE", "the daemon's certificate for tcp: (PEM, its name the host's)",
        [](Options& o, const std::string& v) { return TlsFile(o.tls.cert, "--tls-cert", v); }},
    OptionSpec{"--tls-key", "FILE", "the private key of --tls-cert (PEM)",
               [](Options& o, const std::string& v) { return TlsFile(o.tls.key, "--tls-key", v); }},
    OptionSpec{"--tls-client-ca", "FILE",
               "the CA every tcp: client's certificate must chain to (PEM)",
               [](Options& o, const std::string& v) {
                   return TlsFile(o.tls.clientCa, "--tls-client-ca", v);
               }},
    OptionSpec{"--tls-crl", "FILE",
               "the CA's revocation list (PEM), checked on every connection; SIGHUP re-reads it",
               [](Options& o, const std::string& v) { return TlsFile(o.tls.crl, "--tls-crl", v); }},
    OptionSpec{"--group", "NAME", "let the members of group NAME connect too (socket 0660)",
               [](Options& o, const std::string& v) {
                   if (v.empty()) return std::string("--group needs a group name");
                   o.group = v;
                   return std::string();
               }},
    OptionSpec{"--exit-on-stdin-eof", "", "end (stopping the chip) when standard input closes",
               [](Options& o, const std::string&) {
                   o.exitOnStdinEof = true;
                   return std::string();
               }},
    OptionSpec{"--version", "", "print the version, then exit",
               [](Options& o, const std::string&) {
                   o.version = true;
                   return std::string();
               }},
    OptionSpec{"--help", "", "print this help, then exit",
               [](Options& o, const std::string&) {
                   o.help = true;
                   return std::string();
               }},
};

std::string Help() {
    std::string text = std::string("usage: ") + std::string(kProgram) +
                       " [OPTION...]\nServes one bridge's chip session to local clients on a "
                       "Unix socket, and to other machines over TCP with mutual TLS when asked; "
                       "ends, stopping the chip, on SIGINT, SIGTERM, SIGQUIT, and SIGHUP but "
                       "when serving TCP (then SIGHUP re-reads the client CA and the revocation "
                       "list).\n\n";
    for (const OptionSpec& option : kOptions) {
        std::string left = "  " + std::string(option.name);
        if (!option.value.empty()) left += " " + std::string(option.value);
        // Pads the left column to 28 characters but keeps at least two blanks before the help
        // text: "  --simulate" grows from 12 to 28, while the 34 characters of "  --listen
        // unix:PATH|tcp:HOST:PORT" become 36.
        left.resize(std::max<std::size_t>(left.size() + 2, 28), ' ');
        text += left + std::string(option.help) + "\n";
    }
    return text;
}

// Applies the arguments from left to right and stops at the first error, returning its text, or an
// empty string on success. A repeated option overwrites the earlier value unless its row objects,
// as --listen does.
std::string ReadOptions(const std::vector<std::string>& args, Options& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const std::size_t equals = arg.find('=');
        // Splits at the first '=' only, so "--trace=a=b" names --trace with the value "a=b".
        // Without '=' the position is npos and substr returns the whole argument.
        const std::string name = arg == "-h" ? "--help" : arg.substr(0, equals);
        const OptionSpec* spec = nullptr;
        for (const OptionSpec& option : kOptions) {
            if (option.name == name) spec = &option;
        }
        if (spec == nullptr)
            return "unknown option '" + arg + "' (" + std::string(kProgram) + " --help)";
        std::string value;
        if (spec->value.empty()) {
            if (equals != std::string::npos) return name + " takes no value";
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // Takes the next argument as it stands, even with a leading dash; "--trace -" depends
            // on that.
            value = args[++i];
        }
        if (std::string error = spec->apply(options, value); !error.empty()) return error;
    }
    return {};
}

// Also handed to the TLS gate and the service host as their logger. std::endl flushes, so a line
// is out before the daemon goes on.
void Log(const std::string& line) {
    std::cerr << kProgram << ": " << line << std::endl;
}

std::optional<gid_t> GroupNamed(const std::string& name, std::string& error) {
    // Holds the strings that `entry` points to, so it has to live until the group id has been
    // read.
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    const int status = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    // getgrnam_r reports an unknown group as status 0 with a null result; a nonzero status is an
    // error number, and only then is its text added.
    if (status != 0 || found == nullptr) {
        error = "no group '" + name + "'" +
                (status != 0 ? std::string(": ") + std::strerror(status) : "");
        return std::nullopt;
    }
    return found->gr_gid;
}

std::string HostName() {
    char name[256] = {};
    // The last byte is held back and the array starts zeroed, so the name is terminated even if it
    // was cut. A failure gives an empty name.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Waits for a signal, standard input's end (when asked) or the host's failure; says which.
// Serving TCP, SIGHUP re-reads the TLS files instead of ending the daemon.
std::string WaitForTheEnd(const Options& options, vmx::service::ServiceHost& host) {
    bool watchStdin = options.exitOnStdinEof;
    while (true) {
        // poll() skips a negative descriptor, so the second slot stays silent unless standard
        // input is watched.
        pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {watchStdin ? 0 : -1, POLLIN, 0}};
        // The host's failure does not wake this poll, so the 200 ms limit sets how long it can go
        // unnoticed.
        const int ready = poll(fds, 2, 200);
        if (ready < 0 && errno != EINTR) return "poll failed: " + std::string(std::strerror(errno));
        if (host.failed()) return "the service failed";
        // Covers the timeout and EINTR. The signal behind an EINTR has left its byte in the pipe,
        // and the next round reads it.
        if (ready <= 0) continue;
        if ((fds[0].revents & POLLIN) != 0) {
            unsigned char number = 0;
            // Takes one signal per round; further bytes stay in the pipe and make the next poll
            // return at once.
            if (read(signalPipe[0], &number, 1) == 1) {
                if (number == SIGHUP && options.tcp) {
                    std::string error;
                    if (!host.Reload(error)) Log("tls: not re-read, the old files stay: " + error);
                    continue;
                }
                // sigabbrev_np gives the name without its prefix, so SIGTERM is logged as "signal
                // TERM".
                return std::string("signal ") + sigabbrev_np(number);
            }
        }
        // A pipe whose writer has gone may report POLLHUP without POLLIN, so both lead to the
        // read, which then returns 0.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[256];
            // Input is read and dropped: left unread, it would make each poll return at once and
            // hide the end behind it.
            const ssize_t got = read(0, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                return "standard input closed";
            }
        }
    }
}

}  // namespace

// Checks all that can fail without hardware first (options, TLS files, group, trace file), then
// brings up the bridge, then serves. Once the session exists, each return goes through `end`,
// which stops the chip. Locals are destroyed in reverse order, so the host goes before the
// session, and the session before the clock, trace stream and TLS gate it or the host was given.
int main(int argc, char** argv) {
    // Before any thread and any gRPC object (the TLS side's credentials are one).
    vmx::service::PreferOwnPollers();
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    if (const std::string error = ReadOptions(args, options); !error.empty()) {
        Log("usage error: " + error);
        return kExitUsage;
    }
    // Answered before CheckTls, so --help works beside an incomplete set of TLS options.
    if (options.help) {
        std::cout << Help();
        // A failed write, such as to a full disk, shows up only at the flush and turns into exit
        // status 1.
        return std::cout.flush() ? kExitOk : kExitFailed;
    }
    if (options.version) {
        std::cout << kProgram << " " << VMX_VERSION << "\n";
        return std::cout.flush() ? kExitOk : kExitFailed;
    }
    if (const std::string error = CheckTls(options); !error.empty()) {
        Log("usage error: " + error);
        return kExitUsage;
    }
    std::unique_ptr<vmx::service::TlsGate> gate;
    if (options.tcp) {
        std::string error;
        gate = vmx::service::TlsGate::Open(options.tls, &Log, error);
        if (!gate) {
            Log("usage error: " + error);
            return kExitUsage;
        }
    }
    std::optional<gid_t> group;
    if (options.group) {
        std::string error;
        group = GroupNamed(*options.group, error);
        if (!group) {
            Log("usage error: --group: " + error);
            return kExitUsage;
        }
    }
    // From here the caught signals no longer kill the process outright, which would skip the
    // session's end; so this comes before the session is made.
    if (!CatchSignals()) {
        Log("cannot make the signal pipe: " + std::string(std::strerror(errno)));
        return kExitFailed;
    }

    // Keeps a stream that OpenTrace creates alive for the session, which gets only the plain
    // pointer `trace`; null means no tracing.
    std::unique_ptr<std::ostream> traceFile;
    std::ostream* trace = nullptr;
    if (options.trace) {
        std::string error;
        trace = vmx::OpenTrace(*options.trace, std::cerr, traceFile, error);
        if (trace == nullptr) {
            Log(error);
            return kExitUsage;
        }
    }
    vmx::usb::SteadyClock clock;
    vmx::SessionOptions sessionOptions;
    sessionOptions.board = options.simulate ? vmx::BoardKind::Simulated : vmx::BoardKind::Usb;
    sessionOptions.device = options.device;
    sessionOptions.trace = trace;
    sessionOptions.tracePath = options.trace.value_or("");
    sessionOptions.errors = &std::cerr;
    sessionOptions.programName = std::string(kProgram);
    // Every way out of the daemon stops the chip: no client outlives it to stop it.
    sessionOptions.stopOnEnd = true;
    vmx::ChipSession session(sessionOptions, clock);
    // From now on a signal also interrupts the session's waits, not just the main loop.
    sessionCancel.store(&session.cancelFlag());

    // Ends the session and picks the exit status. A stop that was attempted but not confirmed
    // turns 0 into 1, while a status that already tells of a failure is kept: 3 stays 3.
    const auto end = [&session](int status) {
        const vmx::StopReport report = session.End();
        // The flag belongs to the session, so the handler must lose its pointer before main
        // returns and destroys it.
        sessionCancel.store(nullptr);
        if (report.attempted) Log("stop on the end: " + report.Text());
        return report.attempted && !report.confirmed && status == kExitOk ? kExitFailed : status;
    };

    if (options.waitForBridge) {
        // Whether the bridge appeared is not looked at here; BringUp below decides. The cast turns
        // 1.5 seconds into 1500000000 ns.
        session.WaitForBridge(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(*options.waitForBridge)));
    }
    // A signal during the wait skips the bring-up altogether.
    const bool ready = !session.cancelled() && session.BringUp();
    if (!ready) {
        // Asked first, so that a bring-up stopped by a signal is not reported as a missing bridge.
        if (session.cancelled()) {
            Log("interrupted during the bring-up");
            return end(kExitFailed);
        }
        std::string message = "the bridge did not come up: " + session.statusText();
        if (const std::string why = session.WhyNotUp(); !why.empty()) message += " (" + why + ")";
        Log(message);
        return end(kExitNoBridge);
    }
    Log("bridge: " + session.statusText());

    std::string socketPath;
    bool makeFolder = false;
    if (options.listen) {
        // Dereferenced unchecked because ReadOptions stores the text only after this same function
        // has accepted it.
        socketPath = *vmx::service::UnixListenPath(*options.listen);
    } else if (const auto folder = vmx::service::DefaultSocketFolder()) {
        // The default file name comes from the bridge that was chosen, so the path can only be
        // settled after a successful bring-up.
        socketPath = vmx::service::SocketFileIn(*folder, *session.chosen());
        makeFolder = true;
    } else if (options.tcp) {
        // socketPath stays empty here, and the host is started with the TCP address alone.
        Log("no runtime folder for a local socket: serving on TCP only");
    } else {
        Log("usage error: neither RUNTIME_DIRECTORY nor XDG_RUNTIME_DIR is set: give --listen "
            "unix:PATH");
        // The bridge is already up at this point, so even this usage error leaves through `end`.
        return end(kExitUsage);
    }
    vmx::service::ServiceHost host(session, {socketPath, makeFolder, group, &Log, HostName(),
                                             options.tcp.value_or(""), gate.get()});
    std::string error;
    if (!host.Start(error)) {
        Log(error);
        return end(kExitFailed);
    }
    const std::string why = WaitForTheEnd(options, host);
    Log("ending: " + why);
    // Waits the clients have under way end at once; the stop runs whatever the cancel, and
    // before the service's shutdown, which may give its calls a moment to end.
    session.Cancel();
    // A signal or closed standard input gives 0, unless the stop was attempted and not confirmed;
    // a failed host gives 1.
    const int status = end(host.failed() ? kExitFailed : kExitOk);
    host.Shutdown();
    return status;
}
