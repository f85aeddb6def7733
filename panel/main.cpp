// vmx7804: the operator panel. Options: --simulate, --device SERIAL|PATH, --plot, --registers,
// --profile FILE, --restore, --trace FILE, --connect[=SOCKET] (with --tls-cert, --tls-key and
// --tls-ca for tcp:HOST:PORT), --version, --help; Qt's own options (such as
// -platform) pass through to Qt.

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "panel/VMX7804.h"
#include "session/profile.h"
#include "text/outside_text.h"

namespace {

void PrintVersion() {
    std::printf("%.*s %.*s\n%.*s\n", int(vmx::kAppName.size()), vmx::kAppName.data(),
                int(vmx::kAppVersion.size()), vmx::kAppVersion.data(),
                int(vmx::kAppDescription.size()), vmx::kAppDescription.data());
}

void PrintHelp(const char* program) {
    std::printf(
        "Usage: %s [--simulate] [--device SERIAL|PATH] [--plot] [--registers] [--profile FILE]\n"
        "          [--restore] [--trace FILE] [--connect[=SOCKET]] [Qt options]\n"
        "%.*s\n"
        "\n"
        "Options:\n"
        "  --simulate   run on the simulated board instead of the USB bridge\n"
        "  --device D   open the bridge with serial number D, or at USB port path D (1-1.2);\n"
        "               needed when several bridges are plugged in (vmx7804ctl list shows them)\n"
        "  --plot       open the plot of speed and counter beside the panel (F2 opens it too)\n"
        "  --registers  open the register window beside the panel (F3 opens it too)\n"
        "  --profile FILE  fill the fields from a profile (Ctrl+O loads one, Ctrl+S saves);\n"
        "               nothing is sent before SetSpd\n"
        "  --restore    fill the fields of the last run instead of the defaults\n"
        "  --trace FILE write every register access to FILE (- for standard error)\n"
        "  --connect[=SOCKET]  use the bridge vmx7804d serves (--device's, or the only one),\n"
        "               or the daemon at SOCKET, or at tcp:HOST:PORT with --tls-cert FILE,\n"
        "               --tls-key FILE and --tls-ca FILE; the fields show the daemon's readings\n"
        "  --version    print the name, version and description, then exit\n"
        "  --help       print this help, then exit\n",
        program, int(vmx::kAppDescription.size()), vmx::kAppDescription.data());
}

bool HasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool HasPlatformArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            return true;
        }
    }
    return false;
}

// A word as a POSIX shell reads it back: as it is when it needs no quoting, else in single
// quotes (a quote inside as '\'').
std::string ShellWord(std::string_view word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(word);
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Qt keeps runtime files under XDG_RUNTIME_DIR and warns on every start where it is not set
// (root, a plain SSH or container session): give it the folder it would fall back to, made
// private as Qt wants it, so a normal start prints nothing.
void EnsureRuntimeDirectory() {
    if (HasEnv("XDG_RUNTIME_DIR")) return;
    const std::string folder = "/tmp/runtime-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return;  // Qt will say why
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid()) {
        return;  // not ours to use: Qt's own warning tells the user
    }
    if ((info.st_mode & 0777) != 0700) ::chmod(folder.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

// A usage error that quotes outside text (a file name, an option, a profile's key): escaped
// for the terminal, so no byte of it acts on the terminal and a NUL does not end it early.
int UsageError(const char* program, std::string_view message) {
    std::cerr << vmx::EscapeForTerminal(program) << ": " << vmx::EscapeForTerminal(message) << '\n';
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp(argv[0]);
            return EXIT_SUCCESS;
        }
        if (arg == "--version" || arg == "-v") {
            PrintVersion();
            return EXIT_SUCCESS;
        }
    }
    // Without any display Qt would abort with a message about platform plugins. The way out
    // is the README's: a virtual X display, with the user's own command line inside it.
    if (!HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY") && !HasEnv("QT_QPA_PLATFORM") &&
        !HasPlatformArgument(argc, argv)) {
        std::string command = "xvfb-run -a";
        for (int i = 0; i < argc; ++i) command += ' ' + ShellWord(argv[i]);
        std::cerr << vmx::EscapeForTerminal(argv[0])
                  << ": no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "The panel is a desktop window and needs a graphical session: run it from a "
                     "desktop terminal,\nor over SSH with X forwarding (ssh -X). Without a "
                     "desktop, run it on a virtual X display,\nwhere it runs but nobody sees it:\n"
                     "  apt-get install xvfb xauth     (once, as root)\n  "
                  << vmx::EscapeForTerminal(command) << '\n';
        return EXIT_FAILURE;
    }

    // A trace into a pipe whose reader has gone (--trace - | head) must not end the panel
    // mid-move by SIGPIPE, before it could stop the chip: the write fails with EPIPE instead,
    // and the trace reports its failure as any failed write.
    std::signal(SIGPIPE, SIG_IGN);
    EnsureRuntimeDirectory();
    QApplication application(argc, argv);  // takes Qt's own options out of argv
    QApplication::setApplicationName(
        QString::fromUtf8(vmx::kAppName.data(), qsizetype(vmx::kAppName.size())));
    QApplication::setApplicationVersion(
        QString::fromUtf8(vmx::kAppVersion.data(), qsizetype(vmx::kAppVersion.size())));
    QApplication::setDesktopFileName(QStringLiteral("vmx7804"));

    vmx::PanelOptions options;
    std::unique_ptr<std::ostream> traceFile;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg == "--plot") {
            options.plot = true;
        } else if (arg == "--device") {
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                std::fprintf(stderr,
                             "%s: --device needs a serial number or a port path (vmx7804ctl "
                             "list shows them)\n",
                             argv[0]);
                return 2;
            }
            options.device = argv[++i];
        } else if (arg == "--trace") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "%s: --trace needs a file (- for standard error)\n", argv[0]);
                return 2;
            }
            options.tracePath = argv[++i];
            std::string error;
            options.trace = vmx::OpenTrace(options.tracePath, std::cerr, traceFile, error);
            if (options.trace == nullptr) return UsageError(argv[0], error);
        } else if (arg == "--connect" || arg.starts_with("--connect=")) {
            options.connect = arg == "--connect" ? std::string() : std::string(arg.substr(10));
        } else if (arg == "--tls-cert" || arg == "--tls-key" || arg == "--tls-ca") {
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                return UsageError(argv[0], std::string(arg) + " needs a PEM file");
            }
            std::string& field = arg == "--tls-cert"  ? options.tlsCert
                                 : arg == "--tls-key" ? options.tlsKey
                                                      : options.tlsCa;
            field = argv[++i];
        } else if (arg == "--registers") {
            options.registers = true;
        } else if (arg == "--restore") {
            options.restore = true;
        } else if (arg == "--profile") {
            // Read before any window opens: a bad file ends the start, nothing sent.
            if (i + 1 == argc) {
                std::fprintf(stderr, "%s: --profile needs a profile file\n", argv[0]);
                return 2;
            }
            vmx::Profile profile;
            std::string error;
            if (!vmx::LoadProfile(argv[++i], profile, error)) return UsageError(argv[0], error);
            options.profile = profile;
        } else {
            UsageError(argv[0], "unknown option '" + std::string(arg) + "'");
            std::cerr << "Try '" << vmx::EscapeForTerminal(argv[0]) << " --help'.\n";
            return 2;
        }
    }

    if (options.connect && (options.simulate || options.trace != nullptr)) {
        return UsageError(argv[0],
                          "--connect: the daemon owns the board and its trace (vmx7804d "
                          "--simulate, vmx7804d --trace FILE)");
    }
    const bool tls = !options.tlsCert.empty() || !options.tlsKey.empty() || !options.tlsCa.empty();
    if (tls && !(options.connect && options.connect->starts_with("tcp:"))) {
        return UsageError(argv[0],
                          "--tls-cert, --tls-key and --tls-ca go with "
                          "--connect=tcp:HOST:PORT");
    }
    vmx::PanelApp app(options);
    if (!app.connectError().empty()) {
        std::cerr << vmx::EscapeForTerminal(argv[0]) << ": "
                  << vmx::EscapeForTerminal(app.connectError()) << '\n';
        return 3;
    }
    app.Start();
    // Ended by a signal: say so in the exit status, as the shell expects (130 for Ctrl-C).
    if (app.endedBySignal() != 0) return 128 + app.endedBySignal();
    return EXIT_SUCCESS;
}
