// vmx7804-emulated: runs a program (the panel, normally) on an emulated FT2232 instead of
// real hardware. It plugs the emulated part into a umockdev testbed, starts the program with
// umockdev's preload library so that libusb finds the part in the testbed's /sys and /dev, and
// answers the part's USB requests until the program ends. The part runs in real time: USB
// frames, packet sizes and the latency timer as the device model has them, the chip's motion
// on the steady clock.
//
// Usage: vmx7804-emulated [--high-speed] [--] PROGRAM [ARGUMENTS...]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "emu/emulated_bus.h"
#include "emu/ft2232_device.h"
#include "emu/preload.h"
#include "usb/clock.h"

extern char** environ;

namespace {

volatile sig_atomic_t child = 0;

// Ctrl-C and friends go to the program; this process ends when it does.
void Forward(int signal) {
    if (child > 0) kill(child, signal);
}

void PrintUsage(const char* self) {
    std::printf(
        "Usage: %s [--high-speed] [--] PROGRAM [ARGUMENTS...]\n"
        "Runs PROGRAM on an emulated FT2232 (\"Dual RS232\", channel A holding the simulated\n"
        "MPSSE engine and motion chip) instead of a USB bridge.\n"
        "\n"
        "  --high-speed   a high-speed 2232H (512-byte packets, 125 us microframes) instead\n"
        "                 of the full-speed 2232D (64-byte packets, 1 ms frames)\n"
        "  --help         print this help, then exit\n",
        self);
}

}  // namespace

int main(int argc, char** argv) {
    vmx::emu::DeviceConfig config;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string_view arg = argv[first];
        if (arg == "--help" || arg == "-h") {
            PrintUsage(argv[0]);
            return 0;
        }
        if (arg == "--high-speed") {
            config.speed = vmx::emu::Speed::High;
        } else if (arg == "--") {
            ++first;
            break;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "%s: unknown option '%s'\nTry '%s --help'.\n", argv[0],
                         argv[first], argv[0]);
            return 2;
        } else {
            break;
        }
    }
    if (first >= argc) {
        std::fprintf(stderr, "%s: no program to run\nTry '%s --help'.\n", argv[0], argv[0]);
        return 2;
    }

    try {
        vmx::usb::SteadyClock clock;
        vmx::emu::Ft2232Device device(config, clock);
        vmx::emu::EmulatedBus bus(device);  // sets UMOCKDEV_DIR for the program
        vmx::emu::AddPreloadToEnvironment();

        struct sigaction forward {};
        forward.sa_handler = Forward;
        sigemptyset(&forward.sa_mask);
        sigaction(SIGINT, &forward, nullptr);
        sigaction(SIGTERM, &forward, nullptr);
        sigaction(SIGHUP, &forward, nullptr);

        pid_t pid = 0;
        const int spawned =
            posix_spawnp(&pid, argv[first], nullptr, nullptr, argv + first, environ);
        if (spawned != 0) {
            std::fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], argv[first],
                         std::strerror(spawned));
            return 127;
        }
        child = pid;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                std::fprintf(stderr, "%s: lost %s: %s\n", argv[0], argv[first],
                             std::strerror(errno));
                return 1;
            }
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
}
