// vmx7804-emulated: runs a program (the panel, normally) on emulated FT2232 parts instead of
// real hardware. It plugs the emulated parts into a umockdev testbed, starts the program with
// umockdev's preload library so that libusb finds them in the testbed's /sys and /dev, and
// answers their USB requests until the program ends. The parts run in real time: USB frames,
// packet sizes and the latency timer as the device model has them, the chip's motion on the
// steady clock. The first part can be pulled and put back on a schedule.
//
// The program runs in a process group of its own, which becomes the terminal's foreground
// group while it runs: a Ctrl-C at the terminal reaches the program alone, once. A signal sent
// to this process (SIGINT, SIGTERM, SIGHUP, SIGQUIT) is passed on to the program's group. The
// launcher ends with the program's exit status (128 + the signal when a signal ended it).
// The program starts with the signal dispositions and mask the launcher itself started with,
// as if the shell had started it directly.
//
// Usage: vmx7804-emulated [OPTIONS] [--] PROGRAM [ARGUMENTS...]

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/preload.h"
#include "usb/bridge_identity.h"
#include "usb/clock.h"

namespace {

constexpr int kMaxBridges = 8;
constexpr double kMaxSeconds = 1e6;
// Signals the launcher passes on to the program; the others it waits on.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Longest wait between two looks at the program, should a SIGCHLD go astray.
constexpr auto kPollPeriod = std::chrono::milliseconds(100);

struct Options {
    vmx::emu::Speed speed = vmx::emu::Speed::Full;
    std::optional<int> bridges;
    std::optional<std::string> serial;                // --serial: the first part's
    std::optional<std::vector<std::string>> serials;  // --serials: the first parts' in order
    std::optional<double> unplugAt;
    std::optional<double> replugAt;
    int first = 0;  // index of PROGRAM in argv
};

std::string SerialOf(int part) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "VMX%05d", part + 1);
    return serial;
}

void PrintUsage(const char* self) {
    std::printf(
        "Usage: %s [OPTIONS] [--] PROGRAM [ARGUMENTS...]\n"
        "Runs PROGRAM on emulated FT2232 parts (\"%.*s\", channel A holding the simulated\n"
        "MPSSE engine and motion chip) instead of USB bridges.\n"
        "\n"
        "  --high-speed       high-speed 2232H parts (512-byte packets, 125 us microframes)\n"
        "                     instead of full-speed 2232D parts (64-byte packets, 1 ms frames)\n"
        "  --bridges N        N parts on the bus (1 to %d, default 1); part k sits on port\n"
        "                     1-k with serial number VMX0000k: %s, %s, ... %s\n"
        "  --serial S         the first part's serial number instead of %s (an empty S:\n"
        "                     a part with a blank EEPROM, known by its port path alone)\n"
        "  --serials S1,S2,...  the serial numbers of the first parts in port order, one for\n"
        "                     each part, as cloned EEPROMs give them: the same one twice is two\n"
        "                     parts with one serial, an empty one a blank part (\"A,A,\": two\n"
        "                     parts with serial A and a blank one). Without --bridges there are\n"
        "                     as many parts as serials; with it, parts past the list keep their\n"
        "                     default serials\n"
        "  --unplug-at T      pull the first part's cable T seconds after the start (0: the\n"
        "                     part is absent when PROGRAM starts)\n"
        "  --replug-at T      plug it back T seconds after the start (after --unplug-at); it\n"
        "                     comes back as a freshly powered bridge, the chip behind it runs on\n"
        "  --help             print this help, then exit\n"
        "\n"
        "Each part has the sysfs attributes and udev properties of a real one (ID_VENDOR_ID\n"
        "0403, ID_MODEL_ID 6010, ID_SERIAL_SHORT, ID_PATH pci-0000:00:14.0-usb-0:K, ...).\n"
        "\n"
        "PROGRAM runs as the terminal's foreground process group, with the signal dispositions\n"
        "and mask this launcher started with; the signals INT, TERM, HUP and QUIT sent to this\n"
        "launcher are passed on to it. The exit status is PROGRAM's.\n",
        self, static_cast<int>(vmx::usb::kBridgeProduct.size()), vmx::usb::kBridgeProduct.data(),
        kMaxBridges, SerialOf(0).c_str(), SerialOf(1).c_str(), SerialOf(kMaxBridges - 1).c_str(),
        SerialOf(0).c_str());
}

bool ParseSeconds(const char* text, double& seconds) {
    char* end = nullptr;
    errno = 0;
    seconds = std::strtod(text, &end);
    return *text != '\0' && *end == '\0' && errno == 0 && std::isfinite(seconds) && seconds >= 0 &&
           seconds <= kMaxSeconds;
}

bool ParseCount(const char* text, int& count) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || value < 1 || value > kMaxBridges) {
        return false;
    }
    count = static_cast<int>(value);
    return true;
}

// A serial number is what a USB string descriptor can hold and a shell can pass: printable
// ASCII, no blank.
bool ValidSerial(std::string_view serial) {
    if (serial.size() > 126) return false;
    for (const char c : serial) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

// "A,A,,B" as its items, empty ones included: one serial number a part.
std::vector<std::string> SplitSerials(std::string_view list) {
    std::vector<std::string> serials;
    for (;;) {
        const std::size_t comma = list.find(',');
        serials.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) return serials;
        list.remove_prefix(comma + 1);
    }
}

// The serial number of part k as the options give it.
std::string SerialOf(const Options& options, int part) {
    if (part == 0 && options.serial) return *options.serial;
    if (options.serials && part < static_cast<int>(options.serials->size())) {
        return (*options.serials)[static_cast<std::size_t>(part)];
    }
    return SerialOf(part);
}

// Returns 0 and fills `options`, or the exit status for a usage error (2) or --help (0 with
// first == 0).
int Parse(int argc, char** argv, Options& options) {
    const char* self = argv[0];
    auto fail = [self](const std::string& message) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", self, message.c_str(), self);
        return 2;
    };
    // The times as the user typed them, for the messages.
    std::string unplugText;
    std::string replugText;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool takesValue = arg == "--bridges" || arg == "--serial" || arg == "--serials" ||
                                arg == "--unplug-at" || arg == "--replug-at";
        if (takesValue && i + 1 >= argc)
            return fail("option '" + std::string(arg) + "' needs a value");
        if (arg == "--help" || arg == "-h") {
            PrintUsage(self);
            options.first = 0;
            return 0;
        }
        if (arg == "--high-speed") {
            options.speed = vmx::emu::Speed::High;
        } else if (arg == "--bridges") {
            int count = 0;
            if (!ParseCount(argv[++i], count)) {
                return fail("--bridges takes a number from 1 to " + std::to_string(kMaxBridges) +
                            ", not '" + argv[i] + "'");
            }
            options.bridges = count;
        } else if (arg == "--serials") {
            options.serials = SplitSerials(argv[++i]);
            if (options.serials->size() > kMaxBridges) {
                return fail("--serials takes at most " + std::to_string(kMaxBridges) +
                            " serial numbers");
            }
            for (const std::string& serial : *options.serials) {
                if (!ValidSerial(serial)) {
                    return fail(
                        "--serials takes serial numbers of up to 126 printable characters "
                        "without blanks or commas, not '" +
                        serial + "'");
                }
            }
        } else if (arg == "--serial") {
            options.serial = argv[++i];
            if (!ValidSerial(*options.serial)) {
                return fail("--serial takes up to 126 printable characters without blanks");
            }
        } else if (arg == "--unplug-at" || arg == "--replug-at") {
            double seconds = 0;
            if (!ParseSeconds(argv[++i], seconds)) {
                return fail(std::string(arg) + " takes seconds from 0 to 1000000, not '" + argv[i] +
                            "'");
            }
            (arg == "--unplug-at" ? options.unplugAt : options.replugAt) = seconds;
            (arg == "--unplug-at" ? unplugText : replugText) = argv[i];
        } else if (arg == "--") {
            ++i;
            break;
        } else if (!arg.empty() && arg[0] == '-') {
            return fail("unknown option '" + std::string(arg) + "'");
        } else {
            break;
        }
    }
    if (options.serial && options.serials) {
        return fail("--serial and --serials both name the first part's serial: give one");
    }
    if (options.serials && options.bridges &&
        *options.bridges < static_cast<int>(options.serials->size())) {
        return fail("--serials names " + std::to_string(options.serials->size()) +
                    " parts, more than --bridges " + std::to_string(*options.bridges));
    }
    if (options.replugAt && !options.unplugAt) {
        return fail("--replug-at plugs back a part that --unplug-at pulled: give --unplug-at too");
    }
    if (options.replugAt && *options.replugAt <= *options.unplugAt) {
        return fail("--replug-at " + replugText + " is not after --unplug-at " + unplugText +
                    ": the part is plugged back after it is pulled");
    }
    if (i >= argc) return fail("no program to run");
    options.first = i;
    return 0;
}

int ExitStatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// The controlling terminal while this process is in its foreground, else -1.
int ForegroundTerminal() {
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    if (tcgetpgrp(fd) != getpgrp()) {
        close(fd);
        return -1;
    }
    return fd;
}

// The signal dispositions and mask a process was started with. A program run under the
// launcher gets them as it would from the shell that started the launcher: a signal ignored
// then is ignored in it, every other one is at its default (a handler does not survive exec
// anyway), and the same signals are blocked.
class StartingSignals {
  public:
    static StartingSignals Record() {
        StartingSignals recorded;
        sigprocmask(SIG_SETMASK, nullptr, &recorded.mask_);
        sigemptyset(&recorded.ignored_);
        for (int s = 1; s < NSIG; ++s) {
            struct sigaction action {};
            if (sigaction(s, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
                action.sa_handler == SIG_IGN) {
                sigaddset(&recorded.ignored_, s);
            }
        }
        return recorded;
    }

    // Between fork and exec: sigaction and sigprocmask only, both async-signal-safe. Signals
    // that cannot be changed (SIGKILL, SIGSTOP, the C library's own) refuse quietly.
    void Restore() const {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        for (int s = 1; s < NSIG; ++s) {
            action.sa_handler = sigismember(&ignored_, s) == 1 ? SIG_IGN : SIG_DFL;
            sigaction(s, &action, nullptr);
        }
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }

  private:
    sigset_t mask_{};
    sigset_t ignored_{};
};

}  // namespace

int main(int argc, char** argv) {
    // What this process was started with, before anything (umockdev's worker thread, GLib's
    // sockets, the sanitizers' handlers) changes it: the program gets the same.
    const StartingSignals starting = StartingSignals::Record();

    Options options;
    if (const int status = Parse(argc, argv, options); status != 0 || options.first == 0) {
        return status;
    }
    // umockdev sends the parts' uevents through its preload library: run under it as well.
    // The start again comes before any signal is blocked, so it records the same as this one.
    std::string error;
    if (!vmx::emu::ReexecWithPreload(argv, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    // With SIGCHLD ignored the program would be reaped unseen; the launcher needs its status.
    signal(SIGCHLD, SIG_DFL);

    // Every signal the launcher waits on is blocked before any thread starts (umockdev runs
    // one), so that none of them can end the launcher on another thread's behalf.
    sigset_t waited;
    sigemptyset(&waited);
    for (const int s : kPassedOn) sigaddset(&waited, s);
    sigaddset(&waited, SIGCHLD);
    sigaddset(&waited, SIGTTOU);  // handing the terminal back from the background
    sigprocmask(SIG_BLOCK, &waited, nullptr);
    const char* program = argv[options.first];

    try {
        vmx::usb::SteadyClock clock;
        std::vector<std::unique_ptr<vmx::emu::Ft2232Device>> devices;
        std::vector<vmx::emu::Ft2232Device*> parts;
        const int bridges = options.bridges.value_or(
            options.serials ? static_cast<int>(options.serials->size()) : 1);
        for (int k = 0; k < bridges; ++k) {
            vmx::emu::DeviceConfig config;
            config.speed = options.speed;
            config.serial = SerialOf(options, k);
            devices.push_back(std::make_unique<vmx::emu::Ft2232Device>(config, clock));
            parts.push_back(devices.back().get());
        }
        vmx::emu::EmulatedBus bus(parts);  // sets UMOCKDEV_DIR for the program
        vmx::emu::AddPreloadToEnvironment();
        auto report = [&](const char* what) {
            const std::string& serial = parts[0]->serial();
            std::fprintf(stderr, "%s: bridge %s (%s) %s\n", argv[0], bus.portPath(0).c_str(),
                         serial.empty() ? "no serial number" : serial.c_str(), what);
        };
        if (options.unplugAt && *options.unplugAt == 0) bus.Unplug(0);

        // The program gets a process group of its own, made the terminal's foreground group
        // before it runs, so that nothing it does at its start finds itself in the background
        // and a terminal's Ctrl-C reaches it once, from the terminal, not again from here.
        const int terminal = ForegroundTerminal();
        const pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], program,
                         std::strerror(errno));
            return 127;
        }
        if (pid == 0) {
            setpgid(0, 0);
            if (terminal >= 0) tcsetpgrp(terminal, getpid());  // SIGTTOU is still blocked
            starting.Restore();
            execvp(program, argv + options.first);
            std::fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], program,
                         std::strerror(errno));
            _exit(127);
        }
        // Also here, so the group is there whichever of the two runs first.
        setpgid(pid, pid);
        if (terminal >= 0) tcsetpgrp(terminal, pid);
        const auto start = std::chrono::steady_clock::now();

        auto at = [start](std::optional<double> seconds) {
            return seconds ? std::optional(
                                 start +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(*seconds)))
                           : std::nullopt;
        };
        std::optional<std::chrono::steady_clock::time_point> unplugAt =
            options.unplugAt && *options.unplugAt > 0 ? at(options.unplugAt) : std::nullopt;
        std::optional<std::chrono::steady_clock::time_point> replugAt = at(options.replugAt);

        int status = 0;
        bool ended = false;
        while (!ended) {
            const auto now = std::chrono::steady_clock::now();
            if (unplugAt && now >= *unplugAt) {
                bus.Unplug(0);
                report("unplugged");
                unplugAt.reset();
            }
            if (!unplugAt && replugAt && now >= *replugAt) {
                bus.Replug(0);
                // A part pulled at 0 was never there: it is plugged in for the first time.
                report(options.unplugAt && *options.unplugAt > 0 ? "plugged in again"
                                                                 : "plugged in");
                replugAt.reset();
            }
            auto wait = std::chrono::steady_clock::duration(kPollPeriod);
            for (const auto& next : {unplugAt, replugAt}) {
                if (next) wait = std::min(wait, *next - now);
            }
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(wait, std::chrono::steady_clock::duration::zero()));
            timespec timeout{static_cast<time_t>(ns.count() / 1000000000),
                             static_cast<long>(ns.count() % 1000000000)};
            const int signal = sigtimedwait(&waited, nullptr, &timeout);
            if (signal > 0 && signal != SIGCHLD && signal != SIGTTOU) kill(-pid, signal);
            const pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) ended = true;
            if (done < 0 && errno != EINTR) {
                std::fprintf(stderr, "%s: lost %s: %s\n", argv[0], program, std::strerror(errno));
                return 1;
            }
        }
        if (terminal >= 0) {
            tcsetpgrp(terminal, getpgrp());  // SIGTTOU is blocked
            close(terminal);
        }
        return ExitStatusOf(status);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
        return 1;
    }
}
